#include "qel/reference/exact_row.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>
#include <vector>

#include "qel/numeric/exact_test_support.h"
#include "qel/testing/builders.h"

namespace qel::numeric {
namespace {

using qel::testing::dense;

RowSign sign_of(const Matrix& m, std::size_t row, const std::vector<double>& x, double rhs) {
  return testing::reference_sign(m, row, x, rhs);
}

// The decisions that rounded arithmetic gets wrong, and the boundary cases that must be exactly zero.
TEST(ExactRowSign, DecidesWithoutRounding) {
  const double third = 1.0 / 3.0;
  struct Case {
    const char* name;
    std::vector<double> a;
    std::vector<double> x;
    double rhs;
    RowSign expected;
  };
  const Case cases[] = {
      // 0.1 × 2.5 rounds to 0.25, but the stored 0.1 is slightly above 1/10.
      {"0.1 * 2.5 - 0.25", {0.1}, {2.5}, 0.25, RowSign::positive},
      {"x <= 0.1 at 0.1", {1.0}, {0.1}, 0.1, RowSign::zero},
      {"0.30000000000000004 - 0.3", {1.0}, {0.1 + 0.2}, 0.3, RowSign::positive},
      // The double nearest 1/3 is below 1/3, so 3x − 1 < 0 although 3.0 * third rounds to 1.
      {"3x - 1 at nearest third", {3.0}, {third}, 1.0, RowSign::negative},
      {"1 + 2^-52 - 1", {1.0}, {1.0 + std::ldexp(1.0, -52)}, 1.0, RowSign::positive},
      {"-x <= -2 at 2", {-1.0}, {2.0}, -2.0, RowSign::zero},
      {"-x <= -2 at 1.9999999999999998", {-1.0}, {1.9999999999999998}, -2.0, RowSign::positive},
      {"zeros of both signs skipped", {-0.0, 0.0, 5.0}, {1e300, -0.0, 1.0}, 5.0, RowSign::zero},
      {"-0 right-hand side", {1.0}, {-0.0}, -0.0, RowSign::zero},
      {"largest products cancel", {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()},
       {std::numeric_limits<double>::max(), -std::numeric_limits<double>::max()}, 0.0, RowSign::zero},
      {"subnormal product below zero", {-5e-324}, {5e-324}, 0.0, RowSign::negative},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sign_of(dense(1, c.a.size(), c.a), 0, c.x, c.rhs), c.expected);
  }
}

// CSR and dense storage of the same row give the same decision; a missing CSR column reads as zero.
TEST(ExactRowSign, CsrRowsMatchDense) {
  const Matrix csr = std::get<Matrix>(make_csr_matrix({2, 3, {0, 1, 3}, {1, 0, 2}, {0.1, 3.0, -1.0}}));
  EXPECT_EQ(sign_of(csr, 0, {7.0, 2.5, 9.0}, 0.25), RowSign::positive);
  EXPECT_EQ(sign_of(csr, 1, {1.0 / 3.0, 4.0, 0.0}, 1.0), RowSign::negative);
}

// Exponents close together, so that the terms of a row overlap and cancel.
double random_double(std::mt19937_64& rng) {
  std::uniform_int_distribution<int> exponent(-60, 60);
  std::uniform_real_distribution<double> mantissa(1.0, 2.0);
  const double magnitude = std::ldexp(mantissa(rng), exponent(rng));
  return (rng() & 1) ? -magnitude : magnitude;
}

// Exact sign of a·x − r against GMP rationals over random rows, including rows built to land on zero.
TEST(ExactRowSign, MatchesRationalOracle) {
  const unsigned seed = 20261221;
  std::printf("ExactRowSign.MatchesRationalOracle seed %u\n", seed);
  std::mt19937_64 rng(seed);
  testing::RationalRowSign oracle;
  for (int trial = 0; trial < 2000; ++trial) {
    const std::size_t n = 1 + rng() % 4;
    std::vector<double> a(n);
    std::vector<double> x(n);
    for (std::size_t j = 0; j < n; ++j) {
      a[j] = random_double(rng);
      x[j] = (rng() % 8 == 0) ? 0.0 : random_double(rng);
    }
    // Every third row takes the rounded value as its right-hand side, which is often exact.
    double rhs = random_double(rng);
    if (trial % 3 == 0) {
      rhs = 0.0;
      for (std::size_t j = 0; j < n; ++j) rhs += a[j] * x[j];
    }
    SCOPED_TRACE(trial);
    ASSERT_EQ(sign_of(dense(1, n, a), 0, x, rhs), oracle(a, x, rhs));
  }
}

}  // namespace
}  // namespace qel::numeric
