// Verifying plan after plan: the cost per stage as the horizon grows, and many plans across threads.
//
// - `per_stage/fresh/T` and `per_stage/reused/T` (n = 4, m = 8, box sets on every state and input, T = 10^3,
//   10^4, 10^5): `verify_trajectory`, which returns a new report each call, against `verify_trajectory_into`,
//   which fills one report call after call (filled once before timing starts); `per_stage` is the time of a
//   call divided by T.
// - `batch/N` (N = 1, 2, 4, 8 threads): `verify_many` of 256 plans of one problem (n = 10, m = 4, T = 1000),
//   every report kept; `batch_each/N`: the same plans through `verify_each`, each thread refilling one report.
//   `plans_per_second` in wall-clock time. Pin it to N free cores (taskset -c 0-7) and read
//   plans_per_second(N) / (N × plans_per_second(1)); the CPU column is the whole process's CPU time, so on a
//   machine whose cores are not free, CPU time per plan across N tells the work added by the threads apart
//   from the cores that were not there.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <variant>
#include <vector>

#include "qel/problem/publication.h"
#include "qel/sets/native_set.h"
#include "qel/verification/batch.h"
#include "qel/verification/trajectory.h"

namespace {

using namespace qel;

template <class T, class... Findings>
T take(std::variant<T, Findings...> result) {
  if (auto* value = std::get_if<T>(&result)) return std::move(*value);
  throw std::runtime_error("benchmark data refused");
}

// The box |x_i| ≤ limit as an H-polyhedron: x_i ≤ limit, then −x_i ≤ limit, per coordinate.
problem::StageDomain box(std::size_t n, double limit) {
  numeric::AuthoredDenseMatrix rows{2 * n, n, std::vector<double>(2 * n * n, 0.0)};
  for (std::size_t i = 0; i < n; ++i) {
    rows.values[(2 * i) * n + i] = 1.0;
    rows.values[(2 * i + 1) * n + i] = -1.0;
  }
  sets::HPolyhedron content{take(numeric::make_dense_matrix(rows)), take(numeric::make_vector(std::vector<double>(2 * n, limit))),
                            take(numeric::make_dense_matrix({0, n, {}})), take(numeric::make_vector({}))};
  return problem::SetDomain{sets::handle(take(sets::make_h_polyhedron({"box", n, {}}, std::move(content))))};
}

struct Case {
  problem::ResolvedProblem problem;
  verification::TrajectoryVerificationRequest request;
  std::size_t residuals = 0;
};

// x[k+1] = A x[k] + B u[k], A = 0.9 I plus 0.05 on a cyclic off-diagonal, B with 0.5 on one input per state;
// inputs swing inside [−1, 1], so the plan keeps every bound and verifies.
Case make_case(std::size_t n, std::size_t m, std::size_t horizon) {
  std::vector<double> a(n * n, 0.0), b(n * m, 0.0);
  for (std::size_t i = 0; i < n; ++i) {
    a[i * n + i] = 0.9;
    a[i * n + (i + 1) % n] += 0.05;
    b[i * m + i % m] = 0.5;
  }
  auto system = std::make_shared<model::SystemModel>();
  system->state_dimension = n;
  system->input_dimension = m;
  auto& record = system->dynamics.emplace<model::DynamicsCoefficients>();
  record.a = {n, n, a};
  record.b = {n, m, b};
  record.e = {n, 0, {}};
  record.offset.assign(n, 0.0);
  problem::ProblemDefinition d;
  d.model = system;
  for (std::size_t k = 0; k <= horizon; ++k) d.state_times.push_back(static_cast<double>(k));
  d.initial = problem::KnownInitial{std::vector<double>(n, 1.0)};
  d.controls = problem::ContinuousControls{std::vector<problem::StageDomain>(horizon, box(m, 1.0))};
  d.states = std::vector<problem::StageDomain>(horizon + 1, box(n, 100.0));
  d.objective = optimization::LinearObjective{std::vector<double>(n, 1.0), 0.0};
  Case c{take(problem::publish(d, {problem::UncertaintyStructure::stage_product,
                                   {evidence::Assurance::numerical, 1e-8, 1e-8}, {}})),
         {}, 0};
  std::vector<std::vector<double>> states{std::vector<double>(n, 1.0)}, controls;
  for (std::size_t k = 0; k < horizon; ++k) {
    std::vector<double> u(m);
    for (std::size_t j = 0; j < m; ++j) u[j] = static_cast<double>((k * 7 + j * 3) % 21) / 10.0 - 1.0;
    std::vector<double> next(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) next[i] += a[i * n + j] * states.back()[j];
      for (std::size_t j = 0; j < m; ++j) next[i] += b[i * m + j] * u[j];
    }
    controls.push_back(std::move(u));
    states.push_back(std::move(next));
  }
  double objective = 0.0;
  for (const double v : states.back()) objective += v;
  c.request.witness = {c.problem->identity(), states, controls, objective};
  c.residuals = n + (horizon + 1) * 2 * n + horizon * (2 * m + n) + 1;
  c.request.residual_limit = c.residuals;
  return c;
}

