// Farkas certificates for measurements and the long randomized check: a generator of programs whose
// certificates cancel exactly (row pairs whose products are equal and opposite, with any exponents), and
// the GMP rational verdict of a certificate.
#pragma once

#include <gmp.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "qel/core/interval.h"
#include "qel/evidence/claim_support.h"
#include "qel/lp/linear_program.h"
#include "qel/numeric/exact_test_support.h"

namespace qel::bench {

struct FarkasCase {
  lp::LinearProgramDefinition definition;
  evidence::FarkasCertificate certificate;
};

enum class FarkasVerdict { accepted, stationarity, contradiction };

// `pairs` row pairs over `n` variables, each row holding `per_row` entries. Row 2i + 1 is row 2i times
// −2^s and its multiplier that of row 2i times 2^−s, so every column cancels exactly; variables with both
// endpoints carry equal multipliers on them, which cancel too, and move the contradiction constant.
// `values` gives value() (any finite double) and pick(bound) (an integer below bound).
template <class Values>
FarkasCase paired_case(Values& values, std::size_t pairs, std::size_t n, std::size_t per_row) {
  FarkasCase c;
  auto& d = c.definition;
  d.problem_id = "problem";
  d.program_id = "program";
  d.objective.assign(n, 0.0);
  d.constraints = numeric::CsrMatrix{2 * pairs, n, {0}, {}, {}};
  c.certificate.problem_id = d.problem_id;
  c.certificate.program_id = d.program_id;
  std::vector<std::size_t> columns;
  for (std::size_t i = 0; i < pairs; ++i) {
    // Sorted distinct columns of this pair.
    columns.clear();
    const std::size_t start = values.pick(n);
    const std::size_t count = per_row < n ? per_row : n;
    const std::size_t step = 1 + values.pick(n > count ? (n - 1) / count + 1 : 1);
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t column = (start + k * step) % n;
      bool present = false;
      for (std::size_t other : columns) present = present || other == column;
      if (!present) columns.push_back(column);
    }
    std::sort(columns.begin(), columns.end());
    const double y = std::fabs(values.value());
    const int shift = static_cast<int>(values.pick(41)) - 20;
    double y_partner = std::ldexp(y, -shift);
    const bool exact_y = std::isfinite(y_partner) && std::ldexp(y_partner, shift) == y;
    std::vector<double> first;
    std::vector<double> second;
    bool exact = exact_y;
    for (std::size_t k = 0; k < columns.size(); ++k) {
      const double a = values.value();
      const double partner = -std::ldexp(a, shift);
      exact = exact && std::isfinite(partner) && std::ldexp(partner, -shift) == -a;
      first.push_back(a);
      second.push_back(partner);
    }
    if (!exact) {  // the plain opposite row with the same multiplier
      for (std::size_t k = 0; k < columns.size(); ++k) second[k] = -first[k];
      y_partner = y;
    }
    for (const std::vector<double>* row : {&first, &second}) {
      for (std::size_t k = 0; k < columns.size(); ++k) {
        d.constraints.indices.push_back(columns[k]);
        d.constraints.values.push_back((*row)[k]);
      }
      d.constraints.offsets.push_back(d.constraints.values.size());
    }
    d.rows.push_back(Interval{values.value(), std::nullopt});
    d.rows.push_back(Interval{values.value(), std::nullopt});
    c.certificate.row_lower.push_back(y);
    c.certificate.row_lower.push_back(y_partner);
  }
  c.certificate.row_upper.assign(2 * pairs, 0.0);
  for (std::size_t j = 0; j < n; ++j) {
    if (values.pick(2) == 0) {
      d.variables.push_back(Interval{std::nullopt, std::nullopt});
      c.certificate.variable_lower.push_back(0.0);
      c.certificate.variable_upper.push_back(0.0);
    } else {
      double low = values.value();
      double high = values.value();
      if (high < low) std::swap(low, high);
      d.variables.push_back(Interval{low, high});
      const double v = std::fabs(values.value());
      c.certificate.variable_lower.push_back(v);
      c.certificate.variable_upper.push_back(v);
    }
  }
  return c;
}

// The verdict of steps stationarity and contradiction in GMP rationals; the certificate must already have
// the program's subject and shape and nonnegative multipliers on present endpoints only.
class RationalFarkasVerdict {
 public:
  RationalFarkasVerdict() { mpq_inits(sum_, product_, factor_, nullptr); }
  RationalFarkasVerdict(const RationalFarkasVerdict&) = delete;
  RationalFarkasVerdict& operator=(const RationalFarkasVerdict&) = delete;
  ~RationalFarkasVerdict() {
    for (__mpq_struct& column : columns_) mpq_clear(&column);
    mpq_clears(sum_, product_, factor_, nullptr);
  }

  FarkasVerdict operator()(const lp::LinearProgramDefinition& d, const evidence::FarkasCertificate& c) {
    const std::size_t n = d.variables.size();
    while (columns_.size() < n) {
      columns_.emplace_back();
      mpq_init(&columns_.back());
    }
    for (std::size_t j = 0; j < n; ++j) mpq_set_ui(&columns_[j], 0, 1);
    for (std::size_t i = 0; i < d.rows.size(); ++i) {
      for (std::size_t k = d.constraints.offsets[i]; k < d.constraints.offsets[i + 1]; ++k) {
        add(&columns_[d.constraints.indices[k]], d.constraints.values[k], c.row_lower[i], false);
        add(&columns_[d.constraints.indices[k]], d.constraints.values[k], c.row_upper[i], true);
      }
    }
    for (std::size_t j = 0; j < n; ++j) {
      add(&columns_[j], 1.0, c.variable_lower[j], false);
      add(&columns_[j], 1.0, c.variable_upper[j], true);
      if (mpq_sgn(&columns_[j]) != 0) return FarkasVerdict::stationarity;
    }
    mpq_set_ui(sum_, 0, 1);
    const auto endpoints = [&](const std::vector<Interval>& intervals, const std::vector<double>& lower,
                               const std::vector<double>& upper) {
      for (std::size_t i = 0; i < intervals.size(); ++i) {
        if (intervals[i].lower) add(sum_, *intervals[i].lower, lower[i], false);
        if (intervals[i].upper) add(sum_, *intervals[i].upper, upper[i], true);
      }
    };
    endpoints(d.rows, c.row_lower, c.row_upper);
    endpoints(d.variables, c.variable_lower, c.variable_upper);
    return mpq_sgn(sum_) > 0 ? FarkasVerdict::accepted : FarkasVerdict::contradiction;
  }

  // Adds a × b (subtracts when `negate`) to `target`.
  void add(mpq_ptr target, double a, double b, bool negate) {
    mpq_set_d(product_, a);
    mpq_set_d(factor_, b);
    mpq_mul(product_, product_, factor_);
    if (negate) {
      mpq_sub(target, target, product_);
    } else {
      mpq_add(target, target, product_);
    }
  }

 private:
  std::vector<__mpq_struct> columns_;  // initialised one by one; moved bitwise when the vector grows
  mpq_t sum_;
  mpq_t product_;
  mpq_t factor_;
};

}  // namespace qel::bench
