// Measures the certifying check beside the feasibility verification it contains, on one MPC plan: horizon
// 1000, n = 10 states (a box on each, and two general rows per stage), m = 4 controls (a box), quadratic
// stage costs and a quadratic terminal cost, multipliers given (GLPK's, on the program linearised at the plan, obtained once). Every
// control of the plan is at its upper bound, so the plan lies on active constraints. Reported: the full verification
// (`verify_trajectory`) and the full certification (`certify_plan`: the same verification, the export and
// the proven bound); their ratio is the figure. The `_free_controls` pair drops the control box (same plan
// and multipliers): every control is open, and the bound proves the stage cost's curvature in u once.
//
// Run pinned to one core, e.g. `taskset -c 3 build/release/qel_certify_benchmark`.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <random>

#include "qel/certify/certify.h"
#include "qel/certify/mpc_test_support.h"
#include "qel/core/result.h"

namespace {

using namespace qel;
using namespace qel::certify;

RunControl control() {
  RunControl run;
  run.absolute_tolerance = 1e-8;
  run.relative_tolerance = 1e-8;
  return run;
}

struct Fixture {
  test_support::Mpc mpc;
  problem::ResolvedProblem problem;
  verification::TrajectoryWitness witness;
  Multipliers multipliers;
};

Fixture make_fixture(bool free_controls) {
  std::mt19937_64 random(1000);
  std::uniform_real_distribution<double> unit(-1.0, 1.0);
  test_support::Mpc mpc;
  mpc.n = 10;
  mpc.m = 4;
  mpc.horizon = 1000;
  for (std::size_t i = 0; i < mpc.n; ++i) {
    for (std::size_t j = 0; j < mpc.n; ++j) mpc.a.push_back((i == j ? 0.9 : 0.0) + 0.02 * unit(random));
    for (std::size_t j = 0; j < mpc.m; ++j) mpc.b.push_back(0.1 * unit(random));
    mpc.initial.push_back(unit(random));
  }
  mpc.offset.assign(mpc.n, 0.0);
  for (std::size_t i = 0; i < mpc.n; ++i) {
    for (const double sign : {1.0, -1.0}) {
      for (std::size_t j = 0; j < mpc.n; ++j) mpc.state_rows.push_back(i == j ? sign : 0.0);
      mpc.state_rhs.push_back(5.0);
    }
  }
  for (int r = 0; r < 2; ++r) {
    for (std::size_t j = 0; j < mpc.n; ++j) mpc.state_rows.push_back(unit(random));
    mpc.state_rhs.push_back(10.0);
  }
  mpc.input_lower.assign(mpc.m, -1.0);
  mpc.input_upper.assign(mpc.m, 1.0);
  mpc.quadratic = true;
  for (std::size_t i = 0; i < mpc.n; ++i) {
    for (std::size_t j = 0; j < mpc.n; ++j) mpc.q.push_back(i == j ? 2.0 : 0.0);
    mpc.c.push_back(unit(random));
  }
  // ½ xᵀx + ½ uᵀ(0.1 I)u at every stage, its block shared by all stages.
  mpc.stage_cost = mpc.stage_quadratic = true;
  for (std::size_t i = 0; i < mpc.n; ++i) {
    for (std::size_t j = 0; j < mpc.n; ++j) mpc.stage_q.push_back(i == j ? 1.0 : 0.0);
  }
  mpc.stage_s.assign(mpc.n * mpc.m, 0.0);
  for (std::size_t i = 0; i < mpc.m; ++i) {
    for (std::size_t j = 0; j < mpc.m; ++j) mpc.stage_r.push_back(i == j ? 0.1 : 0.0);
  }
  mpc.stage_x.assign(mpc.n, 0.0);
  mpc.stage_u.assign(mpc.m, 0.0);
  auto problem = test_support::publish_mpc(mpc);
  auto witness = test_support::rollout(problem, mpc, std::vector<double>(mpc.horizon * mpc.m, 1.0), 0.0);
  const auto program = value(export_program(*problem));
  auto multipliers = glpk_multipliers(*program, witness, control());
  if (!multipliers) throw std::runtime_error("GLPK found no multipliers");
  if (free_controls) {  // the box sides are bounds, not rows: the multipliers keep their shape
    mpc.input_lower.clear();
    mpc.input_upper.clear();
    problem = test_support::publish_mpc(mpc);
    witness = test_support::rollout(problem, mpc, std::vector<double>(mpc.horizon * mpc.m, 1.0), 0.0);
  }
  witness.original_objective = *verification::verify_trajectory(problem, witness, control()).recomputed_objective;
  return Fixture{mpc, problem, witness, *multipliers};
}

const Fixture& fixture(bool free_controls) {
  static const Fixture boxed = make_fixture(false);
  static const Fixture free = make_fixture(true);
  return free_controls ? free : boxed;
}

void run_verify(benchmark::State& state, bool free_controls) {
  const Fixture& f = fixture(free_controls);
  for (auto _ : state) {
    auto report = verification::verify_trajectory(f.problem, f.witness, control());
    benchmark::DoNotOptimize(report);
  }
}

void run_certify(benchmark::State& state, bool free_controls) {
  const Fixture& f = fixture(free_controls);
  double gap = 0.0;
  for (auto _ : state) {
    auto report = certify_plan(f.problem, f.witness, control(), f.multipliers);
    if (report.verification.feasibility != CheckStatus::numerical_pass || !report.gap) {
      state.SkipWithError("the plan did not certify");
      break;
    }
    gap = *report.gap;
    benchmark::DoNotOptimize(report);
  }
  state.counters["gap"] = gap;
}

// The two parts certification adds, apart: the export it makes (without the dynamics rows) and the bound.
void export_only(benchmark::State& state) {
  const Fixture& f = fixture(false);
  for (auto _ : state) {
    auto program = certify::detail::export_without_dynamics(*f.problem);
    benchmark::DoNotOptimize(program);
  }
}

void run_bound(benchmark::State& state, bool free_controls) {
  const Fixture& f = fixture(free_controls);
  const auto program = value(export_program(*f.problem));
  for (auto _ : state) {
    auto bound = prove_lower_bound(*f.problem, *program, f.multipliers, f.witness);
    benchmark::DoNotOptimize(bound);
  }
}

void verify(benchmark::State& state) { run_verify(state, false); }
void bound_only(benchmark::State& state) { run_bound(state, false); }
void certify(benchmark::State& state) { run_certify(state, false); }
void verify_free_controls(benchmark::State& state) { run_verify(state, true); }
void bound_only_free_controls(benchmark::State& state) { run_bound(state, true); }
void certify_free_controls(benchmark::State& state) { run_certify(state, true); }

BENCHMARK(verify)->Unit(benchmark::kMillisecond);
BENCHMARK(export_only)->Unit(benchmark::kMillisecond);
BENCHMARK(bound_only)->Unit(benchmark::kMillisecond);
BENCHMARK(certify)->Unit(benchmark::kMillisecond);
BENCHMARK(verify_free_controls)->Unit(benchmark::kMillisecond);
BENCHMARK(bound_only_free_controls)->Unit(benchmark::kMillisecond);
BENCHMARK(certify_free_controls)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
