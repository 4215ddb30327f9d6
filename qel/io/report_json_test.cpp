/*
 * Checks the report writer from two sides. Most tests start from sample_report, change a few
 * fields, and either parse the output to compare values or search the raw text where order and
 * spelling matter, since a parsed document no longer shows them. The last test builds a random
 * control problem in dense and in CSR storage, runs the verifier on both with the same witness,
 * and expects equal bytes.
 */
#include "qel/io/report_json.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "qel/problem/problem_test_support.h"
#include "qel/problem/publication.h"

namespace qel::io {
namespace {

// A hand-filled report whose numbers are hard to print: a full significand, a sum that needs 17
// digits, negative zero, the smallest subnormal and an infinity. Feasibility is the one status set
// to a violation, so changing that field alone is enough to make verified() true. Fields not set
// here keep their defaults, which the first test also reads, such as the "completed" termination.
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
  // Comparing the bits demands the very same double; all 52 fraction bits are set, so a digit lost
  // in printing would show.
  EXPECT_EQ(std::bit_cast<std::uint64_t>(report["relative_tolerance"].get<double>()),
            std::bit_cast<std::uint64_t>(0x1.fffffffffffffp-31));
  EXPECT_EQ(report["recomputed_objective"].get<double>(), 0.1 + 0.2);
  EXPECT_EQ(report["residuals"][0]["field"], "states[6].inequalities[3]");
  EXPECT_EQ(report["residuals"][0]["violation"].get<double>(), 0.19999999999999996);
  EXPECT_EQ(report["residuals"][0]["satisfied"], false);
  // Negative zero compares equal to zero, so only the sign bit can tell whether the minus
  // survived.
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
  // The search terms are chosen to miss the members that are always there: "termination" does not
  // contain "terminal", and "recomputed_objective" does not contain "stage_costs".
  EXPECT_EQ(without.find("stage_costs"), std::string::npos);
  EXPECT_EQ(without.find("terminal"), std::string::npos);

  report.recomputed_stage_costs = {1.5, 0.1, -0.0};
  report.recomputed_terminal_objective = 0.25;
  const std::string text = write_report(report);
  // Order is checked on the text because nlohmann::json sorts object keys when it parses.
  EXPECT_LT(text.find("\"recomputed_objective\""), text.find("\"recomputed_stage_costs\""));
  EXPECT_LT(text.find("\"recomputed_terminal_objective\""), text.find("\"residuals\""));
  const nlohmann::json document = nlohmann::json::parse(text);
  // The extra parentheses keep the commas of the braced list from splitting the macro's arguments.
  // The comparison takes -0.0 and 0.0 as equal, hence the sign check that follows.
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
    // JSON has no literal for infinity or NaN, so a bare one in the text would already make the
    // parse throw.
    const nlohmann::json json = nlohmann::json::parse(write_report(report));
    for (const char* key : {"absolute_tolerance", "relative_tolerance", "recomputed_objective"}) {
      EXPECT_TRUE(json[key].is_null()) << key;
    }
    EXPECT_TRUE(json["residuals"][0]["violation"].is_null());
    EXPECT_TRUE(json["residuals"][0]["scale"].is_null());
  }
}

// A validated verification's counts follow its status; a numerical report has no such keys.
TEST(ReportJson, ValidatedCountsOnlyForValidatedReports) {
  verification::TrajectoryVerificationReport report = sample_report();
  EXPECT_FALSE(nlohmann::json::parse(write_report(report)).contains("exact_decisions"));
  report.validated = CheckStatus::violation;
  report.validated_counts = verification::ValidatedCounts{12, 3};
  const std::string text = write_report(report);
  // One fragment fixes the order, the compact spacing and the numbers' unquoted form together; its
  // closing comma shows that another member follows.
  EXPECT_NE(text.find("\"validated\":\"violation\",\"exact_decisions\":12,\"rounded_disagreements\":3,"),
            std::string::npos);
}

// The shortest round-trip form is what is written.
TEST(ReportJson, WritesShortestNumbers) {
  const std::string text = write_report(sample_report());
  // 0.1 + 0.2 is not the double nearest 0.3, so 0.3 would read back as a different value and all
  // 17 digits are needed.
  EXPECT_NE(text.find("\"recomputed_objective\":0.30000000000000004,"), std::string::npos);
  EXPECT_NE(text.find("\"absolute_tolerance\":1e-09,"), std::string::npos);
  EXPECT_NE(text.find("\"violation\":-0.0,"), std::string::npos);
}

