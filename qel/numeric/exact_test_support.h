// Test and benchmark support for exact decisions: a generator of rows pushed to degeneracy and the GMP
// rational oracle for the sign of a·x − r.
//
// Values come from every corner of binary64 (the whole exponent range, subnormals, both zeros, the
// largest finite values, short significands that make products exact), and rows are built to cancel:
// pairs of opposite products, right-hand sides equal to one term or to the rounded dot product.
#pragma once

#include <gmp.h>

#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "qel/reference/exact_row.h"
#include "qel/testing/gmp.h"

namespace qel::numeric::testing {

// The sign of a·x − r for row `row` of `m` by the reference accumulator, the oracle of the faster paths.
inline RowSign reference_sign(const Matrix& m, std::size_t row, std::span<const double> x, double rhs) {
  ExactAccumulator sum;
  ExactAccumulator term;
  return exact_row_sign(m, row, x, rhs, sum, term);
}

// QEL_TEST_SEED when set, else a fresh seed; callers print it.
inline std::uint64_t test_seed() {
  if (const char* given = std::getenv("QEL_TEST_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

class HardRows {
 public:
  explicit HardRows(std::uint64_t seed) : engine_(seed) {}

  std::uint64_t pick(std::uint64_t bound) { return engine_() % bound; }

  // A finite value from one of the classes that break rounded arithmetic.
  double value() {
    const std::uint64_t sign = (engine_() & 1) << 63;
    switch (pick(9)) {
      case 0:  // any finite value, exponent uniform over the whole range
        return with_sign(sign, ((pick(2046) + 1) << 52) | (engine_() & kFraction));
      case 1:  // subnormal
        return with_sign(sign, engine_() & kFraction);
      case 2:
        return pick(2) == 0 ? 0.0 : -0.0;
      case 3:  // the largest magnitudes
        return with_sign(sign, (std::uint64_t{2046 - pick(4)} << 52) | (engine_() & kFraction));
      case 4:  // a short significand: products and sums of these are often exact
        return std::ldexp(static_cast<double>(static_cast<std::int64_t>(pick(64)) - 32), static_cast<int>(pick(40)) - 20);
      case 5:  // the smallest magnitudes whose products land in the subnormal range or below
        return with_sign(sign, ((pick(60) + 1) << 52) | (engine_() & kFraction));
      default: {  // exponents close together, so that terms overlap and cancel
        const double magnitude = std::ldexp(1.0 + std::ldexp(static_cast<double>(engine_() >> 12), -52),
                                            static_cast<int>(pick(121)) - 60);
        return sign != 0 ? -magnitude : magnitude;
      }
    }
  }

  // A row of n coefficients and a point, with cancelling pairs and a right-hand side that often makes the
  // exact value zero or a single unit away from it.
  void row(std::size_t n, std::vector<double>& a, std::vector<double>& x, double& rhs) {
    a.resize(n);
    x.resize(n);
    for (std::size_t j = 0; j < n; ++j) {
      a[j] = value();
      x[j] = value();
      if (j > 0 && pick(3) == 0) {  // the opposite of the previous product, possibly with moved factors
        const int move = static_cast<int>(pick(5)) - 2;
        a[j] = -std::ldexp(a[j - 1], move);
        x[j] = std::ldexp(x[j - 1], -move);
        if (!std::isfinite(a[j]) || !std::isfinite(x[j]) || std::ldexp(a[j], -move) != -a[j - 1] ||
            std::ldexp(x[j], move) != x[j - 1]) {
          a[j] = -a[j - 1];
          x[j] = x[j - 1];
        }
      }
    }
    switch (pick(4)) {
      case 0:
        rhs = 0.0;
        break;
      case 1: {  // the rounded dot product, often exact
        double sum = 0.0;
        for (std::size_t j = 0; j < n; ++j) sum += a[j] * x[j];
        rhs = std::isfinite(sum) ? sum : value();
        break;
      }
      case 2: {  // one rounded product: exact whenever that product is
        const std::size_t j = pick(n);
        const double product = a[j] * x[j];
        rhs = std::isfinite(product) ? product : value();
        break;
      }
      default:
        rhs = value();
    }
  }

 private:
  static constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;

  static double with_sign(std::uint64_t sign, std::uint64_t bits) { return std::bit_cast<double>(sign | bits); }

  std::mt19937_64 engine_;
};

// The sign of a·x − rhs in GMP rationals (mpq_set_d is exact for finite doubles).
class RationalRowSign {
 public:
  RowSign operator()(std::span<const double> a, std::span<const double> x, double rhs) {
    mpq_set_ui(total_.get(), 0, 1);
    for (std::size_t j = 0; j < x.size(); ++j) {
      mpq_set_d(product_.get(), a[j]);
      mpq_set_d(factor_.get(), x[j]);
      mpq_mul(product_.get(), product_.get(), factor_.get());
      mpq_add(total_.get(), total_.get(), product_.get());
    }
    mpq_set_d(factor_.get(), rhs);
    mpq_sub(total_.get(), total_.get(), factor_.get());
    const int s = mpq_sgn(total_.get());
    return s > 0 ? RowSign::positive : (s < 0 ? RowSign::negative : RowSign::zero);
  }

 private:
  qel::testing::Mpq total_;
  qel::testing::Mpq product_;
  qel::testing::Mpq factor_;
};

// The sign of a·x − rhs in GMP integers counted in units of 2^-2148, each product formed from the two
// integer significands and shifted into place (the fixed-point peer of the library's exact engines).
class FixedPointRowSign {
 public:
  RowSign operator()(std::span<const double> a, std::span<const double> x, double rhs) {
    mpz_set_ui(total_.get(), 0);
    for (std::size_t j = 0; j < x.size(); ++j) {
      if (a[j] == 0.0 || x[j] == 0.0) continue;
      int ea = 0;
      int ex = 0;
      const auto ma = static_cast<long>(std::ldexp(std::frexp(a[j], &ea), 53));
      const auto mx = static_cast<long>(std::ldexp(std::frexp(x[j], &ex), 53));
      // Each factor is m × 2^(e − 53) exactly, m a signed integer below 2^53 (a subnormal has low zero bits).
      mpz_set_si(term_.get(), ma);
      mpz_mul_si(term_.get(), term_.get(), mx);
      shift(ea + ex - 106 + 2148);
      mpz_add(total_.get(), total_.get(), term_.get());
    }
    if (rhs != 0.0) {
      int er = 0;
      mpz_set_si(term_.get(), static_cast<long>(std::ldexp(std::frexp(rhs, &er), 53)));
      shift(er - 53 + 2148);
      mpz_sub(total_.get(), total_.get(), term_.get());
    }
    const int s = mpz_sgn(total_.get());
    return s > 0 ? RowSign::positive : (s < 0 ? RowSign::negative : RowSign::zero);
  }

 private:
  // term × 2^by; a negative `by` only drops zero bits, since every product is a multiple of 2^-2148.
  void shift(long by) {
    if (by >= 0) {
      mpz_mul_2exp(term_.get(), term_.get(), static_cast<mp_bitcnt_t>(by));
    } else {
      mpz_tdiv_q_2exp(term_.get(), term_.get(), static_cast<mp_bitcnt_t>(-by));
    }
  }

  qel::testing::Mpz total_;
  qel::testing::Mpz term_;
};

}  // namespace qel::numeric::testing
