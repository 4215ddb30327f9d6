#include "qel/certify/certify.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gmpxx.h>

#include <cmath>
#include <random>

#include "qel/certify/exact_oracle_test_support.h"
#include "qel/certify/mpc_test_support.h"
#include "qel/core/result.h"

namespace qel::certify {
namespace {

using test_support::Mpc;

RunControl control() {
  RunControl run;
  run.absolute_tolerance = 1e-8;
  run.relative_tolerance = 1e-8;
  return run;
}

// Two states, one control over three stages, a state row that binds, and a linear or quadratic cost; with
// `stage_cost`, a stage cost of the same kind at every stage as well.
Mpc three_stages(bool quadratic, bool stage_cost = false) {
  Mpc mpc;
  mpc.n = 2;
  mpc.horizon = 3;
  mpc.a = {1.0, 0.5, 0.0, 1.0};
  mpc.b = {0.0, 1.0};
  mpc.initial = {0.0, 0.0};
  mpc.input_lower = {-1.0};
  mpc.input_upper = {1.0};
  mpc.state_rows = {1.0, 2.0};  // x + 2 v ≤ 2
  mpc.state_rhs = {2.0};
  mpc.c = {-1.0, 0.0};
  mpc.quadratic = quadratic;
  if (quadratic) mpc.q = {2.0, 0.0, 0.0, 0.0};  // x² − x
  if (stage_cost) {
    mpc.stage_cost = true;
    mpc.stage_quadratic = quadratic;
    mpc.stage_x = {0.0, -0.5};  // reward velocity on the way
    mpc.stage_u = {0.25};
    mpc.stage_c = 1.0;
    if (quadratic) {
      mpc.stage_q = {0.0, 0.0, 0.0, 1.0};
      mpc.stage_s = {0.0, 0.5};
      mpc.stage_r = {1.0};
    }
  }
  return mpc;
}

struct Solved {
  Mpc mpc;
  problem::ResolvedProblem problem;
  test_support::ExactOptimum optimum;
  std::vector<double> controls;
  Multipliers multipliers;
};

Solved solve(const Mpc& mpc) {
  Solved s{mpc, test_support::publish_mpc(mpc), *test_support::exact_optimum(mpc), {}, {}};
  for (const mpq_class& u : s.optimum.controls) s.controls.push_back(u.get_d());
  const auto program = value(export_program(*s.problem));
  s.multipliers.equality.assign(program->equality.rows(), 0.0);
  for (const mpq_class& y : s.optimum.row_multipliers) s.multipliers.inequality.push_back(y.get_d());
  return s;
}

verification::TrajectoryWitness plan(const Solved& s, const std::vector<double>& controls) {
  auto witness = test_support::rollout(s.problem, s.mpc, controls, 0.0);
  auto report = verification::verify_trajectory(s.problem, witness, control());
  witness.original_objective = *report.recomputed_objective;
  return witness;
}

// At the optimum, with the oracle's multipliers or with GLPK's, optimality passes and the numerical entry
// keeps its unsupported optimality; the bound is at or below the exact optimum and the gap covers it.
TEST(CertifyPlan, PassesAtTheOptimumWithGivenOrGlpkMultipliers) {
  for (const auto& [quadratic, stage_cost] : {std::pair{false, false}, std::pair{true, false}, std::pair{false, true},
                                              std::pair{true, true}}) {
    SCOPED_TRACE(testing::Message() << "quadratic " << quadratic << ", stage cost " << stage_cost);
    const Solved s = solve(three_stages(quadratic, stage_cost));
    const auto witness = plan(s, s.controls);
    for (const auto& [multipliers, source] :
         {std::pair{std::optional<Multipliers>(s.multipliers), MultiplierSource::given},
          std::pair{std::optional<Multipliers>(), MultiplierSource::glpk}}) {
      const CertificationReport report = certify_plan(s.problem, witness, control(), multipliers);
      EXPECT_EQ(report.optimality, CheckStatus::numerical_pass) << quadratic;
      EXPECT_EQ(report.verification.optimality, CheckStatus::unsupported);
      EXPECT_EQ(report.verification.feasibility, CheckStatus::numerical_pass);
      EXPECT_EQ(report.multipliers, source);
      ASSERT_TRUE(report.lower_bound && report.gap);
      EXPECT_LE(mpq_class(*report.lower_bound), s.optimum.value);
      EXPECT_GE(mpq_class(*report.plan_cost), s.optimum.value);
      EXPECT_LE(*report.gap, 1e-12);
      EXPECT_THAT(report.diagnostics, testing::IsEmpty());
    }
  }
}

// A feasible plan away from the optimum: the gap grows with the distance and optimality is not passed; the
// bound is the same valid bound.
TEST(CertifyPlan, ASuboptimalPlanShowsItsGap) {
  for (const bool quadratic : {false, true}) {
    const Solved s = solve(three_stages(quadratic, true));
    std::vector<double> controls = s.controls;
    controls[0] -= 0.25;  // still inside the box
    const CertificationReport report = certify_plan(s.problem, plan(s, controls), control(), s.multipliers);
    ASSERT_EQ(report.verification.feasibility, CheckStatus::numerical_pass);
    EXPECT_EQ(report.optimality, CheckStatus::unsupported);
    ASSERT_TRUE(report.gap);
    EXPECT_GT(*report.gap, 1e-3);
    EXPECT_GE(mpq_class(*report.plan_cost) - mpq_class(*report.lower_bound), mpq_class(*report.gap) - mpq_class(1e-12));
    EXPECT_LE(mpq_class(*report.lower_bound), s.optimum.value);
    ASSERT_EQ(report.diagnostics.size(), 1u);
    EXPECT_EQ(report.diagnostics[0].field, "certify.gap");
  }
}

// The optimum of the terminal objective alone, once every unit of control costs 10 at every stage: a plan
// that a bound of the terminal objective alone would pass. Its gap is the stage costs' part, at least the
// distance to the exact optimum of the whole objective.
TEST(CertifyPlan, TheTerminalOptimumIsNotTheOptimumWithStageCosts) {
  for (const bool quadratic : {false, true}) {
    SCOPED_TRACE(quadratic);
    const Solved terminal = solve(three_stages(quadratic));
    Mpc mpc = three_stages(quadratic);
    mpc.stage_cost = true;
    mpc.stage_x = {0.0, 0.0};
    mpc.stage_u = {10.0};
    const Solved s = solve(mpc);
    for (const std::optional<Multipliers>& multipliers :
         {std::optional<Multipliers>(s.multipliers), std::optional<Multipliers>()}) {
      const CertificationReport report = certify_plan(s.problem, plan(s, terminal.controls), control(), multipliers);
      ASSERT_EQ(report.verification.feasibility, CheckStatus::numerical_pass);
      EXPECT_EQ(report.optimality, CheckStatus::unsupported);
      ASSERT_TRUE(report.lower_bound && report.gap && report.plan_cost);
      EXPECT_LE(mpq_class(*report.lower_bound), s.optimum.value);
      EXPECT_GE(mpq_class(*report.gap), mpq_class(*report.plan_cost) - s.optimum.value - mpq_class(1e-12));
      EXPECT_GT(*report.gap, 1.0);
    }
  }
}

// An infeasible plan is never passed, but the bound it yields still bounds the optimum.
TEST(CertifyPlan, AnInfeasiblePlanStillBoundsTheOptimum) {
  const Solved s = solve(three_stages(false));
  const CertificationReport report = certify_plan(s.problem, plan(s, {3.0, 3.0, 3.0}), control(), s.multipliers);
  EXPECT_EQ(report.verification.feasibility, CheckStatus::violation);
  EXPECT_EQ(report.optimality, CheckStatus::unsupported);
  ASSERT_TRUE(report.lower_bound);
  EXPECT_LE(mpq_class(*report.lower_bound), s.optimum.value);
  ASSERT_EQ(report.diagnostics.size(), 1u);
  EXPECT_EQ(report.diagnostics[0].field, "certify.feasibility");
}

// The tolerance test is exact: in one_step the plan u0 = 1 has cost 1 and proven gap exactly 2. A tolerance
// whose real value lies just below 2 but rounds to 2 in binary64 (2 − 2⁻⁵² + 3·2⁻⁵⁴ = 2 − 2⁻⁵⁴) does not
// pass it; one of 2 exactly does.
TEST(CertifyPlan, TheToleranceIsComparedExactly) {
  const Solved s = solve(test_support::one_step());
  const auto witness = plan(s, {1.0});
  const double below_two = std::nextafter(2.0, 0.0);
  const struct {
    CertificationOptions options;
    CheckStatus optimality;
  } cases[] = {
      {{.absolute_tolerance = below_two, .relative_tolerance = 0x3p-54}, CheckStatus::unsupported},
      {{.absolute_tolerance = 0.0, .relative_tolerance = below_two}, CheckStatus::unsupported},
      {{.absolute_tolerance = 2.0, .relative_tolerance = 0.0}, CheckStatus::numerical_pass},
      {{.absolute_tolerance = below_two, .relative_tolerance = 0x1p-52}, CheckStatus::numerical_pass},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.options.absolute_tolerance << " + " << c.options.relative_tolerance);
    const CertificationReport report = certify_plan(s.problem, witness, control(), s.multipliers, c.options);
    ASSERT_EQ(report.verification.feasibility, CheckStatus::numerical_pass);
    ASSERT_TRUE(report.gap && report.plan_cost);
    ASSERT_EQ(*report.gap, 2.0);
    ASSERT_EQ(*report.plan_cost, 1.0);
    EXPECT_EQ(report.optimality, c.optimality);
  }
}

TEST(CertifyPlan, RefusesBadMultipliersToleranceAndWitness) {
  const Solved s = solve(three_stages(true));
  const auto witness = plan(s, s.controls);
  Multipliers short_rows = s.multipliers;
  short_rows.inequality.pop_back();
  Multipliers nan_row = s.multipliers;
  nan_row.equality[2] = std::nan("");
  for (const auto& [multipliers, field] : {std::pair{short_rows, "multipliers.inequality"},
                                           std::pair{nan_row, "multipliers.equality[2]"}}) {
    const CertificationReport report = certify_plan(s.problem, witness, control(), multipliers);
    EXPECT_EQ(report.optimality, CheckStatus::invalid_input);
    EXPECT_FALSE(report.lower_bound);
    ASSERT_EQ(report.diagnostics.size(), 1u);
    EXPECT_EQ(report.diagnostics[0].field, field);
  }
  const CertificationReport tolerance =
      certify_plan(s.problem, witness, control(), s.multipliers, {.absolute_tolerance = -1.0});
  EXPECT_EQ(tolerance.optimality, CheckStatus::invalid_input);
  auto malformed = witness;
  malformed.controls = VectorSequence({{0.0}});
  const CertificationReport shape = certify_plan(s.problem, malformed, control(), s.multipliers);
  EXPECT_EQ(shape.verification.feasibility, CheckStatus::invalid_input);
  EXPECT_EQ(shape.optimality, CheckStatus::invalid_input);
  EXPECT_FALSE(shape.lower_bound);
}

// The stage costs' coefficients and blocks sit on their stage's columns, beside the terminal objective's.
TEST(ExportProgram, WritesEveryCostPartOnItsColumns) {
  Mpc mpc = three_stages(true, true);
  mpc.horizon = 1;
  const auto program = value(export_program(*test_support::publish_mpc(mpc)));
  // Columns x0, v0, x1, v1, u0: the stage cost on (x0, v0, u0), the terminal objective on (x1, v1).
  EXPECT_EQ(program->cost, (std::vector<double>{0.0, -0.5, -1.0, 0.0, 0.25}));
  EXPECT_EQ(program->cost_offset, 1.0);
  EXPECT_EQ(program->quadratic.offsets, (std::vector<std::size_t>{0, 0, 2, 3, 3, 5}));
  EXPECT_EQ(program->quadratic.indices, (std::vector<std::size_t>{1, 4, 2, 1, 4}));
  EXPECT_EQ(program->quadratic.values, (std::vector<double>{1.0, 0.5, 2.0, 0.5, 1.0}));
}

// The export's rows and bounds, in the documented layout.
TEST(ExportProgram, WritesTheDocumentedLayout) {
  Mpc mpc = three_stages(true);
  mpc.horizon = 1;
  mpc.state_rows = {1.0, 2.0, 0.0, -1.0};  // x + 2v ≤ 2 (a row), −v ≤ 3 (a bound: v ≥ −3)
  mpc.state_rhs = {2.0, 3.0};
  const auto program = value(export_program(*test_support::publish_mpc(mpc)));
  EXPECT_EQ(program->variables, 5u);  // x0, v0, x1, v1, u0
  EXPECT_TRUE(program->is_quadratic);
  EXPECT_EQ(program->cost, (std::vector<double>{0.0, 0.0, -1.0, 0.0, 0.0}));
  EXPECT_EQ(program->quadratic.offsets, (std::vector<std::size_t>{0, 0, 0, 1, 1, 1}));
  EXPECT_EQ(program->quadratic.indices, (std::vector<std::size_t>{2}));
  ASSERT_EQ(program->equality.rows(), 4u);  // x0, v0 fixed, then two dynamics rows
  EXPECT_EQ(program->structural_rows(), 4u);
  EXPECT_EQ(program->equality_rhs, (std::vector<double>{0.0, 0.0, 0.0, 0.0}));
  // x1 − x0 − 0.5 v0 = 0
  EXPECT_EQ(std::vector<std::size_t>(program->equality.indices.begin() + 2, program->equality.indices.begin() + 5),
            (std::vector<std::size_t>{2, 0, 1}));
  EXPECT_EQ(std::vector<double>(program->equality.values.begin() + 2, program->equality.values.begin() + 5),
            (std::vector<double>{1.0, -1.0, -0.5}));
  ASSERT_EQ(program->inequality.rows(), 2u);  // x_k + 2 v_k ≤ 2 for k = 0, 1
  EXPECT_EQ(program->inequality.indices, (std::vector<std::size_t>{0, 1, 2, 3}));
  EXPECT_EQ(program->inequality_rhs, (std::vector<double>{2.0, 2.0}));
  const double inf = std::numeric_limits<double>::infinity();
  EXPECT_EQ(program->lower, (std::vector<double>{-inf, -3.0, -inf, -3.0, -1.0}));
  EXPECT_EQ(program->upper, (std::vector<double>{inf, inf, inf, inf, 1.0}));
}

}  // namespace
}  // namespace qel::certify
