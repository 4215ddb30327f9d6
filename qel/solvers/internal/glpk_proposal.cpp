#include "qel/solvers/internal/glpk_proposal.h"

#include <algorithm>
#include <cmath>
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

// Scratch integers of the moved bounds, reused from bound to bound.
struct MoveScratch {
  mpq_class bound;
  mpz_class numerator;
  mpz_class denominator;
};

// (bound − value) · 2^−exponent as the nearest binary64 value or one beside it, clamped. The quotient of
// the exact numerator and denominator is formed from their leading 53 bits: the correction form only
// steers GLPK, whose answer is judged exactly, so it needs no correct rounding, and no rational is
// reduced. A difference that is a binary64 value of a dyadic value comes out exact.
double moved(double bound, const mpq_class& value, long exponent, MoveScratch& scratch) {
  mpq_set_d(scratch.bound.get_mpq_t(), bound);
  // (b_n / b_d) − (v_n / v_d) = (b_n v_d − v_n b_d) / (b_d v_d).
  mpz_mul(scratch.numerator.get_mpz_t(), scratch.bound.get_num_mpz_t(), value.get_den_mpz_t());
  mpz_submul(scratch.numerator.get_mpz_t(), value.get_num_mpz_t(), scratch.bound.get_den_mpz_t());
  if (sgn(scratch.numerator) == 0) return 0.0;
  mpz_mul(scratch.denominator.get_mpz_t(), scratch.bound.get_den_mpz_t(), value.get_den_mpz_t());
  long numerator_exponent = 0;
  long denominator_exponent = 0;
  const double n = mpz_get_d_2exp(&numerator_exponent, scratch.numerator.get_mpz_t());
  const double d = mpz_get_d_2exp(&denominator_exponent, scratch.denominator.get_mpz_t());
  const long total = numerator_exponent - denominator_exponent - exponent;
  if (total > 100) return n > 0 ? kLargestCorrectionBound : -kLargestCorrectionBound;
  if (total < -1100) return 0.0;
  return std::clamp(std::ldexp(n / d, static_cast<int>(total)), -kLargestCorrectionBound, kLargestCorrectionBound);
}

Interval moved_bounds(const Interval& bounds, const mpq_class& value, long exponent, MoveScratch& scratch) {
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
Proposal evaluated(const GlpkProblem& problem, const SolveOutcome& outcome, const LinearForm& form,
                   ExactWork& work) {
  Proposal proposal{outcome.end, outcome.termination, {}, {}, std::nullopt, false};
  if (!problem.alive() || outcome.end == SolveEnd::stopped || outcome.end == SolveEnd::failed) return proposal;
  std::tie(proposal.row_status, proposal.col_status) = problem.basis();
  proposal.values = exact_basis_values(form, proposal.row_status, proposal.col_status, work);
  proposal.holds = proposal.values && keeps_bounds(form, *proposal.values);
  return proposal;
}

}  // namespace

Proposal propose(const LinearForm& form, ExactWork& work) {
  GlpkProblem problem(form);
  const SolveOutcome outcome = run_simplex(problem, work.control);
  return evaluated(problem, outcome, form, work);
}

std::optional<LinearForm> correction_form(const LinearForm& form, const BasisValues& values) {
  const mpq_class violation = largest_violation(form, values);
  if (sgn(violation) == 0) return std::nullopt;
  const long exponent = static_cast<long>(mpz_sizeinbase(violation.get_num_mpz_t(), 2)) -
                        static_cast<long>(mpz_sizeinbase(violation.get_den_mpz_t(), 2));
  // The same rows, columns and objective; only the bounds move.
  LinearForm correction = form;
  MoveScratch scratch;
  for (std::size_t j = 0; j < form.cols; ++j) {
    correction.col_bounds[j] = moved_bounds(form.col_bounds[j], values.cols[j], exponent, scratch);
  }
  for (std::size_t i = 0; i < form.rows; ++i) {
    correction.row_bounds[i] = moved_bounds(form.row_bounds[i], values.rows[i], exponent, scratch);
  }
  return correction;
}

Proposal refine(const LinearForm& form, const Proposal& from, ExactWork& work) {
  if (!from.values) return {};
  const std::optional<LinearForm> correction = correction_form(form, *from.values);
  if (!correction) return {};
  GlpkProblem problem(*correction);
  problem.set_basis(from.row_status, from.col_status);
  const SolveOutcome outcome = run_simplex(problem, work.control);
  Proposal warm = evaluated(problem, outcome, form, work);
  if (work.ended() || !warm.values || warm.holds || warm.row_status != from.row_status ||
      warm.col_status != from.col_status) {
    return warm;
  }
  // GLPK stopped at once on the basis it started from (its phase 1 works on bounds it adjusts to the
  // current point, so a basis exact arithmetic refuses can look optimal to it): the correction form is
  // solved once more from the standard basis, whose path often ends elsewhere.
  GlpkProblem cold(*correction);
  return evaluated(cold, run_simplex(cold, work.control), form, work);
}

}  // namespace qel::solvers::detail
