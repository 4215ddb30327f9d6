// Verifying a plan: `verify_trajectory` recomputes every constraint and the objective of the published cart
// problem (examples/cpp/cart.h) from the plan's numbers and records one residual per evaluated quantity:
// its violation, its scale and the tolerance absolute + relative × scale that the violation must not exceed.
#include <cstdlib>
#include <iomanip>
#include <iostream>

#include "cart.h"
#include "qel/core/run_control.h"
#include "qel/core/status.h"
#include "qel/problem/publication.h"
#include "qel/verification/trajectory.h"

namespace {

// The report's verdict (verified: completed, bound to the problem, feasible and with the claimed objective
// reproduced), its statuses, then its residuals: all of them, or only the unsatisfied ones.
void print(const qel::verification::TrajectoryVerificationReport& report, bool unsatisfied_only) {
  using qel::status_name;
  std::cout << "  verified " << (report.verified() ? "yes" : "no") << ": feasibility "
            << status_name(report.feasibility) << ", objective " << status_name(report.objective)
            << ", recomputed objective " << report.recomputed_objective.value_or(0.0)
            << ", " << report.residuals.size() << " residuals\n";
  for (const qel::verification::ResidualEntry& residual : report.residuals) {
    if (unsatisfied_only && residual.satisfied) {
      continue;
    }
    std::cout << "  " << std::left << std::setw(29) << residual.field << "violation " << residual.violation
              << "  scale " << residual.scale << "  tolerance " << residual.tolerance
              << (residual.satisfied ? "" : "  unsatisfied") << '\n';
  }
}

}  // namespace

int main() {
  using namespace qel;
  const problem::ResolvedProblem cart = cart::take(problem::publish(cart::definition("cart"), {}));
  const RunControl control{{}, std::nullopt, 1e-9, 1e-9};  // no stop, no deadline, tolerances

  // Push for one step, coast, brake: the cart ends at rest at p = 2.
  verification::TrajectoryVerificationRequest plan;
  plan.witness = {cart->identity(), {{0.0, 0.0}, {0.0, 1.0}, {1.0, 1.0}, {2.0, 0.0}}, {{1.0}, {0.0}, {-1.0}}, 2.0};
  std::cout << "plan within the force limit\n";
  print(verification::verify_trajectory(cart, plan, control), false);

  // Twice the force reaches p = 4, but breaks the limit at the first and last step.
  verification::TrajectoryVerificationRequest forced;
  forced.witness = {cart->identity(), {{0.0, 0.0}, {0.0, 2.0}, {2.0, 2.0}, {4.0, 0.0}}, {{2.0}, {0.0}, {-2.0}}, 4.0};
  std::cout << "plan with twice the force\n";
  print(verification::verify_trajectory(cart, forced, control), true);
  return EXIT_SUCCESS;
}
