#include "qel/solvers/glpk_proposal.h"

#include <algorithm>
#include <cstddef>
#include <tuple>

namespace qel::solvers::detail {
namespace {

// Which bounds the values break and by how much: the largest violation, exact.
mpq_class largest_violation(const LinearForm& form, const BasisValues& values) {
  mpq_class largest = 0;
  mpq_class gap;
  const auto account = [&](const mpq_class& value, const Interval& bounds) {
    if (bounds.lower) {
      gap = *bounds.lower;
      gap -= value;
      if (gap > largest) largest = gap;
    }
    if (bounds.upper) {
      gap = value;
      gap -= *bounds.upper;
      if (gap > largest) largest = gap;
    }
  };
  for (std::size_t j = 0; j < form.cols; ++j) account(values.cols[j], form.col_bounds[j]);
  for (std::size_t i = 0; i < form.rows; ++i) account(values.rows[i], form.row_bounds[i]);
  return largest;
}

// (bound − value) · 2^−exponent, rounded toward zero and clamped.
double moved(double bound, const mpq_class& value, long exponent, mpq_class& scratch) {
  scratch = bound;
  scratch -= value;
  if (exponent >= 0) {
    mpq_div_2exp(scratch.get_mpq_t(), scratch.get_mpq_t(), static_cast<mp_bitcnt_t>(exponent));
  } else {
    mpq_mul_2exp(scratch.get_mpq_t(), scratch.get_mpq_t(), static_cast<mp_bitcnt_t>(-exponent));
  }
  return std::clamp(scratch.get_d(), -kLargestCorrectionBound, kLargestCorrectionBound);
}

Interval moved_bounds(const Interval& bounds, const mpq_class& value, long exponent, mpq_class& scratch) {
  Interval result;
  if (bounds.lower) result.lower = moved(*bounds.lower, value, exponent, scratch);
  if (bounds.upper) {
    // A fixed bound moves once, so that it stays fixed.
    result.upper = bounds.lower && *bounds.lower == *bounds.upper ? *result.lower
                                                                   : moved(*bounds.upper, value, exponent, scratch);
  }
  return result;
}

// The final basis of a solve of `problem`, evaluated exactly on `form` (the form the problem was loaded
// with, or the form whose correction it was loaded with).
Proposal evaluated(const GlpkProblem& problem, const SolveOutcome& outcome, const LinearForm& form) {
  Proposal proposal{outcome.end, outcome.termination, {}, {}, std::nullopt, false};
  if (!problem.alive() || outcome.end == SolveEnd::stopped || outcome.end == SolveEnd::failed) return proposal;
  std::tie(proposal.row_status, proposal.col_status) = problem.basis();
  proposal.values = exact_basis_values(form, proposal.row_status, proposal.col_status);
  proposal.holds = proposal.values && keeps_bounds(form, *proposal.values);
  return proposal;
}

}  // namespace

Proposal propose(const LinearForm& form, const RunControl& control) {
  GlpkProblem problem(form);
  const SolveOutcome outcome = run_simplex(problem, control);
  return evaluated(problem, outcome, form);
}

std::optional<LinearForm> correction_form(const LinearForm& form, const BasisValues& values) {
  const mpq_class violation = largest_violation(form, values);
  if (sgn(violation) == 0) return std::nullopt;
  const long exponent = static_cast<long>(mpz_sizeinbase(violation.get_num_mpz_t(), 2)) -
                        static_cast<long>(mpz_sizeinbase(violation.get_den_mpz_t(), 2));
  LinearForm correction;
  correction.rows = form.rows;
  correction.cols = form.cols;
  correction.offsets = form.offsets;
  correction.indices = form.indices;
  correction.values = form.values;
  correction.objective = form.objective;
  correction.row_bounds.resize(form.rows);
  correction.col_bounds.resize(form.cols);
  mpq_class scratch;
  for (std::size_t j = 0; j < form.cols; ++j) {
    correction.col_bounds[j] = moved_bounds(form.col_bounds[j], values.cols[j], exponent, scratch);
  }
  for (std::size_t i = 0; i < form.rows; ++i) {
    correction.row_bounds[i] = moved_bounds(form.row_bounds[i], values.rows[i], exponent, scratch);
  }
  return correction;
}

Proposal refine(const LinearForm& form, const Proposal& from, const RunControl& control) {
  if (!from.values) return {};
  const std::optional<LinearForm> correction = correction_form(form, *from.values);
  if (!correction) return {};
  GlpkProblem problem(*correction);
  problem.set_basis(from.row_status, from.col_status);
  const SolveOutcome outcome = run_simplex(problem, control);
  Proposal warm = evaluated(problem, outcome, form);
  if (!warm.values || warm.holds || warm.row_status != from.row_status || warm.col_status != from.col_status) {
    return warm;
  }
  // GLPK stopped at once on the basis it started from (its phase 1 works on bounds it adjusts to the
  // current point, so a basis exact arithmetic refuses can look optimal to it): the correction form is
  // solved once more from the standard basis, whose path often ends elsewhere.
  GlpkProblem cold(*correction);
  return evaluated(cold, run_simplex(cold, control), form);
}

}  // namespace qel::solvers::detail
