#include "qel/solvers/internal/glpk_proposal.h"

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <utility>
#include <vector>

#include "qel/solvers/membership_test_support.h"

namespace qel::solvers::detail {
namespace {

using test_support::segment_form;

struct Bounds {
  std::optional<double> lower;
  std::optional<double> upper;
};

void expect_bounds(const Interval& interval, const Bounds& expected) {
  EXPECT_EQ(interval.lower, expected.lower);
  EXPECT_EQ(interval.upper, expected.upper);
}

// Every kind of bound moves by the exact value and scales by the power of two of the largest violation
// (here 2^-50, on the first column): fixed bounds stay fixed, absent ones stay absent, a bound far beyond
// reach is clamped; the matrix and the objective are the form's.
TEST(CorrectionForm, MovesAndScalesEveryKindOfBound) {
  LinearForm form;
  form.rows = 3;
  form.cols = 5;
  form.offsets = {0, 2, 3, 4};
  form.indices = {0, 1, 2, 3};
  form.values = {1.0, -2.0, 0.5, 3.0};
  form.objective = {0.0, 1.0, 0.0, 0.0, -1.0};
  form.col_bounds = {Interval{0.0, std::nullopt}, Interval{-1.0, 1.0}, Interval{2.0, 2.0},
                     Interval{std::nullopt, std::nullopt}, Interval{0.0, std::nullopt}};
  form.row_bounds = {Interval{1.0, 1.0}, Interval{0.0, std::nullopt}, Interval{std::nullopt, 4.0}};
  BasisValues values;
  values.cols = {mpq_class(-std::ldexp(1.0, -50)), mpq_class(1, 2), mpq_class(2), mpq_class(3), mpq_class(1 << 20)};
  values.rows = {mpq_class(1.0 + std::ldexp(1.0, -52)), mpq_class(5), mpq_class(4)};

  const std::optional<LinearForm> correction = correction_form(form, values);
  ASSERT_TRUE(correction);
  const double scale = std::ldexp(1.0, 50);
  expect_bounds(correction->col_bounds[0], {1.0, std::nullopt});
  expect_bounds(correction->col_bounds[1], {-1.5 * scale, 0.5 * scale});
  expect_bounds(correction->col_bounds[2], {0.0, 0.0});
  expect_bounds(correction->col_bounds[3], {std::nullopt, std::nullopt});
  expect_bounds(correction->col_bounds[4], {-kLargestCorrectionBound, std::nullopt});
  expect_bounds(correction->row_bounds[0], {-0.25, -0.25});
  expect_bounds(correction->row_bounds[1], {-5.0 * scale, std::nullopt});
  expect_bounds(correction->row_bounds[2], {std::nullopt, 0.0});
  EXPECT_EQ(correction->offsets, form.offsets);
  EXPECT_EQ(correction->indices, form.indices);
  EXPECT_EQ(correction->values, form.values);
  EXPECT_EQ(correction->objective, form.objective);

  values.cols[0] = 0;
  values.rows[0] = 1;
  EXPECT_EQ(correction_form(form, values), std::nullopt) << "values that keep every bound have no correction";
}

// Any basis's basic solution on the correction form maps back exactly to that basis's solution on the
// form, x = x̂ + δ z: so a basis GLPK finds for the well-scaled correction is judged on the form itself.
TEST(CorrectionForm, ABasisSolutionMapsBackExactly) {
  const double target = std::nextafter(3.0, 4.0);  // 3 + 2^-51
  const LinearForm form = segment_form(target);
  const std::vector<BasisStatus> fixed_rows{BasisStatus::fixed, BasisStatus::fixed};
  const std::vector<BasisStatus> both_basic{BasisStatus::basic, BasisStatus::basic};
  const std::optional<BasisValues> start = exact_basis_values(form, fixed_rows, both_basic);
  ASSERT_TRUE(start);
  ASSERT_EQ(start->cols[0], mpq_class(-std::ldexp(1.0, -52)));  // λ0 breaks its bound by 2^-52
  const std::optional<LinearForm> correction = correction_form(form, *start);
  ASSERT_TRUE(correction);
  const mpq_class delta(std::ldexp(1.0, -52));

  const std::vector<BasisStatus> first_row_basic{BasisStatus::basic, BasisStatus::fixed};
  const std::vector<BasisStatus> second_basic{BasisStatus::at_lower, BasisStatus::basic};
  for (const auto& [rows, cols] : {std::pair{fixed_rows, both_basic}, std::pair{first_row_basic, second_basic}}) {
    const std::optional<BasisValues> on_form = exact_basis_values(form, rows, cols);
    const std::optional<BasisValues> on_correction = exact_basis_values(*correction, rows, cols);
    ASSERT_TRUE(on_form && on_correction);
    for (std::size_t j = 0; j < form.cols; ++j) {
      EXPECT_EQ(on_form->cols[j], start->cols[j] + delta * on_correction->cols[j]) << "column " << j;
    }
    for (std::size_t i = 0; i < form.rows; ++i) {
      EXPECT_EQ(on_form->rows[i], start->rows[i] + delta * on_correction->rows[i]) << "row " << i;
    }
  }
}

// A refinement round from GLPK's basis one ulp beyond the segment's end ends on a basis whose exact
// evaluation on the form breaks a bound (the point is outside) and has Farkas candidates. One ulp inside,
// GLPK's basis breaks a bound by the ulp (its point is feasible only within tolerance), and one round finds
// the basis whose exact point holds.
TEST(Refine, JudgesTheCorrectionsBasisOnTheForm) {
  ExactWork work;
  const LinearForm outside = segment_form(std::nextafter(3.0, 4.0));
  const Proposal first = propose(outside, work);
  ASSERT_TRUE(first.values);
  ASSERT_FALSE(first.holds);
  const Proposal refined = refine(outside, first, work);
  ASSERT_TRUE(refined.values);
  EXPECT_FALSE(refined.holds);
  EXPECT_FALSE(phase_one_candidates(outside, refined.row_status, refined.col_status, *refined.values).empty());

  const LinearForm inside = segment_form(std::nextafter(3.0, 0.0));
  const Proposal near = propose(inside, work);
  ASSERT_TRUE(near.values);
  EXPECT_FALSE(near.holds) << "GLPK's basis breaks a bound by the ulp";
  const Proposal found = refine(inside, near, work);
  ASSERT_TRUE(found.values);
  EXPECT_TRUE(found.holds);
  EXPECT_FALSE(refine(inside, found, work).values) << "a basis that holds has no correction";
}

}  // namespace
}  // namespace qel::solvers::detail
