// Exact rational arithmetic for the harnesses' oracles: binary64 values turned into GMP rationals without
// rounding, and a rational accumulator that frees what it holds.
#pragma once

#include <gmp.h>

namespace qel::fuzz {

class Rational {
 public:
  Rational() { mpq_init(value_); }
  explicit Rational(double d) : Rational() { mpq_set_d(value_, d); }  // exact for every finite double
  ~Rational() { mpq_clear(value_); }
  Rational(const Rational&) = delete;
  Rational& operator=(const Rational&) = delete;

  // value += a · b (or −= when `subtract`), exactly.
  void add_product(double a, double b, bool subtract = false) {
    Rational p(a);
    Rational q(b);
    mpq_mul(p.value_, p.value_, q.value_);
    if (subtract) {
      mpq_sub(value_, value_, p.value_);
    } else {
      mpq_add(value_, value_, p.value_);
    }
  }
  [[nodiscard]] int sign() const { return mpq_sgn(value_); }

 private:
  mpq_t value_;
};

}  // namespace qel::fuzz
