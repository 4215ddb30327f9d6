#include "qel/optimization/exact_semidefinite.h"

#include <gmp.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qel/testing/builders.h"
#include "qel/testing/gmp.h"

namespace qel::optimization {
namespace {

using Decision = ExactSemidefiniteness;
using qel::testing::Mpq;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();
constexpr double kBelowOne = 1.0 - 0x1p-53;

// A square n × n matrix of the given row-major values.
numeric::Matrix square(std::size_t n, std::vector<double> values) {
  return qel::testing::dense(n, n, std::move(values));
}

std::vector<double> ones(std::size_t n) { return std::vector<double>(n * n, 1.0); }

const char* name(Decision decision) {
  switch (decision) {
    case Decision::semidefinite:
      return "semidefinite";
    case Decision::indefinite:
      return "indefinite";
    default:
      return "beyond_bounds";
  }
}

// Exact oracle, independent of elimination: a symmetric matrix is positive semidefinite exactly when every
// principal minor is nonnegative, and its rank is then the order of its largest nonzero principal minor.
class PrincipalMinorOracle {
 public:
  explicit PrincipalMinorOracle(const std::vector<double>& q, std::size_t n) : n_(n), s_(n * n) {
    Mpq other;
    for (std::size_t k = 0; k < n * n; ++k) {
      const std::size_t i = k / n;
      const std::size_t j = k % n;
      mpq_set_d(s_[k].get(), q[i * n + j]);
      mpq_set_d(other.get(), q[j * n + i]);
      mpq_add(s_[k].get(), s_[k].get(), other.get());
      mpq_div_2exp(s_[k].get(), s_[k].get(), 1);
    }
  }

  // The decision and, when semidefinite, the rank.
  std::pair<Decision, std::size_t> decide() {
    std::size_t rank = 0;
    for (std::uint32_t subset = 1; subset < (1u << n_); ++subset) {
      const int sign = minor_sign(subset);
      if (sign < 0) return {Decision::indefinite, 0};
      if (sign > 0) rank = std::max<std::size_t>(rank, static_cast<std::size_t>(std::popcount(subset)));
    }
    return {Decision::semidefinite, rank};
  }

 private:
  // Sign of the determinant of the principal submatrix on `subset`, by rational Gaussian elimination.
  int minor_sign(std::uint32_t subset) {
    std::vector<std::size_t> index;
    for (std::size_t i = 0; i < n_; ++i) {
      if (subset & (1u << i)) index.push_back(i);
    }
    const std::size_t m = index.size();
    std::vector<Mpq> a;
    a.reserve(m * m);
    for (std::size_t r = 0; r < m; ++r) {
      for (std::size_t c = 0; c < m; ++c) a.push_back(s_[index[r] * n_ + index[c]]);
    }
    Mpq factor;
    Mpq product;
    int sign = 1;
    for (std::size_t col = 0; col < m && sign != 0; ++col) {
      std::size_t pivot = col;
      while (pivot < m && mpq_sgn(a[pivot * m + col].get()) == 0) ++pivot;
      if (pivot == m) {
        sign = 0;
        break;
      }
      if (pivot != col) {
        for (std::size_t c = 0; c < m; ++c) mpq_swap(a[pivot * m + c].get(), a[col * m + c].get());
        sign = -sign;
      }
      sign *= mpq_sgn(a[col * m + col].get());
      for (std::size_t r = col + 1; r < m; ++r) {
        mpq_div(factor.get(), a[r * m + col].get(), a[col * m + col].get());
        for (std::size_t c = col; c < m; ++c) {
          mpq_mul(product.get(), factor.get(), a[col * m + c].get());
          mpq_sub(a[r * m + c].get(), a[r * m + c].get(), product.get());
        }
      }
    }
    return sign;
  }

