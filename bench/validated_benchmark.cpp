// Validated trajectory verification beside the numerical one, on one plan of horizon 1000 with 10 states
// and 4 controls (dense dynamics, a box on every state and every control):
//
//   far       every residual far from its boundary, as a solver's plan that meets its dynamics to rounding:
//             the binary64 filter settles every decision, so the validated check should cost about what the
//             numerical one does;
//   boundary  every dynamics residual placed on the edge of its tolerance band, so that each of the 10 000
//             dynamics rows is recomputed exactly.
//
// Run pinned, both entries in one run: taskset -c CORE qel_validated_benchmark
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstddef>
#include <memory>
#include <random>
#include <stdexcept>
#include <vector>

#include "qel/numeric/matrix.h"
#include "qel/problem/components.h"
#include "qel/problem/problem_definition.h"
#include "qel/problem/publication.h"
#include "qel/sets/native_set.h"
#include "qel/verification/trajectory.h"

namespace {

using namespace qel;

constexpr std::size_t kHorizon = 1000;
constexpr std::size_t kStates = 10;
constexpr std::size_t kControls = 4;
constexpr double kTolerance = 1e-9;

problem::StageDomain box(std::size_t n, double bound) {
  std::vector<double> rows(2 * n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    rows[(2 * i) * n + i] = 1.0;
    rows[(2 * i + 1) * n + i] = -1.0;
  }
  sets::HPolyhedron h{std::get<numeric::Matrix>(numeric::make_dense_matrix({2 * n, n, rows})),
                      std::get<numeric::Vector>(numeric::make_vector(std::vector<double>(2 * n, bound))),
                      std::get<numeric::Matrix>(numeric::make_dense_matrix({0, n, {}})),
                      std::get<numeric::Vector>(numeric::make_vector({}))};
  auto set = sets::make_h_polyhedron({"bench.box", n, {}}, std::move(h));
  return problem::SetDomain{sets::handle(std::get<sets::NativeSet>(std::move(set)))};
}

struct Case {
  problem::ResolvedProblem problem;
  verification::TrajectoryVerificationRequest request;
};

// The plan follows its dynamics in binary64, in the verifier's order of terms; `on_boundary` moves every
// next state by the tolerance of its row, absolute + relative × scale, so each violation sits on its edge.
Case make_case(bool on_boundary) {
  std::mt19937_64 random(2027);
  std::uniform_real_distribution<double> entry(-0.12, 0.12);
  std::uniform_real_distribution<double> input(-1.0, 1.0);
  std::vector<double> a(kStates * kStates), b(kStates * kControls), offset(kStates);
  for (double& v : a) v = entry(random);
  for (std::size_t i = 0; i < kStates; ++i) a[i * kStates + i] += 0.5;
  for (double& v : b) v = entry(random);
  for (double& v : offset) v = entry(random) * 0.1;

  auto model = std::make_shared<model::SystemModel>();
  model->state_dimension = kStates;
  model->input_dimension = kControls;
  model->external_dimension = 0;
  model->time_domain = model::TimeDomain::discrete;
  // Member by member: GCC 12 at -O3 warns falsely on a braced temporary of this record.
  auto& dynamics = model->dynamics.emplace<model::DynamicsCoefficients>();
  dynamics.a = {kStates, kStates, a};
  dynamics.b = {kStates, kControls, b};
  dynamics.e = {kStates, 0, {}};
  dynamics.offset = offset;

  std::vector<std::vector<double>> states(kHorizon + 1, std::vector<double>(kStates));
  std::vector<std::vector<double>> controls(kHorizon, std::vector<double>(kControls));
  for (double& v : states[0]) v = input(random);
  for (std::size_t k = 0; k < kHorizon; ++k) {
    for (double& v : controls[k]) v = input(random);
    for (std::size_t l = 0; l < kStates; ++l) {
      double sum = offset[l];
      double abs_sum = std::fabs(offset[l]);
      for (std::size_t j = 0; j < kStates; ++j) {
        const double p = states[k][j] * a[l * kStates + j];
        sum = p + sum;
        abs_sum = std::fabs(p) + abs_sum;
      }
      for (std::size_t j = 0; j < kControls; ++j) {
        const double p = controls[k][j] * b[l * kControls + j];
        sum = p + sum;
        abs_sum = std::fabs(p) + abs_sum;
      }
      states[k + 1][l] = on_boundary ? sum + (kTolerance * std::max(std::fabs(sum), abs_sum) + kTolerance) : sum;
    }
  }

  problem::ProblemDefinition d;
  d.name = on_boundary ? "bench.boundary" : "bench.far";
  d.model = model;
  for (std::size_t k = 0; k <= kHorizon; ++k) d.state_times.push_back(static_cast<double>(k));
  d.initial = problem::KnownInitial{states[0]};
  d.controls = problem::ContinuousControls{std::vector<problem::StageDomain>(kHorizon, box(kControls, 10.0))};
  d.states = std::vector<problem::StageDomain>(kHorizon + 1, box(kStates, 100.0));
  d.objective = optimization::LinearObjective{std::vector<double>(kStates, 1.0), 0.0};
  double claimed = 0.0;
  for (const double v : states.back()) claimed = 1.0 * v + claimed;

  problem::PublicationResult published = problem::publish(
      d, {problem::UncertaintyStructure::stage_product, {evidence::Assurance::numerical, 1e-8, 1e-8}, {}});
  auto* resolved = std::get_if<problem::ResolvedProblem>(&published);
  if (resolved == nullptr) throw std::runtime_error("benchmark problem refused");
  verification::TrajectoryVerificationRequest request;
  request.witness =
      verification::TrajectoryWitness{(*resolved)->identity(), std::move(states), std::move(controls), claimed};
  return {*resolved, std::move(request)};
}

const Case& far_case() {
  static const Case c = make_case(false);
  return c;
}

const Case& boundary_case() {
  static const Case c = make_case(true);
  return c;
}

RunControl control() {
  RunControl c;
  c.absolute_tolerance = kTolerance;
  c.relative_tolerance = kTolerance;
  return c;
}

template <bool kValidated>
void verify(benchmark::State& state, const Case& c) {
  const RunControl run_control = control();
  for (auto _ : state) {
    verification::TrajectoryVerificationReport report =
        kValidated ? verification::verify_trajectory_validated(c.problem, c.request, run_control)
                   : verification::verify_trajectory(c.problem, c.request, run_control);
    benchmark::DoNotOptimize(report);
    if (report.termination != Termination::completed) state.SkipWithError("verification stopped");
    if (kValidated) {
      state.counters["exact_decisions"] = static_cast<double>(report.validated_counts->exact_decisions);
    }
  }
}

void numerical_far(benchmark::State& state) { verify<false>(state, far_case()); }
void validated_far(benchmark::State& state) { verify<true>(state, far_case()); }
void numerical_boundary(benchmark::State& state) { verify<false>(state, boundary_case()); }
void validated_boundary(benchmark::State& state) { verify<true>(state, boundary_case()); }

BENCHMARK(numerical_far)->Unit(benchmark::kMillisecond);
BENCHMARK(validated_far)->Unit(benchmark::kMillisecond);
BENCHMARK(numerical_boundary)->Unit(benchmark::kMillisecond);
BENCHMARK(validated_boundary)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
