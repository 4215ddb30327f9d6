// Approximation requests, the workspace interface of approximation methods (their port is
// `registry::ApproximationPort`) and `approximate_set`, which asks a registered method for a set and admits
// its answer only after checking it independently.
//
// A caller describes the set it wants in an `ApproximationRequest`; `approximate_set` selects the method
// through the registry, runs it in a fresh bound workspace and then takes nothing on the provider's word:
// the output must have the requested relation, geometry evidence naming this very request, no unverifiable
// error bound, the requested identity, payload, dimension and representation, a native form within the
// primitive budget, and finally structural inclusion evidence that the library proves itself. Only such an
// output is `enclosed`; a heuristic request is at best `heuristic`. Every refusal is a value of
// `ApproximationResult`; only what a misbehaving factory raises (std::logic_error) and what a provider
// throws propagate, after every object of the call has been destroyed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "qel/approximation/inclusion_evidence.h"
#include "qel/approximation/relation.h"
#include "qel/core/diagnostic.h"
#include "qel/core/run_control.h"
#include "qel/core/status.h"
#include "qel/core/text.h"
#include "qel/evidence/geometry_evidence.h"
#include "qel/registry/failure.h"
#include "qel/registry/ports.h"
#include "qel/registry/registry.h"
#include "qel/registry/workspace.h"
#include "qel/sets/native_set.h"

namespace qel::approximation {

// What a caller asks an approximation method for. Shared immutably once bound to a method.
struct ApproximationRequest {
  Text problem;                       // identity of the problem the request belongs to (the claim scope)
  Text operation;                     // identifier of the requested operation
  Text ideal_output;                  // identifier of the set the ideal output would be
  sets::SetHandle input;              // the set to approximate
  Text output_representation;         // representation the output must have, e.g. "qel.polyhedron.h"
  ApproximationRelation relation = ApproximationRelation::equivalent;  // required relation of output to input
  std::size_t primitive_budget = 0;  // the largest number of primitives the output may have
  std::int32_t assurance = 0;        // requested assurance level; 1 means validated evidence

  friend bool operator==(const ApproximationRequest&, const ApproximationRequest&) = default;
};

// A set a provider produced, with the relation it claims and the evidence it attaches.
struct ApproximationOutput {
  sets::SetHandle output;
  ApproximationRelation relation = ApproximationRelation::equivalent;
  evidence::GeometryEvidence evidence;

  friend bool operator==(const ApproximationOutput&, const ApproximationOutput&) = default;
};

// A provider that stopped without an answer; passed on untouched.
struct ProviderStop {
  // The stop codes a provider reports; the reachable-plan check ends with the matching termination
  // (`kOtherTermination` as a resource limit). Any other value is an unknown code, passed on as it is.
  static constexpr std::int32_t kCancelled = 0;
  static constexpr std::int32_t kResourceLimit = 1;
  static constexpr std::int32_t kOtherTermination = 2;
  static constexpr std::int32_t kNumericalFailure = 3;

  std::int32_t code = 0;
  std::string message;

  friend bool operator==(const ProviderStop&, const ProviderStop&) = default;
};

// What a provider answers: a set, a stop, or the reasons it cannot serve the request.
using ProviderResult = std::variant<ApproximationOutput, ProviderStop, std::vector<Diagnostic>>;

static_assert(std::is_same_v<std::variant_alternative_t<0, ProviderResult>, ApproximationOutput>);
static_assert(std::is_same_v<std::variant_alternative_t<1, ProviderResult>, ProviderStop>);
static_assert(std::is_same_v<std::variant_alternative_t<2, ProviderResult>, std::vector<Diagnostic>>);

}  // namespace qel::approximation

namespace qel {

// The workspace interface of approximation methods: one instance per call, owned by its bound workspace.
class SetApproximatorWorkspace : public ExclusiveWorkspace {
 public:
  ~SetApproximatorWorkspace() override;

  // The method's answer for the bound request copy under `control`. May throw; the caller lets it pass.
  [[nodiscard]] virtual approximation::ProviderResult approximate(
      const std::shared_ptr<const approximation::ApproximationRequest>& request, const RunControl& control) = 0;

 protected:
  SetApproximatorWorkspace() = default;
};

}  // namespace qel

