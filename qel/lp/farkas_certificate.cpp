#include "qel/lp/farkas_certificate.h"

#include <cmath>
#include <compare>
#include <cstddef>
#include <span>
#include <stdexcept>

#include "qel/lp/dyadic_accumulator.h"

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

// Adds lᵀ lower − uᵀ upper over the present endpoints.
void add_endpoints(SignedDyadic& sum, std::span<const Interval> intervals, const std::vector<double>& lower,
                   const std::vector<double>& upper) {
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    if (intervals[i].lower) sum.add_product(*intervals[i].lower, lower[i]);
    if (intervals[i].upper) sum.add_product(*intervals[i].upper, upper[i], true);
  }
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
  // One exact pair per column; a pair's limbs grow only as far as its contributions reach.
  std::vector<SignedDyadic> columns(n);
  for (std::size_t i = 0; i < m; ++i) {
    for (std::size_t k = csr->offsets[i]; k < csr->offsets[i + 1]; ++k) {
      SignedDyadic& column = columns[csr->indices[k]];
      column.add_product(csr->values[k], certificate.row_lower[i]);
      column.add_product(csr->values[k], certificate.row_upper[i], true);
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    columns[j].add_product(1.0, certificate.variable_lower[j]);
    columns[j].add_product(1.0, certificate.variable_upper[j], true);
    if (columns[j].sign() != std::strong_ordering::equal) {
      return refuted("lp.infeasibility.stationarity", "Exact dyadic Farkas stationarity is nonzero.");
    }
  }

  SignedDyadic constant;
  add_endpoints(constant, rows, certificate.row_lower, certificate.row_upper);
  add_endpoints(constant, variables, certificate.variable_lower, certificate.variable_upper);
  if (constant.sign() != std::strong_ordering::greater) {
    return refuted("lp.infeasibility.contradiction", "Exact dyadic contradiction constant must be strictly positive.");
  }
  return certificate;
}

}  // namespace qel::lp
