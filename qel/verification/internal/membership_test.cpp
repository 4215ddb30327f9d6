#include "qel/verification/internal/membership.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <bit>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <ostream>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel/lp/linear_program.h"
#include "qel/lp/lp_result.h"
#include "qel/registry/lp_query_runner.h"
#include "qel/testing/builders.h"
#include "qel/verification/verification_test_support.h"

namespace qel::verification {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr const char* kProblem = "qel.problem.v1.sha256:0123456789abcdef";
constexpr const char* kMethod = "test.membership-lp";
constexpr const char* kVersion = "1";
constexpr const char* kNoWitness =
    "no completed numerical membership witness; backend nonmembership is not independently verified";
constexpr const char* kMalformed = "membership provider returned malformed or misbound evidence";
constexpr const char* kFailsRecheck =
    "returned barycentric witness fails original-row checks; membership remains unestablished";

const registry::OutputSpec kOutput{"qel.lp.result", 0, std::nullopt, std::nullopt, std::nullopt};

}  // namespace
}  // namespace qel::verification

namespace qel {
// Readable findings in failure messages.
[[maybe_unused]] static void PrintTo(const Diagnostic& d, std::ostream* out) {
  *out << "{" << static_cast<int>(d.severity) << ", \"" << d.field << "\", \"" << d.message << "\"}";
}
}  // namespace qel

namespace qel::verification {
namespace {

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

std::string hex(double x) {
  std::string s;
  append_hex_bits(s, x);
  return s;
}

using qel::testing::dense;
using qel::testing::vec;

sets::SetDefinition definition(std::size_t n) { return sets::SetDefinition{"set", n, {}}; }

sets::SetHandle handle_of(Result<sets::NativeSet> built) {
  return sets::handle(std::get<sets::NativeSet>(std::move(built)));
}

// What the fake LP method answers and what it was asked; each test chooses the answer.
struct Script {
  std::function<LPQueryResult(const lp::LinearProgram&)> answer;
  registry::CapabilityAnswer capability = registry::Offer{kOutput};
  int runs = 0;
  std::optional<lp::LinearProgram> seen;
};

class FakeMethod final : public LPWorkspace {
 public:
  explicit FakeMethod(Script& script) : script_(script) {}

