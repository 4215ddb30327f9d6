/*
 * Checks that a stage cost, quadratic or linear in a state x and an input u, is validated, stored
 * as one objective over the stacked point (x, u) and evaluated to the right number. Costs go
 * through make_stage_cost or make_stage_costs, `made` unwraps the accepted record, and
 * evaluate_stage_cost gives the value at a stage; refusals are matched by severity, field and
 * message instead. Fixed cases pin hand-computed values, and two randomized tests compare with the
 * unsplit evaluation and with a computation in rationals. The random tests print their seed, which
 * can be passed back through QEL_TEST_SEED to repeat a failing run.
 */
#include "qel/optimization/stage_cost.h"

#include <gmock/gmock.h>
#include <gmp.h>
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <span>
#include <cstdint>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/core/result.h"
#include "qel/testing/builders.h"
#include "qel/testing/gmp.h"
#include "qel/testing/values.h"

namespace qel::optimization {
namespace {

using numeric::AuthoredDenseMatrix;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// The smallest positive double, 2^-1074: nothing representable lies between it and zero, which
// makes its negative the least violation of semidefiniteness a single weight can have.
constexpr double kTiny = std::numeric_limits<double>::denorm_min();
// The largest double below 1. The block [[1, 1], [1, kBelowOne]] has determinant −2^-53, so it is
// indefinite although each diagonal entry is positive.
constexpr double kBelowOne = 1.0 - 0x1p-53;

// With both tolerances zero a negative eigenvalue has no slack. The two one-ulp cases in
// RefusedCosts show the difference: the same block is `invalid` under kZero and `unsupported`
// under kDefault.
const ObjectivePolicy kZero{evidence::Assurance::numerical, 0.0, 0.0};
const ObjectivePolicy kDefault{evidence::Assurance::numerical, 1e-8, 1e-8};

// The variable is read as a decimal number; text that does not start with one gives seed 0 rather
// than an error. Without the variable each call draws a new seed, so two tests in one run use
// different ones.
std::uint64_t test_seed() {
  if (const char* given = std::getenv("QEL_TEST_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

// Entries are listed row by row. Their count is not compared with the shape here, which lets a
// test build a short matrix on purpose or start with no entries and append them later.
AuthoredDenseMatrix authored(std::size_t rows, std::size_t cols, std::vector<double> values) {
  return AuthoredDenseMatrix{rows, cols, std::move(values)};
}

// n = 2 states, m = 1 input: Q = diag(2, 4), S = [1; 0], R = [6], q = (1, −1), r = (2), c = 0.5.
QuadraticStageCost two_by_one() {
  // The stacked block is positive definite: x₁ stands alone with weight 4, and x₀ and u give 2·6 −
  // 1² = 11 > 0. A case that spoils one member therefore starts from a cost with no other defect.
  return QuadraticStageCost{authored(2, 2, {2, 0, 0, 4}), authored(2, 1, {1, 0}), authored(1, 1, {6}),
                            {1, -1}, {2}, 0.5};
}

// The stored record of an accepted result; a refusal fails the test and gives null.
template <class T>
T made(const ArithmeticResult<T>& r) {
  // Returning nullptr limits T to pointer-like records; plain numbers go through value_of.
  // ADD_FAILURE does not leave the calling test, so a caller has to assert that the result is not
  // null before dereferencing it.
  if (const auto* finding = std::get_if<Diagnostic>(&r)) {
    ADD_FAILURE() << "refused: " << finding->field << ": " << finding->message;
    return nullptr;
  }
  if (std::holds_alternative<evidence::ArithmeticFailure>(r)) {
    ADD_FAILURE() << "arithmetic failure";
    return nullptr;
  }
  return std::get<T>(r);
}

// NaN compares unequal to everything, itself included, so after a missing value the caller's
// EXPECT_EQ fails as well instead of matching by chance.
double value_of(const ArithmeticResult<double>& r) {
  EXPECT_TRUE(std::holds_alternative<double>(r)) << "no value; variant index " << r.index();
  return std::holds_alternative<double>(r) ? std::get<double>(r) : kNaN;
}

// Hand-computed costs, every intermediate exact in binary64, so the values are pinned exactly.
TEST(StageCost, HandComputedValues) {
  // Dropping S removes exactly the term x₀·1·u = 1·1·3 = 3, so the expected value falls from 44.5
  // to 41.5. A cross term counted twice or halved would break this pair.
  QuadraticStageCost without_cross = two_by_one();
  without_cross.cross_weight = authored(2, 1, {0, 0});
  // All state weights are zero, so the point (7, −9) must not matter: ½·0.25·4² = 2.
  QuadraticStageCost inputs_only{authored(2, 2, {0, 0, 0, 0}), authored(2, 1, {0, 0}), authored(1, 1, {0.25}),
                                 {0, 0}, {0}, 0};
  struct Case {
    const char* name;
    StageCost cost;
    std::vector<double> x;
    std::vector<double> u;
    double expected;
  };
  const Case cases[] = {
      // ½(2·1 + 4·4) + 1·1·3 + ½·6·9 + (1 − 2) + 2·3 + 0.5 = 9 + 3 + 27 − 1 + 6 + 0.5
      {"quadratic with S", two_by_one(), {1, 2}, {3}, 44.5},
      {"quadratic without S", without_cross, {1, 2}, {3}, 41.5},
      {"input effort only", inputs_only, {7, -9}, {4}, 2.0},
      {"quadratic at the origin is c", two_by_one(), {0, 0}, {0}, 0.5},
      // 3·1 − 2·2 + 0.5·(−4) + 10
      {"linear", LinearStageCost{{3, -2}, {0.5}, 10}, {1, 2}, {-4}, 7.0},
      {"linear without inputs' weight", LinearStageCost{{1, 1}, {0}, 0}, {0.25, 0.5}, {100}, 0.75},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto costs = made(make_stage_costs(c.cost, 2, 1, 3, kDefault));
    ASSERT_NE(costs, nullptr);
    // One cost was given for a horizon of 3, so each of the three stages has to return the same
    // number.
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(value_of(evaluate_stage_cost(*costs, k, c.x, c.u)), c.expected);
    }
  }
}

// The stage cost is the objective of the stacked point (x, u): H = [[Q, S], [Sᵀ, R]], g = (q, r), offset c.
TEST(StageCost, StoredAsTheObjectiveOfTheStackedPoint) {
  const auto cost = made(make_stage_cost(two_by_one(), 2, 1, kDefault, kStageCostField));
  ASSERT_NE(cost, nullptr);
  const auto& content = std::get<detail::QuadraticContent>(cost->content);
  ASSERT_EQ(content.q.rows(), 3u);
  ASSERT_EQ(content.q.cols(), 3u);
  // The single nonzero entry of S appears twice, at (0, 2) and (2, 0). The factor ½ of the stacked
  // quadratic then gives xᵀSu once in full, while Q and R enter unchanged.
  const double h[3][3] = {{2, 0, 1}, {0, 4, 0}, {1, 0, 6}};
  for (std::size_t i = 0; i < 3; ++i) {
    for (std::size_t j = 0; j < 3; ++j) EXPECT_EQ(content.q.coefficient(i, j), h[i][j]) << i << "," << j;
  }
  EXPECT_THAT(std::vector<double>(content.c.values().begin(), content.c.values().end()),
              ::testing::ElementsAre(1, -1, 2));
  EXPECT_EQ(content.offset, 0.5);
  EXPECT_EQ(cost->policy, kDefault);
  ASSERT_TRUE(cost->evidence.has_value());
  EXPECT_EQ(dimension(*cost), 3u);

  const auto linear = made(make_stage_cost(LinearStageCost{{1, 2}, {3}, 4}, 2, 1, kDefault, kStageCostField));
  ASSERT_NE(linear, nullptr);
  // A linear cost has no matrix to test for semidefiniteness, so its record carries no evidence,
  // unlike the quadratic one above.
  EXPECT_FALSE(linear->evidence.has_value());
  EXPECT_EQ(std::get<detail::LinearContent>(linear->content).offset, 4);
}

// One cost for every stage is validated once and shared; per-stage costs are kept stage by stage.
TEST(StageCost, UniformAndPerStageStorage) {
  const auto uniform = made(make_stage_costs(two_by_one(), 2, 1, 4, kDefault));
  ASSERT_NE(uniform, nullptr);
  ASSERT_EQ(uniform->stages.size(), 4u);
  // Compared by address, because equal copies would pass a comparison of contents and still not be
  // shared.
  for (const auto& stage : uniform->stages) EXPECT_EQ(stage.get(), uniform->stages[0].get());
  EXPECT_EQ(uniform->state_dimension, 2u);
  EXPECT_EQ(uniform->input_dimension, 1u);

  // A reference trajectory: stage k tracks x = (k, 0) with ½‖x − ref‖², expanded as ½xᵀx − refᵀx + ½‖ref‖².
  std::vector<StageCost> tracking;
  for (int k = 0; k < 3; ++k) {
    const double ref = k;
    // For k = 1 this gives q = (−1, 0) and c = 0.5, so at x = (2, 1) the cost is ½·5 − 2 + 0.5 =
    // 1, the value expected for stage 1 below.
    tracking.push_back(QuadraticStageCost{authored(2, 2, {1, 0, 0, 1}), authored(2, 1, {0, 0}), authored(1, 1, {0}),
                                          {-ref, 0}, {0}, 0.5 * ref * ref});
  }
  const auto staged = made(make_stage_costs(tracking, 2, 1, 3, kDefault));
  ASSERT_NE(staged, nullptr);
  ASSERT_EQ(staged->stages.size(), 3u);
  const std::vector<double> x{2, 1};
  // S, R and r are zero at every stage, so this input must leave the values untouched.
  const std::vector<double> u{5};
  // ½((2 − k)² + 1)
  EXPECT_EQ(value_of(evaluate_stage_cost(*staged, 0, x, u)), 2.5);
  EXPECT_EQ(value_of(evaluate_stage_cost(*staged, 1, x, u)), 1.0);
  EXPECT_EQ(value_of(evaluate_stage_cost(*staged, 2, x, u)), 0.5);

  // Two costs for a horizon of three. The finding is about the list as a whole, so its field
  // carries no stage index.
  EXPECT_THAT(make_stage_costs(std::vector<StageCost>(2, two_by_one()), 2, 1, 3, kDefault),
              HasDiagnostic(Severity::invalid, "problem.stage_cost", "Stage cost count must match the model horizon."));
  // A horizon of zero takes no cost, and one for every stage then stores none.
  const auto none = made(make_stage_costs(two_by_one(), 2, 1, 0, kDefault));
  ASSERT_NE(none, nullptr);
  EXPECT_TRUE(none->stages.empty());
}

// Refused costs: the first failed rule, under the member that fails it.
TEST(StageCost, RefusedCosts) {
  // Applies a change to a fresh copy of the valid cost, so cases cannot affect one another and the
  // refusal follows from that change alone.
  const auto with = [](auto change) {
    QuadraticStageCost cost = two_by_one();
    change(cost);
    return StageCost{std::move(cost)};
  };
  const std::string kFinite = "Stage cost coefficients must be finite.";
  const std::string kAsymmetric = "Quadratic exceeds the symmetry tolerance.";
  const std::string kIndefinite = "Negative eigenvalue exceeds the PSD tolerance; indefinite quadratic unsupported.";
  const std::string kUnresolved =
      "Negative eigenvalue within tolerance leaves PSD numerically unresolved; coefficients were not repaired.";
  // Costs of n = 2 states and m = 1 input unless a case names its own dimensions.
  struct Case {
    const char* name;
    StageCost cost;
    ObjectivePolicy policy;
    Severity severity;
    // A leading dot marks a path inside the cost, which the loop below completes with the name of
    // the cost or of the stage. Without the dot the text is the whole field, as for findings about
    // the policy.
    std::string field;
    std::string message;
    std::size_t n = 2;
    std::size_t m = 1;
  };
  const Case cases[] = {
      {"Q of the wrong size", with([](auto& c) { c.state_weight = authored(3, 3, std::vector<double>(9, 0)); }),
       kDefault, Severity::invalid, ".Q", "Stage cost Q must be n × n."},
      {"Q shorter than its shape", with([](auto& c) { c.state_weight.values.pop_back(); }), kDefault,
       Severity::invalid, ".Q", "Stage cost Q must be n × n."},
      {"S transposed", with([](auto& c) { c.cross_weight = authored(1, 2, {1, 0}); }), kDefault, Severity::invalid,
       ".S", "Stage cost S must be n × m."},
      {"S absent", with([](auto& c) { c.cross_weight = authored(0, 0, {}); }), kDefault, Severity::invalid, ".S",
       "Stage cost S must be n × m."},
      {"R of the wrong size", with([](auto& c) { c.input_weight = authored(2, 2, {1, 0, 0, 1}); }), kDefault,
       Severity::invalid, ".R", "Stage cost R must be m × m."},
      {"q of the wrong length", with([](auto& c) { c.q = {1}; }), kDefault, Severity::invalid, ".q",
       "Stage cost q must have the state dimension."},
      {"r of the wrong length", with([](auto& c) { c.r = {}; }), kDefault, Severity::invalid, ".r",
       "Stage cost r must have the input dimension."},
      {"NaN in Q", with([](auto& c) { c.state_weight.values[3] = kNaN; }), kDefault, Severity::invalid, ".Q", kFinite},
      {"infinity in S", with([](auto& c) { c.cross_weight.values[1] = kInf; }), kDefault, Severity::invalid, ".S",
       kFinite},
      {"NaN in R", with([](auto& c) { c.input_weight.values[0] = kNaN; }), kDefault, Severity::invalid, ".R", kFinite},
      {"infinity in q", with([](auto& c) { c.q[1] = -kInf; }), kDefault, Severity::invalid, ".q", kFinite},
      {"NaN in r", with([](auto& c) { c.r[0] = kNaN; }), kDefault, Severity::invalid, ".r", kFinite},
      {"infinite c", with([](auto& c) { c.c = kInf; }), kDefault, Severity::invalid, ".c", kFinite},
      {"linear with a NaN c", LinearStageCost{{0, 0}, {0}, kNaN}, kDefault, Severity::invalid, ".c", kFinite},
      {"linear q too long", LinearStageCost{{0, 0, 0}, {0}, 0}, kDefault, Severity::invalid, ".q",
       "Stage cost q must have the state dimension."},
      {"asymmetric Q", with([](auto& c) { c.state_weight = authored(2, 2, {2, 1, 0, 4}); }), kDefault,
       Severity::invalid, ".Q", kAsymmetric},
      {"asymmetric R", StageCost{QuadraticStageCost{authored(1, 1, {1}), authored(1, 2, {0, 0}),
                                                    authored(2, 2, {1, 0.5, 0, 1}), {0}, {0, 0}, 0}},
       kDefault, Severity::invalid, ".R", kAsymmetric, 1, 2},
      // Q and R semidefinite alone, the block [[1, 1], [1, 1 − ulp]] indefinite by one unit in the last place.
      {"block indefinite by one ulp, zero tolerance",
       StageCost{QuadraticStageCost{authored(1, 1, {1}), authored(1, 1, {1}), authored(1, 1, {kBelowOne}), {0}, {0}, 0}},
       kZero, Severity::invalid, ".psd", kIndefinite, 1, 1},
      {"block indefinite by one ulp, default tolerance",
       StageCost{QuadraticStageCost{authored(1, 1, {1}), authored(1, 1, {1}), authored(1, 1, {kBelowOne}), {0}, {0}, 0}},
       kDefault, Severity::unsupported, ".psd", kUnresolved, 1, 1},
      // Alone in the block, so that scaling by the largest magnitude keeps it.
      {"R negative by the smallest subnormal", with([](auto& c) {
         c.state_weight.values.assign(4, 0.0);
         c.cross_weight.values.assign(2, 0.0);
         // With Q and S cleared, this −2^-1074 is the only nonzero entry of the block. Under zero
         // tolerances even so small a negative weight has to be refused, not rounded away.
         c.input_weight.values[0] = -kTiny;
       }),
       kZero,
       Severity::invalid, ".psd", kIndefinite},
      {"indefinite Q", with([](auto& c) { c.state_weight.values[3] = -4; }), kDefault, Severity::invalid, ".psd",
       kIndefinite},
      {"validated assurance", two_by_one(), ObjectivePolicy{evidence::Assurance::validated, 0, 0},
       Severity::unsupported, "objective.assurance",
       "This module supplies numerical arithmetic only; validated evidence is unavailable."},
      {"negative tolerance", two_by_one(), ObjectivePolicy{evidence::Assurance::numerical, -1, 0}, Severity::invalid,
       "objective.policy", "Tolerances must be finite and nonnegative."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = c.n;
    const std::size_t m = c.m;
    const bool member = c.field.front() == '.';
    // The cost is passed as one for all stages here, so the expected field has no index even
    // though the horizon is 3.
    EXPECT_THAT(make_stage_costs(c.cost, n, m, 3, c.policy),
                HasDiagnostic(c.severity, member ? "problem.stage_cost" + c.field : c.field, c.message));
    // Per stage, the first refused stage is named; the stages before it pass.
    if (!member) continue;
    // The padding stages must fit the dimensions of the case, or they would be refused first.
    // two_by_one fits the cases with n = 2 and m = 1; the others have n = 1 and get a zero linear
    // cost with m input entries.
    const StageCost good = n == 2 ? StageCost{two_by_one()} : StageCost{LinearStageCost{{0}, std::vector<double>(m, 0), 0}};
    std::vector<StageCost> staged{good, good, c.cost};
    EXPECT_THAT(make_stage_costs(staged, n, m, 3, c.policy),
                HasDiagnostic(c.severity, "problem.stage_cost[2]" + c.field, c.message));
  }
}


// A weight on a sum, ½(x₀ + x₁ + u)²: the block is the 3 × 3 matrix of ones, exactly semidefinite of rank one,
// which the eigenvalues alone refuse; the exact step accepts it and records its rank.
TEST(StageCost, ExactlySemidefiniteBlockIsAccepted) {
  const QuadraticStageCost sum_squared{authored(2, 2, {1, 1, 1, 1}), authored(2, 1, {1, 1}), authored(1, 1, {1}),
                                       {0, 0}, {0}, 0};
  const numeric::Matrix ones = qel::testing::dense(3, 3, std::vector<double>(9, 1.0));
  for (const ObjectivePolicy& policy : {kZero, kDefault}) {
    SCOPED_TRACE(policy.absolute_tolerance);
    // Guards the premise of the test: if the eigenvalues accepted this block, the acceptance below
    // would no longer show that the exact step does anything.
    const auto by_eigenvalues =
        detail::check_quadratic_by_eigenvalues(ones, policy.absolute_tolerance, policy.relative_tolerance);
    ASSERT_TRUE(std::holds_alternative<Diagnostic>(by_eigenvalues)) << "the eigenvalues no longer refuse the block";
    EXPECT_EQ(std::get<Diagnostic>(by_eigenvalues).field, "objective.psd");

    const auto cost = made(make_stage_cost(sum_squared, 2, 1, policy, kStageCostField));
    ASSERT_NE(cost, nullptr);
    ASSERT_TRUE(cost->evidence.has_value());
    // All rows of the block are equal, so the recorded rank has to be 1, under either policy.
    EXPECT_EQ(cost->evidence->exact_psd, (ExactPsdRecord{kExactPsdMethod, 1}));
    const std::vector<double> x{1, 2};
    const std::vector<double> u{-0.5};
    const auto costs = made(make_stage_costs(sum_squared, 2, 1, 1, policy));
    ASSERT_NE(costs, nullptr);
    // The sum is 1 + 2 − 0.5 = 2.5, and half its square, 3.125, is exact in binary64, so equality
    // can be asked for.
    EXPECT_EQ(value_of(evaluate_stage_cost(*costs, 0, x, u)), 0.5 * 2.5 * 2.5);
  }
}

// evaluate at (x, u) is evaluate at the stacked point, bit for bit and finding for finding, for every kind
// of objective and every place of the split.
TEST(StageCost, SplitPointEvaluatesAsTheStackedPoint) {
  const std::uint64_t seed = test_seed();
  std::cout << "[ seed ] QEL_TEST_SEED=" << seed << "\n";
  SCOPED_TRACE("QEL_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> coefficient(-3.0, 3.0);
  // Every draw comes from the one generator in a fixed order, and braced initializers are
  // evaluated left to right. Adding or reordering a draw changes all later trials, so a seed noted
  // earlier would no longer repeat its failure.
  const auto values = [&](std::size_t count) {
    std::vector<double> v(count);
    for (double& x : v) x = coefficient(random);
    return v;
  };
  for (int trial = 0; trial < 60; ++trial) {
    const std::size_t size = 1 + random() % 6;
    // A Gram matrix, semidefinite, so that the quadratic is accepted.
    const std::vector<double> l = values(size * size);
    std::vector<double> q(size * size, 0.0);
    for (std::size_t i = 0; i < size; ++i) {
      for (std::size_t j = 0; j < size; ++j) {
        // Entry (i, j) is the product of rows i and j of l, that is q = l·lᵀ, and xᵀqx = ‖lᵀx‖²
        // cannot be negative apart from rounding.
        for (std::size_t k = 0; k < size; ++k) q[i * size + j] += l[i * size + k] * l[j * size + k];
      }
    }
    for (std::size_t i = 0; i < size; ++i) {
      // Copies the upper triangle over the lower, so q is symmetric bit for bit and the symmetry
      // check cannot depend on how the sums were rounded.
      for (std::size_t j = 0; j < i; ++j) q[i * size + j] = q[j * size + i];
    }
    const ObjectiveDefinition definitions[] = {
        LinearObjective{values(size), coefficient(random)},
        QuadraticObjective{authored(size, size, q), values(size), coefficient(random)},
        ResidualObjective{authored(2, size, values(2 * size)), values(2)},
    };
    const std::vector<double> point = values(size);
    for (const ObjectiveDefinition& definition : definitions) {
      const auto objective = made(make_objective(definition, kDefault));
      ASSERT_NE(objective, nullptr);
      const auto whole = evaluate(*objective, point);
      // Both ends are included: split 0 leaves the first part empty and split = size leaves the
      // second empty, and neither may change the result.
      for (std::size_t split = 0; split <= size; ++split) {
        const std::span<const double> all(point);
        const auto parts = evaluate(*objective, all.first(split), all.subspan(split));
        // The kind of result has to agree before the numbers are taken out of the variants.
        ASSERT_EQ(parts.index(), whole.index());
        // Compared as bits because == treats 0.0 and −0.0 as equal, which would hide a different
        // order of summation.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(std::get<double>(parts)), std::bit_cast<std::uint64_t>(std::get<double>(whole)))
            << "kind " << definition.index() << ", split " << split;
      }
      // The findings of the point, whichever part holds the offending coordinate.
      std::vector<double> bad = point;
      bad.back() = kNaN;
      const std::span<const double> all(bad);
      // The NaN sits in the second part here; for size 1 the first part is empty and the second is
      // the whole point.
      EXPECT_THAT(evaluate(*objective, all.first(size - 1), all.subspan(size - 1)),
                  HasDiagnostic(Severity::invalid, "objective.point", "Point must be finite."));
      // The parts together are one coordinate too long and also contain the NaN. Expecting the
      // dimension message fixes the order of the checks: length first, then finiteness.
      EXPECT_THAT(evaluate(*objective, all, all.first(1)),
                  HasDiagnostic(Severity::invalid, "objective.point", "Point dimension does not match objective."));
    }
  }
}

// The exact value of ½xᵀQx + xᵀSu + ½uᵀRu + qᵀx + rᵀu + c, formed from the authored members in rationals.
void exact_cost(mpq_t result, const QuadraticStageCost& cost, const std::vector<double>& x,
                const std::vector<double>& u) {
  // The point supplies the dimensions, and the members of the cost are indexed by them without a
  // check, so their sizes must already match. All numbers must be finite, since mpq_set_d converts
  // a finite double exactly but has no rational for NaN or infinity.
  const std::size_t n = x.size();
  const std::size_t m = u.size();
  qel::testing::Mpq term;
  qel::testing::Mpq half;
  mpq_set_d(half.get(), 0.5);
  mpq_set_d(result, cost.c);
  // Adds a·b·c, or half of it, to the running result. `term` is scratch space shared by all calls
  // and overwritten at the start of each; linear terms pass 1 as the third factor.
  const auto add_product = [&](double a, double b, double c, bool halved) {
    mpq_set_d(term.get(), a);
    qel::testing::Mpq factor;
    mpq_set_d(factor.get(), b);
    mpq_mul(term.get(), term.get(), factor.get());
    mpq_set_d(factor.get(), c);
    mpq_mul(term.get(), term.get(), factor.get());
    if (halved) mpq_mul(term.get(), term.get(), half.get());
    mpq_add(result, result, term.get());
  };
  for (std::size_t i = 0; i < n; ++i) {
    // The double loop meets each off-diagonal pair twice, as (i, j) and (j, i), and the halving
    // applies to both, as in ½xᵀQx.
    for (std::size_t j = 0; j < n; ++j) add_product(x[i], cost.state_weight.values[i * n + j], x[j], true);
    // Each entry of S is met once, so this term is not halved. S has n rows of m entries, hence
    // the stride m.
    for (std::size_t j = 0; j < m; ++j) add_product(x[i], cost.cross_weight.values[i * m + j], u[j], false);
    add_product(cost.q[i], x[i], 1.0, false);
  }
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t j = 0; j < m; ++j) add_product(u[i], cost.input_weight.values[i * m + j], u[j], true);
    add_product(cost.r[i], u[i], 1.0, false);
  }
}

// Random costs of small integers at small integer points, where every binary64 operation is exact: the
// computed cost equals the rational value of the authored formula, so the block, its cross term and the
// halves are put together right.
TEST(StageCost, ExactValuesAgreeWithTheRationalFormula) {
  const std::uint64_t seed = test_seed();
  std::cout << "[ seed ] QEL_TEST_SEED=" << seed << "\n";
  SCOPED_TRACE("QEL_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  // The remainder is cast to int before the bound is subtracted, since unsigned subtraction would
  // wrap for values below the bound. With bound 4 the remainders 0 to 8 become −4 to 4.
  const auto small = [&](int bound) { return static_cast<double>(static_cast<int>(random() % (2 * bound + 1)) - bound); };
  for (int trial = 0; trial < 200; ++trial) {
    const std::size_t n = 1 + random() % 5;
    const std::size_t m = 1 + random() % 3;
    const std::size_t size = n + m;
    // H = L Lᵀ of a small integer L: semidefinite, with integer entries; its blocks are Q, S and R.
    std::vector<double> l(size * size);
    // The bound keeps the arithmetic exact: with size at most 8, entries of H are at most 8·4·4 =
    // 128 in magnitude, and with coordinates up to 6 the quadratic sum is at most 64·128·36 =
    // 294912, far below 2^53 even with a halved unit.
    for (double& v : l) v = small(4);
    std::vector<double> h(size * size, 0.0);
    for (std::size_t i = 0; i < size; ++i) {
      for (std::size_t j = 0; j < size; ++j) {
        for (std::size_t k = 0; k < size; ++k) h[i * size + j] += l[i * size + k] * l[j * size + k];
      }
    }
    QuadraticStageCost cost{authored(n, n, {}), authored(n, m, {}), authored(m, m, {}), {}, {}, small(50)};
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) cost.state_weight.values.push_back(h[i * size + j]);
      // Columns n onwards of the first n rows form S. For n = 2 and m = 1, row 1 takes h[1·3 + 2]
      // = h[5]. The mirrored block below Q is not copied, since S already stands for it.
      for (std::size_t j = 0; j < m; ++j) cost.cross_weight.values.push_back(h[i * size + n + j]);
      cost.q.push_back(small(9));
    }
    for (std::size_t i = 0; i < m; ++i) {
      // R is the lower right corner, shifted by n in both directions: for n = 2 and m = 1 its one
      // entry is h[2·3 + 2] = h[8].
      for (std::size_t j = 0; j < m; ++j) cost.input_weight.values.push_back(h[(n + i) * size + n + j]);
      cost.r.push_back(small(9));
    }
    std::vector<double> x(n);
    std::vector<double> u(m);
    for (double& v : x) v = small(6);
    for (double& v : u) v = small(6);

    // L may be singular, and then an eigenvalue of H can be computed slightly below zero, which
    // zero tolerances do not excuse. Such a trial needs the exact semidefiniteness step to be
    // accepted.
    const auto costs = made(make_stage_costs(cost, n, m, 1, kZero));
    ASSERT_NE(costs, nullptr);
    const double computed = value_of(evaluate_stage_cost(*costs, 0, x, u));
    qel::testing::Mpq exact;
    exact_cost(exact.get(), cost, x, u);
    // The computed double is turned into a rational and compared there. Rounding the exact value
    // to a double instead could hide a difference smaller than one unit in the last place.
    qel::testing::Mpq got;
    mpq_set_d(got.get(), computed);
    EXPECT_EQ(mpq_equal(got.get(), exact.get()), 1) << "trial " << trial << ": computed " << computed
                                                    << ", exact " << mpq_get_d(exact.get());
    // The linear part alone, as a linear stage cost.
    const auto linear = made(make_stage_costs(LinearStageCost{cost.q, cost.r, cost.c}, n, m, 1, kZero));
    ASSERT_NE(linear, nullptr);
    // Sums of small integers are exact in any order, so plain doubles serve as the reference here
    // and the rationals are not needed.
    double expected = cost.c;
    for (std::size_t i = 0; i < n; ++i) expected += cost.q[i] * x[i];
    for (std::size_t i = 0; i < m; ++i) expected += cost.r[i] * u[i];
    EXPECT_EQ(value_of(evaluate_stage_cost(*linear, 0, x, u)), expected);
  }
}

// A point of the wrong split is refused even when its total length is right.
TEST(StageCost, PointDimensionsAreChecked) {
  const auto costs = made(make_stage_costs(two_by_one(), 2, 1, 1, kDefault));
  ASSERT_NE(costs, nullptr);
  // All three coordinates are passed as the state and none as the input, so the total matches n +
  // m = 3. The objective's own evaluation accepts any split, so evaluate_stage_cost has to compare
  // each part with its dimension.
  const std::vector<double> three{1, 2, 3};
  const std::vector<double> none;
  EXPECT_THAT(evaluate_stage_cost(*costs, 0, three, none),
              HasDiagnostic(Severity::invalid, "objective.point", "Point dimension does not match objective."));
  const std::vector<double> x{1, kInf};
  const std::vector<double> u{0};
  EXPECT_THAT(evaluate_stage_cost(*costs, 0, x, u),
              HasDiagnostic(Severity::invalid, "objective.point", "Point must be finite."));
  // Large but finite coordinates overflow the arithmetic: an ArithmeticFailure, not a value.
  const std::vector<double> huge{1e200, 0};
  const auto overflow = evaluate_stage_cost(*costs, 0, huge, u);
  ASSERT_TRUE(std::holds_alternative<evidence::ArithmeticFailure>(overflow));
  EXPECT_EQ(std::get<evidence::ArithmeticFailure>(overflow).termination, Termination::numerical_failure);
}

}  // namespace
}  // namespace qel::optimization
