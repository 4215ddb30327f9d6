// Measures one reachable-plan check of each report case: time per call (Google Benchmark) and heap
// allocations per call, counted by replacing the global allocation functions of this program.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <stop_token>
#include <string_view>

#include "qel/app/fixtures.h"

namespace {

std::atomic<std::uint64_t> g_allocations{0};

}  // namespace

// Kept out of line like the deallocation functions below: once inlined, the compiler sees malloc on one
// side and operator delete on the other and takes them for a mismatched pair.
[[gnu::noinline]] void* operator new(std::size_t size) {
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace qel;

void check_case(benchmark::State& state, std::string_view name) {
  const problem::ResolvedProblem problem = app::build_problem();
  const sets::SetHandle reference = app::build_stage_reference();
  const sets::SetHandle inner = app::build_inner_point();
  const sets::SetHandle empty = app::build_empty_vertex_set();
  const app::PlanCase plan_case = app::build_case(name, problem, reference, inner, empty);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = g_allocations.load(std::memory_order_relaxed);
    const RunControl control{std::stop_token{}, std::nullopt, 1e-8, 1e-8};
    const registry::MethodSelector selector{"app01.literal-provider", std::nullopt};
    plan::ReachablePlanResult result = plan::check_reachable_plan(problem, plan_case.reference, plan_case.registry,
                                                                  selector, plan_case.request, plan_case.plan, control);
    benchmark::DoNotOptimize(result);
    allocations += g_allocations.load(std::memory_order_relaxed) - before;
    if (!app::meets_expectation(result, name)) {
      state.SkipWithError("result does not meet its expectation");
      break;
    }
  }
  state.counters["allocations_per_call"] =
      benchmark::Counter(static_cast<double>(allocations), benchmark::Counter::kAvgIterations);
}

BENCHMARK_CAPTURE(check_case, valid_plan, "valid_plan");
BENCHMARK_CAPTURE(check_case, invalid_plan, "invalid_plan");
BENCHMARK_CAPTURE(check_case, empty_inner, "empty_inner");

}  // namespace

BENCHMARK_MAIN();
