#include "qel/optimization/exact_semidefinite.h"

#include <gmp.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

namespace qel::optimization {
namespace {

// A nonzero binary64 as significand × 2^exponent with an odd integer significand below 2^53 in
// magnitude, and `top` with |value| < 2^top.
struct Dyadic {
  std::int64_t significand = 0;
  int exponent = 0;
  int top = 0;
};

Dyadic split(double value) {
  int top = 0;
  const double fraction = std::frexp(value, &top);  // value = fraction × 2^top, 0.5 ≤ |fraction| < 1
  // A binary64 has at most 53 significant bits, so this product is an exact integer.
  auto significand = static_cast<std::int64_t>(std::ldexp(fraction, 53));
  const int zeros = std::countr_zero(static_cast<std::uint64_t>(significand));
  significand /= std::int64_t{1} << zeros;
  return Dyadic{significand, top - 53 + zeros, top};
}

// The upper triangle of a symmetric n × n matrix of GMP integers, entry (i, j) for i ≤ j. The other entries
// are initialised but never read.
class SymmetricIntegers {
 public:
  explicit SymmetricIntegers(std::size_t n) : n_(n), entries_(std::make_unique<mpz_t[]>(n * n)) {
    for (std::size_t k = 0; k < n * n; ++k) {
      mpz_init(entries_[k]);
    }
  }
  ~SymmetricIntegers() {
    for (std::size_t k = 0; k < n_ * n_; ++k) {
      mpz_clear(entries_[k]);
    }
  }
  SymmetricIntegers(const SymmetricIntegers&) = delete;
  SymmetricIntegers& operator=(const SymmetricIntegers&) = delete;

  mpz_ptr at(std::size_t i, std::size_t j) { return i <= j ? entries_[i * n_ + j] : entries_[j * n_ + i]; }

 private:
  std::size_t n_;
  std::unique_ptr<mpz_t[]> entries_;
};

class Integer {
 public:
  Integer() { mpz_init(value_); }
  ~Integer() { mpz_clear(value_); }
  Integer(const Integer&) = delete;
  Integer& operator=(const Integer&) = delete;
  mpz_ptr get() { return value_; }

 private:
  mpz_t value_;
};

// Adds significand × 2^shift to `sum`, exactly.
void add_scaled(mpz_ptr sum, Dyadic term, long shift, mpz_ptr scratch) {
  mpz_set_si(scratch, static_cast<long>(term.significand));
  mpz_mul_2exp(scratch, scratch, static_cast<mp_bitcnt_t>(shift));
  mpz_add(sum, sum, scratch);
}

// The cost estimate of the module comment: minors of order k have at most k·b + (k/2)·log2(k) bits
// (Hadamard), and step k updates about (n − k)² entries from products of such minors.
double estimated_work(std::size_t n, double entry_bits) {
  double work = 0.0;
  for (std::size_t k = 1; k < n; ++k) {
    const double order = static_cast<double>(k);
    const double limbs = std::ceil((order * entry_bits + 0.5 * order * std::log2(order)) / 64.0) + 1.0;
    const double remaining = static_cast<double>(n - k);
    work += remaining * remaining * limbs * limbs;
  }
  return work;
}

}  // namespace

ExactSemidefiniteDecision decide_semidefinite_exactly(const numeric::Matrix& q, const ExactSemidefiniteLimits& limits) {
  const std::size_t n = q.rows();
  if (n > limits.max_dimension) {
    return {};
  }

  // One power of two, 2^−lowest, makes every entry an integer; the bit length of a sum of two scaled
  // entries is at most highest − lowest + 1.
  int lowest = INT_MAX;
  int highest = INT_MIN;
  bool all_zero = true;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double value = q.coefficient(i, j);
      if (value != 0.0) {
        const Dyadic term = split(value);
        lowest = std::min(lowest, term.exponent);
        highest = std::max(highest, term.top);
        all_zero = false;
      }
    }
  }
  if (all_zero) {
    return {ExactSemidefiniteness::semidefinite, 0};
  }
  if (estimated_work(n, static_cast<double>(highest - lowest + 1)) > limits.max_work) {
    return {};
  }

  // a = 2^−lowest × (Q + Qᵀ), a positive multiple of the symmetric part.
  SymmetricIntegers a(n);
  Integer scratch;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = i; j < n; ++j) {
      for (const double value : {q.coefficient(i, j), q.coefficient(j, i)}) {
        if (value != 0.0) {
          const Dyadic term = split(value);
          add_scaled(a.at(i, j), term, term.exponent - lowest, scratch.get());
        }
      }
    }
  }

  std::vector<std::size_t> active(n);
  for (std::size_t i = 0; i < n; ++i) {
    active[i] = i;
  }
  Integer previous_pivot;
  mpz_set_ui(previous_pivot.get(), 1);
  Integer product;
  std::size_t rank = 0;
  while (true) {
    // A negative diagonal entry, or a zero one beside a nonzero entry of its row (a 2 × 2 principal minor
    // −a(i,j)² < 0), refutes semidefiniteness. A zero row constrains nothing further and leaves.
    for (const std::size_t i : active) {
      if (mpz_sgn(a.at(i, i)) < 0) {
        return {ExactSemidefiniteness::indefinite, 0};
      }
    }
    std::size_t kept = 0;
    for (const std::size_t i : active) {
      if (mpz_sgn(a.at(i, i)) == 0) {
        for (const std::size_t j : active) {
          if (mpz_sgn(a.at(i, j)) != 0) {
            return {ExactSemidefiniteness::indefinite, 0};
          }
        }
        continue;
      }
      active[kept++] = i;
    }
    active.resize(kept);
    if (active.empty()) {
      return {ExactSemidefiniteness::semidefinite, rank};
    }

    // Every remaining diagonal entry is positive; the first one is the pivot.
    const std::size_t p = active.front();
    active.erase(active.begin());
    ++rank;
    for (std::size_t x = 0; x < active.size(); ++x) {
      const std::size_t i = active[x];
      for (std::size_t y = x; y < active.size(); ++y) {
        const std::size_t j = active[y];
        mpz_ptr entry = a.at(i, j);
        mpz_mul(entry, entry, a.at(p, p));
        mpz_mul(product.get(), a.at(i, p), a.at(p, j));
        mpz_sub(entry, entry, product.get());
        // By Sylvester's identity the difference is the previous pivot times a minor of the integer
        // matrix, so the division is exact.
        mpz_divexact(entry, entry, previous_pivot.get());
      }
    }
    mpz_swap(previous_pivot.get(), a.at(p, p));
  }
}

}  // namespace qel::optimization