// "verified" is the report's own verdict, whichever status keeps it from passing.
TEST(ReportJson, VerifiedIsTheReportsVerdict) {
  verification::TrajectoryVerificationReport report = sample_report();
  report.feasibility = CheckStatus::numerical_pass;
  // Asserted first, because the false expected below means something only if the verdict was true
  // before the objective status changed.
  ASSERT_TRUE(report.verified());
  EXPECT_EQ(nlohmann::json::parse(write_report(report))["verified"], true);
  report.objective = CheckStatus::violation;
  EXPECT_EQ(nlohmann::json::parse(write_report(report))["verified"], false);
  EXPECT_EQ(severity_name(static_cast<Severity>(7)), "severity 7");
}


// A row-major matrix as CSR, storing only its nonzero entries (its explicit zeros are left out).
numeric::CsrMatrix sparse_of(std::size_t rows, std::size_t cols, const std::vector<double>& values) {
  numeric::CsrMatrix csr{rows, cols, {0}, {}, {}};
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      // Negative zero equals 0 as well, so it is dropped and its sign is not kept in the CSR form.
      if (values[i * cols + j] == 0) continue;
      csr.indices.push_back(j);
      csr.values.push_back(values[i * cols + j]);
    }
    csr.offsets.push_back(csr.values.size());
  }
  return csr;
}

