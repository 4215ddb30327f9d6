// The ports of the method registry: one compile-time tag per kind of delegated computation.
//
// A port fixes the request type its methods serve, the workspace interface their factories create and,
// when it has one of its own, the name used in failure subjects. Every port is a registry type: it is
// declared here, in namespace qel::registry, and only names its request type and workspace interface. Those
// are defined by the subsystem that calls the port's methods, and a port is used only where they are
// complete, so the registry builds on none of its users.
#pragma once

#include <string_view>

namespace qel {
class SetApproximatorWorkspace;
class LPWorkspace;
}  // namespace qel

namespace qel::approximation {
struct ApproximationRequest;
}  // namespace qel::approximation

namespace qel::lp {
class LinearProgram;
}  // namespace qel::lp

namespace qel::registry {

// The port of approximation methods; its request and workspace interface are approximation's.
struct ApproximationPort {
  using Request = approximation::ApproximationRequest;
  using Workspace = SetApproximatorWorkspace;
  static constexpr std::string_view name = "approximation";
};

// The LP port; its workspace interface is the LP query runner's. Its name is not fixed here: it comes with
// the admitted method's subject.
struct LPPort {
  using Request = lp::LinearProgram;
  using Workspace = LPWorkspace;
};

}  // namespace qel::registry
