#include "qel/plan/stage_membership.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <stop_token>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/testing/builders.h"

namespace qel::plan {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

using qel::testing::dense;
using qel::testing::vec;

sets::SetHandle h_set(std::size_t n, numeric::Matrix a, numeric::Vector b, numeric::Matrix e, numeric::Vector f) {
  return sets::handle(std::get<sets::NativeSet>(sets::make_h_polyhedron(
      {"h", n, {}}, sets::HPolyhedron{std::move(a), std::move(b), std::move(e), std::move(f)}, std::nullopt)));
}

sets::SetHandle inequalities(std::vector<double> a, std::vector<double> b) {
  const std::size_t rows = b.size();
  const std::size_t n = rows == 0 ? 1 : a.size() / rows;
  return h_set(n, dense(rows, n, std::move(a)), vec(std::move(b)), dense(0, n, {}), vec({}));
}

sets::SetHandle singleton(std::vector<double> point) {
  const std::size_t n = point.size();
  return sets::handle(std::get<sets::NativeSet>(sets::make_singleton({"p", n, {}}, vec(std::move(point)))));
}

sets::SetHandle v_set(std::size_t vertex_rows, std::size_t ray_rows) {
  return sets::handle(std::get<sets::NativeSet>(
      sets::make_v_polyhedron({"v", 1, {}},
                              sets::VPolyhedron{dense(vertex_rows, 1, std::vector<double>(vertex_rows, 1.0)),
                                                dense(ray_rows, 1, std::vector<double>(ray_rows, 1.0))},
                              std::nullopt)));
}

const RunControl kRun{std::stop_token{}, std::nullopt, 1e-8, 1e-8};

// The check's status and its one finding, if any.
struct Expected {
  CheckStatus status;
  std::optional<ExpectedDiagnostic> finding;  // empty: no diagnostic
};

void expect_membership(const sets::SetHandle& set, std::vector<double> state, const Expected& expected,
                       const RunControl& control = kRun) {
  ReachablePlanResult result;
  const CheckStatus status = check_stage_membership(set, state, result, control);
  EXPECT_EQ(status, expected.status);
  if (expected.finding) {
    EXPECT_THAT(result.diagnostics, ElementsAre(HasDiagnostic(*expected.finding)));
  } else {
    EXPECT_THAT(result.diagnostics, IsEmpty());
  }
}

constexpr Expected kPass{CheckStatus::numerical_pass, std::nullopt};
constexpr Expected kOutside{CheckStatus::violation,
                            ExpectedDiagnostic{Severity::refuted, "reachable_plan.membership",
                                               "selected stage state is outside the admitted inner set"}};
constexpr Expected kEmpty{CheckStatus::violation, ExpectedDiagnostic{Severity::refuted, "reachable_plan.membership",
                                                                     "empty inner set has no member"}};

// Exact H decisions where rounded evaluation would decide otherwise, and exact boundaries.
TEST(StageMembership, HRowsAreDecidedExactly) {
  struct Case {
    const char* name;
    sets::SetHandle set;
    std::vector<double> state;
    Expected expected;
  };
  const Case cases[] = {
      {"x in [2, 4] at 2: second row exactly 0", inequalities({1.0, -1.0}, {4.0, -2.0}), {2.0}, kPass},
      {"x in [2, 4] at 1.9999999999999998", inequalities({1.0, -1.0}, {4.0, -2.0}), {1.9999999999999998}, kOutside},
      // The stored 0.1 exceeds 1/10, so 0.1 × 2.5 > 0.25 although the rounded product equals 0.25.
      {"0.1 x <= 0.25 at 2.5", inequalities({0.1}, {0.25}), {2.5}, kOutside},
      {"no rows is all of R^n", inequalities({}, {}), {1e300}, kPass},
      {"equality 3x = 1 at nearest third",
       h_set(1, dense(0, 1, {}), vec({}), dense(1, 1, {3.0}), vec({1.0})), {1.0 / 3.0}, kOutside},
      {"equality x + y = 1 at (0.5, 0.5)",
       h_set(2, dense(0, 2, {}), vec({}), dense(1, 2, {1.0, 1.0}), vec({1.0})), {0.5, 0.5}, kPass},
      // The inequality rows pass, so the equality row decides.
      {"inequalities hold, equality fails",
       h_set(1, dense(1, 1, {1.0}), vec({5.0}), dense(1, 1, {1.0}), vec({2.0})), {3.0}, kOutside},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_membership(c.set, c.state, c.expected);
  }
}

// Singletons compare as binary64 values; empty and whole sets by their kind; V sets with vertices cannot be
// decided; a non-finite state is refused first, whatever the set.
TEST(StageMembership, DispatchOnContent) {
  const auto whole = sets::handle(std::get<sets::NativeSet>(sets::detail::make_whole_space({"w", 1, {}})));
  const auto empty = sets::handle(std::get<sets::NativeSet>(sets::detail::make_empty_set({"e", 1, {}})));
  const Expected differs{CheckStatus::violation,
                         ExpectedDiagnostic{Severity::refuted, "reachable_plan.membership",
                                            "selected stage state differs from inner singleton"}};
  const Expected nonfinite{CheckStatus::invalid_input, ExpectedDiagnostic{Severity::invalid, "reachable_plan.state",
                                                                          "stage state has nonfinite coordinates"}};
  const Expected v_unsupported{
      CheckStatus::unsupported,
      ExpectedDiagnostic{Severity::unsupported, "reachable_plan.membership",
                         "no independent native membership check for the inner representation"}};
  struct Case {
    const char* name;
    sets::SetHandle set;
    std::vector<double> state;
    Expected expected;
  };
  const Case cases[] = {
      {"singleton equal", singleton({3.0}), {3.0}, kPass},
      {"singleton -0 equals +0", singleton({0.0}), {-0.0}, kPass},
      {"singleton next double", singleton({3.0}), {3.0000000000000004}, differs},
      {"singleton in R^0", singleton({}), {}, kPass},
      {"whole space", whole, {1.0}, kPass},
      {"empty set", empty, {1.0}, kEmpty},
      {"V without vertices is empty", v_set(0, 1), {1.0}, kEmpty},
      {"V with a vertex", v_set(1, 0), {1.0}, v_unsupported},
      {"NaN before the whole space", whole, {std::numeric_limits<double>::quiet_NaN()}, nonfinite},
      {"infinity before the singleton", singleton({3.0}), {std::numeric_limits<double>::infinity()}, nonfinite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_membership(c.set, c.state, c.expected);
  }
}

// A state whose length is not the set's dimension is refused before any coordinate or row is read, so
// that neither the state nor the set's data is read past its end and no column is left out.
TEST(StageMembership, StateOfAnotherLengthIsMalformed) {
  const Expected malformed{CheckStatus::invalid_input, ExpectedDiagnostic{Severity::invalid, "reachable_plan.state",
                                                                          "missing or malformed selected stage state"}};
  const auto whole = sets::handle(std::get<sets::NativeSet>(sets::detail::make_whole_space({"w", 1, {}})));
  struct Case {
    const char* name;
    sets::SetHandle set;
    std::vector<double> state;
  };
  const Case cases[] = {
      {"longer than a singleton", singleton({3.0}), {3.0, 3.0}},
      {"shorter than a singleton", singleton({3.0, 4.0}), {3.0}},
      // Rows x ≤ 4 and −x ≤ −2 of one column: a second coordinate would read past the last row.
      {"longer than an H set", inequalities({1.0, -1.0}, {4.0, -2.0}), {3.0, 5.0}},
      // The row x + y ≤ 1 would hold at (0.5) with the missing y left out.
      {"shorter than an H set", inequalities({1.0, 1.0}, {1.0}), {0.5}},
      {"longer than the whole space", whole, {1.0, 2.0}},
      {"empty state, one-dimensional set", singleton({3.0}), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_membership(c.set, c.state, malformed);
  }
}

// A handle whose payload is not native data, or whose envelope was edited, is unsupported, and the set's own
// finding is not passed on.
TEST(StageMembership, NonNativeOutputIsUnsupported) {
  const Expected foreign{
      CheckStatus::unsupported,
      ExpectedDiagnostic{Severity::unsupported, "reachable_plan.membership", "inner output is not native set data"}};
  sets::SetHandle edited = singleton({3.0});
  edited.representation = "qel.polyhedron.h";
  sets::SetHandle missing = singleton({3.0});
  missing.payload = nullptr;
  expect_membership(edited, {3.0}, foreign);
  expect_membership(missing, {3.0}, foreign);
}

// A stop ends the row loop before the first row: membership stays not_checked, the termination is the
// stop's, and only the stop's diagnostic is recorded. Without rows the run control is not consulted.
TEST(StageMembership, StopBeforeHRows) {
  std::stop_source source;
  source.request_stop();
  const RunControl stopped{source.get_token(), std::nullopt, 1e-8, 1e-8};
  ReachablePlanResult result;
  EXPECT_EQ(check_stage_membership(inequalities({1.0}, {4.0}), std::vector<double>{1.0}, result, stopped),
            CheckStatus::not_checked);
  EXPECT_EQ(result.termination, Termination::cancelled);
  ASSERT_EQ(result.diagnostics.size(), 1U);
  EXPECT_EQ(result.diagnostics[0], make_diagnostic(Severity::unsupported, "reachable_plan", "cancellation observed"));

  ReachablePlanResult unconstrained;
  EXPECT_EQ(check_stage_membership(inequalities({}, {}), std::vector<double>{1.0}, unconstrained, stopped),
            CheckStatus::numerical_pass);
  EXPECT_EQ(unconstrained.termination, Termination::completed);
  EXPECT_TRUE(unconstrained.diagnostics.empty());

  const RunControl past{std::stop_token{}, Clock::now() - std::chrono::seconds(1), 1e-8, 1e-8};
  ReachablePlanResult late;
  EXPECT_EQ(check_stage_membership(inequalities({1.0}, {4.0}), std::vector<double>{1.0}, late, past),
            CheckStatus::not_checked);
  EXPECT_EQ(late.termination, Termination::resource_limit);
  ASSERT_EQ(late.diagnostics.size(), 1U);
  EXPECT_EQ(late.diagnostics[0].message, "deadline observed");
}

}  // namespace
}  // namespace qel::plan
