#include "qel/solvers/exact_basis.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <vector>

namespace qel::solvers::detail {
namespace {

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

LinearForm segment_form(double target) {
  // Rows: λ0 + 3 λ1 = target, λ0 + λ1 = 1; λ ≥ 0.
  LinearForm form;
  form.rows = 2;
  form.cols = 2;
  form.offsets = {0, 2, 4};
  form.indices = {0, 1, 0, 1};
  form.values = {1.0, 3.0, 1.0, 1.0};
  form.row_bounds = {Interval{target, target}, Interval{1.0, 1.0}};
  form.col_bounds = {Interval{0.0, std::nullopt}, Interval{0.0, std::nullopt}};
  form.objective = {0.0, 0.0};
  return form;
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

// The phase-1 multipliers of a basis whose exact solution breaks a bound combine the rows into a
// contradiction: yᵀA_j ≤ 0 for every column and yᵀt > 0, exactly; a basis that keeps its bounds has none.
TEST(PhaseOneRowMultipliers, CombineTheRowsIntoAContradiction) {
  const std::vector<BasisStatus> fixed_rows{BasisStatus::fixed, BasisStatus::fixed};
  const std::vector<BasisStatus> both_basic{BasisStatus::basic, BasisStatus::basic};
  const double beyond = std::nextafter(3.0, 4.0);
  const LinearForm outside = segment_form(beyond);
  const std::optional<BasisValues> values = exact_basis_values(outside, fixed_rows, both_basic);
  ASSERT_TRUE(values);
  EXPECT_FALSE(keeps_bounds(outside, *values));
  const std::optional<std::vector<mpq_class>> y = phase_one_row_multipliers(outside, fixed_rows, both_basic, *values);
  ASSERT_TRUE(y);
  ASSERT_EQ(y->size(), 2u);
  // Columns (1, 1) and (3, 1); targets (3 + ulp, 1).
  EXPECT_LE((*y)[0] + (*y)[1], 0);
  EXPECT_LE(3 * (*y)[0] + (*y)[1], 0);
  EXPECT_GT(mpq_class(beyond) * (*y)[0] + (*y)[1], 0);

  const LinearForm inside = segment_form(2.0);
  const std::optional<BasisValues> holding = exact_basis_values(inside, fixed_rows, both_basic);
  ASSERT_TRUE(holding);
  EXPECT_TRUE(keeps_bounds(inside, *holding));
  EXPECT_EQ(phase_one_row_multipliers(inside, fixed_rows, both_basic, *holding), std::nullopt);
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

}  // namespace
}  // namespace qel::solvers::detail
