// Exact rational arithmetic for the oracles of the harnesses and of the soak program: binary64 values turned
// into GMP rationals without rounding, a rational accumulator that frees what it holds, and the Farkas
// certificate check recomputed step by step in rationals.
#pragma once

#include <gmp.h>

#include <cmath>
#include <cstddef>
#include <string>

#include "qel/evidence/claim_support.h"
#include "qel/lp/linear_program.h"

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

// The first failed step of the certificate check, recomputed exactly; empty when the certificate proves
// the program infeasible.
inline std::string expected_farkas_finding(const lp::LinearProgram& program, const evidence::FarkasCertificate& c) {
  if (!lp::same_identity(c.problem_id, c.program_id, program)) return "lp.infeasibility.subject";
  const auto rows = program.rows();
  const auto variables = program.variables();
  const std::size_t m = rows.size(), n = variables.size();
  if (c.row_lower.size() != m || c.row_upper.size() != m || c.variable_lower.size() != n ||
      c.variable_upper.size() != n) {
    return "lp.infeasibility.shape";
  }
  for (const auto* y : {&c.row_lower, &c.row_upper, &c.variable_lower, &c.variable_upper}) {
    for (const double v : *y) {
      if (!std::isfinite(v) || v < 0.0) return "lp.infeasibility.signs";
    }
  }
  for (std::size_t i = 0; i < m; ++i) {
    if ((!rows[i].lower && c.row_lower[i] != 0.0) || (!rows[i].upper && c.row_upper[i] != 0.0)) {
      return "lp.infeasibility.absent_row_bound";
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    if ((!variables[j].lower && c.variable_lower[j] != 0.0) || (!variables[j].upper && c.variable_upper[j] != 0.0)) {
      return "lp.infeasibility.absent_variable_bound";
    }
  }
  const numeric::Matrix& a = program.constraints();
  for (std::size_t j = 0; j < n; ++j) {
    Rational column;
    for (std::size_t i = 0; i < m; ++i) {
      column.add_product(a.coefficient(i, j), c.row_lower[i]);
      column.add_product(a.coefficient(i, j), c.row_upper[i], true);
    }
    column.add_product(1.0, c.variable_lower[j]);
    column.add_product(1.0, c.variable_upper[j], true);
    if (column.sign() != 0) return "lp.infeasibility.stationarity";
  }
  Rational constant;
  for (std::size_t i = 0; i < m; ++i) {
    if (rows[i].lower) constant.add_product(*rows[i].lower, c.row_lower[i]);
    if (rows[i].upper) constant.add_product(*rows[i].upper, c.row_upper[i], true);
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (variables[j].lower) constant.add_product(*variables[j].lower, c.variable_lower[j]);
    if (variables[j].upper) constant.add_product(*variables[j].upper, c.variable_upper[j], true);
  }
  return constant.sign() > 0 ? std::string() : "lp.infeasibility.contradiction";
}

}  // namespace qel::fuzz