RunControl tolerances() {
  RunControl control;
  control.absolute_tolerance = 1e-9;
  control.relative_tolerance = 1e-9;
  return control;
}

bool verified(const verification::TrajectoryVerificationReport& report, std::size_t residuals) {
  return report.feasibility == CheckStatus::numerical_pass && report.objective == CheckStatus::numerical_pass &&
         report.residuals.size() == residuals;
}

void per_stage(benchmark::State& state, bool reuse) {
  const auto horizon = static_cast<std::size_t>(state.range(0));
  const Case c = make_case(4, 8, horizon);
  const RunControl control = tolerances();
  // The steady state of repeated verification: the kept report has been filled once before timing starts.
  verification::TrajectoryVerificationReport kept;
  if (reuse) verification::verify_trajectory_into(kept, c.problem, c.request, control);
  for (auto _ : state) {
    if (reuse) {
      verification::verify_trajectory_into(kept, c.problem, c.request, control);
      if (!verified(kept, c.residuals)) state.SkipWithError("the plan did not verify");
    } else {
      const verification::TrajectoryVerificationReport report = verification::verify_trajectory(c.problem, c.request, control);
      if (!verified(report, c.residuals)) state.SkipWithError("the plan did not verify");
      benchmark::DoNotOptimize(report);
    }
  }
  state.counters["per_stage"] = benchmark::Counter(static_cast<double>(horizon),
                                                   benchmark::Counter::kIsIterationInvariantRate |
                                                       benchmark::Counter::kInvert);
}

void batch(benchmark::State& state) {
  static const Case c = make_case(10, 4, 1000);
  const std::vector<verification::TrajectoryWitness> plans(256, c.request.witness);
  const RunControl control = tolerances();
  const auto workers = static_cast<unsigned>(state.range(0));
  for (auto _ : state) {
    const auto reports = verification::verify_many(c.problem, plans, control, workers);
    if (!verified(reports.back(), c.residuals)) state.SkipWithError("the plans did not verify");
    benchmark::DoNotOptimize(reports);
  }
  state.counters["plans_per_second"] =
      benchmark::Counter(static_cast<double>(plans.size()), benchmark::Counter::kIsIterationInvariantRate);
}

// The same plans through verify_each, each worker refilling one report; the visitor keeps only the verdict.
void batch_each(benchmark::State& state) {
  static const Case c = make_case(10, 4, 1000);
  const std::vector<verification::TrajectoryWitness> plans(256, c.request.witness);
  const RunControl control = tolerances();
  const auto workers = static_cast<unsigned>(state.range(0));
  std::vector<char> verified_plans(plans.size());
  for (auto _ : state) {
    verification::verify_each(c.problem, plans, control, workers,
                              [&](std::size_t i, const verification::TrajectoryVerificationReport& report) {
                                verified_plans[i] = verified(report, c.residuals);
                              });
    if (!verified_plans.back()) state.SkipWithError("the plans did not verify");
  }
  state.counters["plans_per_second"] =
      benchmark::Counter(static_cast<double>(plans.size()), benchmark::Counter::kIsIterationInvariantRate);
}

BENCHMARK_CAPTURE(per_stage, fresh, false)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(per_stage, reused, true)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);
BENCHMARK(batch)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);
BENCHMARK(batch_each)->Arg(1)->Arg(2)->Arg(4)->Arg(8)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
