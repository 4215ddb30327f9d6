#include "qel/verification/trajectory.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/interval.h"
#include "qel/model/system_model.h"
#include "qel/numeric/matrix.h"
#include "qel/optimization/stage_cost.h"
#include "qel/problem/components.h"
#include "qel/problem/problem_definition.h"
#include "qel/problem/stage_domain.h"
#include "qel/verification/internal/bindings.h"
#include "qel/verification/internal/context.h"
#include "qel/verification/internal/membership.h"
#include "qel/verification/internal/validated.h"

namespace qel::verification {
namespace {

constexpr const char* kShapeMessage = "wrong shape or nonfinite value";
// A view, so that the residual's field is made from a known length.
constexpr std::string_view kObjectiveField = "objective";

bool has_shape(std::span<const double> values, std::size_t length) {
  // The length is compared first, so a span of the wrong size is rejected without its values being
  // read.
  return values.size() == length && all_finite(values);
}

// The shape checks all run, so that every malformed part of the witness is reported; the profile checks run
// only on a well-formed witness, and again all of them. False when verification must end here.
bool check_shape_and_profile(VerificationContext& context, const problem::detail::ResolvedStorage& problem,
                             TrajectoryVerificationReport& report) {
  const model::Dimensions dimensions = problem.model().dimensions();
  const std::size_t horizon = problem.model().horizon();
  const TrajectoryWitness& witness = report.request.witness;

  bool well_formed = true;
  // A horizon of T has T transitions, hence T + 1 states and T controls: horizon 3 needs x0 to x3
  // and u0 to u2.
  if (witness.states.size() != horizon + 1) {
    add_diagnostic(context, Severity::invalid, "witness.states", kShapeMessage);
    well_formed = false;
  }
  if (witness.controls.size() != horizon) {
    add_diagnostic(context, Severity::invalid, "witness.controls", kShapeMessage);
    well_formed = false;
  }
  // Bounded by the witness's own count, not by the horizon, so a wrong count can't lead to reading
  // past the end. With horizon 3 and five states, the count is reported and all five states are
  // still examined.
  for (std::size_t k = 0; k < witness.states.size(); ++k) {
    if (!has_shape(witness.states[k], dimensions.state)) {
      add_diagnostic(context, Severity::invalid, indexed_path("witness.states", k), kShapeMessage);
      well_formed = false;
    }
  }
  for (std::size_t k = 0; k < witness.controls.size(); ++k) {
    if (!has_shape(witness.controls[k], dimensions.input)) {
      add_diagnostic(context, Severity::invalid, indexed_path("witness.controls", k), kShapeMessage);
      well_formed = false;
    }
  }
  // The claim is later subtracted from the recomputed value. Rejecting a NaN or infinity here
  // makes it invalid input instead of a numerical failure halfway through the run.
  if (!std::isfinite(witness.original_objective)) {
    add_diagnostic(context, Severity::invalid, "witness.original_objective", kShapeMessage);
    well_formed = false;
  }
  if (!well_formed) {
    report.feasibility = CheckStatus::invalid_input;
    report.objective = CheckStatus::invalid_input;
    return false;
  }

  // The body later calls `std::get` for the known initial state, the continuous controls and the
  // known external input without testing them again, so relaxing a check below means changing
  // those uses too.
  const problem::ProblemDefinition& definition = problem.definition();
  if (definition.model->time_domain != model::TimeDomain::discrete) {
    note_unestablished(context, "model.time_domain", "continuous-time verification is unsupported");
  }
  if (!std::holds_alternative<problem::KnownInitial>(definition.initial)) {
    note_unestablished(context, "initial", "set-valued initial semantics are unsupported");
  }
  if (!std::holds_alternative<problem::ContinuousControls>(definition.controls)) {
    note_unestablished(context, "controls", "finite and mixed controls are unsupported");
  }
  if (definition.information != problem::InformationPattern::observation_free) {
    note_unestablished(context, "information", "observation-dependent control semantics are unsupported");
  }
  // An absent external input is accepted, and the dynamics then leave out the E·w term. Only a
  // present input of another kind is refused.
  if (definition.external && !std::holds_alternative<problem::KnownExternal>(*definition.external)) {
    note_unestablished(context, "external", "uncertain external semantics are unsupported");
  }
  // The flag must be clear to get past this point, so if it is set when the body chooses its final
  // verdict, a later check raised it.
  if (context.unestablished_seen) {
    report.feasibility = CheckStatus::unsupported;
    report.objective = CheckStatus::unsupported;
    return false;
  }
  return true;
}

// `check_membership` of x against a constrained stage domain under the path base[k], made in place.
void check_constrained_domain(VerificationContext& context, const problem::StageDomain& domain,
                              std::span<const double> x, std::string_view base, std::size_t k) {
  check_membership(context, domain, x, indexed_field(base, {}, k));
}

// `check_membership` of x against one stage's domain under the path base[k]. An unconstrained domain records
// nothing, so its path is never built; its stop check is made all the same, decided here without a call.
inline void check_stage_domain(VerificationContext& context, const problem::StageDomain& domain,
                               std::span<const double> x, std::string_view base, std::size_t k) {
  if (std::holds_alternative<problem::UnconstrainedDomain>(domain)) {
    observe_stop(context);
    return;
  }
  check_constrained_domain(context, domain, x, base, k);
}

// One dynamics row: x(k+1)[l] against offset[l] + A[l]·xk + B[l]·uk (+ E[l]·wk).
void check_dynamics_row(VerificationContext& context, const model::detail::TransitionMatrices& transition,
                        std::size_t row, std::span<const double> state, std::span<const double> control,
                        const std::vector<double>* external, std::span<const double> next,
                        std::string_view stage_path) {
  const double offset = transition.offset[row];
  RowSums sums{offset, std::fabs(offset)};
  sums = accumulate_products(context, transition.a, row, state, sums);
  sums = accumulate_products(context, transition.b, row, control, sums);
  if (external != nullptr) {
    sums = accumulate_products(context, transition.e, row, *external, sums);
  }
  const double v = next[row];
  const double r = rounded_value(context, v - sums.sum);
  const std::uint64_t terms = 1 + state.size() + control.size() + (external != nullptr ? external->size() : 0);
  record_row(context, indexed_field(stage_path, {}, row), std::fabs(r), std::max(std::fabs(v), sums.abs_sum), true,
             {sums.abs_sum, terms}, [&](ExactRow& exact) {
               exact.add_value(offset);
               for (std::size_t j = 0; j < state.size(); ++j) exact.add_product(state[j], transition.a.coefficient(row, j));
               for (std::size_t j = 0; j < control.size(); ++j) {
                 exact.add_product(control[j], transition.b.coefficient(row, j));
               }
               if (external != nullptr) {
                 for (std::size_t j = 0; j < external->size(); ++j) {
                   exact.add_product((*external)[j], transition.e.coefficient(row, j));
                 }
               }
               return exact.within(v, ViolationForm::absolute);
             });
}

// The residual of one present temporal endpoint; `difference` is L − sum for a lower and sum − U for an upper
// endpoint, so only a positive difference violates. `exact_row` re-forms the row's terms for the exact decision.
template <class ExactTerms>
void record_temporal_endpoint(VerificationContext& context, FieldText field, double difference, double endpoint,
                              RowSums sums, std::uint64_t terms, ViolationForm form, ExactTerms&& exact_row) {
  record_row(context, std::move(field), positive_part(rounded_value(context, difference)), std::max(std::fabs(endpoint), sums.abs_sum), true,
             {sums.abs_sum, terms}, [&](ExactRow& exact) {
               exact_row(exact);
               return exact.within(endpoint, form);
             });
}

void check_temporal(VerificationContext& context, const problem::detail::TemporalStorage& temporal,
                    const TrajectoryWitness& witness) {
  // The full-history vector: x0 … xT, then u0 … u(T−1), laid end to end, which is each sequence's values
  // followed by the other's.
  const std::span<const double> states = witness.states.values();
  const std::span<const double> controls = witness.controls.values();
  const auto history = [&](std::size_t j) { return j < states.size() ? states[j] : controls[j - states.size()]; };

  const numeric::MatrixView view = temporal.matrix.view();
  const auto* csr = std::get_if<numeric::CsrView>(&view);
  if (csr == nullptr) {
    throw std::logic_error("temporal constraints must be stored as compressed sparse rows");
  }
  const std::vector<Interval>& bounds = *temporal.bounds;
  for (std::size_t i = 0; i < csr->rows; ++i) {
    // Only stored coefficients enter the row, in stored order, each as the left factor of its term.
    RowSums sums{};
    for (std::size_t e = csr->offsets[i]; e < csr->offsets[i + 1]; ++e) {
      add_row_term(context, sums, csr->values[e], history(csr->indices[e]));
    }
    const std::string path = indexed_path("temporal", i);
    const std::uint64_t terms = csr->offsets[i + 1] - csr->offsets[i];
    const auto exact_row = [&](ExactRow& exact) {
      for (std::size_t e = csr->offsets[i]; e < csr->offsets[i + 1]; ++e) {
        exact.add_product(csr->values[e], history(csr->indices[e]));
      }
    };
    if (const std::optional<double>& lower = bounds[i].lower) {
      record_temporal_endpoint(context, FieldText::joined(path, ".lower", {}), *lower - sums.sum, *lower, sums, terms,
                               ViolationForm::below, exact_row);
    }
    if (const std::optional<double>& upper = bounds[i].upper) {
      record_temporal_endpoint(context, FieldText::joined(path, ".upper", {}), sums.sum - *upper, *upper, sums, terms,
                               ViolationForm::above, exact_row);
    }
  }
}

// The sum of recompute_objective, calling `on_stage` with each stage cost as it is computed; the terminal
// value is written to `terminal` when it is not null. The counts of states and controls must be right.
template <class OnStage>
std::optional<double> objective_total(const problem::detail::ResolvedStorage& problem, const VectorSequence& states,
                                      const VectorSequence& controls, OnStage&& on_stage,
                                      std::optional<double>* terminal) {
  std::optional<double> total;
  if (const optimization::detail::StageCostStorage* costs = problem.stage_costs()) {
    for (std::size_t k = 0; k < costs->stages.size(); ++k) {
      const auto evaluated = optimization::evaluate_stage_cost(*costs, k, states[k], controls[k]);
      const double* cost = std::get_if<double>(&evaluated);
      if (cost == nullptr) return std::nullopt;
      on_stage(*cost);
      total = total ? *total + *cost : *cost;
      if (!std::isfinite(*total)) return std::nullopt;
    }
  }
  const auto evaluated = optimization::evaluate(problem.objective(), states[states.size() - 1]);
  const double* value = std::get_if<double>(&evaluated);
  if (value == nullptr) return std::nullopt;
  if (terminal != nullptr) *terminal = *value;
  total = total ? *total + *value : *value;
  if (!std::isfinite(*total)) return std::nullopt;
  return total;
}

// The objective claim decided on the real numbers: the exact value of the whole objective (every stage cost
// at its (xₖ, uₖ) and the terminal objective at xT) against the claimed one. It is always decided exactly
// (one decision per plan). The rounded values, when binary64 evaluates them, are what the report records for
// reading; else the exact total rounded toward zero.
void check_objective_validated(VerificationContext& context, const problem::detail::ResolvedStorage& problem,
                               TrajectoryVerificationReport& report) {
  detail::begin_validated_record(context);
  const TrajectoryWitness& witness = report.request.witness;
  ExactObjective exact;
  if (const optimization::detail::StageCostStorage* costs = problem.stage_costs()) {
    for (std::size_t k = 0; k < costs->stages.size(); ++k) {
      observe_stop(context);
      exact.add(*costs->stages[k], witness.states[k], witness.controls[k]);
    }
  }
  exact.add(problem.objective(), witness.states[witness.states.size() - 1], {});
  const double claimed = witness.original_objective;
  const RunControl& control = context.run_control;
  const bool satisfied = exact.within(claimed, control.absolute_tolerance, control.relative_tolerance);
  if (const optimization::detail::StageCostStorage* costs = problem.stage_costs()) {
    report.recomputed_stage_costs.reserve(costs->stages.size());
  }
  const std::optional<double> total = objective_total(
      problem, witness.states, witness.controls,
      [&](double stage_cost) { report.recomputed_stage_costs.push_back(stage_cost); },
      &report.recomputed_terminal_objective);
  const double value = total ? *total : exact.rounded();
  report.recomputed_objective = value;
  const double violation = std::fabs(value - claimed);
  const double scale = std::max(std::fabs(claimed), std::fabs(value));
  const double tolerance = control.relative_tolerance * scale + control.absolute_tolerance;
  detail::count_exact(*context.validated, tolerance >= violation, satisfied);
  detail::append_decided(context, FieldText(kObjectiveField), violation, scale, tolerance, satisfied, false);
  report.objective = satisfied ? CheckStatus::numerical_pass : CheckStatus::violation;
}

void check_objective(VerificationContext& context, const problem::detail::ResolvedStorage& problem,
                     TrajectoryVerificationReport& report) {
  observe_stop(context);
  if (context.validated != nullptr) {
    check_objective_validated(context, problem, report);
    return;
  }
  const TrajectoryWitness& witness = report.request.witness;
  if (const optimization::detail::StageCostStorage* costs = problem.stage_costs()) {
    report.recomputed_stage_costs.reserve(costs->stages.size());
  }
  const std::optional<double> total = objective_total(
      problem, witness.states, witness.controls,
      [&](double stage_cost) {
        report.recomputed_stage_costs.push_back(stage_cost);
        // Once per stage, so that a long horizon observes a stop between its costs.
        observe_stop(context);
      },
      &report.recomputed_terminal_objective);
  if (!total) {
    stop_verification(context, Termination::numerical_failure, "original objective evaluation failed");
  }
  const double value = *total;
  report.recomputed_objective = value;
  const double claimed = witness.original_objective;
  const double d = checked_finite(context, value - claimed);
  // Not strict: the objective qualifies the claim and never decides feasibility.
  const bool satisfied = record_residual(context, FieldText(kObjectiveField), std::fabs(d),
                                         std::max(std::fabs(claimed), std::fabs(value)), false);
  report.objective = satisfied ? CheckStatus::numerical_pass : CheckStatus::violation;
}

void verify_body(VerificationContext& context, const problem::detail::ResolvedStorage& problem,
                 TrajectoryVerificationReport& report) {
  const TrajectoryVerificationRequest& request = report.request;
  report.bindings = check_bindings(context, BindingClaims{request.witness, request.outcome, request.family,
                                                          request.bounds_lower, request.bounds_upper,
                                                          request.backend_bounds, request.expected_synthesis});
  if (report.bindings != CheckStatus::numerical_pass) return;

  if (!is_finite_nonnegative(report.absolute_tolerance) || !is_finite_nonnegative(report.relative_tolerance)) {
    report.feasibility = CheckStatus::invalid_input;
    report.objective = CheckStatus::invalid_input;
    add_diagnostic(context, Severity::invalid, "numerical", "tolerances must be finite and nonnegative");
    return;
  }

  const evidence::Assurance assurance = request.assurance;
  // The validated entry decides every residual exactly whichever of the two known assurances is asked for.
  const bool validated = context.validated != nullptr;
  if (assurance == evidence::Assurance::validated && !validated) {
    report.feasibility = CheckStatus::unsupported;
    report.objective = CheckStatus::unsupported;
    add_diagnostic(context, Severity::unsupported, "assurance", "validated trajectory verification is not implemented");
    return;
  }
  if (assurance != evidence::Assurance::numerical && assurance != evidence::Assurance::validated) {
    report.feasibility = CheckStatus::invalid_input;
    report.objective = CheckStatus::invalid_input;
    add_diagnostic(context, Severity::invalid, "assurance", "unknown trajectory verification assurance");
    return;
  }

  observe_stop(context);
  if (!check_shape_and_profile(context, problem, report)) return;

  const problem::ProblemDefinition& definition = problem.definition();
  const TrajectoryWitness& witness = request.witness;
  const std::size_t horizon = problem.model().horizon();

  const std::vector<double>& initial = std::get<problem::KnownInitial>(definition.initial).state;
  // Room for the entries every plan of this shape records at least (initial coordinates, one per stage
  // domain, dynamics rows, the objective), so that the vector grows rarely; never beyond the limit.
  const std::size_t rows = problem.model().dimensions().state;
  const std::uint64_t expected = initial.size() + (2 * horizon + 1) + horizon * rows + 1;
  report.residuals.reserve(static_cast<std::size_t>(std::min(expected, request.residual_limit)));
  for (std::size_t i = 0; i < initial.size(); ++i) {
    record_difference(context, indexed_field("initial", {}, i), witness.states[0][i], initial[i], true);
  }

  for (std::size_t k = 0; k <= horizon; ++k) {
    check_stage_domain(context, definition.states[k], witness.states[k], "states", k);
  }

  const auto& control_domains = std::get<problem::ContinuousControls>(definition.controls).stages;
  const auto* known_external =
      definition.external ? &std::get<problem::KnownExternal>(*definition.external) : nullptr;
  for (std::size_t k = 0; k < horizon; ++k) {
    check_stage_domain(context, control_domains[k], witness.controls[k], "controls", k);
    const model::detail::TransitionMatrices* matrices = problem.model().stage_transition(k);
    if (matrices == nullptr) {
      throw std::logic_error("published model has no transition for a stage of its horizon");
    }
    const std::vector<double>* external = known_external ? &known_external->values[k] : nullptr;
    const FieldText stage_path = indexed_field("dynamics", {}, k);
    for (std::size_t l = 0; l < rows; ++l) {
      check_dynamics_row(context, *matrices, l, witness.states[k], witness.controls[k], external,
                         witness.states[k + 1], stage_path);
    }
  }

  if (const std::optional<problem::detail::TemporalStorage>& temporal = problem.constraints().temporal) {
    check_temporal(context, *temporal, witness);
  }

  check_objective(context, problem, report);

  if (context.violation_seen) {
    report.feasibility = CheckStatus::violation;
  } else if (context.unestablished_seen) {
    report.feasibility = CheckStatus::unsupported;
  } else {
    report.feasibility = CheckStatus::numerical_pass;
  }
}

// Both paths into verification call this before they dereference the handle to read the problem's
// identity.
void require_problem(const problem::ResolvedProblem& problem) {
  if (!problem) {
    throw std::invalid_argument("trajectory verification needs a published problem");
  }
}

// Runs the verification body on a report in its initial state, catching only `Stopped`; validated when
// `validated` is given.
void run_body(TrajectoryVerificationReport& report, const problem::detail::ResolvedStorage& problem,
              const RunControl& run_control, registry::RegisteredLPQueryRunner* runner, Clock::time_point (*clock)(),
              ValidatedState* validated = nullptr) {
  VerificationContext context{
      .problem = &problem,
      .run_control = run_control,
      .report = &report,
      .fields = {report.problem_identity, report.request.residual_limit, report.request.membership_query_limit,
                 report.termination, report.residuals, report.diagnostics},
      .lp_runner = runner,
      .clock = clock,
      .validated = validated,
  };
  try {
    verify_body(context, problem, report);
  } catch (const Stopped&) {
    // The stop has already written its termination and diagnostic into the report.
  }
}

// Runs the body with the call's LP query runner, when an LP method was admitted, and copies the runner's
// attempt log into the report however the body ended.
void verify_into(TrajectoryVerificationReport& report, const problem::detail::ResolvedStorage& problem,
                 const RunControl& run_control, std::shared_ptr<const registry::AdmittedMethod> lp_method,
                 Clock::time_point (*clock)(), ValidatedState* validated = nullptr) {
  if (!lp_method) {
    run_body(report, problem, run_control, nullptr, clock, validated);
    return;
  }
  // The runner lives here, outside the body, so that its attempt log can be read however the body ended.
  registry::RegisteredLPQueryRunner runner(std::move(lp_method));
  run_body(report, problem, run_control, &runner, clock, validated);
  report.lp_attempts = runner.attempts();
}

// The report in its initial state for a call of either entry, after the checks of its arguments.
TrajectoryVerificationReport initial_report(const problem::ResolvedProblem& problem,
                                            TrajectoryVerificationRequest&& request, const RunControl& run_control,
                                            Clock::time_point (*clock)()) {
  require_problem(problem);
  if (clock == nullptr) {
    throw std::invalid_argument("trajectory verification needs a clock");
  }
  return TrajectoryVerificationReport(problem->identity_text(), std::move(request), run_control.absolute_tolerance,
                                      run_control.relative_tolerance);
}

// The validated status of a finished validated verification. A stop leaves it unsupported (the stop's own
// diagnostic stays the last one); a check that could not be established adds one diagnostic naming it.
void settle_validated(TrajectoryVerificationReport& report, const ValidatedState& state) {
  report.validated_counts = ValidatedCounts{state.exact_decisions, state.rounded_differs};
  if (report.termination != Termination::completed) return;
  if (report.bindings != CheckStatus::numerical_pass || report.feasibility == CheckStatus::invalid_input) {
    report.validated = CheckStatus::invalid_input;
  } else if (report.feasibility == CheckStatus::violation || report.objective == CheckStatus::violation) {
    report.validated = CheckStatus::violation;
  } else if (report.feasibility == CheckStatus::unsupported || report.objective == CheckStatus::unsupported) {
    report.validated = CheckStatus::unsupported;
    report.diagnostics.push_back(Diagnostic{Severity::unsupported,
                                            state.first_unproven.empty() ? "validated" : state.first_unproven,
                                            "validated verification could not prove this check"});
  } else {
    report.validated = CheckStatus::numerical_pass;
  }
}

}  // namespace

TrajectoryVerificationReport verify_trajectory(problem::ResolvedProblem problem,
                                               TrajectoryVerificationRequest request,
                                               const RunControl& run_control,
                                               std::shared_ptr<const registry::AdmittedMethod> lp_method) {
  // The null check on the problem happens in the callee, which also serves callers that supply a
  // clock of their own.
  return detail::verify_trajectory_with_clock(std::move(problem), std::move(request), run_control, std::move(lp_method),
                                              &Clock::now);
}

// Shorter path for a bare witness: the report builds its request from the witness, so the
// request's other fields, including assurance and limits, keep their defaults.
TrajectoryVerificationReport verify_trajectory(const problem::ResolvedProblem& problem,
                                               const TrajectoryWitness& witness, const RunControl& run_control) {
  require_problem(problem);
  TrajectoryVerificationReport report(problem->identity_text(), witness, run_control.absolute_tolerance,
                                      run_control.relative_tolerance);
  // No LP method, so no runner and no attempt log to copy.
  run_body(report, *problem, run_control, nullptr, &Clock::now);
  return report;
}

std::optional<double> recompute_objective(const problem::detail::ResolvedStorage& problem,
                                          const VectorSequence& states, const VectorSequence& controls) {
  const std::size_t horizon = problem.model().horizon();
  if (states.size() != horizon + 1 || controls.size() != horizon) return std::nullopt;
  return objective_total(problem, states, controls, [](double) {}, nullptr);
}

void verify_trajectory_into(TrajectoryVerificationReport& report, problem::ResolvedProblem problem,
                            TrajectoryVerificationRequest request, const RunControl& run_control,
                            std::shared_ptr<const registry::AdmittedMethod> lp_method) {
  require_problem(problem);
  // The sequences are kept, emptied, across a fresh report in its initial state.
  std::vector<ResidualEntry> residuals = std::move(report.residuals);
  std::vector<registry::LPAttemptRecord> attempts = std::move(report.lp_attempts);
  std::vector<Diagnostic> diagnostics = std::move(report.diagnostics);
  residuals.clear();
  attempts.clear();
  diagnostics.clear();
  report = TrajectoryVerificationReport(problem->identity_text(), std::move(request), run_control.absolute_tolerance,
                                        run_control.relative_tolerance);
  report.residuals = std::move(residuals);
  report.lp_attempts = std::move(attempts);
  report.diagnostics = std::move(diagnostics);
  verify_into(report, *problem, run_control, std::move(lp_method), &Clock::now);
}

// In the initializer the outer name is the member and the inner one the parameter. The same
// pattern recurs in the report's constructors.
TrajectoryVerificationRequest::TrajectoryVerificationRequest(const TrajectoryWitness& witness) : witness(witness) {}

bool TrajectoryVerificationReport::verified() const noexcept {
  return termination == Termination::completed && bindings == CheckStatus::numerical_pass &&
         feasibility == CheckStatus::numerical_pass && objective == CheckStatus::numerical_pass;
}

// Takes over the caller's request by moving it, so the argument shouldn't be read afterwards.
TrajectoryVerificationReport::TrajectoryVerificationReport(Text problem, TrajectoryVerificationRequest&& request,
                                                           double absolute, double relative)
    : problem_identity(std::move(problem)),
      request(std::move(request)),
      absolute_tolerance(absolute),
      relative_tolerance(relative) {}

// Constructs the request member directly from the witness, with no temporary request to build and
// move.
TrajectoryVerificationReport::TrajectoryVerificationReport(Text problem, const TrajectoryWitness& witness,
                                                           double absolute, double relative)
    : problem_identity(std::move(problem)),
      request(witness),
      absolute_tolerance(absolute),
      relative_tolerance(relative) {}

namespace detail {

TrajectoryVerificationReport verify_trajectory_with_clock(problem::ResolvedProblem problem,
                                                          TrajectoryVerificationRequest request,
                                                          const RunControl& run_control,
                                                          std::shared_ptr<const registry::AdmittedMethod> lp_method,
                                                          Clock::time_point (*clock)()) {
  TrajectoryVerificationReport report = initial_report(problem, std::move(request), run_control, clock);
  verify_into(report, *problem, run_control, std::move(lp_method), clock);
  return report;
}

TrajectoryVerificationReport verify_trajectory_validated_with_clock(
    problem::ResolvedProblem problem, TrajectoryVerificationRequest request, const RunControl& run_control,
    std::shared_ptr<const registry::AdmittedMethod> lp_method, Clock::time_point (*clock)()) {
  TrajectoryVerificationReport report = initial_report(problem, std::move(request), run_control, clock);
  ValidatedState state(run_control.absolute_tolerance, run_control.relative_tolerance);
  verify_into(report, *problem, run_control, std::move(lp_method), clock, &state);
  settle_validated(report, state);
  return report;
}

}  // namespace detail

TrajectoryVerificationReport verify_trajectory_validated(problem::ResolvedProblem problem,
                                                         TrajectoryVerificationRequest request,
                                                         const RunControl& run_control,
                                                         std::shared_ptr<const registry::AdmittedMethod> lp_method) {
  return detail::verify_trajectory_validated_with_clock(std::move(problem), std::move(request), run_control,
                                                        std::move(lp_method), &Clock::now);
}

}  // namespace qel::verification
