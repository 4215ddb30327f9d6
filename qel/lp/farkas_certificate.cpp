#include "qel/lp/farkas_certificate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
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

// The stationarity terms column by column: for column j, at [start[j], start[j + 1]) in row order, each
// stored coefficient with its row's two multipliers. Gathered in one pass over the rows, so that each
// column's sum is then formed from contiguous memory in one stack accumulator.
struct ColumnTerms {
  struct Entry {
    double coefficient;
    double lower;  // row_lower of the entry's row
    double upper;  // row_upper of the entry's row
  };
  std::vector<std::size_t> start;
  std::vector<Entry> entries;
};

ColumnTerms by_column(const numeric::CsrMatrix& csr, std::size_t n, const sets::FarkasCertificate& certificate) {
  ColumnTerms columns;
  columns.start.assign(n + 1, 0);
  for (const std::size_t column : csr.indices) ++columns.start[column + 1];
  for (std::size_t j = 0; j < n; ++j) columns.start[j + 1] += columns.start[j];
  columns.entries.resize(csr.indices.size());
  // Each column's next free place is kept in start[j] while filling, and restored afterwards.
  for (std::size_t i = 0; i + 1 < csr.offsets.size(); ++i) {
    const double lower = certificate.row_lower[i];
    const double upper = certificate.row_upper[i];
    for (std::size_t k = csr.offsets[i]; k < csr.offsets[i + 1]; ++k) {
      columns.entries[columns.start[csr.indices[k]]++] = {csr.values[k], lower, upper};
    }
  }
  for (std::size_t j = n; j > 0; --j) columns.start[j] = columns.start[j - 1];
  columns.start[0] = 0;
  return columns;
}

}  // namespace

FarkasCheckResult check_farkas_certificate(const LinearProgram& program, const sets::FarkasCertificate& certificate) {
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
  // Stationarity column by column, each sum exact: a·row_lower[i] − a·row_upper[i] over the column's
  // entries, then + variable_lower[j] − variable_upper[j]. Only the order of the columns is observable.
  const ColumnTerms columns = by_column(*csr, n, certificate);
  for (std::size_t j = 0; j < n; ++j) {
    const int sign = exact_sign([&](auto&& term) {
      for (std::size_t k = columns.start[j]; k < columns.start[j + 1]; ++k) {
        const ColumnTerms::Entry& entry = columns.entries[k];
        term(entry.coefficient, entry.lower, false);
        term(entry.coefficient, entry.upper, true);
      }
      term(1.0, certificate.variable_lower[j], false);
      term(1.0, certificate.variable_upper[j], true);
    });
    if (sign != 0) {
      return refuted("lp.infeasibility.stationarity", "Exact dyadic Farkas stationarity is nonzero.");
    }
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
