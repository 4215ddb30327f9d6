// Publishes the one-state problem x1 = x0 + u0 with x0 = 1 and objective x1, then verifies the plan u0 = 2
// with its claimed objective value (the command-line argument, 3 by default: the true value). Exit status 0
// when the plan verifies: feasible, and the claimed objective reproduced.
#include <cstdlib>
#include <string>
#include <iostream>
#include <memory>
#include <variant>

#include "qel/core/status.h"
#include "qel/problem/publication.h"
#include "qel/verification/trajectory.h"

int main(int argc, char** argv) {
  using namespace qel;
  auto model = std::make_shared<model::SystemModel>();
  model->state_dimension = 1;
  model->input_dimension = 1;
  model->dynamics = model::DynamicsCoefficients{{1, 1, {1.0}}, {1, 1, {1.0}}, {1, 0, {}}, {0.0}};

  problem::ProblemDefinition definition;
  definition.name = "consumer";
  definition.model = model;
  definition.state_times = {0.0, 1.0};
  definition.initial = problem::KnownInitial{{1.0}};
  definition.controls = problem::ContinuousControls{{problem::UnconstrainedDomain{1}}};
  definition.states = {problem::UnconstrainedDomain{1}, problem::UnconstrainedDomain{1}};
  definition.objective = optimization::LinearObjective{{1.0}, 0.0};

  auto published = problem::publish(definition, problem::PublicationRequest{});
  auto* problem = std::get_if<problem::ResolvedProblem>(&published);
  if (problem == nullptr) {
    std::cerr << "publication failed\n";
    return EXIT_FAILURE;
  }

  verification::TrajectoryVerificationRequest request;
  const double claimed = argc > 1 ? std::stod(argv[1]) : 3.0;
  request.witness = {(*problem)->identity(), {{1.0}, {3.0}}, {{2.0}}, claimed};
  const RunControl control{{}, std::nullopt, 1e-8, 1e-8};
  const auto report = verification::verify_trajectory(*problem, request, control);

  std::cout << (*problem)->identity() << "\nfeasibility " << status_name(report.feasibility) << ", objective "
            << status_name(report.objective) << "\nverified " << (report.verified() ? "yes" : "no") << '\n';
  return report.verified() ? EXIT_SUCCESS : EXIT_FAILURE;
}
