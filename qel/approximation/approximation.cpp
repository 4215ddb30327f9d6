#include "qel/approximation/approximation.h"

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <utility>

#include "qel/approximation/inclusion_evidence.h"
#include "qel/core/built.h"
#include "qel/core/result.h"

namespace qel {

SetApproximatorWorkspace::~SetApproximatorWorkspace() = default;

}  // namespace qel

namespace qel::approximation {
namespace {

// A request refused before any method is looked up: the subject names what the caller asked for, and no
// registered method yet.
registry::RegistryFailure early_rejection(const registry::Registry<registry::ApproximationPort>& registry,
                                          const registry::MethodSelector& selector, std::string field,
                                          std::string message) {
  return registry::registry_failure(registry::MethodSubject{registry.port_name(), selector.method_id,
                                                            selector.version, std::nullopt},
                                    std::move(field), std::move(message));
}

bool is_complete(const ApproximationRequest& request) {
  return !request.problem.empty() && !request.operation.empty() && !request.ideal_output.empty() &&
         !request.input.identity.empty() && !request.output_representation.empty() && request.input.payload != nullptr;
}

std::vector<Diagnostic> one(Severity severity, std::string field, std::string message) {
  std::vector<Diagnostic> diagnostics;
  diagnostics.push_back(make_diagnostic(severity, std::move(field), std::move(message)));
  return diagnostics;
}

// first + second ≤ budget, decided without forming the sum.
bool within(std::size_t first, std::size_t second, std::size_t budget) {
  return first <= budget && second <= budget - first;
}

// `meets_primitive_budget` of the set whose native storage is `set` (null: not a valid native set).
bool within_budget(const sets::detail::Storage* set, std::size_t budget) {
  if (set == nullptr) {
    return false;
  }
  const sets::SetContent& content = set->content;
  if (const auto* h = std::get_if<sets::HPolyhedron>(&content)) {
    return within(h->inequality_matrix.rows(), h->equality_matrix.rows(), budget);
  }
  if (const auto* v = std::get_if<sets::VPolyhedron>(&content)) {
    return within(v->vertices.rows(), v->rays.rows(), budget);
  }
  if (std::holds_alternative<sets::Singleton>(content)) {
    return within(1, 0, budget);
  }
  return true;  // the empty set and the whole space have no primitives
}

// The checks of a provider's output, in their fixed order; the first failure decides the result. An admitted
// output is moved once, into its place in the result.
ApproximationResult check_output(const ApproximationRequest& request, ApproximationOutput&& output,
                                 std::uint64_t inclusion_work_limit) {
  if (output.relation != request.relation) {
    return one(Severity::mismatch, "approximation.relation", "Provider result differs from the requested relation.");
  }
  // The reference names the request's own texts in place; its one input is the input set's identity.
  const evidence::ClaimReferenceView reference{request.problem, request.operation, request.ideal_output,
                                                   std::span<const Text>(&request.input.identity, 1)};
  std::vector<Diagnostic> geometry =
      evidence::check_geometry_claim(output.evidence, reference, 0, request.assurance);
  if (!geometry.empty()) {
    return geometry;
  }
  if (output.evidence.error_bound) {
    return one(Severity::unsupported, "approximation.error_bound",
               "No independent approximation error-bound verifier is available.");
  }
  const sets::SetHandle& set = output.output;
  if (set.identity.empty() || set.payload == nullptr || set.ambient_dimension != request.input.ambient_dimension ||
      set.representation != request.output_representation) {
    return one(Severity::mismatch, "approximation.output",
               "Output identity, payload, dimension or representation differs from the request.");
  }
  // Looked up once for the budget and the inclusion check; the output handle keeps it alive.
  const sets::detail::Storage* native = sets::native_storage(set);
  if (!within_budget(native, request.primitive_budget)) {
    return one(Severity::unsupported, "approximation.budget",
               "Native output exceeds the requested primitive budget, or output size is unavailable.");
  }
  if (request.relation == ApproximationRelation::heuristic) {
    return ApproximationResult(std::in_place_type<HeuristicApproximation>,
                               HeuristicApproximation{std::move(output)});
  }
  const InclusionSearch search =
      detail::search_inclusion_evidence(request.relation, request.input, set, native, inclusion_work_limit);
  const std::optional<InclusionBasis>& basis = search.basis;
  if (!basis && search.work_limit_reached) {
    return one(Severity::unsupported, "approximation.inclusion", "inclusion check work limit reached");
  }
  if (!basis) {
    return one(Severity::unsupported, "approximation.inclusion",
               "Requested enclosure has no independently checkable inclusion evidence.");
  }
  // The provider's own support is replaced: what the enclosure now rests on is the check made here.
  static const evidence::SymbolicProvenance kInclusionCheck{Text(kInclusionCheckStatement), Text(kInclusionCheckScope)};
  output.evidence.support = kInclusionCheck;
  return ApproximationResult(std::in_place_type<EnclosedApproximation>,
                             Built{[&] { return EnclosedApproximation{std::move(output), *basis}; }});
}

}  // namespace

bool meets_primitive_budget(const sets::SetHandle& output, std::size_t budget) {
  return within_budget(sets::native_storage(output), budget);
}

ApproximationResult approximate_set(const registry::Registry<registry::ApproximationPort>& registry,
                                    const registry::MethodSelector& selector, const ApproximationRequest& request,
                                    const RunControl& control, std::uint64_t inclusion_work_limit) {
  if (request.relation == ApproximationRelation::equivalent) {
    return early_rejection(registry, selector, "approximation.direction",
                           "Equivalent conversion belongs to ConversionPort.");
  }
  if (!is_complete(request)) {
    return early_rejection(registry, selector, "approximation.request",
                           "A complete reference, input and output representation are required.");
  }

  // The query's selector and requirements are made in place, so neither is moved on the way in.
  registry::SelectionResult<registry::ApproximationPort> selection =
      registry::select(registry::SelectionQuery<registry::ApproximationPort>{
          registry, registry::MethodSelector{selector}, request,
          registry::Requirements{
              .scalar = 0,
              .output = registry::OutputSpec{.representation = request.output_representation,
                                             .assurance = request.assurance,
                                             .relation = static_cast<std::int32_t>(request.relation),
                                             .family = std::nullopt,
                                             .completeness = std::nullopt},
              .basis_diagnostics = false},
          {}});
  if (auto* failure = std::get_if<registry::RegistryFailure>(&selection)) {
    return std::move(*failure);
  }
  const registry::SelectedMethod<registry::ApproximationPort> method =
      registry::bind(std::get<registry::Selection<registry::ApproximationPort>>(std::move(selection)));
  // Owned here until the checks are done; an exception from the provider destroys it on the way out.
  const std::unique_ptr<BoundWorkspace<registry::ApproximationPort>> bound = registry::make_workspace(method);
  ProviderResult answer = bound->workspace().approximate(bound->request(), control);

  if (auto* stop = std::get_if<ProviderStop>(&answer)) {
    return std::move(*stop);
  }
  if (!has_value(answer)) {
    return findings(std::move(answer));  // the one failure left
  }
  return check_output(*bound->request(), value(std::move(answer)), inclusion_work_limit);
}

std::string_view outcome_name(const std::optional<ApproximationResult>& result) {
  if (!result) {
    return "none";
  }
  // A valueless result has index variant_npos, which lies outside the table as -1.
  return approximation_outcome_name(static_cast<ApproximationOutcome>(static_cast<std::int32_t>(result->index())));
}

std::string_view basis_name(const std::optional<ApproximationResult>& result) {
  if (!result) {
    return "none";
  }
  const auto* enclosed = std::get_if<EnclosedApproximation>(&*result);
  return enclosed == nullptr ? std::string_view("none") : inclusion_basis_name(enclosed->basis);
}

}  // namespace qel::approximation
