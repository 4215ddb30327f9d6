// Exact solution of a nonsingular integer system A X = B by p-adic (Dixon) lifting, observing a run
// control throughout.
//
// A (size × size) and B (size × sides) are integers. One word prime p (between 2^49 and 2^50) is chosen,
// A is factorised modulo p once (a blocked LU with row pivoting, the trailing updates by FLINT's modular
// matrix products), and then each lifting step solves A x ≡ r (mod p) from the factors and replaces r by
// (r − A x) / p, exactly; after k steps the digits x give A⁻¹B modulo p^k. k is set by Hadamard's bound so
// that p^k exceeds 2·N·D, D bounding |det A| and N every Cramer numerator, and each solution entry is then
// the unique fraction of numerator at most N and denominator at most D congruent to it (rational
// reconstruction, FLINT's; once a common denominator is known most entries need one product only).
//
// The work is about size² word operations per step and right-hand side plus size³/3 for the factorisation,
// so the run control is observed before every lifting step, between blocks of the factorisation and
// between entries of the reconstruction: at a 501 × 501 basis of full-mantissa data every unit takes well
// under a millisecond, the largest (one block's trailing update) a few. A system whose estimated work passes
// `kLargestExactWork` is not attempted.
//
// A system singular modulo every prime tried (three) counts as singular: a nonsingular integer matrix is
// singular modulo a given 50-bit prime only when that prime divides its determinant, so this errs only on
// a matrix built for those primes, and then only by declining to solve.
#pragma once

#include <gmpxx.h>

#include <cstddef>
#include <span>
#include <vector>

#include "qel/solvers/internal/exact_work.h"

namespace qel::solvers::detail {

enum class LiftEnd { solved, singular, halted };

// The solutions as integers over one positive common denominator: X[c][k] = numerators[c][k] / denominator.
struct LiftedSolution {
  LiftEnd end = LiftEnd::singular;
  mpz_class denominator;
  std::vector<std::vector<mpz_class>> numerators;  // one vector per right-hand side column
};

// `system` holds `size` rows of `width` integers, the matrix's size columns then the right-hand sides'. On
// a stop or a refused estimate the end is `halted` and `work` says which.
[[nodiscard]] LiftedSolution padic_solve(std::span<const mpz_class> system, std::size_t size, std::size_t width,
                                         ExactWork& work);

}  // namespace qel::solvers::detail
