#include "qel/numeric/row_sign.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "qel/numeric/exact_test_support.h"
#include "qel/testing/builders.h"

namespace qel::numeric {
namespace {

constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kMinSubnormal = std::numeric_limits<double>::denorm_min();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using qel::testing::dense;
using testing::reference_sign;

// The second stage never contradicts the exact sign, and its portable build answers as the one the
// library runs, bit for bit.
void expect_second_stage_sound(std::span<const double> a, std::span<const double> x, double rhs,
                               RowSign expected) {
  const std::optional<RowSign> staged = detail::compensated_dot_sign(a, x, rhs);
  if (staged) {
    EXPECT_EQ(*staged, expected);
  }
  EXPECT_EQ(detail::portable_compensated_dot_sign(a, x, rhs), staged);
}

// The hard cases, each decided by the filtered predicate, by its exact path alone and by the reference
// accumulator, all three the same.
TEST(RowSign, HardCasesMatchTheReference) {
  struct Case {
    const char* name;
    std::vector<double> a;
    std::vector<double> x;
    double rhs;
    RowSign expected;
  };
  const Case cases[] = {
      {"0.1 * 2.5 - 0.25", {0.1}, {2.5}, 0.25, RowSign::positive},
      {"3x - 1 at nearest third", {3.0}, {1.0 / 3.0}, 1.0, RowSign::negative},
      {"1 + 2^-52 - 1", {1.0}, {1.0 + 0x1p-52}, 1.0, RowSign::positive},
      {"-x <= -2 at 2", {-1.0}, {2.0}, -2.0, RowSign::zero},
      {"cancels to zero across a long row", {1.0, 1e-300, -1.0, -1e-300, 0x1p-1000}, {3.0, 7.0, 3.0, 7.0, 0x1p-60},
       0x1p-1060, RowSign::zero},
      {"a sliver left after cancellation", {1e300, -1e300, 1.0}, {1e10, 1e10, 0x1p-1074}, 0.0, RowSign::positive},
      // Each product is 1.5 subnormal units, rounded to 2: the binary64 value is one unit above zero while
      // the exact value is zero. A bound without the underflow term would decide "positive".
      {"subnormal products round away from exact zero", {3 * 0x1p-538, 3 * 0x1p-538}, {0x1p-537, 0x1p-537},
       3 * kMinSubnormal, RowSign::zero},
      {"products below the subnormal range", {0x1p-600, 0x1p-600}, {0x1p-600, -0x1p-601}, 0.0, RowSign::positive},
      {"subnormal times subnormal", {-kMinSubnormal}, {kMinSubnormal}, 0.0, RowSign::negative},
      {"zeros of both signs skipped", {-0.0, 0.0, 5.0}, {1e300, -0.0, 1.0}, 5.0, RowSign::zero},
      {"-0 right-hand side", {1.0}, {-0.0}, -0.0, RowSign::zero},
      {"all zero", {0.0, -0.0}, {-0.0, 7.0}, 0.0, RowSign::zero},
      {"empty row, negative rhs", {}, {}, -kMinSubnormal, RowSign::positive},
      {"products overflow binary64 and cancel", {kMax, kMax}, {kMax, -kMax}, 0.0, RowSign::zero},
      {"products overflow binary64", {kMax, kMax}, {2.0, -1.0}, kMax, RowSign::zero},
      {"a sum overflows binary64", {kMax, kMax, -kMax}, {1.0, 1.0, 1.0}, kMax, RowSign::zero},
      {"largest and smallest together", {kMax, -kMax, kMinSubnormal}, {kMax, kMax, -kMinSubnormal}, 0.0,
       RowSign::negative},
      {"zero coefficient skips an infinite coordinate", {0.0, 1.0}, {kInf, 2.0}, 2.0, RowSign::zero},
      {"NaN coordinate", {1.0}, {kNaN}, 0.0, RowSign::out_of_range},
      {"infinite coordinate", {-1.0}, {-kInf}, 0.0, RowSign::out_of_range},
      {"infinite right-hand side", {1.0}, {1.0}, kInf, RowSign::out_of_range},
      {"NaN right-hand side with zero row", {0.0}, {1.0}, kNaN, RowSign::out_of_range},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Matrix m = dense(1, c.a.size(), c.a);
    EXPECT_EQ(reference_sign(m, 0, c.x, c.rhs), c.expected);
    EXPECT_EQ(row_sign(m, 0, c.x, c.rhs), c.expected);
    EXPECT_EQ(dot_sign(c.a, c.x, c.rhs), c.expected);
    EXPECT_EQ(detail::exact_dot_sign(c.a, c.x, c.rhs), c.expected);
    expect_second_stage_sound(c.a, c.x, c.rhs, c.expected);
  }
}

// Rows at the edges of the second filter stage, against GMP rationals: whether the stage decides, and
// that every path gives the oracle's sign.
TEST(RowSign, SecondStageEdgesMatchTheOracle) {
  struct Case {
    const char* name;
    std::vector<double> a;
    std::vector<double> x;
    double rhs;
    bool decided;  // by the second stage
  };
  const double tiny_a = (1 + 0x1p-52) * 0x1p-500;
  const double tiny_x = (1 + 0x1p-52) * 0x1p-510;
  const Case cases[] = {
      {"one term on its boundary, inexact product", {0.1}, {0.3}, 0.1 * 0.3, true},
      {"one term on its boundary, negative error", {0.1}, {0.7}, 0.1 * 0.7, true},
      {"one term, exact product: an exact zero", {3.0}, {0.5}, 1.5, true},
      {"one term, exact subnormal product: the exact path", {1.0}, {kMinSubnormal}, 0.0, false},
      {"four terms on their boundary", {0.1, 0.2, 0.3, 0.7}, {0.3, 0.6, 0.9, 1.1},
       0.1 * 0.3 + 0.2 * 0.6 + 0.3 * 0.9 + 0.7 * 1.1, true},
      {"seven terms on their boundary, lanes and remainder", {0.1, -0.2, 0.3, 0.7, 1.3, -2.9, 0.01},
       {0.3, 0.6, -0.9, 1.1, 1.7, 0.3, 3.3},
       0.1 * 0.3 + -0.2 * 0.6 + 0.3 * -0.9 + 0.7 * 1.1 + 1.3 * 1.7 + -2.9 * 0.3 + 0.01 * 3.3, true},
      {"exactly computed zero over five terms", {1.0, 2.0, 3.0, 4.0, 5.0}, {1.0, -1.0, 2.0, -2.0, 0.5}, -0.5, true},
      {"exact zero with a tail left: the exact path", {0.1, -0.1, 0.3, -0.3}, {0.7, 0.7, 0.9, 0.9}, 0.0, false},
      // The product's error lies below the subnormals: the fused multiply-add rounds it to zero.
      {"product error underflows", {tiny_a}, {tiny_x}, tiny_a * tiny_x, false},
      {"product error underflows, opposite side", {tiny_a}, {-tiny_x}, -(tiny_a * tiny_x), false},
      {"products below the subnormals", {0x1.8p-600}, {0x1.8p-500}, 0.0, false},
      {"products below the subnormals cancel", {0x1.8p-600, -0x1.8p-600}, {0x1.8p-500, 0x1.8p-500}, 0.0, false},
      {"product underflows beside a large one", {1.0, 0x1.8p-600}, {1.0, 0x1.8p-500}, 1.0, false},
      {"a value below the absolute threshold", {0x1p-520, 1.0}, {0x1p-521, -1.0}, -1.0, false},
      {"product error next to overflow", {kMax}, {1 - 0x1p-53}, kMax * (1 - 0x1p-53), true},
      {"product overflows", {kMax}, {2.0}, kMax, false},
      {"sum overflows", {kMax, kMax}, {1.0, 1.0}, -kMax, false},
      {"sum overflows in a lane join", {kMax, kMax, 1.0, 1.0}, {1.0, 1.0, 1.0, 1.0}, 0.0, false},
      {"sums overflow, then cancel", {kMax, kMax, -kMax, -kMax}, {1.0, 1.0, 1.0, 1.0}, 0.0, false},
      {"sums reach the largest value without overflow", {kMax, kMax}, {1.0, 1.0}, kMax, true},
  };
  testing::RationalRowSign oracle;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const RowSign expected = oracle(c.a, c.x, c.rhs);
    EXPECT_EQ(dot_sign(c.a, c.x, c.rhs), expected);
    EXPECT_EQ(detail::exact_dot_sign(c.a, c.x, c.rhs), expected);
    EXPECT_EQ(detail::compensated_dot_sign(c.a, c.x, c.rhs).has_value(), c.decided);
    expect_second_stage_sound(c.a, c.x, c.rhs, expected);
  }
}

// Rows whose second-stage value lands exactly on its bound (2n + 6)·2^-52·m, or just past it, through the
// kernel itself. Term 0 is c·c with c = (1 + 2^-52)·2^s, its error 2^(2s − 104) the whole tail m; r is its
// rounded product; term 1 is 1·y with y = δ − error, so the stage's value is δ exactly, as is the row's.
// Zero terms pad the row to n, moving the bound with n: they count as terms, in the lanes and after them.
TEST(RowSign, SecondStageBoundThroughTheKernel) {
  struct Case {
    const char* name;
    int scale;        // s
    std::size_t n;    // terms in all
    double delta;     // the row's exact value
    bool decided;     // by the second stage
  };
  const double unit = 0x1p-156;  // 2^-52·m for s = 0
  const Case cases[] = {
      {"two terms, 12 units against a bound of 10", 0, 2, 12 * unit, true},
      {"three terms: the bound is 12 units", 0, 3, 12 * unit, false},
      {"three terms, negative, at the bound", 0, 3, -12 * unit, false},
      {"four terms in the lanes, 16 units against 14", 0, 4, 16 * unit, true},
      {"four terms, negative, beyond the bound", 0, 4, -16 * unit, true},
      {"five terms, one after the lanes: the bound is 16 units", 0, 5, 16 * unit, false},
      {"eight terms, 24 units against 22", 0, 8, 24 * unit, true},
      {"nine terms: the bound is 24 units", 0, 9, 24 * unit, false},
      // Far beyond the bound, but below the absolute threshold 2^-1040 that stands in for underflow.
      {"beyond the bound, below the absolute threshold", -448, 2, 0x1p-1041, false},
      {"beyond the bound, at the absolute threshold", -448, 2, 0x1p-1040, true},
      {"beyond the bound, at the absolute threshold, negative", -448, 2, -0x1p-1040, true},
  };
  testing::RationalRowSign oracle;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const double factor = std::ldexp(1 + 0x1p-52, c.scale);
    const double product = factor * factor;
    const double error = std::fma(factor, factor, -product);
    ASSERT_EQ(error, std::ldexp(1.0, 2 * c.scale - 104));
    std::vector<double> a(c.n, 0.0);
    std::vector<double> x(c.n, 0.0);
    a[0] = factor;
    x[0] = factor;
    a[1] = 1.0;
    x[1] = c.delta - error;
    ASSERT_EQ(x[1] + error, c.delta) << "y is exact";
    const RowSign expected = oracle(a, x, product);
    ASSERT_EQ(expected, c.delta > 0 ? RowSign::positive : RowSign::negative);
    EXPECT_EQ(detail::compensated_dot_sign(a, x, product).has_value(), c.decided);
    expect_second_stage_sound(a, x, product, expected);
    EXPECT_EQ(dot_sign(a, x, product), expected);
  }
}

