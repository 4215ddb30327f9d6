/*
 * Turns a definition and a request into one stored problem, or into the finding of the first check
 * that fails. Small helpers check the request's declarations and sort its bindings; `publish` runs
 * them in order, then hands a private copy of the definition to the component validators. That one
 * copy is what gets validated, measured, hashed and finally moved into the storage, so these steps
 * cannot disagree about the content. The sorted bindings serve the reference lookup, the size
 * measurement and the hash alike, which makes the caller's binding order irrelevant to the
 * identity.
 */
#include "qel/problem/publication.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>

#include "qel/core/result.h"

namespace qel::problem {
namespace {

// Spelled out as ASCII ranges instead of calling std::isalnum, whose answer depends on the locale.
[[nodiscard]] bool is_key_character(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
         c == '/' || c == ':' || c == '-';
}

// Byte by byte, so that any byte above 127 fails whatever the signedness of char.
[[nodiscard]] bool is_valid_key(std::string_view key) {
  // std::all_of is true for an empty range, so without this line an empty key would pass.
  if (key.empty()) return false;
  return std::all_of(key.begin(), key.end(), [](char c) { return is_key_character(static_cast<unsigned char>(c)); });
}

// Byte-wise lexicographic order, a proper prefix first.
[[nodiscard]] bool key_less(const ContentBinding& a, const ContentBinding& b) {
  return std::lexicographical_compare(a.key.begin(), a.key.end(), b.key.begin(), b.key.end(),
                                      [](char x, char y) {
                                        // The casts keep the order independent of char's
                                        // signedness: as a signed char, byte 0xE9 would be −23 and
                                        // sort before 'A' (65) instead of after it as 233.
                                        return static_cast<unsigned char>(x) < static_cast<unsigned char>(y);
                                      });
}

[[nodiscard]] std::optional<Diagnostic> check_uncertainty(UncertaintyStructure structure) {
  // Working on the integer lets values without an enumerator be classified: 3 lands in the coupled
  // range 2 to 5, while 0, 6 and −1 fall through to invalid.
  const auto code = static_cast<std::int32_t>(structure);
  if (code == 1) return std::nullopt;
  if (code >= 2 && code <= 5) {
    return make_diagnostic(Severity::unsupported, "problem.uncertainty.structure",
                           "this declaration cannot be represented by independent stage factors");
  }
  return make_diagnostic(Severity::invalid, "problem.uncertainty.structure",
                         "explicit stage-product and uncoupled initial/external intake is required");
}

[[nodiscard]] std::optional<Diagnostic> check_time_domain(model::TimeDomain domain) {
  // There is no default label: a value that names no enumerator, such as 9, leaves the switch and
  // reaches the final return.
  switch (domain) {
    case model::TimeDomain::discrete:
      return std::nullopt;
    case model::TimeDomain::continuous:
      return make_diagnostic(Severity::unsupported, "model.time_domain",
                             "continuous-time publication is not implemented");
  }
  return make_diagnostic(Severity::invalid, "model.time_domain", "unknown time domain");
}

// The key rules: syntax in the caller's order, then duplicates among the sorted copy, then content presence.
// Returns the bindings sorted by key.
[[nodiscard]] Result<std::vector<ContentBinding>> sorted_bindings(std::span<const ContentBinding> bindings) {
  // This pass finishes before anything is sorted, so the keys "a", "a", "b c" report the syntax of
  // "b c" and not the duplicate "a".
  for (const ContentBinding& binding : bindings) {
    if (!is_valid_key(binding.key)) {
      return make_diagnostic(
          Severity::invalid, "problem.content.key",
          "binding keys must use nonempty ASCII letters, digits, dot, underscore, slash, colon or hyphen");
    }
  }
  std::vector<ContentBinding> sorted(bindings.begin(), bindings.end());
  // std::sort may leave equal keys in either order, which does no harm because duplicates are
  // refused next.
  std::sort(sorted.begin(), sorted.end(), key_less);
  // Comparing neighbours is enough once sorted: "z", "a", "z" becomes "a", "z", "z". Descriptions
  // and contents play no part, so two identical bindings are still duplicates.
  const auto duplicate = std::adjacent_find(sorted.begin(), sorted.end(),
                                            [](const ContentBinding& a, const ContentBinding& b) { return a.key == b.key; });
  if (duplicate != sorted.end()) {
    return make_diagnostic(Severity::invalid, "problem.content.key", "duplicate binding keys are ambiguous");
  }
  // The identity binds each content through its length and digest, so a binding without content has nothing
  // to bind.
  for (const ContentBinding& binding : sorted) {
    if (!binding.content) {
      return make_diagnostic(Severity::invalid, "problem.content.bytes", "binding content is required");
    }
  }
  return sorted;
}

// Binary search, so `sorted` must already be in `key_less` order, as `sorted_bindings` returns it.
[[nodiscard]] bool has_binding(const std::vector<ContentBinding>& sorted, const std::string& key) {
  // Only the key is filled in, since `key_less` reads nothing else.
  ContentBinding probe;
  probe.key = key;
  const auto found = std::lower_bound(sorted.begin(), sorted.end(), probe, key_less);
  // std::lower_bound gives the first key not less than the wanted one, which need not be equal:
  // "adv" among "ad" and "adv2" stops at "adv2" and must count as absent.
  return found != sorted.end() && found->key == key;
}

}  // namespace

namespace detail {

// Public so that std::make_shared can call it, yet only the befriended `publish` can make the
// private Key. Nothing is checked here: model, constraints and objective must be non-null because
// their accessors dereference them, while stage_costs may be null.
ResolvedStorage::ResolvedStorage(Key, ProblemDefinition definition, Text identity,
                                 std::shared_ptr<const model::detail::SystemStorage> model,
                                 std::shared_ptr<const ConstraintStorage> constraints,
                                 std::shared_ptr<const optimization::detail::ObjectiveStorage> objective,
                                 std::vector<ContentBinding> bindings,
                                 std::shared_ptr<const optimization::detail::StageCostStorage> stage_costs)
    : definition_(std::move(definition)),
      identity_(std::move(identity)),
      model_(std::move(model)),
      constraints_(std::move(constraints)),
      objective_(std::move(objective)),
      bindings_(std::move(bindings)),
      stage_costs_(std::move(stage_costs)) {}

}  // namespace detail

PublicationResult publish(const ProblemDefinition& definition, const PublicationRequest& request) {
  if (auto failure = check_uncertainty(request.uncertainty_structure)) return *std::move(failure);
  // Must come before the time domain check and the model copy, which both dereference the pointer.
  if (!definition.model) return make_diagnostic(Severity::invalid, "problem.model", "model is required");
  if (definition.information != InformationPattern::observation_free &&
      definition.information != InformationPattern::observation_dependent) {
    return make_diagnostic(Severity::invalid, "problem.information", "unknown information pattern");
  }
  if (auto failure = check_time_domain(definition.model->time_domain)) return *std::move(failure);

  QEL_ASSIGN_OR_RETURN(std::vector<ContentBinding> bindings, sorted_bindings(request.bindings));

  // The stored definition owns its own model, so nothing the caller does later reaches the published problem.
  ProblemDefinition copy = definition;
  // Copying the definition copied only the pointer to the model; this gives the copy a model
  // object of its own.
  copy.model = std::make_shared<const model::SystemModel>(*definition.model);

  // Runs before the component checks because they take their dimensions and horizon from the
  // validated model.
  QEL_ASSIGN_OR_RETURN(std::shared_ptr<const model::detail::SystemStorage> model,
                       model::validate_system_model(*copy.model, copy.state_times));
  // The control, initial and external records are only checked: the published problem reads those parts
  // from its stored definition, the one copy it keeps of them.
  if (auto controls = resolve_controls(copy.controls, *model); !has_value(controls)) {
    return diagnostic(std::move(controls));
  }
  if (auto initial = resolve_initial(copy.initial, *model); !has_value(initial)) return diagnostic(std::move(initial));
  if (auto external = resolve_external(copy.external, *model); !has_value(external)) {
    return diagnostic(std::move(external));
  }
  QEL_ASSIGN_OR_RETURN(std::shared_ptr<const detail::ConstraintStorage> constraints,
                       resolve_states(copy.states, copy.temporal, *model));
  QEL_ASSIGN_OR_RETURN(std::shared_ptr<const optimization::detail::ObjectiveStorage> objective,
                       optimization::make_objective(copy.objective, request.policy));
  // With n = 1, the coefficients {1.0, 1.0} make a valid objective of dimension 2, which is
  // refused only here.
  if (optimization::dimension(*objective) != model->state_dimension) {
    return make_diagnostic(Severity::invalid, "problem.objective.dimension",
                           "terminal objective dimension must match state dimension");
  }
  // Stays null when the definition has no stage cost, and `stage_costs()` passes that null on to
  // readers.
  std::shared_ptr<const optimization::detail::StageCostStorage> stage_costs;
  if (copy.stage_cost) {
    QEL_ASSIGN_OR_RETURN(stage_costs,
                         optimization::make_stage_costs(*copy.stage_cost, model->state_dimension,
                                                        model->input_dimension, model->horizon(), request.policy));
  }

  // Other kinds of external description, or none at all, need no binding.
  if (copy.external) {
    if (const auto* adversarial = std::get_if<AdversarialExternal>(&*copy.external)) {
      if (!has_binding(bindings, adversarial->semantics_reference)) {
        return make_diagnostic(Severity::unsupported, "problem.external.semantics_reference",
                               "adversarial semantics require a binding to resolved content bytes");
      }
    }
  }

  // The stream is measured from sizes first: a dense expansion of a wide sparse matrix could otherwise take
  // years to hash. The encoding's own limits come first, in stream order, then the work limit.
  const CanonicalSize size = canonical_size(copy, bindings);
  if (size.limit) {
    return make_diagnostic(Severity::invalid, "problem.identity.length", std::string(limit_message(*size.limit)));
  }
  // A stream of exactly the limit still passes. The finding is unsupported, not invalid, since a
  // request with a larger limit could accept the same definition.
  if (size.bytes > request.canonical_byte_limit) {
    return make_diagnostic(Severity::unsupported, "problem.identity.length",
                           "canonical byte count exceeds the work limit");
  }
  // Hashes the copy that is stored below, so the identity describes the stored definition and not
  // the caller's object.
  auto identity = problem_identity(copy, bindings);
  if (const auto* limit = std::get_if<IdentityLimit>(&identity)) {
    return make_diagnostic(Severity::invalid, "problem.identity.length", std::string(limit_message(*limit)));
  }

  // Each local is moved into the storage here and must not be read afterwards.
  return std::make_shared<const detail::ResolvedStorage>(
      detail::ResolvedStorage::Key{}, std::move(copy), Text(std::get<std::string>(std::move(identity))),
      std::move(model), std::move(constraints), std::move(objective), std::move(bindings), std::move(stage_costs));
}

}  // namespace qel::problem