  std::size_t n_;
  std::vector<Mpq> s_;
};

// Hand-made matrices on both sides of the boundary: singular semidefinite ones and their one-ulp indefinite
// neighbours, zero diagonals met at the start or only after elimination, asymmetric matrices decided by
// their symmetric part, and entries from the subnormal range to the top of the binary64 range.
TEST(DecideSemidefiniteExactly, HandMadeMatrices) {
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<double> values;
    Decision decision;
    std::size_t rank;
  };
  const Case cases[] = {
      {"0 x 0", 0, {}, Decision::semidefinite, 0},
      {"negative zero", 1, {-0.0}, Decision::semidefinite, 0},
      {"ones(3): the square of a sum", 3, ones(3), Decision::semidefinite, 1},
      {"ones(7)", 7, ones(7), Decision::semidefinite, 1},
      {"ones(3) less one ulp on a diagonal entry", 3, {1, 1, 1, 1, 1, 1, 1, 1, kBelowOne}, Decision::indefinite, 0},
      {"ones(3) less one ulp on an off-diagonal pair", 3, {1, kBelowOne, 1, kBelowOne, 1, 1, 1, 1, 1},
       Decision::indefinite, 0},
      {"ones(3) plus one ulp on a diagonal entry", 3, {1, 1, 1, 1, 1, 1, 1, 1, std::nextafter(1.0, kInf)},
       Decision::semidefinite, 2},
      {"[[1, 2], [2, 4]]", 2, {1, 2, 2, 4}, Decision::semidefinite, 1},
      {"[[1, 2], [2, 4 - ulp]]", 2, {1, 2, 2, std::nextafter(4.0, 0.0)}, Decision::indefinite, 0},
      {"negative subnormal diagonal", 2, {1, 0, 0, -kTiny}, Decision::indefinite, 0},
      {"zero diagonal beside a nonzero entry", 2, {0, 1, 1, 0}, Decision::indefinite, 0},
      {"zero row between positive ones", 3, {1, 0, 0, 0, 0, 0, 0, 0, 1}, Decision::semidefinite, 2},
      {"zero diagonal with a nonzero row", 3, {1, 0, 0, 0, 0, 1, 0, 1, 1}, Decision::indefinite, 0},
      // After the first pivot the Schur complement is [[0, 1], [1, 4]]: the zero appears only then.
      {"zero diagonal after elimination", 3, {1, 1, 1, 1, 1, 2, 1, 2, 5}, Decision::indefinite, 0},
      // After the first pivot the Schur complement is [[0, 0], [0, 1]]: its zero row leaves.
      {"zero row after elimination", 3, {1, 1, 1, 1, 1, 1, 1, 1, 2}, Decision::semidefinite, 2},
      {"asymmetric, symmetric part ones(2)", 2, {1, 3, -1, 1}, Decision::semidefinite, 1},
      {"asymmetric, symmetric part indefinite", 2, {1, 3, -1, 0.5}, Decision::indefinite, 0},
      // The Gram matrix of (2^500, 2^-500): entries span 2000 bits.
      {"rank one across the exponent range", 2, {0x1p1000, 1, 1, 0x1p-1000}, Decision::semidefinite, 1},
      {"the same, off-diagonal one ulp larger", 2,
       {0x1p1000, std::nextafter(1.0, kInf), std::nextafter(1.0, kInf), 0x1p-1000}, Decision::indefinite, 0},
      {"largest and smallest magnitudes", 2, {0x1.fffffffffffffp1023, 0, 0, kTiny}, Decision::semidefinite, 2},
      {"subnormal ones(2)", 2, {kTiny, kTiny, kTiny, kTiny}, Decision::semidefinite, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ExactSemidefiniteDecision decided = decide_semidefinite_exactly(square(c.n, c.values));
    EXPECT_STREQ(name(decided.decision), name(c.decision));
    EXPECT_EQ(decided.rank, c.rank);
    if (c.n <= 7) {
      PrincipalMinorOracle oracle(c.values, c.n);
      const auto [decision, rank] = oracle.decide();
      EXPECT_STREQ(name(decision), name(c.decision)) << "the table disagrees with the oracle";
      EXPECT_EQ(rank, c.rank) << "the table disagrees with the oracle";
    }
  }
}

// CSR storage is read through its coefficients like dense storage.
TEST(DecideSemidefiniteExactly, ReadsCsrStorage) {
  const auto csr = std::get<numeric::Matrix>(numeric::make_csr_matrix(
      numeric::CsrMatrix{3, 3, {0, 2, 2, 4}, {0, 2, 0, 2}, {1.0, 1.0, 1.0, 1.0}}));
  const ExactSemidefiniteDecision decided = decide_semidefinite_exactly(csr);
  EXPECT_EQ(decided.decision, Decision::semidefinite);
  EXPECT_EQ(decided.rank, 1u);
}

// Beyond either limit nothing is decided; at the limit the matrix is. The work estimate grows with the span
// of the entries' bits, not only with the dimension.
TEST(DecideSemidefiniteExactly, DeclinesBeyondItsLimits) {
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<double> values;
    ExactSemidefiniteLimits limits;
    Decision decision;
  };
  const Case cases[] = {
      {"dimension at the limit", 4, ones(4), {4, 0x1p28}, Decision::semidefinite},
      {"dimension over the limit", 5, ones(5), {4, 0x1p28}, Decision::beyond_bounds},
      {"one row needs no elimination step", 1, {-1}, {128, 0.0}, Decision::indefinite},
      {"the zero matrix needs no elimination", 3, std::vector<double>(9, 0.0), {128, 0.0}, Decision::semidefinite},
      {"two rows need one step", 2, {1, 0, 0, 1}, {128, 0.0}, Decision::beyond_bounds},
      {"narrow entries within the work limit", 2, {1, 0, 0, 1}, {128, 100.0}, Decision::semidefinite},
      {"wide entries beyond the same limit", 2, {0x1p1000, 0, 0, 1}, {128, 100.0}, Decision::beyond_bounds},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_STREQ(name(decide_semidefinite_exactly(square(c.n, c.values), c.limits).decision), name(c.decision));
  }
  // The default limits admit the dimensions of control problems with ordinary weights.
  std::vector<double> identity(64 * 64, 0.0);
  for (std::size_t i = 0; i < 64; ++i) identity[i * 64 + i] = 1.0 + static_cast<double>(i);
  EXPECT_EQ(decide_semidefinite_exactly(square(64, identity)).decision, Decision::semidefinite);
  EXPECT_EQ(decide_semidefinite_exactly(square(129, ones(129))).decision, Decision::beyond_bounds);
}

std::uint64_t test_seed() {
  if (const char* given = std::getenv("QEL_TEST_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

// Random matrices pushed onto the boundary agree with the principal-minor oracle, decision and rank:
// rank-deficient Gram matrices of integers and of short binary64 vectors (whose sums may round either way),
// their one-ulp neighbours, asymmetric matrices with a semidefinite symmetric part, and small integers.
TEST(DecideSemidefiniteExactly, AgreesWithPrincipalMinors) {
  const std::uint64_t seed = test_seed();
  std::cout << "[ seed ] QEL_TEST_SEED=" << seed << "\n";
  SCOPED_TRACE("QEL_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const auto pick = [&random](std::uint64_t count) { return random() % count; };
  // A binary64 of at most 26 significant bits, so that a product of two is exact.
  const auto short_double = [&](int spread) {
    const auto significand = static_cast<double>((random() >> 38) | 1);
    const double value = std::ldexp(significand, static_cast<int>(pick(2 * spread + 1)) - spread - 26);
    return pick(2) == 0 ? value : -value;
  };
  int semidefinite = 0;
  int indefinite = 0;
  for (int trial = 0; trial < 3000 && !HasFailure(); ++trial) {
    const std::size_t n = 1 + pick(6);
    const std::uint64_t kind = pick(5);
    std::vector<double> q(n * n, 0.0);
    if (kind <= 2) {
      const std::size_t vectors = 1 + pick(n);
      for (std::size_t v = 0; v < vectors; ++v) {
        std::vector<double> x(n);
        for (double& coordinate : x) {
          coordinate = kind == 1 ? short_double(40) : static_cast<double>(static_cast<int>(pick(7)) - 3);
        }
        for (std::size_t i = 0; i < n; ++i) {
          for (std::size_t j = 0; j < n; ++j) q[i * n + j] += x[i] * x[j];
        }
      }
      if (kind == 2) {
        const std::size_t i = pick(n);
        const std::size_t j = pick(n);
        const double moved = std::nextafter(q[i * n + j], pick(2) == 0 ? -kInf : kInf);
        q[i * n + j] = moved;
        q[j * n + i] = moved;
      }
    } else if (kind == 3) {
      std::vector<double> x(n);
      for (double& coordinate : x) coordinate = static_cast<double>(static_cast<int>(pick(5)) - 2);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i; j < n; ++j) {
          const double shift = i == j ? 0.0 : static_cast<double>(static_cast<int>(pick(9)) - 4);
          q[i * n + j] = x[i] * x[j] + shift;
          q[j * n + i] = x[i] * x[j] - shift;
        }
      }
    } else {
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = i; j < n; ++j) {
          q[i * n + j] = q[j * n + i] = static_cast<double>(static_cast<int>(pick(5)) - 1);
        }
      }
    }
    PrincipalMinorOracle oracle(q, n);
    const auto [expected, rank] = oracle.decide();
    const ExactSemidefiniteDecision decided = decide_semidefinite_exactly(square(n, q));
    ASSERT_STREQ(name(decided.decision), name(expected)) << "trial " << trial << ", kind " << kind << ", n " << n;
    ASSERT_EQ(decided.rank, rank) << "trial " << trial << ", kind " << kind << ", n " << n;
    (expected == Decision::semidefinite ? semidefinite : indefinite) += 1;
  }
  // Both sides of the boundary were met often.
  EXPECT_GT(semidefinite, 500);
  EXPECT_GT(indefinite, 500);
}

}  // namespace
}  // namespace qel::optimization
