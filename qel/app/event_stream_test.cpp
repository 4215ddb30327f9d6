#include "qel/app/event_stream.h"

#include <gtest/gtest.h>

#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

namespace qel::app {
namespace {

std::string trial_line(const plan::ReachablePlanResult& latest, std::uint64_t round = 0, std::uint64_t warmups = 1) {
  std::ostringstream out;
  configure_number_format(out);
  write_trial(out, "valid_plan", round, warmups, 7, -5, 7, 0, latest, 42);
  return out.str();
}

// The header is fixed text around the three counts.
TEST(EventStream, HeaderLine) {
  std::ostringstream out;
  write_header(out, 1000000, 1, 18);
  EXPECT_EQ(out.str(),
            "{\"event\":\"header\",\"schema\":\"qel.app01-plan-raw/2\",\"provider_id\":\"app01.literal-provider\","
            "\"provider_version\":\"1\",\"batch\":1000000,\"warmups\":1,\"repetitions\":18}\n");
}

// Without a report every report status is not_checked, the trajectory fields are null and no residual is
// written; without an approximation outcome and basis are "none".
TEST(EventStream, TrialWithoutReportOrApproximation) {
  plan::ReachablePlanResult latest;
  latest.membership = CheckStatus::unsupported;
  EXPECT_EQ(trial_line(latest),
            "{\"event\":\"trial\",\"fixture\":\"valid_plan\",\"round\":0,\"warmup\":true,\"batch\":7,"
            "\"elapsed_ns\":-5,\"checked_calls\":7,\"failures\":0,\"termination\":\"completed\","
            "\"approximation_outcome\":\"none\",\"basis\":\"none\",\"membership\":\"unsupported\","
            "\"bindings\":\"not_checked\",\"feasibility\":\"not_checked\",\"objective\":\"not_checked\","
            "\"optimality\":\"not_checked\",\"completeness\":\"not_checked\",\"validated\":\"not_checked\","
            "\"trajectory_termination\":null,\"recomputed_objective\":null,\"numerical_achievable_value\":null,"
            "\"residual_count\":0,\"residuals\":[],\"observation_token\":42}\n");
}

// A report without a recomputed objective still prints its termination; residual names escape only the
// double quote and the backslash; numbers use 17 significant digits; warmup is false from round WARMUPS on.
TEST(EventStream, TrialWithReportAndResiduals) {
  plan::ReachablePlanResult latest;
  latest.termination = Termination::numerical_failure;
  latest.achievable_value = 3.0;
  verification::TrajectoryVerificationReport report;
  report.termination = Termination::resource_limit;
  report.bindings = CheckStatus::numerical_pass;
  report.feasibility = CheckStatus::violation;
  const double tolerance = 2 * 1e-8 + 1e-8;
  report.residuals.push_back({"controls[0].singleton[0]", 2.0, 5.0, tolerance, false});
  report.residuals.push_back({"a\"b\\c", 0.0, 1e-300, std::numeric_limits<double>::infinity(), true});
  latest.trajectory = report;
  const std::string line = trial_line(latest, 1, 1);
  EXPECT_NE(line.find("\"warmup\":false,"), std::string::npos);
  EXPECT_NE(line.find("\"termination\":\"numerical_failure\","), std::string::npos);
  EXPECT_NE(line.find("\"bindings\":\"numerical_pass\",\"feasibility\":\"violation\",\"objective\":\"not_checked\","
                      "\"optimality\":\"unsupported\""),
            std::string::npos);
  EXPECT_NE(line.find("\"trajectory_termination\":\"resource_limit\",\"recomputed_objective\":null,"
                      "\"numerical_achievable_value\":3,\"residual_count\":2,\"residuals\":["
                      "{\"field\":\"controls[0].singleton[0]\",\"violation\":2,\"scale\":5,"
                      "\"tolerance\":3.0000000000000004e-08,\"satisfied\":false},"
                      "{\"field\":\"a\\\"b\\\\c\",\"violation\":0,\"scale\":1e-300,"
                      "\"tolerance\":null,\"satisfied\":true}],\"observation_token\":42}\n"),
            std::string::npos)
      << line;
}

// A name outside its table throws while the line is written and leaves exactly the pieces before it,
// without closing brace or newline.
TEST(EventStream, OutOfTableValueLeavesPartialLine) {
  plan::ReachablePlanResult latest;
  latest.membership = static_cast<CheckStatus>(9);
  std::ostringstream out;
  EXPECT_THROW(write_trial(out, "empty_inner", 0, 1, 1, 1, 1, 0, latest, 0), std::logic_error);
  EXPECT_EQ(out.str(),
            "{\"event\":\"trial\",\"fixture\":\"empty_inner\",\"round\":0,\"warmup\":true,\"batch\":1,"
            "\"elapsed_ns\":1,\"checked_calls\":1,\"failures\":0,\"termination\":\"completed\","
            "\"approximation_outcome\":\"none\",\"basis\":\"none\",\"membership\":\"");
}

}  // namespace
}  // namespace qel::app
