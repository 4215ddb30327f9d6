#include "qel/lp/farkas_certificate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>

#include "qel/numeric/binary64.h"
#include "qel/numeric/fixed_point_sum.h"

namespace qel::lp {
namespace {

std::vector<Diagnostic> refuted(const char* field, const char* message) {
  return {make_diagnostic(Severity::refuted, field, message)};
}

bool all_nonnegative(const std::vector<double>& multipliers) {
  for (const double y : multipliers) {
    // −0 compares equal to 0 and passes; NaN fails the comparison.
    if (!(std::isfinite(y) && y >= 0.0)) return false;
  }
  return true;
}

// An absent endpoint admits only a zero multiplier (−0 included).
bool absent_endpoints_unused(std::span<const Interval> intervals, const std::vector<double>& lower,
                             const std::vector<double>& upper) {
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    if (!intervals[i].lower && lower[i] != 0.0) return false;
    if (!intervals[i].upper && upper[i] != 0.0) return false;
  }
  return true;
}

using numeric::Binary64Parts;
using numeric::detail::FixedPointSum;

// The sign of the exact sum of the terms `each_term` visits (it is called twice with a visitor of
// (factor, multiplier, negate)): a first pass opens the stack sum's window over the digits the terms reach,
// the second adds them. Zero factors or multipliers contribute nothing; all values are finite here.
template <class EachTerm>
int exact_sign(EachTerm&& each_term) {
  std::uint32_t first = ~std::uint32_t{0};
  std::uint32_t end = 0;
  each_term([&](double factor, double multiplier, bool) {
    const Binary64Parts a = numeric::decompose(factor);
    const Binary64Parts b = numeric::decompose(multiplier);
    if (a.significand == 0 || b.significand == 0) return;
    const std::uint32_t digit = FixedPointSum::digit_of(a, b);
    first = std::min(first, digit);
    end = std::max(end, digit + FixedPointSum::kProductDigits);
  });
  if (end == 0) return 0;
  FixedPointSum sum;
  sum.open(first, end);
  each_term([&](double factor, double multiplier, bool negate) {
    const Binary64Parts a = numeric::decompose(factor);
    const Binary64Parts b = numeric::decompose(multiplier);
    if (a.significand == 0 || b.significand == 0) return;
    sum.add_product(a, b, negate);
  });
  return sum.sign();
}

// Stationarity of every column, Aᵀ(row_lower − row_upper) + variable_lower − variable_upper = 0, each sum
// exact. The columns are taken in blocks of kBlockColumns, one sum per column of the block: a first pass
// sorts the nonzero products of the matrix into their block (a few hundred sequential streams, where
// sorting them into single columns would scatter every write), then each block opens its columns' windows
// over the digits their terms reach and adds the terms. Which column fails is not observable, only whether
// one does.
constexpr std::size_t kBlockColumns = 128;

// One product coefficient × multiplier, both nonzero, and its column within the block; subtracted when
// kSubtract is set (a row_upper multiplier).
struct BlockProduct {
  double coefficient;
  double multiplier;
  std::uint32_t column;
};
constexpr std::uint32_t kSubtract = std::uint32_t{1} << 31;

bool stationary(const numeric::CsrMatrix& csr, std::size_t n, const evidence::FarkasCertificate& certificate) {
  const std::size_t blocks = (n + kBlockColumns - 1) / kBlockColumns;
  const std::size_t m = csr.offsets.size() - 1;
  // Each row's products, once to count them and once to place them.
  const auto each_product = [&](auto&& visit) {
    for (std::size_t i = 0; i < m; ++i) {
      const double lower = certificate.row_lower[i];
      const double upper = certificate.row_upper[i];
      if (lower == 0.0 && upper == 0.0) continue;
      for (std::size_t k = csr.offsets[i]; k < csr.offsets[i + 1]; ++k) {
        const double coefficient = csr.values[k];
        if (coefficient == 0.0) continue;
        if (lower != 0.0) visit(csr.indices[k], coefficient, lower, false);
        if (upper != 0.0) visit(csr.indices[k], coefficient, upper, true);
      }
    }
  };
  std::vector<std::size_t> start(blocks + 1, 0);
  each_product([&](std::size_t column, double, double, bool) { ++start[column / kBlockColumns + 1]; });
  for (std::size_t b = 0; b < blocks; ++b) start[b + 1] += start[b];
  // Every place is written before it is read.
  const auto products = std::make_unique_for_overwrite<BlockProduct[]>(start[blocks]);
  // Each block's next free place is kept in start[b] while filling, and restored afterwards.
  each_product([&](std::size_t column, double coefficient, double multiplier, bool subtract) {
    const auto local = static_cast<std::uint32_t>(column % kBlockColumns);
    products[start[column / kBlockColumns]++] = {coefficient, multiplier, subtract ? local | kSubtract : local};
  });
  for (std::size_t b = blocks; b > 0; --b) start[b] = start[b - 1];
  start[0] = 0;

  const auto sums = std::make_unique_for_overwrite<FixedPointSum[]>(kBlockColumns);
  std::uint32_t first[kBlockColumns];
  std::uint32_t end[kBlockColumns];
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t base = b * kBlockColumns;
    const std::size_t width = std::min(kBlockColumns, n - base);
    const std::span<const BlockProduct> block(products.get() + start[b], start[b + 1] - start[b]);
    std::fill_n(first, width, ~std::uint32_t{0});
    std::fill_n(end, width, std::uint32_t{0});
    const auto reach = [&](std::uint32_t column, const Binary64Parts& a, const Binary64Parts& y) {
      const std::uint32_t digit = FixedPointSum::digit_of(a, y);
      first[column] = std::min(first[column], digit);
      end[column] = std::max(end[column], digit + FixedPointSum::kProductDigits);
    };
    for (const BlockProduct& product : block) {
      reach(product.column & ~kSubtract, numeric::decompose(product.coefficient),
            numeric::decompose(product.multiplier));
    }
    const Binary64Parts one = numeric::decompose(1.0);
    for (std::uint32_t c = 0; c < width; ++c) {
      for (const double y : {certificate.variable_lower[base + c], certificate.variable_upper[base + c]}) {
        if (y != 0.0) reach(c, one, numeric::decompose(y));
      }
      sums[c].reset();
      if (end[c] != 0) sums[c].open(first[c], end[c]);
    }
    for (const BlockProduct& product : block) {
      sums[product.column & ~kSubtract].add_product(numeric::decompose(product.coefficient),
                                                    numeric::decompose(product.multiplier),
                                                    (product.column & kSubtract) != 0);
    }
    for (std::uint32_t c = 0; c < width; ++c) {
      const double lower = certificate.variable_lower[base + c];
      const double upper = certificate.variable_upper[base + c];
      if (lower != 0.0) sums[c].add_product(one, numeric::decompose(lower), false);
      if (upper != 0.0) sums[c].add_product(one, numeric::decompose(upper), true);
      if (end[c] != 0 && sums[c].sign() != 0) return false;
    }
  }
  return true;
}

}  // namespace