// Rows on their boundary, r the rounded dot product, as a plan on its active constraints gives them: the
// second stage decides nearly all of them, and never against GMP.
TEST(RowSign, SecondStageDecidesRowsOnTheirBoundary) {
  const std::uint64_t seed = testing::test_seed();
  std::cout << "[ seed ] QEL_TEST_SEED=" << seed << "\n";
  SCOPED_TRACE("QEL_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 engine(seed);
  std::uniform_int_distribution<int> exponent(-30, 30);
  std::uniform_real_distribution<double> significand(1.0, 2.0);
  const auto value = [&] {
    const double v = std::ldexp(significand(engine), exponent(engine));
    return (engine() & 1) != 0 ? -v : v;
  };
  testing::RationalRowSign oracle;
  int nonzero = 0;
  int decided = 0;
  for (int trial = 0; trial < 5000; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t n = 1 + engine() % 64;
    std::vector<double> a(n);
    std::vector<double> x(n);
    double rhs = 0.0;
    for (std::size_t j = 0; j < n; ++j) {
      a[j] = value();
      x[j] = value();
      rhs += a[j] * x[j];
    }
    const RowSign expected = oracle(a, x, rhs);
    ASSERT_EQ(dot_sign(a, x, rhs), expected);
    expect_second_stage_sound(a, x, rhs, expected);
    nonzero += expected != RowSign::zero ? 1 : 0;
    decided += detail::compensated_dot_sign(a, x, rhs).has_value() ? 1 : 0;
  }
  EXPECT_GT(decided, nonzero * 99 / 100);
}

// Dense row-major, column-major and strided storage and CSR storage of the same rows decide alike.
TEST(RowSign, EveryStorageDecidesAlike) {
  const Matrix row_major = dense(2, 3, {0.1, 0.0, 3.0, -1.0, 0.5, 0.0});
  const std::vector<double> column_values = {0.1, -1.0, 0.0, 0.5, 3.0, 0.0};
  const Matrix csr = std::get<Matrix>(make_csr_matrix({2, 3, {0, 2, 4}, {0, 2, 0, 1}, {0.1, 3.0, -1.0, 0.5}}));
  const numeric::DenseView view{column_values.data(), column_values.size(), 2, 3, 1, 2, DenseLayout::column_major};
  const Matrix by_column = std::get<Matrix>(detail::make_dense_view_matrix(view));
  const std::vector<double> x = {2.5, 3.0, 0.0};
  for (const Matrix* m : {&row_major, &csr, &by_column}) {
    EXPECT_EQ(row_sign(*m, 0, x, 0.25), RowSign::positive);
    EXPECT_EQ(row_sign(*m, 1, x, -1.0), RowSign::zero);
    EXPECT_EQ(row_sign(*m, 1, x, -0.9), RowSign::negative);
  }
}

// Random rows pushed to degeneracy: the filtered predicate, its exact path and the reference accumulator
// agree with GMP rationals on every row.
TEST(RowSign, MatchesRationalOracleOnHardRows) {
  const std::uint64_t seed = testing::test_seed();
  std::cout << "[ seed ] QEL_TEST_SEED=" << seed << "\n";
  SCOPED_TRACE("QEL_TEST_SEED=" + std::to_string(seed));
  testing::HardRows rows(seed);
  testing::RationalRowSign oracle;
  testing::FixedPointRowSign fixed_point;
  std::vector<double> a;
  std::vector<double> x;
  double rhs = 0.0;
  int zeros = 0;
  for (int trial = 0; trial < 20000; ++trial) {
    rows.row(1 + rows.pick(trial % 10 == 0 ? 40 : 6), a, x, rhs);
    const RowSign expected = oracle(a, x, rhs);
    zeros += expected == RowSign::zero ? 1 : 0;
    SCOPED_TRACE(trial);
    ASSERT_EQ(dot_sign(a, x, rhs), expected);
    ASSERT_EQ(detail::exact_dot_sign(a, x, rhs), expected);
    expect_second_stage_sound(a, x, rhs, expected);
    ASSERT_EQ(reference_sign(dense(1, a.size(), a), 0, x, rhs), expected);
    ASSERT_EQ(fixed_point(a, x, rhs), expected);
  }
  // The generator must reach the exact path's hardest answer often (about 9 % of rows are exactly zero).
  EXPECT_GT(zeros, 1000);
}

// Long rows take the exact path through the exponent chunks, or through the digits when a product does
// not split exactly: random long rows pushed to degeneracy and long rows that cancel, against GMP.
TEST(RowSign, LongRowsMatchTheOracle) {
  const std::uint64_t seed = testing::test_seed();
  std::cout << "[ seed ] QEL_TEST_SEED=" << seed << "\n";
  SCOPED_TRACE("QEL_TEST_SEED=" + std::to_string(seed));
  testing::HardRows rows(seed);
  testing::RationalRowSign oracle;
  std::vector<double> a;
  std::vector<double> x;
  double rhs = 0.0;
  int zeros = 0;
  for (int trial = 0; trial < 400; ++trial) {
    SCOPED_TRACE(trial);
    const std::size_t n = 256 + rows.pick(300);
    rows.row(n, a, x, rhs);
    if (trial % 2 == 0) {  // cancelling pairs of values of close exponents, whose products split exactly
      for (std::size_t j = 0; j < n; ++j) {
        const double mantissa = 1.0 + static_cast<double>(rows.pick(std::uint64_t{1} << 52)) * 0x1p-52;
        a[j] = j % 2 == 1 ? -a[j - 1] : std::ldexp(mantissa, static_cast<int>(rows.pick(80)) - 40);
        x[j] = j % 2 == 1 ? x[j - 1] : std::ldexp(1.0 + 0x1p-30 * static_cast<double>(rows.pick(1 << 30)),
                                                static_cast<int>(rows.pick(80)) - 40);
      }
      if (n % 2 == 1) a[n - 1] = 0.0;
      // Exactly zero, or a pair's product or a subnormal unit away from it.
      switch (trial % 8) {
        case 0:
        case 4:
          rhs = 0.0;
          break;
        case 2:
          rhs = a[0] * x[0];
          break;
        default:
          rhs = -kMinSubnormal;
      }
      if (trial % 16 == 4) x[n / 2] = std::nextafter(x[n / 2], kInf);
    }
    const RowSign expected = oracle(a, x, rhs);
    zeros += expected == RowSign::zero ? 1 : 0;
    ASSERT_EQ(detail::exact_dot_sign(a, x, rhs), expected);
    ASSERT_EQ(detail::portable_exact_dot_sign(a, x, rhs), expected);
    ASSERT_EQ(dot_sign(a, x, rhs), expected);
  }
  EXPECT_GT(zeros, 20);
}

// Long rows at the edges of the exponent chunks: carries past the largest exponent, chunk passes with
// values of both signs, subnormal right-hand sides, and products that send the row to the digits.
TEST(RowSign, LongRowEdgesMatchTheOracle) {
  struct Case {
    const char* name;
    double (*coefficient)(std::size_t j);
    double (*coordinate)(std::size_t j);
    double rhs;
  };
  const Case cases[] = {
      {"largest products, one sign", [](std::size_t) { return kMax; }, [](std::size_t) { return 1.0; }, kMax},
      {"largest products, alternating, one left", [](std::size_t j) { return j % 2 == 0 ? kMax : -kMax; },
       [](std::size_t j) { return j == 0 ? 2.0 : 1.0; }, kMax},
      {"largest products against a smaller negative total", [](std::size_t j) { return j % 3 == 0 ? -kMax : kMax; },
       [](std::size_t) { return 1 - 0x1p-53; }, kMax},
      {"cancelling pairs and the smallest subnormal", [](std::size_t j) { return j % 2 == 0 ? 0.1 : -0.1; },
       [](std::size_t j) { return 0.3 * static_cast<double>(j / 2 + 1); }, -kMinSubnormal},
      {"cancelling pairs, a subnormal right-hand side left", [](std::size_t j) { return j % 2 == 0 ? 0.1 : -0.1; },
       [](std::size_t j) { return 0.3 * static_cast<double>(j / 2 + 1); }, 3 * kMinSubnormal},
      {"zero coefficients among the terms", [](std::size_t j) { return j % 3 == 0 ? (j % 2 == 0 ? 0.0 : -0.0) : 0.1; },
       [](std::size_t j) { return j % 2 == 0 ? 0.7 : -0.7; }, 0.07},
      {"one product underflows", [](std::size_t j) { return j == 300 ? 0x1p-600 : 1.0; },
       [](std::size_t j) { return j == 300 ? 0x1.8p-500 : (j % 2 == 0 ? 1.0 : -1.0); }, 0.0},
      {"one product overflows", [](std::size_t j) { return j == 7 ? kMax : 1.0; },
       [](std::size_t j) { return j == 7 ? 2.0 : 1.0; }, kMax},
      {"zero coefficient beside an infinite coordinate", [](std::size_t j) { return j == 5 ? 0.0 : 1.0; },
       [](std::size_t j) { return j == 5 ? kInf : 0.5; }, 0.5 * 999},
      {"NaN coordinate", [](std::size_t) { return 1.0; }, [](std::size_t j) { return j == 900 ? kNaN : 1.0; }, 0.0},
      // Zero products through two chunk passes, then (1 + k·2^-52)·2^-960 × (1 + 2^-52) for k = 1, 2^42 and
      // −(2^42 + 1), whose errors k·2^-1064 cancel (the first a subnormal), and each rounded product taken
      // away again: exactly zero, the subnormal error left in chunk 0 at the end.
      {"zero products, then a subnormal error cancelled above the subnormals",
       [](std::size_t j) {
         switch (j) {
           case 992: return 0x1.0000000000001p-960;
           case 993: return 0x1.004p-960;
           case 994: return -0x1.0040000000001p-960;
           case 995: case 996: case 997: return -1.0;
           default: return 0.0;
         }
       },
       [](std::size_t j) {
         constexpr double y = 1 + 0x1p-52;
         switch (j) {
           case 992: case 993: case 994: return y;
           case 995: return 0x1.0000000000001p-960 * y;
           case 996: return 0x1.004p-960 * y;
           case 997: return -0x1.0040000000001p-960 * y;
           default: return 0.0;
         }
       },
       0.0},
  };
  testing::RationalRowSign oracle;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::size_t n = 1000;
    std::vector<double> a(n);
    std::vector<double> x(n);
    bool finite = true;
    for (std::size_t j = 0; j < n; ++j) {
      a[j] = c.coefficient(j);
      x[j] = c.coordinate(j);
      finite = finite && (a[j] == 0.0 || (std::isfinite(a[j]) && std::isfinite(x[j])));
    }
    // The oracle reads finite values only; a column with a zero coefficient contributes nothing.
    std::vector<double> x_finite = x;
    for (std::size_t j = 0; j < n; ++j) x_finite[j] = a[j] == 0.0 ? 0.0 : x[j];
    const RowSign expected = finite ? oracle(a, x_finite, c.rhs) : RowSign::out_of_range;
    EXPECT_EQ(detail::exact_dot_sign(a, x, c.rhs), expected);
    EXPECT_EQ(detail::portable_exact_dot_sign(a, x, c.rhs), expected);
    EXPECT_EQ(dot_sign(a, x, c.rhs), expected);
    EXPECT_EQ(reference_sign(dense(1, n, a), 0, x, c.rhs), expected);
  }
}

