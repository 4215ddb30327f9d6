#include "qel/app/report_program.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>

#include "qel/app/event_stream.h"

namespace qel::app {
namespace {

std::size_t count_lines(const std::string& text) {
  std::size_t lines = 0;
  for (const char c : text) lines += c == '\n';
  return lines;
}

// A round that fails its expectation is written and flushed, and ends the case at once.
TEST(RunCase, FailedRoundIsWrittenThenStops) {
  const problem::ResolvedProblem problem = build_problem();
  const sets::SetHandle reference = build_stage_reference();
  const sets::SetHandle inner = build_inner_point();
  const sets::SetHandle empty = build_empty_vertex_set();
  // The invalid plan's checks, judged as the valid plan: every call fails its expectation.
  PlanCase mislabelled = build_case("invalid_plan", problem, reference, inner, empty);
  mislabelled.name = "valid_plan";
  std::ostringstream out;
  configure_number_format(out);
  EXPECT_FALSE(run_case(out, problem, mislabelled, 3, 2, 5));
  EXPECT_EQ(count_lines(out.str()), 1U);
  EXPECT_NE(out.str().find("\"round\":0,\"warmup\":true,\"batch\":3,"), std::string::npos);
  EXPECT_NE(out.str().find("\"checked_calls\":3,\"failures\":3,"), std::string::npos);

  std::ostringstream good;
  configure_number_format(good);
  EXPECT_TRUE(run_case(good, problem, build_case("empty_inner", problem, reference, inner, empty), 2, 1, 2));
  EXPECT_EQ(count_lines(good.str()), 3U);
}

// Bad arguments write their message and a newline to the error stream, nothing to the output, and give 1.
TEST(RunProgram, ArgumentErrorsExitOne) {
  const char* argv[] = {"qel_app01_plan_report", "1", "0", "x"};
  std::ostringstream out;
  std::ostringstream err;
  EXPECT_EQ(run_program(4, argv, out, err), 1);
  EXPECT_EQ(out.str(), "");
  EXPECT_EQ(err.str(), "count outside 1..1000000\n");
}

// Records that never reach the output are a failure with its message and status 1, not a success.
TEST(RunProgram, UnwritableOutputExitsOne) {
  const char* argv[] = {"qel_app01_plan_report", "1", "1", "1"};
  std::ostream unwritable(nullptr);  // no buffer: every write fails
  std::ostringstream err;
  EXPECT_EQ(run_program(4, argv, unwritable, err), 1);
  EXPECT_EQ(err.str(), "event stream write failed\n");
}

}  // namespace
}  // namespace qel::app
