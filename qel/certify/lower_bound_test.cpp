#include "qel/certify/lower_bound.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <gmpxx.h>

#include <cfenv>
#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

#include "qel/certify/exact_oracle_test_support.h"
#include "qel/certify/mpc_test_support.h"
#include "qel/core/result.h"

namespace qel::certify {
namespace {

using test_support::Mpc;
using test_support::one_step;
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// bound ≤ optimum, decided exactly; −∞ is below everything.
bool at_most(double bound, const mpq_class& optimum) { return bound == -kInfinity || mpq_class(bound) <= optimum; }

struct Case {
  Mpc mpc;
  std::vector<double> controls;
  Multipliers multipliers;
};

ProvenBound bound_of(const Mpc& mpc, const std::vector<double>& controls, const Multipliers& multipliers) {
  const auto problem = test_support::publish_mpc(mpc);
  const auto program = value(export_program(*problem));
  const auto witness = test_support::rollout(problem, mpc, controls, 0.0);
  EXPECT_THAT(check_multipliers(*program, multipliers), testing::IsEmpty());
  return value(prove_lower_bound(*problem, *program, multipliers, witness));
}

Multipliers zero_multipliers(const Mpc& mpc) {
  const auto problem = test_support::publish_mpc(mpc);
  const auto program = value(export_program(*problem));
  return {std::vector<double>(program->equality.rows(), 0.0), std::vector<double>(program->inequality.rows(), 0.0)};
}

// The oracle's optimal controls and its multipliers, rounded to binary64 (the dynamics multipliers zero:
// the bound recomputes them).
struct OracleSolution {
  std::vector<double> controls;
  Multipliers multipliers;
};

OracleSolution oracle_solution(const Mpc& mpc, const test_support::ExactOptimum& optimum) {
  OracleSolution solution{{}, zero_multipliers(mpc)};
  for (const mpq_class& u : optimum.controls) solution.controls.push_back(u.get_d());
  std::vector<double>& inequality = solution.multipliers.inequality;
  EXPECT_EQ(inequality.size(), optimum.row_multipliers.size());
  for (std::size_t r = 0; r < inequality.size() && r < optimum.row_multipliers.size(); ++r) {
    inequality[r] = optimum.row_multipliers[r].get_d();
  }
  return solution;
}

// The unconstrained states cost nothing: the dynamics multipliers are recomputed, so even zero multipliers
// prove the optimum of a problem whose only constraints are control boxes, and garbage dynamics
// multipliers change nothing.
TEST(ProveLowerBound, CostateRecursionMakesFreeStatesExact) {
  Mpc two_steps = one_step();
  two_steps.horizon = 2;
  two_steps.a = {2.0};
  two_steps.c = {-3.0};  // max 3 x2 = 3 (2 (0 + u0) + u1): optimum −9 at u = (1, 1)
  Mpc quadratic = one_step();
  quadratic.quadratic = true;
  quadratic.q = {2.0};
  quadratic.c = {-1.0};  // x² − x at x = u: optimum −1/4 at u = 1/2
  const struct {
    Mpc mpc;
    std::vector<double> controls;
    double optimum;
  } cases[] = {{one_step(), {-1.0}, -1.0}, {two_steps, {1.0, 1.0}, -9.0}, {quadratic, {0.5}, -0.25}};
  for (const auto& c : cases) {
    Multipliers multipliers = zero_multipliers(c.mpc);
    const ProvenBound zero = bound_of(c.mpc, c.controls, multipliers);
    EXPECT_EQ(zero.lower_bound, c.optimum);
    EXPECT_EQ(zero.gap, 0.0);
    for (double& y : multipliers.equality) y = 1e6;
    EXPECT_EQ(bound_of(c.mpc, c.controls, multipliers).lower_bound, c.optimum);
  }
}

// Known external inputs and dynamics that change from stage to stage enter the bound through the
// recomputed costates: zero multipliers still prove these box-constrained optima exactly.
TEST(ProveLowerBound, ExternalInputsAndStagedDynamics) {
  Mpc external = one_step();
  external.p = 1;
  external.e = {0.5};
  external.external = {{3.0}};
  external.offset = {0.25};  // x1 = u0 + 1.5 + 0.25: optimum 0.75 at u0 = −1
  Mpc staged = one_step();
  staged.horizon = 2;
  staged.a_later = {2.0};
  staged.c = {-1.0};  // max x2 = 2 (0 + u0) + u1: optimum −3 at u = (1, 1)
  Mpc both = staged;
  both.p = 1;
  both.e = {-1.0};
  both.external = {{1.0}, {0.5}};  // x2 = 2 (u0 − 1) + u1 − 0.5: optimum −0.5
  const struct {
    Mpc mpc;
    std::vector<double> controls;
    double optimum;
  } cases[] = {{external, {-1.0}, 0.75}, {staged, {1.0, 1.0}, -3.0}, {both, {1.0, 1.0}, -0.5}};
  for (const auto& c : cases) {
    const ProvenBound bound = bound_of(c.mpc, c.controls, zero_multipliers(c.mpc));
    EXPECT_EQ(bound.lower_bound, c.optimum);
    EXPECT_EQ(bound.gap, 0.0);
  }
}

TEST(ProveLowerBound, UnboundedControlsWithAPriceGiveMinusInfinity) {
  Mpc mpc = one_step();
  mpc.input_lower = {-kInfinity};  // u0 ≤ 1 only: min x1 is unbounded
  const ProvenBound bound = bound_of(mpc, {-1.0}, zero_multipliers(mpc));
  EXPECT_EQ(bound.lower_bound, -kInfinity);
  EXPECT_EQ(bound.gap, kInfinity);
  mpc.c = {-1.0};  // max x1 = 1 at u0 = 1: the open side is not the one the price selects
  EXPECT_EQ(bound_of(mpc, {1.0}, zero_multipliers(mpc)).lower_bound, -1.0);
}

// Controls without bounds and a control weight no binary64 holds (R = 0.1·I): every reduced price on a
// control is rounded, never exactly zero, and the Lagrangian's tangent is unbounded below in such a
// control. The bound keeps the proven curvature in the controls instead, and with the exact oracle's
// multipliers at its optimal plan it meets the optimum to rounding (a cross term S included, and a boxed
// control without curvature beside a free one); wrong multipliers or a perturbed plan still give a bound at
// or below it.
TEST(ProveLowerBound, FreeControlsWithRoundedPricesKeepAFiniteBound) {
  Mpc regulator;
  regulator.n = 2;
  regulator.m = 1;
  regulator.horizon = 3;
  regulator.a = {1.0, 0.5, 0.0, 1.0};
  regulator.b = {0.5, 1.0};
  regulator.initial = {2.0, -1.0};
  regulator.state_rows = {-1.0, -1.0};
  regulator.state_rhs = {-0.5};  // x(k)[0] + x(k)[1] ≥ 1/2, which the regulator meets
  regulator.quadratic = true;
  regulator.q = {1.0, 0.0, 0.0, 1.0};
  regulator.c = {0.0, 0.0};
  regulator = test_support::with_free_controls(regulator);
  regulator.stage_q = {1.0, 0.0, 0.0, 1.0};
  Mpc coupled = regulator;
  coupled.stage_s = {0.25, 0.0};  // [[I, S], [Sᵀ, 0.1]] stays positive definite
  coupled.stage_u = {0.5};
  Mpc two_controls = regulator;
  two_controls.m = 2;
  two_controls.b = {0.5, 0.0, 1.0, 0.25};
  two_controls.stage_s = {0.0, 0.125, 0.0, 0.0};
  two_controls.stage_r = {0.1, 0.05, 0.05, 0.3};
  two_controls.stage_u = {0.0, 0.0};
  Mpc boxed_beside = two_controls;  // u[1] boxed and without curvature: δ is taken off u[0] alone
  boxed_beside.input_lower = {-kInfinity, -1.0};
  boxed_beside.input_upper = {kInfinity, 1.0};
  boxed_beside.stage_s = {0.0, 0.0, 0.0, 0.0};
  boxed_beside.stage_r = {0.1, 0.0, 0.0, 0.0};
  boxed_beside.stage_u = {0.0, 0.5};
  std::mt19937_64 random(2929);
  std::normal_distribution<double> noise(0.0, 1.0);
  for (const Mpc& mpc : {regulator, coupled, two_controls, boxed_beside}) {
    const auto optimum = test_support::exact_optimum(mpc);
    ASSERT_TRUE(optimum.has_value());
    const auto [controls, oracle] = oracle_solution(mpc, *optimum);
    ASSERT_NE(std::count(oracle.inequality.begin(), oracle.inequality.end(), 0.0),
              static_cast<std::ptrdiff_t>(oracle.inequality.size()));  // a state row is active

    const ProvenBound tight = bound_of(mpc, controls, oracle);
    ASSERT_TRUE(at_most(tight.lower_bound, optimum->value));
    EXPECT_LE(optimum->value.get_d() - tight.lower_bound, 1e-12 * (1.0 + std::abs(optimum->value.get_d())));
    EXPECT_LE(tight.gap, 1e-12 * (1.0 + std::abs(optimum->value.get_d())));

    Multipliers noisy = oracle;
    for (double& y : noisy.inequality) y += 1e-3 * noise(random);
    std::vector<double> perturbed = controls;
    for (double& u : perturbed) u += 1e-3 * noise(random);
    for (const ProvenBound& other : {bound_of(mpc, controls, noisy), bound_of(mpc, perturbed, oracle)}) {
      EXPECT_TRUE(at_most(other.lower_bound, optimum->value));
      EXPECT_GT(other.lower_bound, -kInfinity);  // wrong by 1e-3, still finite
    }
  }
}

TEST(ProveLowerBound, RefusesAPlanWithoutAFiniteTerminalState) {
  const Mpc mpc = one_step();
  const auto problem = test_support::publish_mpc(mpc);
  const auto program = value(export_program(*problem));
  const Multipliers zero = zero_multipliers(mpc);
  for (const VectorSequence& states : {VectorSequence({{0.0}}), VectorSequence({{0.0}, {0.0, 1.0}}),
                                       VectorSequence({{0.0}, {std::nan("")}})}) {
    const verification::TrajectoryWitness witness{problem->identity_text(), states, VectorSequence({{0.0}}), 0.0};
    const auto bound = prove_lower_bound(*problem, *program, zero, witness);
    ASSERT_FALSE(has_value(bound));
    EXPECT_EQ(diagnostic(bound), invalid("certify.witness", "wrong shape or nonfinite value"));
  }
}

TEST(ProveLowerBound, RestoresTheRoundingMode) {
  ASSERT_EQ(std::fegetround(), FE_TONEAREST);
  (void)bound_of(one_step(), {0.3}, zero_multipliers(one_step()));
  EXPECT_EQ(std::fegetround(), FE_TONEAREST);
}

TEST(CheckMultipliers, ReportsEveryWrongShapeAndNonfiniteEntry) {
  Mpc mpc = one_step();
  mpc.state_rows = {2.0};
  mpc.state_rhs = {4.0};  // inequality rows 2 x0 ≤ 4 and 2 x1 ≤ 4; equality rows: initial and dynamics
  const auto problem = test_support::publish_mpc(mpc);
  const auto program = value(export_program(*problem));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    Multipliers multipliers;
    std::vector<std::string> fields;
  } cases[] = {
      {{{0.0, 0.0}, {0.0, -1.0}}, {}},
      {{{0.0}, {0.0, 0.0}}, {"multipliers.equality"}},
      {{{0.0, 0.0}, {0.0}}, {"multipliers.inequality"}},
      {{{}, {0.0, 0.0, 0.0}}, {"multipliers.equality", "multipliers.inequality"}},
      {{{nan, kInfinity}, {0.0, -kInfinity}},
       {"multipliers.equality[0]", "multipliers.equality[1]", "multipliers.inequality[1]"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> fields;
    for (const Diagnostic& d : check_multipliers(*program, c.multipliers)) {
      EXPECT_EQ(d.severity, Severity::invalid);
      EXPECT_EQ(d.message, "wrong shape or nonfinite value");
      fields.push_back(d.field);
    }
    EXPECT_EQ(fields, c.fields);
  }
}

// Random small LP and convex QP problems against the exact oracle, with boxed controls and with free
// controls under the 0.1·I weight: with the oracle's own multipliers (rounded to binary64) at its optimal
// plan the bound meets the optimum to rounding, never above it; with flipped, scaled, noisy or random
// multipliers, or at a perturbed plan, it stays at or below the optimum.
TEST(ProveLowerBound, NeverExceedsTheExactOptimum) {
  const struct {
    bool free_controls;
    unsigned seed;
    int trials, least_solved;
  } kinds[] = {{false, 29, 400, 300}, {true, 31, 300, 200}};
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.free_controls ? "free controls" : "boxed controls");
    std::mt19937_64 random(kind.seed);
    std::normal_distribution<double> noise(0.0, 1.0);
    int solved = 0;
    for (int trial = 0; trial < kind.trials; ++trial) {
      Mpc mpc = test_support::random_mpc(random, trial % 2 == 1);
      if (kind.free_controls) mpc = test_support::with_free_controls(mpc);
      if (mpc.quadratic && mpc.n == 2 && trial % 4 == 1) {
        // Slightly asymmetric, as authored data may be: the form reads only its symmetric part.
        mpc.q[0] += 1.0;
        mpc.q[3] += 1.0;
        mpc.q[1] += 0x1p-36;
      }
      const auto optimum = test_support::exact_optimum(mpc);
      if (!optimum) continue;
      ++solved;
      const auto [controls, oracle] = oracle_solution(mpc, *optimum);

      const ProvenBound tight = bound_of(mpc, controls, oracle);
      ASSERT_TRUE(at_most(tight.lower_bound, optimum->value)) << "trial " << trial;
      EXPECT_LE(optimum->value.get_d() - tight.lower_bound, 1e-9 * (1.0 + std::abs(optimum->value.get_d())))
          << "trial " << trial;

      std::vector<Multipliers> others(4, oracle);
      const auto change = [](Multipliers& multipliers, const auto& f) {
        for (double& y : multipliers.equality) y = f(y);
        for (double& y : multipliers.inequality) y = f(y);
      };
      change(others[0], [](double y) { return -y; });
      change(others[1], [](double y) { return 10.0 * y; });
      change(others[2], [&](double y) { return y + 1e-3 * noise(random); });
      change(others[3], [&](double) { return 3.0 * noise(random); });
      for (const Multipliers& multipliers : others) {
        ASSERT_TRUE(at_most(bound_of(mpc, controls, multipliers).lower_bound, optimum->value)) << "trial " << trial;
      }
      std::vector<double> perturbed = controls;
      for (double& u : perturbed) u += 1e-3 * noise(random);
      ASSERT_TRUE(at_most(bound_of(mpc, perturbed, oracle).lower_bound, optimum->value)) << "trial " << trial;
    }
    EXPECT_GT(solved, kind.least_solved);
  }
}

}  // namespace
}  // namespace qel::certify