// The same banded system, stage-indexed, with H-polyhedron state sets, written once with every matrix dense and
// once with every matrix CSR (zeros not stored): same identity, and for plans that verify, that break the dynamics
// and that leave a state set, the same report to the byte.
TEST(ReportJson, SparseAndDenseStorageWriteTheSameReport) {
  // The seed differs from run to run; the trace prints it on failure so that the same draws can be
  // repeated by fixing it here.
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE(::testing::Message() << "seed " << seed);
  std::mt19937 random(seed);
  // Two of the eight values are zeros, one of each sign, so entries inside the band are often left
  // out of the CSR form too.
  const double pool[] = {0.0, -0.0, 1.0, -1.0, 0.5, -0.25, 3.0, 0x1p-20};
  const auto pick = [&] { return pool[random() % std::size(pool)]; };
  const std::size_t n = 6, m = 2, horizon = 4;
  const auto banded = [&] {
    std::vector<double> a(n * n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      // Row i fills columns i - 1 to i + 1, clipped to the matrix: row 0 gets columns 0 and 1, row
      // 5 gets 4 and 5. The test for i == 0 is needed because i - 1 would wrap around in an
      // unsigned type.
      for (std::size_t j = i == 0 ? 0 : i - 1; j < std::min(n, i + 2); ++j) a[i * n + j] = pick();
    }
    return a;
  };
  std::vector<model::DynamicsCoefficients> dense_stages, sparse_stages;
  for (std::size_t k = 0; k < horizon; ++k) {
    const std::vector<double> a = banded();
    std::vector<double> b(n * m), offset(n);
    for (double& v : b) v = pick();
    for (double& v : offset) v = pick();
    // Both lists are built from the same draws, a, b and offset; drawing again for the sparse
    // stage would give a different system. The third matrix has n rows and no columns.
    dense_stages.push_back({{n, n, a}, {n, m, b}, {n, 0, {}}, offset});
    model::DynamicsCoefficients sparse{{}, {}, {}, offset};
    sparse.sparse = {sparse_of(n, n, a), sparse_of(n, m, b), sparse_of(n, 0, {})};
    sparse_stages.push_back(std::move(sparse));
  }
  std::vector<double> h(2 * n * n, 0.0), rhs(2 * n, 2.0);
  for (std::size_t i = 0; i < n; ++i) {
    // Rows 2i and 2i + 1 hold +1 and -1 in column i, and with a right side of 2 they bound
    // coordinate i from both sides, between -2 and 2.
    h[(2 * i) * n + i] = 1.0;
    h[(2 * i + 1) * n + i] = -1.0;
  }
  // Builds and publishes the whole problem; as_csr changes only how the dynamics and the box
  // matrix are stored, so any difference between the two results comes from storage.
  const auto definition = [&](bool as_csr) {
    auto system = std::make_shared<model::SystemModel>();
    system->state_dimension = n;
    system->input_dimension = m;
    system->dynamics = as_csr ? sparse_stages : dense_stages;
    const numeric::Matrix matrix = as_csr ? problem::test_support::csr(2 * n, n, sparse_of(2 * n, n, h).offsets,
                                                                       sparse_of(2 * n, n, h).indices,
                                                                       sparse_of(2 * n, n, h).values)
                                          : problem::test_support::dense(2 * n, n, h);
    const problem::StageDomain box = problem::test_support::set_domain(
        testing::unwrap(sets::make_h_polyhedron(problem::test_support::set_definition("box", n),
                                                sets::HPolyhedron{matrix, problem::test_support::vec(rhs),
                                                                  problem::test_support::dense(0, n, {}),
                                                                  problem::test_support::vec({})})));
    problem::ProblemDefinition d;
    d.name = "banded";
    d.model = system;
    // There is one more state than there are steps: times 0 to 4 for a horizon of 4, and likewise
    // five state sets but four control domains.
    for (std::size_t k = 0; k <= horizon; ++k) d.state_times.push_back(static_cast<double>(k));
    d.initial = problem::KnownInitial{std::vector<double>(n, 0.25)};
    d.controls = problem::ContinuousControls{std::vector<problem::StageDomain>(horizon, problem::UnconstrainedDomain{m})};
    d.states = std::vector<problem::StageDomain>(horizon + 1, box);
    d.objective = optimization::LinearObjective{std::vector<double>(n, 1.0), 0.0};
    const problem::PublicationResult published =
        problem::publish(d, {problem::UncertaintyStructure::stage_product, {evidence::Assurance::numerical, 1e-8, 1e-8}, {}});
    // std::get throws if publishing gave any other alternative, which ends the test here.
    return std::get<problem::ResolvedProblem>(published);
  };
  const problem::ResolvedProblem dense_problem = definition(false);
  const problem::ResolvedProblem sparse_problem = definition(true);
  // The witness below carries the dense problem's identity and is given to both problems, so
  // nothing after this would be a fair comparison if the identities differed.
  ASSERT_EQ(dense_problem->identity(), sparse_problem->identity());

  for (const char* plan : {"exact", "dynamics broken", "state set left"}) {
    SCOPED_TRACE(plan);
    std::vector<std::vector<double>> states{std::vector<double>(n, 0.25)}, controls;
    for (std::size_t k = 0; k < horizon; ++k) {
      std::vector<double> u(m);
      for (double& v : u) v = pick();
      const model::DynamicsCoefficients& stage = dense_stages[k];
      // The next state is offset + a * x + b * u, computed from the dense stage for both problems.
      // It starts from the state already stored, so a change made at one step is carried into the
      // later ones.
      std::vector<double> next = stage.offset;
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) next[i] += stage.a.values[i * n + j] * states[k][j];
        for (std::size_t j = 0; j < m; ++j) next[i] += stage.b.values[i * m + j] * u[j];
      }
      // The plan is a const char*, so without string_view the comparison would be between
      // pointers. Step 1 produces states[2], whose entry 2 is moved by 2^-10, about 0.001, against
      // tolerances of 1e-9.
      if (std::string_view(plan) == "dynamics broken" && k == 1) next[2] += 0x1p-10;
      // Step 2 produces states[3], where 5.0 lies beyond the box's bound of 2.
      if (std::string_view(plan) == "state set left" && k == 2) next[3] = 5.0;
      states.push_back(next);
      controls.push_back(u);
    }
    // Matches the linear objective of the definition, all ones with a constant of 0, applied to
    // the last state.
    double objective = 0.0;
    for (double v : states.back()) objective += v;
    const verification::TrajectoryWitness witness{dense_problem->identity(), states, controls, objective};
    const auto report = [&](const problem::ResolvedProblem& problem) {
      // A fresh control for each run, so that nothing from the first verification can reach the
      // second.
      RunControl control;
      control.absolute_tolerance = 1e-9;
      control.relative_tolerance = 1e-9;
      return write_report(verification::verify_trajectory(problem, witness, control));
    };
    const std::string written = report(dense_problem);
    // Step 3, row 5 is the last row of the last step, so finding it rules out two reports that
    // agree only because both stopped early.
    EXPECT_NE(written.find("\"dynamics[3][5]\""), std::string::npos) << "every row is recomputed";
    EXPECT_EQ(written, report(sparse_problem));
  }
}

}  // namespace
}  // namespace qel::io
