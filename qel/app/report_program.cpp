#include "qel/app/report_program.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "qel/app/count.h"
#include "qel/app/event_stream.h"
#include "qel/app/fixtures.h"
#include "qel/app/observation_token.h"
#include "qel/core/built.h"

namespace qel::app {
namespace {

constexpr std::array<std::string_view, 3> kCaseNames = {"valid_plan", "invalid_plan", "empty_inner"};

std::int64_t clock_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

}  // namespace

bool run_case(std::ostream& out, const problem::ResolvedProblem& problem, const PlanCase& plan_case,
              std::uint64_t batch, std::uint64_t warmups, std::uint64_t repetitions) {
  const std::uint64_t rounds = warmups + repetitions;
  for (std::uint64_t round = 0; round < rounds; ++round) {
    const std::int64_t start = clock_ns();
    std::uint64_t checked_calls = 0;
    std::uint64_t failures = 0;
    std::uint64_t token = 0;
    // Each result is made in place of the one before, which is destroyed first: a result is never moved.
    std::optional<plan::ReachablePlanResult> latest;
    for (std::uint64_t i = 0; i < batch; ++i) {
      const RunControl control{std::stop_token{}, std::nullopt, 1e-8, 1e-8};
      const registry::MethodSelector selector{literal_provider_id(), std::nullopt};
      const plan::ReachablePlanResult& result = latest.emplace(Built{[&] {
        return plan::check_reachable_plan(problem, plan_case.reference, plan_case.registry, selector,
                                          plan_case.request, plan_case.plan, control);
      }});
      ++checked_calls;
      token ^= observation_mix(result) + i * kTokenStep;
      if (!meets_expectation(result, plan_case.name)) {
        ++failures;
      }
    }
    const std::int64_t elapsed_ns = clock_ns() - start;
    // A round of no calls reports the result of none.
    static const plan::ReachablePlanResult kNoCall;
    write_trial(out, plan_case.name, round, warmups, batch, elapsed_ns, checked_calls, failures,
                latest ? *latest : kNoCall, token);
    // A record that could not be written (a full disk, a closed stream) must not end in a status that says
    // the rounds were reported; the stream's error state is sticky, so this also covers the header.
    if (!out) {
      throw std::runtime_error("event stream write failed");
    }
    if (failures != 0 || checked_calls != batch || elapsed_ns <= 0) {
      return false;
    }
  }
  return true;
}

namespace {

int run(int argc, const char* const* argv, std::ostream& out) {
  if (argc != 4) {
    throw std::invalid_argument("usage: qel_app01_plan_report BATCH WARMUPS REPETITIONS");
  }
  // Separate statements, so that the first bad argument is the one reported.
  const std::uint64_t batch = parse_count(argv[1]);
  const std::uint64_t warmups = parse_count(argv[2]);
  const std::uint64_t repetitions = parse_count(argv[3]);

  // Built once, in this order, and shared read-only by every case.
  const problem::ResolvedProblem problem = build_problem();
  const sets::SetHandle stage_reference = build_stage_reference();
  const sets::SetHandle inner_point = build_inner_point();
  const sets::SetHandle empty_vertex_set = build_empty_vertex_set();

  configure_number_format(out);
  write_header(out, batch, warmups, repetitions);
  for (const std::string_view name : kCaseNames) {
    const PlanCase plan_case = build_case(name, problem, stage_reference, inner_point, empty_vertex_set);
    if (!run_case(out, problem, plan_case, batch, warmups, repetitions)) {
      return 2;
    }
  }
  return 0;
}

}  // namespace

int run_program(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  try {
    return run(argc, argv, out);
  } catch (const std::exception& e) {
    err << e.what() << '\n';
    return 1;
  }
}

}  // namespace qel::app
