// Measures one reachable-plan check of each report case: time per call (Google Benchmark) and heap
// allocations per call, counted by replacing the global allocation functions of this program.
#include <benchmark/benchmark.h>

#include <stop_token>
#include <string_view>
#include <utility>

#include "bench/allocation_counter.h"
#include "qel/app/fixtures.h"

namespace {

using namespace qel;

// A report case with the fixtures it needs, built in the report program's order, and one check of it as the
// report program makes it (run control and selector made per call).
struct ReportCase {
  problem::ResolvedProblem problem;
  app::PlanCase plan_case;

  [[nodiscard]] plan::ReachablePlanResult check() const {
    const RunControl control{std::stop_token{}, std::nullopt, 1e-8, 1e-8};
    const registry::MethodSelector selector{app::literal_provider_id(), std::nullopt};
    return plan::check_reachable_plan(problem, plan_case.reference, plan_case.registry, selector, plan_case.request,
                                      plan_case.plan, control);
  }
};

ReportCase report_case(std::string_view name) {
  problem::ResolvedProblem problem = app::build_problem();
  const sets::SetHandle reference = app::build_stage_reference();
  const sets::SetHandle inner = app::build_inner_point();
  const sets::SetHandle empty = app::build_empty_vertex_set();
  app::PlanCase plan_case = app::build_case(name, problem, reference, inner, empty);
  return {std::move(problem), std::move(plan_case)};
}

void check_case(benchmark::State& state, std::string_view name) {
  const ReportCase report = report_case(name);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = qel::bench::allocation_count();
    plan::ReachablePlanResult result = report.check();
    benchmark::DoNotOptimize(result);
    allocations += qel::bench::allocation_count() - before;
    if (!app::meets_expectation(result, name)) {
      state.SkipWithError("result does not meet its expectation");
      break;
    }
  }
  state.counters["allocations_per_call"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(check_case, valid_plan, "valid_plan");

// One call alone: the result is judged once, on a call made after the timed loop, so the time per iteration
// is that of the check and of destroying its result.
void check_call(benchmark::State& state, std::string_view name) {
  const ReportCase report = report_case(name);
  for (auto _ : state) {
    plan::ReachablePlanResult result = report.check();
    benchmark::DoNotOptimize(result);
  }
  if (!app::meets_expectation(report.check(), name)) state.SkipWithError("result does not meet its expectation");
}

BENCHMARK_CAPTURE(check_call, valid_plan, "valid_plan");

BENCHMARK_CAPTURE(check_case, invalid_plan, "invalid_plan");
BENCHMARK_CAPTURE(check_case, empty_inner, "empty_inner");

}  // namespace

BENCHMARK_MAIN();
