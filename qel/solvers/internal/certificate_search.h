// The search for a binary64 Farkas certificate beyond the positive multiples of exact multipliers.
//
// An exact Farkas combination y of a program's rows has binary64 multiples only when every entry of y and
// of s = −Aᵀy fits a 53-bit significand after one common scale. Two searches find certificates that this
// misses; each returns only certificates that `lp::check_farkas_certificate` accepts on the program.
//
// - The absorbing row. A row whose stored coefficients are all one value (the weights row Σ λ = 1 of a
//   membership program) enters every column it touches alike, so its multiplier b can take the rounding of
//   the others: the other rows' multipliers are made primitive integers (kept exactly when they fit 53
//   bits, so that a combination exactly orthogonal to some columns stays so) or rounded to a shorter
//   significand, and b is chosen as the binary64 value nearest the edge its columns' signs allow, so that
//   the tightest column keeps a tiny multiplier (2^-52 of its scale, say) instead of one of 60 bits.
// - Binary scales. Rows and columns scaled by powers of two, exactly, so that each one's largest
//   coefficient lies in [1, 2): a program whose data spans far from 1 (integers times 2^-541) becomes one
//   that GLPK and the exact phases treat as the well-scaled program it is. A certificate y', s' of the
//   scaled program maps back exactly to y = 2^r y', s = 2^-c s' when no multiplier leaves binary64's range.
#pragma once

#include <gmpxx.h>

#include <optional>
#include <span>
#include <vector>

#include "qel/evidence/claim_support.h"
#include "qel/lp/linear_program.h"

namespace qel::solvers::detail {

// A certificate from exact row multipliers y (one per row, a Farkas combination: the signs of y and of
// −Aᵀy name present endpoints and the combination's constant is positive) through the absorbing row;
// nullopt when the program has no absorbing row or no choice is accepted.
[[nodiscard]] std::optional<evidence::FarkasCertificate> absorbed_certificate(const lp::LinearProgram& program,
                                                                              std::span<const mpq_class> y);

// The power-of-two exponents of the scaling: row i by 2^rows[i], column j by 2^cols[j].
struct BinaryScales {
  std::vector<int> rows;
  std::vector<int> cols;
};

// The scales that bring each row's largest coefficient into [1, 2), then each column's of the scaled rows;
// nullopt when every scale is 0 (nothing to do).
[[nodiscard]] std::optional<BinaryScales> equilibrating_scales(const lp::LinearProgram& program);

// The program with row i and its bounds times 2^rows[i], column j times 2^cols[j] and its bounds times
// 2^-cols[j], and no objective (only its feasibility matters); same identities. Nullopt when a scaled value
// would not be exact (it would leave binary64's range or lose bits below it).
[[nodiscard]] std::optional<lp::LinearProgram> scaled_program(const lp::LinearProgram& program,
                                                              const BinaryScales& scales);

// A certificate of the scaled program mapped back to the program: row multipliers times 2^rows[i],
// variable multipliers times 2^-cols[j], the program's identities; nullopt when a value would not be exact
// or the program's check refuses the result.
[[nodiscard]] std::optional<evidence::FarkasCertificate> unscaled_certificate(
    const lp::LinearProgram& program, const BinaryScales& scales, const evidence::FarkasCertificate& scaled);

}  // namespace qel::solvers::detail