FarkasCheckResult check_farkas_certificate(const LinearProgram& program,
                                           const evidence::FarkasCertificate& certificate) {
  if (!same_identity(certificate.problem_id, certificate.program_id, program)) {
    return std::vector<Diagnostic>{make_diagnostic(Severity::mismatch, "lp.infeasibility.subject",
                                                   "Certificate belongs to a different immutable linear program.")};
  }
  const auto rows = program.rows();
  const auto variables = program.variables();
  const std::size_t m = rows.size();
  const std::size_t n = variables.size();
  if (certificate.row_lower.size() != m || certificate.row_upper.size() != m ||
      certificate.variable_lower.size() != n || certificate.variable_upper.size() != n) {
    return refuted("lp.infeasibility.shape",
                   "Farkas multiplier dimensions must match every row and variable endpoint.");
  }
  if (!all_nonnegative(certificate.row_lower) || !all_nonnegative(certificate.row_upper) ||
      !all_nonnegative(certificate.variable_lower) || !all_nonnegative(certificate.variable_upper)) {
    return refuted("lp.infeasibility.signs", "Farkas multipliers must be finite and nonnegative.");
  }
  if (!absent_endpoints_unused(rows, certificate.row_lower, certificate.row_upper)) {
    return refuted("lp.infeasibility.absent_row_bound", "An absent row endpoint must have zero multiplier.");
  }
  if (!absent_endpoints_unused(variables, certificate.variable_lower, certificate.variable_upper)) {
    return refuted("lp.infeasibility.absent_variable_bound",
                   "An absent variable endpoint must have zero multiplier.");
  }

  const auto* csr = std::get_if<numeric::CsrMatrix>(&program.constraints().storage());
  if (csr == nullptr) {
    throw std::logic_error("linear program constraints are not CSR");
  }
  if (!stationary(*csr, n, certificate)) {
    return refuted("lp.infeasibility.stationarity", "Exact dyadic Farkas stationarity is nonzero.");
  }
  const int constant = exact_sign([&](auto&& term) {
    const auto endpoints = [&](std::span<const Interval> intervals, const std::vector<double>& lower,
                               const std::vector<double>& upper) {
      for (std::size_t i = 0; i < intervals.size(); ++i) {
        if (intervals[i].lower) term(*intervals[i].lower, lower[i], false);
        if (intervals[i].upper) term(*intervals[i].upper, upper[i], true);
      }
    };
    endpoints(rows, certificate.row_lower, certificate.row_upper);
    endpoints(variables, certificate.variable_lower, certificate.variable_upper);
  });
  if (constant <= 0) {
    return refuted("lp.infeasibility.contradiction", "Exact dyadic contradiction constant must be strictly positive.");
  }
  return certificate;
}

}  // namespace qel::lp
