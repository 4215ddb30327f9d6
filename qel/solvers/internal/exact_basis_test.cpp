#include "qel/solvers/internal/exact_basis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qel/solvers/membership_test_support.h"

namespace qel::solvers::detail {
namespace {

using test_support::segment_form;

std::vector<mpq_class> rationals(std::initializer_list<const char*> texts) {
  std::vector<mpq_class> values;
  for (const char* text : texts) values.emplace_back(text);
  return values;
}

// The binary64 multiple clears denominators and common factors, and exists only when every scaled entry
// fits a 53-bit significand in range.
TEST(Binary64Multiples, ScalesByAPositiveFactorOrRefuses) {
  struct Case {
    const char* name;
    std::vector<mpq_class> values;
    std::optional<std::vector<double>> expected;
  };
  const Case cases[] = {
      {"zeros stay zeros", rationals({"0", "0"}), std::vector<double>{0.0, 0.0}},
      {"thirds become integers", rationals({"1/3", "2/3", "0"}), std::vector<double>{1.0, 2.0, 0.0}},
      {"a common factor is divided out", rationals({"6", "-10", "4"}), std::vector<double>{3.0, -5.0, 2.0}},
      {"53 significant bits fit", {mpq_class(9007199254740991.0), mpq_class(1)},
       std::vector<double>{9007199254740991.0, 1.0}},
      {"54 significant bits do not", rationals({"18014398509481983", "1"}), std::nullopt},
      {"2^-1074 beside 1 is shifted so that the largest is 2^999", {mpq_class(std::ldexp(1.0, -1074)), mpq_class(1)},
       std::vector<double>{std::ldexp(1.0, -75), std::ldexp(1.0, 999)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(binary64_multiples(c.values), c.expected);
  }
}

// The range shift: 2^-1074 and 2^900 made integers span 1975 bits, so the multiple is shifted back into
// range with its ratio kept; 2^-1074 and 2^1100 span more than binary64 holds.
TEST(Binary64Multiples, ShiftsIntoRange) {
  const std::vector<mpq_class> fits{mpq_class(std::ldexp(1.0, -1074)), mpq_class(std::ldexp(1.0, 900))};
  EXPECT_EQ(binary64_multiples(fits), (std::vector<double>{std::ldexp(1.0, -975), std::ldexp(1.0, 999)}));
  mpq_class huge(1);
  mpq_mul_2exp(huge.get_mpq_t(), huge.get_mpq_t(), 1100);
  const std::vector<mpq_class> spread{mpq_class(std::ldexp(1.0, -1074)), huge};
  EXPECT_EQ(binary64_multiples(spread), std::nullopt);
}

// The exact structural values of the basis's basic solution when it keeps every bound, else nullopt.
std::optional<std::vector<mpq_class>> exact_basic_solution(const LinearForm& form,
                                                           std::span<const BasisStatus> row_status,
                                                           std::span<const BasisStatus> col_status) {
  std::optional<BasisValues> values = exact_basis_values(form, row_status, col_status);
  if (!values || !keeps_bounds(form, *values)) return std::nullopt;
  return std::move(values->cols);
}

// A basis is accepted only when its exact basic solution keeps every bound, and refused when it is
// singular or does not name the right count of basic variables.
TEST(ExactBasicSolution, AcceptsOnlyExactlyFeasibleBases) {
  const std::vector<BasisStatus> fixed_rows{BasisStatus::fixed, BasisStatus::fixed};
  const std::vector<BasisStatus> both_basic{BasisStatus::basic, BasisStatus::basic};
  EXPECT_EQ(exact_basic_solution(segment_form(2.0), fixed_rows, both_basic),
            (std::vector<mpq_class>{mpq_class(1, 2), mpq_class(1, 2)}));
  EXPECT_EQ(exact_basic_solution(segment_form(3.0), fixed_rows, both_basic),
            (std::vector<mpq_class>{mpq_class(0), mpq_class(1)}));
  // One ulp beyond the vertex 3: λ0 would be negative.
  EXPECT_EQ(exact_basic_solution(segment_form(std::nextafter(3.0, 4.0)), fixed_rows, both_basic), std::nullopt);
  // λ1 alone with the weight row basic: 3 λ1 = 2 gives a weight sum of 2/3, not 1.
  const std::vector<BasisStatus> weight_row_basic{BasisStatus::fixed, BasisStatus::basic};
  const std::vector<BasisStatus> second_basic{BasisStatus::at_lower, BasisStatus::basic};
  EXPECT_EQ(exact_basic_solution(segment_form(2.0), weight_row_basic, second_basic), std::nullopt);
  const std::vector<BasisStatus> one_basic{BasisStatus::basic, BasisStatus::at_lower};
  EXPECT_EQ(exact_basic_solution(segment_form(2.0), fixed_rows, one_basic), std::nullopt);
  LinearForm singular = segment_form(2.0);
  singular.values = {1.0, 1.0, 1.0, 1.0};
  EXPECT_EQ(exact_basic_solution(singular, fixed_rows, both_basic), std::nullopt);
}

// The phase-1 multipliers of a basis whose exact solution breaks a bound (the first candidate, up to a
// positive scale) combine the rows into a contradiction: yᵀA_j ≤ 0 for every column and yᵀt > 0, exactly; a
// basis that keeps its bounds has none.
TEST(PhaseOneCandidates, TheMultipliersCombineTheRowsIntoAContradiction) {
  const std::vector<BasisStatus> fixed_rows{BasisStatus::fixed, BasisStatus::fixed};
  const std::vector<BasisStatus> both_basic{BasisStatus::basic, BasisStatus::basic};
  const double beyond = std::nextafter(3.0, 4.0);
  const LinearForm outside = segment_form(beyond);
  const std::optional<BasisValues> values = exact_basis_values(outside, fixed_rows, both_basic);
  ASSERT_TRUE(values);
  EXPECT_FALSE(keeps_bounds(outside, *values));
  const std::vector<std::vector<mpz_class>> candidates = phase_one_candidates(outside, fixed_rows, both_basic, *values);
  ASSERT_EQ(candidates.size(), 1u);
  const std::vector<mpz_class>& y = candidates.front();
  ASSERT_EQ(y.size(), 2u);
  // Columns (1, 1) and (3, 1); targets (3 + ulp, 1).
  EXPECT_LE(y[0] + y[1], 0);
  EXPECT_LE(3 * y[0] + y[1], 0);
  EXPECT_GT(mpq_class(beyond) * y[0] + y[1], 0);

  const LinearForm inside = segment_form(2.0);
  const std::optional<BasisValues> holding = exact_basis_values(inside, fixed_rows, both_basic);
  ASSERT_TRUE(holding);
  EXPECT_TRUE(keeps_bounds(inside, *holding));
  EXPECT_TRUE(phase_one_candidates(inside, fixed_rows, both_basic, *holding).empty());
}

// Whether `multiple` is t · y for some t > 0.
bool is_positive_multiple(const std::vector<mpz_class>& multiple, const std::vector<mpq_class>& y) {
  if (multiple.size() != y.size()) return false;
  std::optional<mpq_class> scale;
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (sgn(y[i]) == 0) {
      if (sgn(multiple[i]) != 0) return false;
      continue;
    }
    const mpq_class t = mpq_class(multiple[i]) / y[i];
    if (sgn(t) <= 0 || (scale && *scale != t)) return false;
    scale = t;
  }
  return true;
}

// Both rows basic at λ = 0 break their bounds (0 < 1 and 0 < 2): the candidates are positive multiples of
// the full phase-1 multipliers, then of each broken bound's own. With one broken bound there is only the
// full one.
TEST(PhaseOneCandidates, TheFullCostThenEachBrokenBound) {
  const LinearForm form = segment_form(2.0);
  const std::vector<BasisStatus> rows_basic{BasisStatus::basic, BasisStatus::basic};
  const std::vector<BasisStatus> at_zero{BasisStatus::at_lower, BasisStatus::at_lower};
  const std::optional<BasisValues> values = exact_basis_values(form, rows_basic, at_zero);
  ASSERT_TRUE(values);
  // −y_i = c_i with c = (−1, −1): y = (1, 1); alone, (1, 0) and (0, 1).
  const std::vector<std::vector<mpz_class>> candidates = phase_one_candidates(form, rows_basic, at_zero, *values);
  ASSERT_EQ(candidates.size(), 3u);
  EXPECT_TRUE(is_positive_multiple(candidates[0], rationals({"1", "1"})));
  EXPECT_TRUE(is_positive_multiple(candidates[1], rationals({"1", "0"})));
  EXPECT_TRUE(is_positive_multiple(candidates[2], rationals({"0", "1"})));

  const std::vector<BasisStatus> fixed_rows{BasisStatus::fixed, BasisStatus::fixed};
  const std::vector<BasisStatus> both_basic{BasisStatus::basic, BasisStatus::basic};
  const LinearForm beyond = segment_form(std::nextafter(3.0, 4.0));
  const std::optional<BasisValues> one_broken = exact_basis_values(beyond, fixed_rows, both_basic);
  ASSERT_TRUE(one_broken);
  const std::vector<std::vector<mpz_class>> single = phase_one_candidates(beyond, fixed_rows, both_basic, *one_broken);
  ASSERT_EQ(single.size(), 1u);
  // The one broken bound is λ₀ = 1 − (2 + ulp) / 2 below 0, so c_B = (−1, 0), and Bᵀ y = c_B with B's columns
  // (1, 1) and (3, 1) gives y = (1/2, −3/2).
  EXPECT_TRUE(is_positive_multiple(single[0], rationals({"1/2", "-3/2"})));
}

// The exact search decides what the float basis could not: one ulp inside and outside the segment [1, 3].
TEST(ExactFeasiblePoint, DecidesAtTheUlp) {
  const ExactSearch inside = exact_feasible_point(segment_form(std::nextafter(3.0, 0.0)), RunControl{});
  ASSERT_TRUE(inside.point);
  EXPECT_GE((*inside.point)[0], 0);
  EXPECT_EQ((*inside.point)[0] + 3 * (*inside.point)[1], mpq_class(std::nextafter(3.0, 0.0)));
  const ExactSearch outside = exact_feasible_point(segment_form(std::nextafter(3.0, 4.0)), RunControl{});
  EXPECT_FALSE(outside.point);
  EXPECT_FALSE(outside.stop);
  EXPECT_TRUE(outside.attempted);
}

// How the entries of a random system are drawn.
enum class Entries {
  small_integers,  // in [-8, 8], zeros included
  wide_integers,   // ±2^k · odd, k up to 30: around the limit of the int64 elimination
  short_mantissa,  // k / 2^e, |k| ≤ 15, e ≤ 3
  full_binary64,   // uniform in [-1, 1]
  wide_exponents,  // odd 20-bit significands times 2^e, |e| ≤ 300
};

double draw(Entries kind, std::mt19937_64& rng) {
  switch (kind) {
    case Entries::small_integers: return std::uniform_int_distribution<int>(-8, 8)(rng);
    case Entries::wide_integers:
      return std::ldexp(static_cast<double>(std::uniform_int_distribution<int>(-7, 7)(rng) | 1),
                        std::uniform_int_distribution<int>(0, 30)(rng));
    case Entries::short_mantissa:
      return std::ldexp(std::uniform_int_distribution<int>(-15, 15)(rng),
                        -std::uniform_int_distribution<int>(0, 3)(rng));
    case Entries::full_binary64: return std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
    case Entries::wide_exponents:
      return std::ldexp(static_cast<double>(std::uniform_int_distribution<int>(-(1 << 20), 1 << 20)(rng) | 1),
                        std::uniform_int_distribution<int>(-300, 300)(rng));
  }
  return 0.0;
}

// The oracle (one right-hand side) of the shared rational Gauss-Jordan elimination; nullopt when singular.
std::optional<std::vector<mpq_class>> rational_solution(const std::vector<Equation>& equations,
                                                        const std::vector<mpq_class>& rhs) {
  const std::size_t n = equations.size();
  std::vector<std::vector<mpq_class>> a(n, std::vector<mpq_class>(n + 1));
  for (std::size_t i = 0; i < n; ++i) {
    for (const auto& [k, value] : equations[i].coefficients) a[i][k] += mpq_class(value);
    a[i][n] = rhs[i];
  }
  auto solutions = test_support::rational_solutions(std::move(a));
  if (!solutions) return std::nullopt;
  return std::move(solutions->front());
}

// The exact solve agrees with the rational oracle on random systems of every kind of entry, for the
// constants' column and for unit sides alike, and on singular systems (a repeated equation) refuses them.
// Small entries run the int64 elimination (wide constants split into digit columns), wide ones the GMP
// one; the kinds cover both and the limit between them.
TEST(SolveExactly, AgreesWithTheRationalOracle) {
  const std::uint64_t seed = test_support::test_seed();
  std::printf("[ seed ] QEL_TEST_SEED=%llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("QEL_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (const Entries matrix_kind : {Entries::small_integers, Entries::wide_integers, Entries::short_mantissa,
                                    Entries::full_binary64, Entries::wide_exponents}) {
    for (const Entries constant_kind : {Entries::small_integers, Entries::full_binary64, Entries::wide_exponents}) {
      for (int trial = 0; trial < 40; ++trial) {
        const std::size_t n = std::uniform_int_distribution<std::size_t>(1, 9)(rng);
        SCOPED_TRACE("kinds " + std::to_string(static_cast<int>(matrix_kind)) + "/" +
                     std::to_string(static_cast<int>(constant_kind)) + ", size " + std::to_string(n) + ", trial " +
                     std::to_string(trial));
        std::vector<Equation> equations(n);
        for (Equation& equation : equations) {
          for (std::size_t k = 0; k < n; ++k) {
            const double a = draw(matrix_kind, rng);
            if (a != 0.0) equation.coefficients.emplace_back(k, a);
          }
          const int terms = std::uniform_int_distribution<int>(0, 3)(rng);
          for (int t = 0; t < terms; ++t) {
            equation.constants.emplace_back(draw(constant_kind, rng), draw(constant_kind, rng));
          }
        }
        const bool singular = n > 1 && trial % 8 == 7;
        if (singular) equations[n - 1].coefficients = equations[0].coefficients;
        std::vector<UnitSide> units;
        for (std::size_t i = 0; i < n; ++i) {
          if (std::uniform_int_distribution<int>(0, 2)(rng) == 0) units.push_back({i, i % 2 == 0 ? 1 : -1});
        }
        const auto solved = solve_exactly(equations, units);
        std::vector<mpq_class> rhs(n);
        for (std::size_t i = 0; i < n; ++i) {
          for (const auto& [x, y] : equations[i].constants) rhs[i] += mpq_class(x) * mpq_class(y);
        }
        const std::optional<std::vector<mpq_class>> expected = rational_solution(equations, rhs);
        if (singular) {
          EXPECT_FALSE(expected);
        }
        ASSERT_EQ(solved.has_value(), expected.has_value());
        if (!expected) continue;
        ASSERT_EQ(solved->size(), 1 + units.size());
        EXPECT_EQ((*solved)[0], *expected);
        for (std::size_t c = 0; c < units.size(); ++c) {
          std::vector<mpq_class> unit(n);
          unit[units[c].equation] = units[c].sign;
          EXPECT_EQ((*solved)[c + 1], rational_solution(equations, unit)) << "unit side " << c;
        }
      }
    }
  }
}

// Systems beyond the GMP elimination's size are lifted p-adically, and agree with the rational oracle just
// the same: every kind of matrix entry, wide constants (a common scale of their own) and unit sides,
// singular systems refused.
TEST(SolveExactly, LargeSystemsAgreeWithTheRationalOracle) {
  const std::uint64_t seed = test_support::test_seed();
  std::printf("[ seed ] QEL_TEST_SEED=%llu\n", static_cast<unsigned long long>(seed));
  SCOPED_TRACE("QEL_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 rng(seed);
  for (const Entries matrix_kind : {Entries::small_integers, Entries::short_mantissa, Entries::full_binary64,
                                    Entries::wide_exponents}) {
    for (int trial = 0; trial < 3; ++trial) {
      const std::size_t n = std::uniform_int_distribution<std::size_t>(kLargestBareissSystem + 1, 26)(rng);
      SCOPED_TRACE("kind " + std::to_string(static_cast<int>(matrix_kind)) + ", size " + std::to_string(n) +
                   ", trial " + std::to_string(trial));
      std::vector<Equation> equations(n);
      std::vector<mpq_class> rhs(n);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < n; ++k) {
          const double a = draw(matrix_kind, rng);
          if (a != 0.0) equations[i].coefficients.emplace_back(k, a);
        }
        // The int64 elimination refuses the system: the diagonal carries a 53-bit significand.
        equations[i].coefficients.emplace_back(i, 0x1.fffffffffffffp-1);
        const double x = draw(Entries::wide_exponents, rng);
        const double y = draw(Entries::full_binary64, rng);
        equations[i].constants.emplace_back(x, y);
        rhs[i] = mpq_class(x) * mpq_class(y);
      }
      const bool singular = trial == 2;
      if (singular) equations[n - 1].coefficients = equations[0].coefficients;
      const std::vector<UnitSide> units{{0, 1}, {n - 1, -1}};
      const auto solved = solve_exactly(equations, units);
      const std::optional<std::vector<mpq_class>> expected = rational_solution(equations, rhs);
      ASSERT_EQ(solved.has_value(), expected.has_value());
      if (singular) {
        EXPECT_FALSE(expected);
      }
      if (!expected) continue;
      EXPECT_EQ((*solved)[0], *expected);
      for (std::size_t c = 0; c < units.size(); ++c) {
        std::vector<mpq_class> unit(n);
        unit[units[c].equation] = units[c].sign;
        EXPECT_EQ((*solved)[c + 1], rational_solution(equations, unit)) << "unit side " << c;
      }
    }
  }
}

// Exact division by pivots that are negative, even, or powers of two, and a determinant of -1, in the
// int64 elimination; a zero equation makes the system singular.
TEST(SolveExactly, PivotsOfEverySignAndParity) {
  struct Case {
    const char* name;
    std::vector<std::vector<double>> matrix;
    std::vector<double> constants;
  };
  const Case cases[] = {
      {"negative even pivots", {{-2.0, 4.0, 6.0}, {8.0, -6.0, 2.0}, {4.0, 2.0, -8.0}}, {1.0, -3.0, 5.0}},
      {"a power-of-two pivot after a zero one", {{0.0, 4.0, 1.0}, {16.0, 0.0, 2.0}, {1.0, 1.0, 1.0}}, {7.0, 0.5, 3.0}},
      {"a permutation, determinant -1", {{0.0, 1.0}, {1.0, 0.0}}, {3.0, -2.0}},
      {"fractions scaled to integers", {{0.5, 0.25}, {0.125, -0.75}}, {0.0625, 3.0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Equation> equations(c.matrix.size());
    std::vector<mpq_class> rhs(c.matrix.size());
    for (std::size_t i = 0; i < c.matrix.size(); ++i) {
      for (std::size_t k = 0; k < c.matrix[i].size(); ++k) {
        if (c.matrix[i][k] != 0.0) equations[i].coefficients.emplace_back(k, c.matrix[i][k]);
      }
      equations[i].constants.emplace_back(c.constants[i], 1.0);
      rhs[i] = c.constants[i];
    }
    const auto solved = solve_exactly(equations, {});
    ASSERT_TRUE(solved);
    EXPECT_EQ(solved->front(), rational_solution(equations, rhs));
  }
  std::vector<Equation> with_zero_row(2);
  with_zero_row[0].coefficients = {{0, 1.0}, {1, 2.0}};
  with_zero_row[1].constants = {{1.0, 1.0}};
  EXPECT_EQ(solve_exactly(with_zero_row, {}), std::nullopt);
}

}  // namespace
}  // namespace qel::solvers::detail
