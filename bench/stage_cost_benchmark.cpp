// Measures trajectory verification of a plan with full quadratic stage costs beside the same verification
// without them: horizon 1000, n = 10 states, m = 4 inputs, a box on every state and every input, a dense
// quadratic terminal objective, and (in the first case) one dense quadratic stage cost for every stage:
// Q 10 × 10, S 10 × 4, R 4 × 4. The plan is feasible and its claimed total is the verifier's own value, so
// both runs take the full path through every residual. The ratio of the two is the cost of the stage costs.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <memory>
#include <random>
#include <stdexcept>
#include <stop_token>
#include <utility>
#include <vector>

#include "qel/problem/publication.h"
#include "qel/sets/native_set.h"
#include "qel/testing/builders.h"
#include "qel/testing/values.h"
#include "qel/verification/trajectory.h"

namespace {

using namespace qel;

constexpr std::size_t kHorizon = 1000;
constexpr std::size_t kStates = 10;
constexpr std::size_t kInputs = 4;

// L Lᵀ of a random L: a dense semidefinite matrix of the given size.
std::vector<double> gram(std::mt19937_64& random, std::size_t size) {
  std::uniform_real_distribution<double> entry(-1.0, 1.0);
  std::vector<double> l(size * size);
  for (double& v : l) v = entry(random);
  std::vector<double> g(size * size, 0.0);
  for (std::size_t i = 0; i < size; ++i) {
    for (std::size_t j = 0; j <= i; ++j) {
      double s = 0.0;
      for (std::size_t k = 0; k < size; ++k) s += l[i * size + k] * l[j * size + k];
      g[i * size + j] = s;
      g[j * size + i] = s;
    }
  }
  return g;
}

// The box |x_i| ≤ bound, as an H-polyhedron of 2 × size rows.
problem::StageDomain box(std::size_t size, double bound) {
  std::vector<double> a(2 * size * size, 0.0);
  for (std::size_t i = 0; i < size; ++i) {
    a[(2 * i) * size + i] = 1.0;
    a[(2 * i + 1) * size + i] = -1.0;
  }
  sets::HPolyhedron h{qel::testing::dense(2 * size, size, std::move(a)),
                      qel::testing::vec(std::vector<double>(2 * size, bound)), qel::testing::dense(0, size, {}),
                      qel::testing::vec({})};
  return problem::SetDomain{sets::handle(qel::testing::unwrap(sets::make_h_polyhedron({"box", size, {}}, std::move(h))))};
}

struct Case {
  problem::ResolvedProblem problem;
  verification::TrajectoryWitness witness;
};

Case make_case(bool with_stage_costs) {
  std::mt19937_64 random(20270104);
  std::uniform_real_distribution<double> entry(-0.05, 0.05);
  // A = 0.9 I plus small couplings: a stable system whose states stay in the box.
  std::vector<double> a(kStates * kStates);
  for (std::size_t i = 0; i < kStates; ++i) {
    for (std::size_t j = 0; j < kStates; ++j) a[i * kStates + j] = (i == j ? 0.9 : 0.0) + entry(random);
  }
  std::vector<double> b(kStates * kInputs);
  for (double& v : b) v = 10 * entry(random);

  auto system = std::make_shared<model::SystemModel>();
  system->state_dimension = kStates;
  system->input_dimension = kInputs;
  model::DynamicsCoefficients dynamics;
  dynamics.a = numeric::AuthoredDenseMatrix{kStates, kStates, a};
  dynamics.b = numeric::AuthoredDenseMatrix{kStates, kInputs, b};
  dynamics.e = numeric::AuthoredDenseMatrix{kStates, 0, {}};
  dynamics.offset.assign(kStates, 0.0);
  system->dynamics = std::move(dynamics);
  problem::ProblemDefinition definition;
  definition.name = "stage cost benchmark";
  definition.model = system;
  for (std::size_t k = 0; k <= kHorizon; ++k) definition.state_times.push_back(static_cast<double>(k));
  std::vector<double> x0(kStates, 0.5);
  definition.initial = problem::KnownInitial{x0};
  definition.controls = problem::ContinuousControls{std::vector<problem::StageDomain>(kHorizon, box(kInputs, 1.0))};
  definition.states = std::vector<problem::StageDomain>(kHorizon + 1, box(kStates, 10.0));
  optimization::QuadraticObjective terminal;
  terminal.q = numeric::AuthoredDenseMatrix{kStates, kStates, gram(random, kStates)};
  terminal.c.assign(kStates, 0.1);
  definition.objective = std::move(terminal);
  if (with_stage_costs) {
    // One semidefinite block [[Q, S], [Sᵀ, R]] split into its parts.
    const std::size_t size = kStates + kInputs;
    const std::vector<double> h = gram(random, size);
    optimization::QuadraticStageCost cost{{kStates, kStates, {}}, {kStates, kInputs, {}}, {kInputs, kInputs, {}},
                                          std::vector<double>(kStates, 0.01), std::vector<double>(kInputs, 0.02), 1.0};
    for (std::size_t i = 0; i < kStates; ++i) {
      for (std::size_t j = 0; j < kStates; ++j) cost.state_weight.values.push_back(h[i * size + j]);
      for (std::size_t j = 0; j < kInputs; ++j) cost.cross_weight.values.push_back(h[i * size + kStates + j]);
    }
    for (std::size_t i = 0; i < kInputs; ++i) {
      for (std::size_t j = 0; j < kInputs; ++j) cost.input_weight.values.push_back(h[(kStates + i) * size + kStates + j]);
    }
    definition.stage_cost = optimization::StageCost{std::move(cost)};
  }
  const problem::PublicationRequest request{problem::UncertaintyStructure::stage_product,
                                            {evidence::Assurance::numerical, 1e-8, 1e-8},
                                            {}};
  auto published = problem::publish(definition, request);
  if (!std::holds_alternative<problem::ResolvedProblem>(published)) throw std::runtime_error("problem refused");
  problem::ResolvedProblem resolved = std::get<problem::ResolvedProblem>(std::move(published));

  // The plan: inputs in the box, states simulated in the verifier's order of operations.
  std::uniform_real_distribution<double> input(-0.9, 0.9);
  std::vector<std::vector<double>> states{x0};
  std::vector<std::vector<double>> controls;
  for (std::size_t k = 0; k < kHorizon; ++k) {
    std::vector<double> u(kInputs);
    for (double& v : u) v = input(random);
    std::vector<double> next(kStates);
    for (std::size_t l = 0; l < kStates; ++l) {
      double s = 0.0;
      for (std::size_t j = 0; j < kStates; ++j) s = states.back()[j] * a[l * kStates + j] + s;
      for (std::size_t j = 0; j < kInputs; ++j) s = u[j] * b[l * kInputs + j] + s;
      next[l] = s;
    }
    controls.push_back(std::move(u));
    states.push_back(std::move(next));
  }
  verification::TrajectoryWitness witness{resolved->identity(), VectorSequence(states), VectorSequence(controls), 0.0};
  const std::optional<double> total = verification::recompute_objective(*resolved, witness.states, witness.controls);
  if (!total) throw std::runtime_error("objective not evaluated");
  witness.original_objective = *total;
  return {std::move(resolved), std::move(witness)};
}

void verify(benchmark::State& state, bool with_stage_costs) {
  const Case c = make_case(with_stage_costs);
  const RunControl control{std::stop_token{}, std::nullopt, 1e-8, 1e-8};
  for (auto _ : state) {
    verification::TrajectoryVerificationReport report = verification::verify_trajectory(c.problem, c.witness, control);
    if (report.feasibility != CheckStatus::numerical_pass || report.objective != CheckStatus::numerical_pass) {
      state.SkipWithError("the plan does not verify");
      break;
    }
    benchmark::DoNotOptimize(report);
  }
}

BENCHMARK_CAPTURE(verify, with_stage_costs, true)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(verify, terminal_objective_only, false)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
