/*
 * Turns the authored parts of a planning problem into shared immutable records, or into a single
 * diagnostic for the first rule that fails. The four resolvers are independent of one another:
 * each reads the dimensions and horizon from the model, runs its checks in a fixed order, and
 * builds its record after the last check has passed. State resolution goes furthest, computing the
 * full-history width with overflow checks, then checking the domains, and handing that width to
 * the temporal checks. No state is shared between calls, but the order of checks inside a resolver
 * decides which diagnostic a caller sees.
 */
#include "qel/problem/components.h"

#include <cmath>
#include <limits>
#include <utility>

#include "qel/core/result.h"

namespace qel::problem {
namespace {

// a + b and a × b in size_t, or nothing when the exact result does not fit.
[[nodiscard]] std::optional<std::size_t> checked_add(std::size_t a, std::size_t b) {
  // The subtraction cannot wrap because b is at most the maximum, whereas testing a + b afterwards
  // would test a wrapped sum. With a at the maximum and b = 1, a exceeds max − 1 and nothing is
  // returned.
  if (a > std::numeric_limits<std::size_t>::max() - b) return std::nullopt;
  return a + b;
}

[[nodiscard]] std::optional<std::size_t> checked_multiply(std::size_t a, std::size_t b) {
  // The zero test must come first because it guards the division; a zero factor then yields 0 for
  // whatever b is. With a 64-bit size_t and a = 2, the largest accepted b is 2^63 − 1.
  if (a != 0 && b > std::numeric_limits<std::size_t>::max() / a) return std::nullopt;
  return a * b;
}

// Both widths are known to fit in size_t once a value is returned by `history_widths`, and
// state_block never exceeds full.
struct HistoryWidths {
  std::size_t state_block = 0;  // (T + 1)·n
  std::size_t full = 0;         // (T + 1)·n + T·m
};

[[nodiscard]] std::optional<HistoryWidths> history_widths(std::size_t horizon, std::size_t n, std::size_t m) {
  // Each intermediate is checked separately, since a wrapped product could still give a sum that
  // looks valid. For T = 2, n = 2, m = 3 there are 3 stages, a state block of 6, a control block
  // of 6 and a full width of 12.
  const auto stages = checked_add(horizon, 1);
  if (!stages) return std::nullopt;
  const auto state_block = checked_multiply(*stages, n);
  const auto control_block = checked_multiply(horizon, m);
  if (!state_block || !control_block) return std::nullopt;
  const auto full = checked_add(*state_block, *control_block);
  if (!full) return std::nullopt;
  return HistoryWidths{*state_block, *full};
}

// An absent endpoint means unbounded and passes. A present infinity is rejected, so an unbounded
// side has to be expressed by leaving the endpoint out.
[[nodiscard]] bool is_admissible_endpoint(const std::optional<double>& endpoint) {
  return !endpoint || std::isfinite(*endpoint);
}

// The temporal rules after the state domains, in order: columns, CSR storage, row count, then each interval.
[[nodiscard]] Result<detail::TemporalStorage> resolve_temporal(const TemporalConstraints& temporal,
                                                              std::size_t full_history_width) {
  // The width is checked on the authored count first, so that a wrong width is reported before any CSR rule.
  if (temporal.matrix.cols != full_history_width) {
    return invalid("problem.temporal.shape",
                   "Temporal columns must match canonical full-history state/control width.");
  }
  auto built = numeric::make_csr_matrix(temporal.matrix);
  if (!has_value(built)) {
    // The severity and message of the CSR failure are kept; its field is replaced so that the
    // finding points at the temporal constraints.
    Diagnostic failure = diagnostic(std::move(built));
    return make_diagnostic(failure.severity, "problem.temporal.shape", std::move(failure.message));
  }
  numeric::Matrix matrix = value(std::move(built));
  if (temporal.bounds.size() != matrix.rows()) {
    return invalid("problem.temporal.bounds", "Supply one interval per temporal row.");
  }
  for (std::size_t i = 0; i < temporal.bounds.size(); ++i) {
    const Interval& bound = temporal.bounds[i];
    // Comparisons with NaN are false, so a NaN endpoint counts as ordered here and is caught by
    // the finiteness tests below. Equal endpoints pass, as do 0.0 and −0.0.
    const bool ordered = !(bound.lower && bound.upper && *bound.lower > *bound.upper);
    if (!is_admissible_endpoint(bound.lower) || !is_admissible_endpoint(bound.upper) || !ordered) {
      return invalid(indexed_path("problem.temporal.bounds", i),
                     "Present interval endpoints must be finite and ordered.");
    }
  }
  // The intervals are copied into a vector of their own, and copies of this storage then share
  // that one vector.
  return detail::TemporalStorage{std::move(matrix), std::make_shared<const std::vector<Interval>>(temporal.bounds)};
}

}  // namespace

std::optional<Diagnostic> check_catalogue(const ActionCatalogue& catalogue, std::size_t dimension) {
  if (catalogue.dimension != dimension) {
    return invalid("problem.controls.dimension", "Catalogue dimension must match its control coordinate block.");
  }
  // A catalogue without actions passes, because the loop has nothing to reject.
  for (std::size_t i = 0; i < catalogue.actions.size(); ++i) {
    const std::vector<double>& action = catalogue.actions[i];
    bool admissible = action.size() == dimension;
    // A wrong length leaves `admissible` false, so the coordinates are not visited; otherwise the
    // scan stops at the first one that is not finite.
    for (std::size_t j = 0; admissible && j < action.size(); ++j) admissible = std::isfinite(action[j]);
    if (!admissible) {
      return invalid(indexed_path("problem.controls.catalogue", i),
                     "Catalogue actions must have finite coordinates and the declared dimension.");
    }
  }
  return std::nullopt;
}

Result<std::shared_ptr<const detail::ConstraintStorage>> resolve_states(
    std::span<const StageDomain> states, const std::optional<TemporalConstraints>& temporal,
    const model::detail::SystemStorage& model) {
  const model::Dimensions dimensions = model.dimensions();
  const std::size_t horizon = model.horizon();
  // This has to precede the stage count: with the horizon at the largest size_t, horizon + 1 would
  // wrap to 0 and an empty list of domains would match it.
  const auto widths = history_widths(horizon, dimensions.state, dimensions.input);
  if (!widths) {
    return invalid("problem.temporal.coordinates", "Canonical state/control coordinate width overflows size_t.");
  }
  // T + 1 is known to fit from here on.
  if (states.size() != horizon + 1) {
    return invalid("problem.states.stages", "State constraints must have T+1 entries.");
  }
  // The count is settled, so the shared stage check only walks the domains under problem.states[i].
  if (auto failure = check_stage_domains(states, horizon + 1, dimensions.state, "problem.states")) {
    return std::move(*failure);
  }
  std::optional<detail::TemporalStorage> temporal_storage;
  if (temporal) {
    // The width passed on is the checked one, and a temporal failure leaves the function here,
    // before any record is built.
    QEL_ASSIGN_OR_RETURN(temporal_storage, resolve_temporal(*temporal, widths->full));
  }
  return std::make_shared<const detail::ConstraintStorage>(detail::ConstraintStorage{
      detail::ProblemCoordinates{dimensions.state, dimensions.input, dimensions.external, horizon},
      widths->state_block, widths->full, std::move(temporal_storage)});
}

Result<std::shared_ptr<const detail::ControlStorage>> resolve_controls(const ControlSpecification& controls,
                                                                       const model::detail::SystemStorage& model) {
  const std::size_t m = model.dimensions().input;
  const std::size_t horizon = model.horizon();
  std::optional<Diagnostic> failure;
  if (const auto* continuous = std::get_if<ContinuousControls>(&controls)) {
    failure = check_stage_domains(continuous->stages, horizon, m, "problem.controls.stages");
  } else if (const auto* finite = std::get_if<FiniteControls>(&controls)) {
    failure = check_catalogue(finite->catalogue, m);
  } else if (const auto* mixed = std::get_if<MixedControls>(&controls)) {
    const std::size_t d = mixed->catalogue.dimension;
    // This test protects the subtraction m − d below. With m = 3 and d = 4 it would wrap to a huge
    // stage dimension.
    if (d > m) {
      failure = invalid("problem.controls.dimension", "Discrete dimension must not exceed the full control dimension.");
    } else if (!(failure = check_catalogue(mixed->catalogue, d))) {
      failure = check_stage_domains(mixed->stages, horizon, m - d, "problem.controls.stages");
    }
  } else {
    // A variant left valueless by an exception during assignment describes no controls.
    failure = invalid("problem.controls", "Controls hold no alternative.");
  }
  if (failure) return std::move(*failure);
  return std::make_shared<const detail::ControlStorage>(detail::ControlStorage{horizon, m, controls});
}

Result<std::shared_ptr<const detail::InitialStorage>> resolve_initial(const InitialCondition& initial,
                                                                      const model::detail::SystemStorage& model) {
  const std::size_t n = model.dimensions().state;
  std::optional<Diagnostic> failure;
  if (const auto* known = std::get_if<KnownInitial>(&initial)) {
    failure = check_point(known->state, n, "problem.initial");
  } else if (const auto* quantified = std::get_if<QuantifiedInitial>(&initial)) {
    failure = check_quantifier(quantified->quantifier, "problem.initial.quantifier");
    // The guard keeps the quantifier's finding; an unconditional assignment would overwrite it
    // with the domain's outcome.
    if (!failure) failure = check_domain(quantified->domain, n, "problem.initial");
  } else {
    // A variant left valueless by an exception during assignment describes no initial state.
    failure = invalid("problem.initial", "Initial condition holds no alternative.");
  }
  if (failure) return std::move(*failure);
  return std::make_shared<const detail::InitialStorage>(detail::InitialStorage{initial});
}

Result<std::shared_ptr<const detail::ExternalStorage>> resolve_external(
    const std::optional<ExternalDescription>& external, const model::detail::SystemStorage& model) {
  const std::size_t p = model.dimensions().external;
  const std::size_t horizon = model.horizon();
  std::optional<Diagnostic> failure;
  if (!external) {
    // With p = 0 an absent description is accepted, and the record then stores an empty optional.
    if (p != 0) {
      failure = invalid("problem.external.port", "An external port requires an explicit external-input description.");
    }
  } else if (const auto* known = std::get_if<KnownExternal>(&*external)) {
    if (known->values.size() != horizon) {
      failure = invalid("problem.external.stages", "Known external sequence must have T entries.");
    }
    // Testing `failure` in the loop condition skips the values after a count mismatch and also
    // stops at the first bad point, before the next assignment could replace its finding.
    for (std::size_t i = 0; !failure && i < known->values.size(); ++i) {
      failure = check_point(known->values[i], p, indexed_path("problem.external.stages", i));
    }
  } else if (const auto* uncertain = std::get_if<UncertainExternal>(&*external)) {
    failure = check_quantifier(uncertain->quantifier, "problem.external.quantifier");
    if (!failure) failure = check_stage_domains(uncertain->stages, horizon, p, "problem.external.stages");
  } else if (const auto* adversarial = std::get_if<AdversarialExternal>(&*external)) {
    failure = check_quantifier(adversarial->quantifier, "problem.external.quantifier");
    if (!failure) failure = check_stage_domains(adversarial->stages, horizon, p, "problem.external.stages");
    // Only emptiness is tested; whether the key names an existing content binding is not decided
    // here.
    if (!failure && adversarial->semantics_reference.empty()) {
      failure = invalid("problem.external.semantics_reference",
                        "Adversarial input requires an explicit deferred semantics reference.");
    }
  } else {
    // A variant left valueless by an exception during assignment describes no external input.
    failure = invalid("problem.external", "External description holds no alternative.");
  }
  if (failure) return std::move(*failure);
  return std::make_shared<const detail::ExternalStorage>(detail::ExternalStorage{horizon, p, external});
}

}  // namespace qel::problem
