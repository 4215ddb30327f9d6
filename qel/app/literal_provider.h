// The report program's literal approximation provider: a method that, whatever it is asked, hands back one
// fixed inner set with evidence naming the request it was built for.
//
// It stands in for a real approximation algorithm so that the program exercises the whole path of
// selection, binding, per-call workspaces and independent checking: `approximate_set` admits the literal
// answer only when it really is an inner set of the requested input. Everything here belongs to the
// program alone and lives in an unnamed namespace; this header is included by the program's fixtures and
// by its test, and exports nothing from the library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qel/approximation/approximation.h"
#include "qel/core/run_control.h"
#include "qel/evidence/geometry_evidence.h"
#include "qel/registry/offer.h"
#include "qel/registry/registry.h"
#include "qel/sets/native_set.h"

namespace qel::app {
namespace {

// The literal method's per-call workspace: shares the one immutable literal answer that the registration
// holds, so that binding and creating a workspace copy a reference count, not the answer.
class Workspace final : public SetApproximatorWorkspace {
 public:
  explicit Workspace(std::shared_ptr<const approximation::ApproximationOutput> literal)
      : literal_(std::move(literal)) {}

  ~Workspace() override = default;

  // A copy of the literal answer, for any request and run control: it never stops and never refuses.
  [[nodiscard]] approximation::ProviderResult approximate(
      const std::shared_ptr<const approximation::ApproximationRequest>& /*request*/,
      const RunControl& /*control*/) override {
    return *literal_;
  }

 private:
  std::shared_ptr<const approximation::ApproximationOutput> literal_;
};

// A registry of the approximation port holding one method, "app01.literal-provider" version "1", whose
// answer is `inner_set` as an inner set with unestablished evidence naming `request`'s problem, operation,
// ideal output and input. Its offer repeats whatever output representation a request names; it never
// refuses. Throws std::runtime_error("fixture provider registration failed") when the registration is
// refused. Inline, so that a file including this header without calling it draws no unused-function warning.
[[nodiscard]] inline registry::Registry<registry::ApproximationPort> provider(
    const approximation::ApproximationRequest& request, sets::SetHandle inner_set) {
  registry::Registry<registry::ApproximationPort> methods;

  evidence::GeometryEvidence evidence;
  evidence.problem = request.problem;
  evidence.operation = request.operation;
  evidence.ideal_output = request.ideal_output;
  evidence.inputs = {request.input.identity};
  evidence.scope = 0;
  evidence.support = evidence::Unestablished{};
  evidence.error_bound = std::nullopt;
  const auto literal = std::make_shared<const approximation::ApproximationOutput>(
      approximation::ApproximationOutput{std::move(inner_set), approximation::ApproximationRelation::inner,
                                         std::move(evidence)});

  registry::Registration<registry::ApproximationPort> registration{
      .method_id = std::string("app01.literal-provider"),
      .version = std::string("1"),
      .capability = [](const approximation::ApproximationRequest& asked,
                       const registry::Requirements& /*requirements*/) -> registry::CapabilityAnswer {
        return registry::Offer{registry::OutputSpec{
            asked.output_representation, 0, static_cast<std::int32_t>(approximation::ApproximationRelation::inner),
            std::nullopt, std::nullopt}};
      },
      .factory = [literal](const approximation::ApproximationRequest& /*asked*/)
          -> std::unique_ptr<SetApproximatorWorkspace> { return std::make_unique<Workspace>(literal); },
      .basis_factory = {},
  };

  if (registry::register_method(methods, registration)) {
    throw std::runtime_error("fixture provider registration failed");
  }
  return methods;
}

}  // namespace
}  // namespace qel::app
