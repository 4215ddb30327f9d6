#include "qel/io/report_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace qel::io {
namespace {

verification::TrajectoryVerificationReport sample_report() {
  verification::TrajectoryVerificationReport report;
  report.problem_identity = "qel.problem.v1.sha256:00";
  report.absolute_tolerance = 1e-9;
  report.relative_tolerance = 0x1.fffffffffffffp-31;
  report.bindings = CheckStatus::numerical_pass;
  report.feasibility = CheckStatus::violation;
  report.objective = CheckStatus::numerical_pass;
  report.recomputed_objective = 0.1 + 0.2;
  report.residuals = {{"states[6].inequalities[3]", 0.19999999999999996, 1.2, 2.2e-09, false},
                      {"initial[0]", -0.0, 5e-324, std::numeric_limits<double>::infinity(), true}};
  report.diagnostics = {{Severity::unsupported, "verification", "deadline \"observed\"\n"}};
  return report;
}

// Numbers come back bit for bit, texts unchanged, statuses and severities by name, and non-finite numbers
// (only a stopped report holds them) as null.
TEST(ReportJson, WritesEveryFieldReadably) {
  const nlohmann::json report = nlohmann::json::parse(write_report(sample_report()));
  EXPECT_EQ(report["verified"], false);
  EXPECT_EQ(report["feasibility"], "violation");
  EXPECT_EQ(report["optimality"], "unsupported");
  EXPECT_EQ(report["termination"], "completed");
  EXPECT_EQ(std::bit_cast<std::uint64_t>(report["relative_tolerance"].get<double>()),
            std::bit_cast<std::uint64_t>(0x1.fffffffffffffp-31));
  EXPECT_EQ(report["recomputed_objective"].get<double>(), 0.1 + 0.2);
  EXPECT_EQ(report["residuals"][0]["field"], "states[6].inequalities[3]");
  EXPECT_EQ(report["residuals"][0]["violation"].get<double>(), 0.19999999999999996);
  EXPECT_EQ(report["residuals"][0]["satisfied"], false);
  EXPECT_TRUE(std::signbit(report["residuals"][1]["violation"].get<double>()));
  EXPECT_EQ(report["residuals"][1]["scale"].get<double>(), 5e-324);
  EXPECT_TRUE(report["residuals"][1]["tolerance"].is_null());
  EXPECT_EQ(report["diagnostics"][0]["severity"], "unsupported");
  EXPECT_EQ(report["diagnostics"][0]["message"], "deadline \"observed\"\n");
  EXPECT_TRUE(report["lp_attempts"].empty());
}

// The stage costs follow the total, in stage order, with the terminal objective; a report without them
// has neither member, so its document is the one it always was.
TEST(ReportJson, WritesStageCostsAfterTheTotal) {
  verification::TrajectoryVerificationReport report = sample_report();
  const std::string without = write_report(report);
  EXPECT_EQ(without.find("stage_costs"), std::string::npos);
  EXPECT_EQ(without.find("terminal"), std::string::npos);

  report.recomputed_stage_costs = {1.5, 0.1, -0.0};
  report.recomputed_terminal_objective = 0.25;
  const std::string text = write_report(report);
  EXPECT_LT(text.find("\"recomputed_objective\""), text.find("\"recomputed_stage_costs\""));
  EXPECT_LT(text.find("\"recomputed_terminal_objective\""), text.find("\"residuals\""));
  const nlohmann::json document = nlohmann::json::parse(text);
  EXPECT_EQ(document["recomputed_stage_costs"], (nlohmann::json{1.5, 0.1, -0.0}));
  EXPECT_TRUE(std::signbit(document["recomputed_stage_costs"][2].get<double>()));
  EXPECT_EQ(document["recomputed_terminal_objective"].get<double>(), 0.25);

  // Stopped after the stage costs, before the terminal objective.
  report.recomputed_terminal_objective.reset();
  EXPECT_TRUE(nlohmann::json::parse(write_report(report))["recomputed_terminal_objective"].is_null());
}

// No number is ever written as a string: every non-finite number of a report is null.
TEST(ReportJson, WritesNonFiniteNumbersAsNull) {
  for (const double x : {std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
                         std::numeric_limits<double>::quiet_NaN()}) {
    SCOPED_TRACE(x);
    verification::TrajectoryVerificationReport report = sample_report();
    report.absolute_tolerance = x;
    report.relative_tolerance = x;
    report.recomputed_objective = x;
    report.residuals[0].violation = x;
    report.residuals[0].scale = x;
    const nlohmann::json json = nlohmann::json::parse(write_report(report));
    for (const char* key : {"absolute_tolerance", "relative_tolerance", "recomputed_objective"}) {
      EXPECT_TRUE(json[key].is_null()) << key;
    }
    EXPECT_TRUE(json["residuals"][0]["violation"].is_null());
    EXPECT_TRUE(json["residuals"][0]["scale"].is_null());
  }
}

// The shortest round-trip form is what is written.
TEST(ReportJson, WritesShortestNumbers) {
  const std::string text = write_report(sample_report());
  EXPECT_NE(text.find("\"recomputed_objective\":0.30000000000000004,"), std::string::npos);
  EXPECT_NE(text.find("\"absolute_tolerance\":1e-09,"), std::string::npos);
  EXPECT_NE(text.find("\"violation\":-0.0,"), std::string::npos);
}

// "verified" is the report's own verdict, whichever status keeps it from passing.
TEST(ReportJson, VerifiedIsTheReportsVerdict) {
  verification::TrajectoryVerificationReport report = sample_report();
  report.feasibility = CheckStatus::numerical_pass;
  ASSERT_TRUE(report.verified());
  EXPECT_EQ(nlohmann::json::parse(write_report(report))["verified"], true);
  report.objective = CheckStatus::violation;
  EXPECT_EQ(nlohmann::json::parse(write_report(report))["verified"], false);
  EXPECT_EQ(severity_name(static_cast<Severity>(7)), "severity 7");
}

}  // namespace
}  // namespace qel::io
