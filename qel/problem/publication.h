// Problem publication: turns an authored `ProblemDefinition` and a `PublicationRequest` into a resolved
// problem, a shared immutable `detail::ResolvedStorage` holding the validated model, objective and stage
// components, the content bindings sorted by key, and the problem's canonical identity text.
//
// `publish` checks in a fixed order and stops at the first failure, because the order decides which single
// finding a caller sees. It never throws for bad input: the result is the resolved problem, one Diagnostic,
// or the objective's ArithmeticFailure. Running out of memory propagates. Publishing the same definition
// and request twice gives two distinct storages with equal identities. Later operations compare identity
// texts, never raw definitions.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "qel/core/text.h"
#include "qel/model/system_model.h"
#include "qel/optimization/objective.h"
#include "qel/optimization/stage_cost.h"
#include "qel/problem/canonical_size.h"
#include "qel/problem/components.h"
#include "qel/problem/identity.h"
#include "qel/problem/problem_definition.h"

namespace qel::problem {

// How the uncertainty of the problem is declared. Only `stage_product` (independent stage factors with
// uncoupled initial and external intake) is publishable; 2 to 5 are declarations that couple stages, and
// 0 and every other value are undeclared. The enumeration can carry any 32-bit value.
enum class UncertaintyStructure : std::int32_t {
  stage_product = 1,
};

struct PublicationRequest {
  UncertaintyStructure uncertainty_structure = UncertaintyStructure::stage_product;
  optimization::ObjectivePolicy policy;  // assurance and tolerances of objective validation
  std::span<const ContentBinding> bindings;  // read only for the call; possibly empty
  // The work limit: the longest canonical identity stream, in bytes, that publication hashes. Longer
  // streams are refused before any byte is hashed.
  std::uint64_t canonical_byte_limit = kDefaultCanonicalByteLimit;
};

namespace detail {

class ResolvedStorage;

}  // namespace detail

// A published problem as callers name it: the stored record that `publish` creates (defined below).
using PublishedProblem = detail::ResolvedStorage;

// A published problem, shared and immutable.
using ResolvedProblem = std::shared_ptr<const PublishedProblem>;

// The resolved problem, one Diagnostic for the first failed step, or the objective's ArithmeticFailure.
using PublicationResult = optimization::ArithmeticResult<ResolvedProblem>;

// The checks, in the order they run; the first that fails gives the one finding returned:
//  - the uncertainty structure ("problem.uncertainty.structure": unsupported for 2 to 5, invalid otherwise);
//  - a model is present ("problem.model");
//  - the information pattern is 0 or 1 ("problem.information");
//  - the model's time domain ("model.time_domain": unsupported for continuous, invalid when unknown);
//  - the binding keys: their syntax in the caller's order, then duplicates after sorting
//    ("problem.content.key"), then a binding without content ("problem.content.bytes");
//  - the model, validated against the state times;
//  - the stage components: controls, initial condition, external description, then the state domains with
//    the temporal constraints;
//  - the objective under the request's policy (its diagnostic or ArithmeticFailure as is);
//  - the objective's dimension is n ("problem.objective.dimension");
//  - the stage costs, when present, for n states, m inputs and horizon T under the request's policy
//    ("problem.stage_cost…", or an ArithmeticFailure as is);
//  - an adversarial external description's semantics reference names a binding
//    ("problem.external.semantics_reference", unsupported);
//  - the identity limits ("problem.identity.length"), found from sizes alone before anything is hashed:
//    first the limits of the encoding in the order the stream meets them (invalid, "canonical vector width
//    overflow", "canonical matrix width overflow", "canonical problem exceeds SHA-256 byte count"), then the
//    work limit, a canonical byte count above the request's `canonical_byte_limit` (unsupported, "canonical
//    byte count exceeds the work limit").
// The model is copied before it is validated, so later changes to the caller's model never reach the
// resolved problem.
[[nodiscard]] PublicationResult publish(const ProblemDefinition& definition, const PublicationRequest& request);

namespace detail {

// A published problem. Created complete by `publish` and never changed; every part is shared immutable
// data that lives as long as the storage.
class ResolvedStorage {
  struct Key {
    explicit Key() = default;
  };
  friend PublicationResult problem::publish(const ProblemDefinition&, const PublicationRequest&);

 public:
  ResolvedStorage(Key, ProblemDefinition definition, Text identity,
                  std::shared_ptr<const model::detail::SystemStorage> model,
                  std::shared_ptr<const ConstraintStorage> constraints,
                  std::shared_ptr<const optimization::detail::ObjectiveStorage> objective,
                  std::vector<ContentBinding> bindings,
                  std::shared_ptr<const optimization::detail::StageCostStorage> stage_costs);
  ResolvedStorage(const ResolvedStorage&) = delete;
  ResolvedStorage& operator=(const ResolvedStorage&) = delete;

  // The identity text, "qel.problem.v1.sha256:" + 64 lower-case hexadecimal digits.
  [[nodiscard]] const std::string& identity() const { return identity_.str(); }
  // The same identity text, shared: what reports and witnesses copy.
  [[nodiscard]] const Text& identity_text() const { return identity_; }
  // The stored definition: every authored field as published, except that `model` is a private copy of the
  // caller's model. Its stage domains are the problem's only copy of them.
  [[nodiscard]] const ProblemDefinition& definition() const { return definition_; }
  // The caller's name for the problem, kept in the stored definition.
  [[nodiscard]] const std::string& name() const { return definition_.name; }
  [[nodiscard]] const model::detail::SystemStorage& model() const { return *model_; }
  [[nodiscard]] const ConstraintStorage& constraints() const { return *constraints_; }
  [[nodiscard]] const optimization::detail::ObjectiveStorage& objective() const { return *objective_; }
  // The validated stage costs, one per transition stage, or null when the problem has none (its objective
  // is then the terminal objective alone).
  [[nodiscard]] const optimization::detail::StageCostStorage* stage_costs() const { return stage_costs_.get(); }
  // The bindings in ascending byte-wise key order.
  [[nodiscard]] std::span<const ContentBinding> bindings() const { return bindings_; }

 private:
  ProblemDefinition definition_;
  Text identity_;
  std::shared_ptr<const model::detail::SystemStorage> model_;
  std::shared_ptr<const ConstraintStorage> constraints_;
  std::shared_ptr<const optimization::detail::ObjectiveStorage> objective_;
  std::vector<ContentBinding> bindings_;
  std::shared_ptr<const optimization::detail::StageCostStorage> stage_costs_;
};

}  // namespace detail

}  // namespace qel::problem
