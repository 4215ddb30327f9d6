/*
 * Wraps one set from the caller in a single immutable output and offers it through the
 * approximation port. The output is built once, from the request at hand at that moment; the
 * factory captures it, each workspace shares it and each call hands out a copy. Later requests
 * therefore change neither the set nor its evidence.
 */
#include "qel/approximation/supplied_inner_set.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "qel/core/run_control.h"
#include "qel/evidence/geometry_evidence.h"
#include "qel/registry/offer.h"

namespace qel::approximation {
namespace {

// The per-call workspace: shares the one immutable answer that the registration holds.
class SuppliedWorkspace final : public SetApproximatorWorkspace {
 public:
  explicit SuppliedWorkspace(std::shared_ptr<const ApproximationOutput> answer) : answer_(std::move(answer)) {}

  ~SuppliedWorkspace() override = default;

  [[nodiscard]] ProviderResult approximate(const std::shared_ptr<const ApproximationRequest>& /*request*/,
                                           const RunControl& /*control*/) override {
    // Copies the shared output into the result; the original is const, so repeated calls give the
    // same answer.
    return *answer_;
  }

 private:
  std::shared_ptr<const ApproximationOutput> answer_;
};

}  // namespace

registry::Registration<registry::ApproximationPort> supplied_inner_set_method(const ApproximationRequest& request,
                                                                              sets::SetHandle inner_set) {
  // Filled from the building request, not from the one asked later: if built for "problem-1" and
  // asked about "problem-2", the evidence still says "problem-1", and that mismatch is what lets
  // `approximate_set` refuse it.
  evidence::GeometryEvidence evidence;
  evidence.problem = request.problem;
  evidence.operation = request.operation;
  evidence.ideal_output = request.ideal_output;
  evidence.inputs = {request.input.identity};
  evidence.scope = 0;
  evidence.support = evidence::Unestablished{};
  evidence.error_bound = std::nullopt;
  const auto answer = std::make_shared<const ApproximationOutput>(
      ApproximationOutput{std::move(inner_set), ApproximationRelation::inner, std::move(evidence)});

  return registry::Registration<registry::ApproximationPort>{
      .method_id = kSuppliedInnerSetMethod,
      .version = kSuppliedInnerSetVersion,
      .capability = [](const ApproximationRequest& asked,
                       const registry::Requirements& /*requirements*/) -> registry::CapabilityAnswer {
        // The relation is fixed at `inner` (1) whatever was asked: a request for `outer` (2) still
        // gets an offer naming 1.
        return registry::Offer{registry::OutputSpec{asked.output_representation, 0,
                                                    static_cast<std::int32_t>(ApproximationRelation::inner),
                                                    std::nullopt, std::nullopt}};
      },
      .factory = [answer](const ApproximationRequest& /*asked*/) -> std::unique_ptr<SetApproximatorWorkspace> {
        // The workspace holds its own reference, so the answer outlives the registration if need
        // be.
        return std::make_unique<SuppliedWorkspace>(answer);
      },
      .basis_factory = {},
  };
}

registry::Registry<registry::ApproximationPort> supplied_inner_set(const ApproximationRequest& request,
                                                                   sets::SetHandle inner_set) {
  registry::Registry<registry::ApproximationPort> methods;
  // A fresh registry and a complete registration under a fixed, non-empty ID: a refusal is a fault here.
  if (registry::register_method(methods, supplied_inner_set_method(request, std::move(inner_set)))) {
    // `register_method` yields a value that tests true on refusal, so success falls through.
    throw std::logic_error("the supplied inner set method was refused by an empty registry");
  }
  return methods;
}

}  // namespace qel::approximation