namespace qel::approximation {

static_assert(registry::NamedPort<registry::ApproximationPort>);

// An admitted answer: the checked output, whose evidence support now names the library's own inclusion
// check, and the structural basis on which the inclusion was proved.
struct EnclosedApproximation {
  ApproximationOutput output;
  InclusionBasis basis = InclusionBasis::identical_set;

  friend bool operator==(const EnclosedApproximation&, const EnclosedApproximation&) = default;
};

// A heuristic request's answer that passed every check except inclusion, which is not asked for.
struct HeuristicApproximation {
  ApproximationOutput output;

  friend bool operator==(const HeuristicApproximation&, const HeuristicApproximation&) = default;
};

// What `approximate_set` returns; the alternative's position is its ApproximationOutcome.
using ApproximationResult = std::variant<EnclosedApproximation, HeuristicApproximation, registry::RegistryFailure,
                                         ProviderStop, std::vector<Diagnostic>>;

static_assert(std::is_same_v<
              std::variant_alternative_t<static_cast<std::size_t>(ApproximationOutcome::enclosed), ApproximationResult>,
              EnclosedApproximation>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ApproximationOutcome::heuristic),
                                                        ApproximationResult>,
                             HeuristicApproximation>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ApproximationOutcome::rejection),
                                                        ApproximationResult>,
                             registry::RegistryFailure>);
static_assert(std::is_same_v<
              std::variant_alternative_t<static_cast<std::size_t>(ApproximationOutcome::stopped), ApproximationResult>,
              ProviderStop>);
static_assert(std::is_same_v<std::variant_alternative_t<static_cast<std::size_t>(ApproximationOutcome::unsupported),
                                                        ApproximationResult>,
                             std::vector<Diagnostic>>);
static_assert(std::variant_size_v<ApproximationResult> == 5);

// The support statement and scope installed on the evidence of every enclosed output.
inline constexpr std::string_view kInclusionCheckStatement = "QEL native structural set-inclusion check";
inline constexpr std::string_view kInclusionCheckScope =
    "Same immutable set, empty subset, universal superset, exact H constraint retention, or exact binary64 H "
    "point containment over the same ambient coordinates.";

// Asks the method `selector` names in `registry` for the set `request` describes and checks its answer.
// In this order, the first failure deciding the result: an equivalent relation ("approximation.direction")
// and an incomplete request ("approximation.request") are rejections naming the selector; a refused
// selection is a rejection carrying the registry's failure; a provider stop is `stopped` and provider
// diagnostics `unsupported`, both unchanged; an output is then refused as `unsupported` for another relation
// ("approximation.relation"), geometry findings (all of them), an error bound
// ("approximation.error_bound"), another identity, payload, dimension or representation
// ("approximation.output"), an exceeded budget ("approximation.budget"), or, unless the relation is
// heuristic, missing inclusion evidence ("approximation.inclusion"; "inclusion check work limit reached" when
// comparing retained constraints would exceed `inclusion_work_limit` value comparisons, decided before any
// comparison, see `search_inclusion_evidence`). The provider sees one shared copy of
// the request; the registry and the request are only read. Throws only what `make_workspace` throws for a
// misbehaving factory and what the method's callbacks throw; the bound workspace is destroyed either way.
[[nodiscard]] ApproximationResult approximate_set(const registry::Registry<registry::ApproximationPort>& registry,
                                                  const registry::MethodSelector& selector,
                                                  const ApproximationRequest& request, const RunControl& control,
                                                  std::uint64_t inclusion_work_limit = kDefaultInclusionWorkLimit);

// True when the native form of `output` has at most `budget` primitives: inequality plus equality rows of an
// H-polyhedron, vertices plus rays of a V-polyhedron, 1 for a singleton, 0 for the empty set and the whole
// space. False when `output` is not a valid native set. The sum is never formed, so it cannot overflow.
[[nodiscard]] bool meets_primitive_budget(const sets::SetHandle& output, std::size_t budget);

// "none" without a result, else the printed name of the alternative it holds. A result left without a value
// by an exception throws std::logic_error("unknown approximation outcome").
[[nodiscard]] std::string_view outcome_name(const std::optional<ApproximationResult>& result);

// "none" unless the result is enclosed, else the printed name of its basis. A basis outside its table throws
// std::logic_error("unknown basis").
[[nodiscard]] std::string_view basis_name(const std::optional<ApproximationResult>& result);

}  // namespace qel::approximation