 private:
  LPQueryResult run(const std::shared_ptr<const lp::LinearProgram>& program, const RunControl&) override {
    ++script_.runs;
    script_.seen = *program;
    return script_.answer(*program);
  }
  Script& script_;
};

std::unique_ptr<registry::RegisteredLPQueryRunner> runner_for(Script& script) {
  registry::Registration<registry::LPPort> r;
  r.method_id = kMethod;
  r.version = kVersion;
  r.capability = [&script](const lp::LinearProgram&, const registry::Requirements&) { return script.capability; };
  r.factory = [&script](const lp::LinearProgram&) -> std::unique_ptr<LPWorkspace> {
    return std::make_unique<FakeMethod>(script);
  };
  registry::AdmissionResult admitted =
      registry::admit_lp_method(std::move(r), registry::Requirements{0, kOutput, false},
                                registry::MethodSubject{"lp", kMethod, std::nullopt, std::pair{kMethod, kVersion}});
  return std::make_unique<registry::RegisteredLPQueryRunner>(
      std::get<std::shared_ptr<const registry::AdmittedMethod>>(std::move(admitted)));
}

// An answer bound to the queried program, with the given termination, outcome and candidate.
lp::LPResult answer_for(const lp::LinearProgram& program, Termination termination, lp::LPOutcome outcome,
                        std::optional<std::vector<double>> candidate) {
  lp::LPResult r;
  r.termination = termination;
  r.claim = lp::OutcomeClaim{program.problem_id(), program.program_id(), outcome,
                             evidence::NumericalCheck{1e-9, 1e-9, 0.0, kMethod}, {}};
  r.candidate = std::move(candidate);
  return r;
}

std::function<LPQueryResult(const lp::LinearProgram&)> solved_with(std::vector<double> w) {
  return [w](const lp::LinearProgram& program) -> LPQueryResult {
    return answer_for(program, Termination::completed, lp::LPOutcome::solved, w);
  };
}

// The report parts and the context of one verification call on the test problem; `runner` is attached on
// request.
struct Fixture : test_support::ReportFixture {
  Fixture() : ReportFixture(1e-8, 1e-8, 1000000, kProblem) {}
};

using test_support::stops;

std::vector<std::string> fields(const std::vector<ResidualEntry>& residuals) {
  std::vector<std::string> out;
  for (const auto& e : residuals) out.push_back(e.field.str());
  return out;
}

double tolerance(double scale) { return 1e-8 * scale + 1e-8; }

void expect_entry(const ResidualEntry& e, std::string_view field, double violation, double scale) {
  SCOPED_TRACE(field);
  EXPECT_EQ(e.field, field);
  EXPECT_EQ(bits(e.violation), bits(violation));
  EXPECT_EQ(bits(e.scale), bits(scale));
  EXPECT_EQ(bits(e.tolerance), bits(tolerance(scale)));
  EXPECT_EQ(e.satisfied, tolerance(scale) >= violation);
}

// Empty domains and empty sets refute the point without a residual; unconstrained domains and the whole
// space record nothing; fixed points compare coordinates.
TEST(CheckMembership, DispatchByDomain) {
  const std::vector<double> x = {1.0, 2.0};
  struct Case {
    const char* name;
    problem::StageDomain domain;
    bool refuted;
    std::size_t residuals;
  };
  const Case cases[] = {
      {"empty domain", problem::EmptyDomain{2}, true, 0},
      {"unconstrained domain", problem::UnconstrainedDomain{2}, false, 0},
      {"fixed point", problem::FixedPoint{{1.0, 2.0}}, false, 2},
      {"empty set", problem::SetDomain{handle_of(sets::detail::make_empty_set(definition(2)))}, true, 0},
      {"whole space", problem::SetDomain{handle_of(sets::detail::make_whole_space(definition(2)))}, false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    auto context = f.context();
    check_membership(context, c.domain, x, "states[3]");
    EXPECT_EQ(f.residuals.size(), c.residuals);
    EXPECT_EQ(context.violation_seen, c.refuted);
    EXPECT_FALSE(context.unestablished_seen);
    if (c.refuted) {
      EXPECT_THAT(f.diagnostics,
                  ElementsAre(Diagnostic{Severity::refuted, "states[3]", "point belongs to an empty domain"}));
    } else {
      EXPECT_THAT(f.diagnostics, IsEmpty());
    }
  }
}

// A stop requested before the check stops it before any domain is looked at.
TEST(CheckMembership, ObservesStopFirst) {
  Fixture f;
  std::stop_source source;
  f.control.stop = source.get_token();
  source.request_stop();
  auto context = f.context();
  EXPECT_TRUE(stops([&] { check_membership(context, problem::EmptyDomain{1}, std::vector<double>{0.0}, "states[0]"); }));
  EXPECT_FALSE(context.violation_seen);
  EXPECT_THAT(f.diagnostics, ElementsAre(Diagnostic{Severity::unsupported, "verification", "cancellation observed"}));
  EXPECT_EQ(f.termination, Termination::cancelled);
}

// Point equality records |x − reference| against max(|reference|, |x|) per coordinate, strictly.
TEST(CheckPointEquality, ResidualPerCoordinate) {
  Fixture f;
  auto context = f.context();
  const std::vector<double> reference = {3.0, -0.0, 0.1};
  const std::vector<double> x = {5.0, 0.0, 0.30000000000000004};
  check_point_equality(context, reference, x, "controls[0]");
  ASSERT_EQ(f.residuals.size(), 3u);
  expect_entry(f.residuals[0], "controls[0].singleton[0]", 2.0, 5.0);
  expect_entry(f.residuals[1], "controls[0].singleton[1]", 0.0, 0.0);
  expect_entry(f.residuals[2], "controls[0].singleton[2]", std::fabs(x[2] - 0.1), x[2]);
  EXPECT_FALSE(f.residuals[0].satisfied);
  EXPECT_TRUE(context.violation_seen);
}

// A singleton set is compared coordinate by coordinate like a fixed point.
TEST(CheckSetMembership, SingletonComparesCoordinates) {
  Fixture f;
  auto context = f.context();
  check_set_membership(context, handle_of(sets::make_singleton(definition(1), vec({3.0}))),
                       std::vector<double>{3.0}, "controls[0]");
  ASSERT_EQ(f.residuals.size(), 1u);
  expect_entry(f.residuals[0], "controls[0].singleton[0]", 0.0, 3.0);
  EXPECT_FALSE(context.violation_seen);
}

// A handle without native payload: its own diagnostic unchanged, then the notice; no residual.
TEST(CheckSetMembership, ForeignPayloadIsUnestablished) {
  struct Foreign final : sets::SetPayload {};
  sets::SetHandle foreign{1, "other.set", 1, 1, 0, std::make_shared<const Foreign>(), "foreign"};
  Fixture f;
  auto context = f.context();
  check_set_membership(context, foreign, std::vector<double>{0.0}, "states[1]");
  const auto native = sets::native_set(foreign);
  ASSERT_TRUE(std::holds_alternative<Diagnostic>(native));
  EXPECT_THAT(f.diagnostics, ElementsAre(std::get<Diagnostic>(native),
                                         Diagnostic{Severity::unsupported, "states[1]", "unknown set representation"}));
  EXPECT_TRUE(context.unestablished_seen);
  EXPECT_FALSE(context.violation_seen);
  EXPECT_THAT(f.residuals, IsEmpty());
}

// H sets record all inequality rows, then the equality rows, each with the row value formed term by term
// (point entry times coefficient), violation max(r, 0) or |r| and scale max(|rhs|, Σ|terms|), to the bit.
TEST(CheckHMembership, RowResidualsToTheBit) {
  const std::vector<double> a = {0.1, 0.2, -1.0, 0.5};
  const std::vector<double> b = {1.0, 1.0};
  const std::vector<double> e = {0.3, 0.7};
  const std::vector<double> fr = {2.0};
  const std::vector<double> x = {3.0, 7.0};
  Fixture f;
  auto context = f.context();
  check_set_membership(context,
                       handle_of(sets::make_h_polyhedron(definition(2), {dense(2, 2, a), vec(b), dense(1, 2, e), vec(fr)})),
                       x, "states[0]");
  EXPECT_THAT(fields(f.residuals),
              ElementsAre("states[0].inequalities[0]", "states[0].inequalities[1]", "states[0].equalities[0]"));
  ASSERT_EQ(f.residuals.size(), 3u);
  // Row values in the written order: ((0 + x0·a0) + x1·a1) − rhs.
  const double r0 = ((x[0] * a[0] + 0.0) + x[1] * a[1]) - b[0];
  const double abs0 = (std::fabs(x[0] * a[0]) + 0.0) + std::fabs(x[1] * a[1]);
  const double r1 = ((x[0] * a[2] + 0.0) + x[1] * a[3]) - b[1];
  const double abs1 = (std::fabs(x[0] * a[2]) + 0.0) + std::fabs(x[1] * a[3]);
  const double r2 = ((x[0] * e[0] + 0.0) + x[1] * e[1]) - fr[0];
  const double abs2 = (std::fabs(x[0] * e[0]) + 0.0) + std::fabs(x[1] * e[1]);
  ASSERT_GT(r0, 0.0);
  ASSERT_LT(r1, 0.0);
  expect_entry(f.residuals[0], "states[0].inequalities[0]", r0, std::max(std::fabs(b[0]), abs0));
  expect_entry(f.residuals[1], "states[0].inequalities[1]", 0.0, std::max(std::fabs(b[1]), abs1));
  expect_entry(f.residuals[2], "states[0].equalities[0]", std::fabs(r2), std::max(std::fabs(fr[0]), abs2));
  EXPECT_FALSE(f.residuals[0].satisfied);
  EXPECT_TRUE(context.violation_seen);
}

// A strictly satisfied inequality row records a violation of +0, never −0, and sets no violation.
TEST(CheckHMembership, SatisfiedRowHasPositiveZeroViolation) {
  Fixture f;
  auto context = f.context();
  check_h_membership(context, dense(1, 1, {1.0}), std::vector<double>{2.0}, std::vector<double>{-0.0}, "states[2]",
                     false);
  ASSERT_EQ(f.residuals.size(), 1u);
  EXPECT_EQ(bits(f.residuals[0].violation), bits(0.0));
  EXPECT_TRUE(f.residuals[0].satisfied);
  EXPECT_FALSE(context.violation_seen);
}

// A row value that overflows past the right-hand side stops verification; a block without rows records nothing.
TEST(CheckHMembership, NonfiniteRowValueStopsAndEmptyBlockRecordsNothing) {
  Fixture f;
  auto context = f.context();
  check_h_membership(context, dense(0, 1, {}), std::vector<double>{}, std::vector<double>{1.0}, "states[0]", true);
  EXPECT_THAT(f.residuals, IsEmpty());
  EXPECT_TRUE(stops([&] {
    check_h_membership(context, dense(1, 1, {1.0}), std::vector<double>{-1e308}, std::vector<double>{1e308},
                       "states[0]", false);
  }));
  EXPECT_THAT(f.residuals, IsEmpty());
  EXPECT_EQ(f.termination, Termination::numerical_failure);
  EXPECT_EQ(f.diagnostics.back(),
            (Diagnostic{Severity::unsupported, "verification", "nonfinite verification arithmetic"}));
}

// A domain whose dimension differs from the point is an inconsistent problem, reported as a logic error.
TEST(CheckHMembership, DimensionMismatchIsProgrammingError) {
  Fixture f;
  auto context = f.context();
  EXPECT_THROW(check_h_membership(context, dense(1, 2, {1.0, 1.0}), std::vector<double>{1.0},
                                  std::vector<double>{1.0}, "states[0]", false),
               std::logic_error);
  EXPECT_THROW(check_point_equality(context, std::vector<double>{1.0, 2.0}, std::vector<double>{1.0}, "states[0]"),
               std::logic_error);
}

// Without vertex rows the point is refuted before the runner is consulted; with vertices and no runner
// membership is only noted as unestablished. Neither records a residual.
TEST(CheckVMembership, EmptyHullAndMissingRunner) {
  {
    Fixture f;
    auto context = f.context();
    check_v_membership(context, {dense(0, 2, {}), dense(3, 2, {1, 0, 0, 1, 1, 1})}, std::vector<double>{1.0, 1.0},
                       "states[0]");
    EXPECT_TRUE(context.violation_seen);
    EXPECT_FALSE(context.unestablished_seen);
    EXPECT_THAT(f.diagnostics,
                ElementsAre(Diagnostic{Severity::refuted, "states[0]", "empty vertex hull has no member"}));
    EXPECT_THAT(f.residuals, IsEmpty());
  }
  {
    Fixture f;
    auto context = f.context();
    check_v_membership(context, {dense(1, 1, {0.0}), dense(0, 1, {})}, std::vector<double>{0.0}, "states[1]");
    EXPECT_FALSE(context.violation_seen);
    EXPECT_TRUE(context.unestablished_seen);
    EXPECT_THAT(f.diagnostics, ElementsAre(Diagnostic{Severity::unsupported, "states[1]",
                                                      "V membership needs an admitted LP provider"}));
    EXPECT_THAT(f.residuals, IsEmpty());
    EXPECT_EQ(context.membership_queries, 0u);
  }
}

// The generated program: identity text with the point and every coefficient in hex, zero coefficients
// left out of the CSR rows, degenerate row intervals at the point and 1, nonnegative variables, zero
// objective, and the original problem's identity.
TEST(CheckVMembership, GeneratedProgram) {
  // V = [[0, 2], [4, 0]], R = [[0, -1]], x = (2, 1): row 0 reads 0·λ0 + 4·λ1 + 0·μ0, row 1 reads
  // 2·λ0 + 0·λ1 − μ0, row 2 reads λ0 + λ1.
  const sets::VPolyhedron v{dense(2, 2, {0.0, 2.0, 4.0, 0.0}), dense(1, 2, {0.0, -1.0})};
  const std::vector<double> x = {2.0, 1.0};
  Script script;
  script.answer = solved_with({0.5, 0.5, 0.0});
  auto runner = runner_for(script);
  Fixture f;
  auto context = f.context(runner.get());
  check_v_membership(context, v, x, "states[1]");
  ASSERT_TRUE(script.seen.has_value());
  const lp::LinearProgram& program = *script.seen;
  std::string expected = "qel.trajectory.membership.v1:states[1]:2:1:2:" + hex(2.0) + hex(1.0);
  for (double a : {0.0, 4.0, 0.0, 2.0, 0.0, -1.0, 1.0, 1.0, 0.0}) expected += hex(a);
  EXPECT_EQ(program.program_id(), expected);
  EXPECT_EQ(program.problem_id(), kProblem);
  EXPECT_THAT(program.objective().values(), ElementsAre(0.0, 0.0, 0.0));
  EXPECT_EQ(program.offset(), 0.0);
  const auto& csr = std::get<numeric::CsrMatrix>(program.constraints().storage());
  EXPECT_EQ(csr.rows, 3u);
  EXPECT_EQ(csr.cols, 3u);
  EXPECT_THAT(csr.offsets, ElementsAre(0u, 1u, 3u, 5u));
  EXPECT_THAT(csr.indices, ElementsAre(1u, 0u, 2u, 0u, 1u));
  EXPECT_THAT(csr.values, ElementsAre(4.0, 2.0, -1.0, 1.0, 1.0));
  EXPECT_THAT(program.variables(), ElementsAre(Interval{0.0, std::nullopt}, Interval{0.0, std::nullopt},
                                               Interval{0.0, std::nullopt}));
  EXPECT_THAT(program.rows(), ElementsAre(Interval{2.0, 2.0}, Interval{1.0, 1.0}, Interval{1.0, 1.0}));
  EXPECT_EQ(context.membership_queries, 1u);
  EXPECT_THAT(f.diagnostics, IsEmpty());
  EXPECT_EQ(runner->attempts().size(), 1u);
}

// One vertex, no ray, n = 1: the identity is the prefix, "states[1]:1:0:1:", then x[0] and the two
// coefficients; a negative zero is spelled with its sign bit.
TEST(CheckVMembership, IdentityOfTheSmallestProgram) {
  Script script;
  script.answer = solved_with({1.0});
  auto runner = runner_for(script);
  Fixture f;
  auto context = f.context(runner.get());
  check_v_membership(context, {dense(1, 1, {-0.0}), dense(0, 1, {})}, std::vector<double>{0.0}, "states[1]");
  ASSERT_TRUE(script.seen.has_value());
  EXPECT_EQ(script.seen->program_id(), "qel.trajectory.membership.v1:states[1]:1:0:1:0000000000000000"
                                       "80000000000000003ff0000000000000");
  EXPECT_THAT(std::get<numeric::CsrMatrix>(script.seen->constraints().storage()).offsets, ElementsAre(0u, 0u, 1u));
}

// A good witness is re-checked against V and R: weights, then reconstruction rows, then the weights sum,
// each recomputed term by term with the coefficient as left factor, non-strict, to the bit.
TEST(CheckVMembership, GoodWitnessResidualsInOrder) {
  const sets::VPolyhedron v{dense(2, 1, {0.1, 0.7}), dense(1, 1, {0.3})};
  const std::vector<double> x = {0.65};
  const std::vector<double> w = {0.25, 0.75, 1.0 / 3.0};
  Script script;
  script.answer = solved_with(w);
  auto runner = runner_for(script);
  Fixture f;
  auto context = f.context(runner.get());
  check_v_membership(context, v, x, "controls[2]");
  EXPECT_THAT(fields(f.residuals), ElementsAre("controls[2].weights[0]", "controls[2].weights[1]",
                                               "controls[2].weights[2]", "controls[2].reconstruction[0]",
                                               "controls[2].weights_sum"));
  ASSERT_EQ(f.residuals.size(), 5u);
  for (std::size_t j = 0; j < 3; ++j) expect_entry(f.residuals[j], f.residuals[j].field, 0.0, w[j]);
  const double p0 = 0.1 * w[0], p1 = 0.7 * w[1], p2 = 0.3 * w[2];
  const double sum = ((p0 + 0.0) + p1) + p2;
  const double abs_sum = ((std::fabs(p0) + 0.0) + std::fabs(p1)) + std::fabs(p2);
  ASSERT_NE(sum, x[0]);  // rounding leaves a residual, so its exact value is what is checked
  expect_entry(f.residuals[3], "controls[2].reconstruction[0]", std::fabs(sum - x[0]), std::max(x[0], abs_sum));
  expect_entry(f.residuals[4], "controls[2].weights_sum", 0.0, 1.0);
  EXPECT_THAT(f.diagnostics, IsEmpty());
  EXPECT_FALSE(context.unestablished_seen);
  EXPECT_FALSE(context.violation_seen);
}

// How the witness answer decides: a slightly negative weight within tolerance establishes membership, a
// weight of −1 or a wrong reconstruction only leaves it unestablished, never refuted. Zero weights of
// either sign record violation and scale +0, never −0.
TEST(CheckVMembership, WitnessRecheckOutcomes) {
  // conv{0, 2} + cone{1} in one dimension, x = 1.
  const sets::VPolyhedron v{dense(2, 1, {0.0, 2.0}), dense(1, 1, {1.0})};
  struct Case {
    const char* name;
    std::vector<double> w;
    bool established;
    std::vector<bool> satisfied;  // weights 0..2, reconstruction, weights sum
  };
  const Case cases[] = {
      {"exact witness", {0.5, 0.5, 0.0}, true, {true, true, true, true, true}},
      {"negative zero ray weight", {0.5, 0.5, -0.0}, true, {true, true, true, true, true}},
      {"tiny negative ray weight", {0.5, 0.5, -1e-12}, true, {true, true, true, true, true}},
      {"negative weight", {1.0, 1.0, -1.0}, false, {true, true, false, true, false}},
      {"wrong point", {1.0, 0.0, 0.0}, false, {true, true, true, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.answer = solved_with(c.w);
    auto runner = runner_for(script);
    Fixture f;
    auto context = f.context(runner.get());
    check_v_membership(context, v, std::vector<double>{1.0}, "states[0]");
    ASSERT_EQ(f.residuals.size(), c.satisfied.size());
    for (std::size_t i = 0; i < c.satisfied.size(); ++i) {
      EXPECT_EQ(f.residuals[i].satisfied, c.satisfied[i]) << f.residuals[i].field;
      EXPECT_FALSE(std::signbit(f.residuals[i].violation)) << f.residuals[i].field;
      EXPECT_FALSE(std::signbit(f.residuals[i].scale)) << f.residuals[i].field;
    }
    EXPECT_FALSE(context.violation_seen);
    EXPECT_EQ(context.unestablished_seen, !c.established);
    if (c.established) {
      EXPECT_THAT(f.diagnostics, IsEmpty());
    } else {
      EXPECT_THAT(f.diagnostics, ElementsAre(Diagnostic{Severity::unsupported, "states[0]", kFailsRecheck}));
    }
  }
  // The weight −1 is recorded as violation 1 against scale 1.
  Script script;
  script.answer = solved_with({1.0, 1.0, -1.0});
  auto runner = runner_for(script);
  Fixture f;
  auto context = f.context(runner.get());
  check_v_membership(context, v, std::vector<double>{1.0}, "states[0]");
  expect_entry(f.residuals[2], "states[0].weights[2]", 1.0, 1.0);
}

// Answers that are not a completed, well-bound solved witness leave membership unestablished with a
// notice and record no residual; a backend's infeasibility claim is never a refutation.
TEST(CheckVMembership, UnusableAnswersAreUnestablished) {
  using Answer = std::function<LPQueryResult(const lp::LinearProgram&)>;
  const Diagnostic refusal{Severity::unsupported, "lp.method", "cannot serve this program"};
  struct Case {
    const char* name;
    Answer answer;
    std::vector<Diagnostic> diagnostics;
  };
  const Case cases[] = {
      {"infeasible claim",
       [](const lp::LinearProgram& p) -> LPQueryResult {
         return answer_for(p, Termination::completed, lp::LPOutcome::infeasible, std::nullopt);
       },
       {{Severity::unsupported, "states[0]", kNoWitness}}},
      {"solved without candidate",
       [](const lp::LinearProgram& p) -> LPQueryResult {
         return answer_for(p, Termination::completed, lp::LPOutcome::solved, std::nullopt);
       },
       {{Severity::unsupported, "states[0]", kNoWitness}}},
      {"other outcome with candidate",
       [](const lp::LinearProgram& p) -> LPQueryResult {
         return answer_for(p, Termination::completed, lp::LPOutcome::other, std::vector<double>{1.0});
       },
       {{Severity::unsupported, "states[0]", kNoWitness}}},
      {"refused query",
       [refusal](const lp::LinearProgram&) -> LPQueryResult { return std::vector<Diagnostic>{refusal}; },
       {refusal, {Severity::unsupported, "states[0]", "membership provider rejected the concrete query"}}},
      {"claim for another program",
       [](const lp::LinearProgram& p) -> LPQueryResult {
         lp::LPResult r = answer_for(p, Termination::completed, lp::LPOutcome::solved, std::vector<double>{1.0});
         r.claim.program_id += "x";
         return r;
       },
       {{Severity::mismatch, "outcome.subject", "Outcome claim does not belong to the expected problem/program"},
        {Severity::unsupported, "states[0]", kMalformed}}},
      {"candidate of the wrong length",
       [](const lp::LinearProgram& p) -> LPQueryResult {
         return answer_for(p, Termination::completed, lp::LPOutcome::solved, std::vector<double>{1.0, 0.0});
       },
       {{Severity::refuted, "lp.primal", "invalid candidate shape or values"},
        {Severity::unsupported, "states[0]", kMalformed}}},
      {"nonfinite candidate",
       [](const lp::LinearProgram& p) -> LPQueryResult {
         return answer_for(p, Termination::completed, lp::LPOutcome::solved,
                           std::vector<double>{std::numeric_limits<double>::quiet_NaN()});
       },
       {{Severity::refuted, "lp.primal", "invalid candidate shape or values"},
        {Severity::unsupported, "states[0]", kMalformed}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.answer = c.answer;
    auto runner = runner_for(script);
    Fixture f;
    auto context = f.context(runner.get());
    check_v_membership(context, {dense(1, 1, {1.0}), dense(0, 1, {})}, std::vector<double>{1.0}, "states[0]");
    EXPECT_EQ(script.runs, 1);
    EXPECT_EQ(f.diagnostics, c.diagnostics);
    EXPECT_TRUE(context.unestablished_seen);
    EXPECT_FALSE(context.violation_seen);
    EXPECT_THAT(f.residuals, IsEmpty());
    EXPECT_EQ(f.termination, Termination::completed);
  }
}

// A capability refusal by the admitted method reaches the check as the runner's diagnostics.
TEST(CheckVMembership, RefusedSelectionIsRejectedQuery) {
  Script script;
  const Diagnostic refusal{Severity::unsupported, "lp.capability", "too large"};
  script.capability = std::vector<Diagnostic>{refusal};
  script.answer = solved_with({1.0});
  auto runner = runner_for(script);
  Fixture f;
  auto context = f.context(runner.get());
  check_v_membership(context, {dense(1, 1, {1.0}), dense(0, 1, {})}, std::vector<double>{1.0}, "states[0]");
  EXPECT_EQ(script.runs, 0);
  EXPECT_THAT(f.diagnostics, ElementsAre(refusal, Diagnostic{Severity::unsupported, "states[0]",
                                                             "membership provider rejected the concrete query"}));
  EXPECT_TRUE(context.unestablished_seen);
}

// A method that reports cancelled, resource_limit or numerical_failure stops verification with that
// termination; any other non-completed value is refuted by the result check and leaves membership
// unestablished, so a synthesis-only or unknown termination never reaches the report.
TEST(CheckVMembership, MethodTerminations) {
  struct Case {
    std::int32_t termination;
    bool stops;
  };
  const Case cases[] = {{1, true}, {2, true}, {3, true}, {4, false}, {5, false}, {17, false}, {-1, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.termination);
    Script script;
    const auto termination = static_cast<Termination>(c.termination);
    script.answer = [termination](const lp::LinearProgram& p) -> LPQueryResult {
      return answer_for(p, termination, lp::LPOutcome::solved, std::vector<double>{1.0});
    };
    auto runner = runner_for(script);
    Fixture f;
    auto context = f.context(runner.get());
    const bool stopped = stops([&] {
      check_v_membership(context, {dense(1, 1, {1.0}), dense(0, 1, {})}, std::vector<double>{1.0}, "states[0]");
    });
    EXPECT_EQ(stopped, c.stops);
    EXPECT_THAT(f.residuals, IsEmpty());
    if (c.stops) {
      EXPECT_EQ(f.termination, termination);
      EXPECT_THAT(f.diagnostics,
                  ElementsAre(Diagnostic{Severity::unsupported, "verification", "membership provider stopped"}));
    } else {
      EXPECT_EQ(f.termination, Termination::completed);
      EXPECT_THAT(f.diagnostics, ElementsAre(Diagnostic{Severity::refuted, "lp.termination", "unknown termination"},
                                             Diagnostic{Severity::unsupported, "states[0]", kMalformed}));
      EXPECT_TRUE(context.unestablished_seen);
    }
  }
}

// The query limit counts submitted programs: limit 0 stops the first check before the method runs, and
// limit 1 allows one query and stops the second.
TEST(CheckVMembership, QueryLimit) {
  const sets::VPolyhedron v{dense(1, 1, {1.0}), dense(0, 1, {})};
  for (std::uint64_t limit : {0u, 1u}) {
    SCOPED_TRACE(limit);
    Script script;
    script.answer = solved_with({1.0});
    auto runner = runner_for(script);
    Fixture f;
    f.query_limit = limit;
    auto context = f.context(runner.get());
    if (limit == 1) {
      check_v_membership(context, v, std::vector<double>{1.0}, "states[0]");
      EXPECT_EQ(f.residuals.size(), 3u);
    }
    EXPECT_TRUE(stops([&] { check_v_membership(context, v, std::vector<double>{1.0}, "states[1]"); }));
    EXPECT_EQ(script.runs, static_cast<int>(limit));
    EXPECT_EQ(context.membership_queries, limit);
    EXPECT_EQ(f.termination, Termination::resource_limit);
    EXPECT_EQ(f.diagnostics.back(),
              (Diagnostic{Severity::unsupported, "verification", "membership query count limit reached"}));
  }
}

// Sizes that cannot be represented stop before anything is built or queried: a column count that
// overflows, storage beyond the CSR bound, and an identity text longer than 64 bits or a string can hold.
// Zero-column matrices make such row counts possible without storage.
TEST(CheckVMembership, SizeGuards) {
  constexpr std::size_t k2_63 = std::size_t{1} << 63;
  struct Case {
    const char* name;
    std::size_t p, q;
    const char* message;
  };
  const Case cases[] = {
      {"column count overflows", k2_63, k2_63, "membership query dimensions overflow"},
      {"columns beyond the storage bound", std::size_t{1} << 61, 0, "membership query storage dimensions overflow"},
      {"identity length overflows 64 bits", std::size_t{1} << 60, 0, "membership query storage dimensions overflow"},
      {"identity longer than a string holds", std::size_t{1} << 59, 0,
       "membership query storage dimensions overflow"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.answer = solved_with({});
    auto runner = runner_for(script);
    Fixture f;
    auto context = f.context(runner.get());
    EXPECT_TRUE(stops([&] { check_v_membership(context, {dense(c.p, 0, {}), dense(c.q, 0, {})}, {}, "states[0]"); }));
    EXPECT_EQ(script.runs, 0);
    EXPECT_EQ(context.membership_queries, 0u);
    EXPECT_EQ(f.termination, Termination::resource_limit);
    EXPECT_THAT(f.diagnostics, ElementsAre(Diagnostic{Severity::unsupported, "verification", c.message}));
  }
}

// The generated program and the witness re-check poll the stop check once per program row, once before
// the re-check, once per term and once per residual: a deadline seen at the seventh clock reading stops at
// the first reconstruction residual and keeps the weights entry already recorded.
TEST(CheckVMembership, DeadlinePolledDuringRecheck) {
  Script script;
  script.answer = solved_with({1.0});
  auto runner = runner_for(script);
  Fixture f;
  // The runner reads the real clock, for which this deadline lies ahead.
  f.control.deadline = Clock::now() + std::chrono::hours(1);
  auto context = f.context(runner.get());
  static int reads = 0;
  reads = 0;
  context.clock = [] { return ++reads >= 7 ? Clock::time_point::max() : Clock::time_point::min(); };
  EXPECT_TRUE(stops([&] {
    check_v_membership(context, {dense(1, 1, {2.0}), dense(0, 1, {})}, std::vector<double>{2.0}, "states[0]");
  }));
  EXPECT_EQ(reads, 7);
  EXPECT_EQ(script.runs, 1);
  EXPECT_THAT(fields(f.residuals), ElementsAre("states[0].weights[0]"));
  EXPECT_EQ(f.termination, Termination::resource_limit);
  EXPECT_THAT(f.diagnostics, ElementsAre(Diagnostic{Severity::unsupported, "verification", "deadline observed"}));
}

// A V set reached through a set domain is decided through the runner like a direct check.
TEST(CheckMembership, VSetDomainGoesThroughTheRunner) {
  Script script;
  script.answer = solved_with({0.25, 0.75});
  auto runner = runner_for(script);
  Fixture f;
  auto context = f.context(runner.get());
  const problem::StageDomain domain = problem::SetDomain{
      handle_of(sets::make_v_polyhedron(definition(1), {dense(2, 1, {0.0, 4.0}), dense(0, 1, {})}))};
  check_membership(context, domain, std::vector<double>{3.0}, "states[4]");
  EXPECT_EQ(script.runs, 1);
  EXPECT_THAT(fields(f.residuals), ElementsAre("states[4].weights[0]", "states[4].weights[1]",
                                               "states[4].reconstruction[0]", "states[4].weights_sum"));
  EXPECT_THAT(f.diagnostics, IsEmpty());
  EXPECT_FALSE(context.unestablished_seen);
  EXPECT_FALSE(context.violation_seen);
}

}  // namespace
}  // namespace qel::verification