// Rows longer than one carry period of the exact path: equal terms of one sign, whose digits would
// overflow without carry passes, and alternating terms whose carries cancel, each against GMP, through
// the exponent chunks and through the digits.
TEST(RowSign, LongRowsCarryExactly) {
  const std::size_t n = (std::size_t{1} << 20) + 3;
  const double c = 0x1.fffffffffffffp+500;
  const double square = c * c;  // rounded: the exact square has 106 significant bits
  struct Case {
    const char* name;
    double (*coordinate)(std::size_t j, double c);
    double rhs;
  };
  const Case cases[] = {
      {"equal positive terms, rounded total", [](std::size_t, double v) { return v; }, static_cast<double>(n) * square},
      {"equal negative terms, rounded total", [](std::size_t, double v) { return -v; },
       -static_cast<double>(n) * square},
      {"alternating terms, one left", [](std::size_t j, double v) { return j % 2 == 0 ? v : -v; }, square},
      {"alternating terms, smallest subnormal below", [](std::size_t j, double v) { return j % 2 == 0 ? -v : v; },
       -kMinSubnormal},
  };
  // Each row as it is, summed in the exponent chunks, and with one more product below the subnormals,
  // which sends it to the digits.
  std::vector<double> a(n, c);
  std::vector<double> x(n);
  testing::FixedPointRowSign oracle;
  for (const bool through_digits : {false, true}) {
    a.resize(through_digits ? n + 1 : n, 0x1p-600);
    x.resize(a.size(), 0x1p-600);
    for (const Case& test : cases) {
      SCOPED_TRACE(test.name);
      SCOPED_TRACE(through_digits ? "through the digits" : "through the exponent chunks");
      for (std::size_t j = 0; j < n; ++j) x[j] = test.coordinate(j, c);
      const RowSign expected = oracle(a, x, test.rhs);
      EXPECT_NE(expected, RowSign::out_of_range);
      EXPECT_EQ(detail::exact_dot_sign(a, x, test.rhs), expected);
      EXPECT_EQ(dot_sign(a, x, test.rhs), expected);
    }
  }
}

}  // namespace
}  // namespace qel::numeric
