// The exact decision whether the symmetric part of a square binary64 matrix is positive semidefinite.
//
// The symmetric part S = (Q + Qᵀ)/2 is what a quadratic form xᵀQx sees. Every binary64 is an integer times
// a power of two, so one power of two turns 2S into an integer matrix with the same semidefiniteness. That
// matrix is eliminated symmetrically without fractions (Bareiss), pivoting on positive diagonal entries:
// after k pivots every remaining entry is the k × k pivot minor times the corresponding entry of the Schur
// complement, and that minor is positive, so signs are those of the Schur complement. S is semidefinite
// exactly when no remaining diagonal entry is ever negative and every remaining row whose diagonal is zero
// is zero; the number of pivots is then the rank of S. Nothing is rounded and no tolerance is used.
//
// The work is bounded before any arithmetic: a matrix with more rows than `max_dimension`, or whose
// estimated cost exceeds `max_work`, is not decided (`beyond_bounds`). The estimate sums, over the
// elimination steps, the number of updated entries times the squared limb length of the Hadamard bound of
// the minors that step multiplies, with the bit length of the largest integer entry as input. It depends
// only on the matrix, so the same matrix is always decided or always declined.
#pragma once

#include <cstddef>

#include "qel/numeric/matrix.h"

namespace qel::optimization {

enum class ExactSemidefiniteness {
  semidefinite,   // S is positive semidefinite
  indefinite,     // S has a negative eigenvalue
  beyond_bounds,  // not decided: the dimension or the work estimate exceeds the limits
};

struct ExactSemidefiniteLimits {
  std::size_t max_dimension = 128;
  // In products of 64-bit limbs. Elimination takes roughly 0.4 to 1.2 ns per unit of the estimate, so
  // this keeps the exact step below about a third of a second; it admits for example n = 94 when the
  // entries span 60 bits, n = 41 when they span 500.
  double max_work = 0x1p28;
};

struct ExactSemidefiniteDecision {
  ExactSemidefiniteness decision = ExactSemidefiniteness::beyond_bounds;
  std::size_t rank = 0;  // the rank of S when it is semidefinite, else 0
};

// Decides the symmetric part of `q`, which must be square (q.rows() == q.cols()); its entries are finite by
// construction. Allocates its working integers; throws only on memory exhaustion.
[[nodiscard]] ExactSemidefiniteDecision decide_semidefinite_exactly(const numeric::Matrix& q,
                                                                    const ExactSemidefiniteLimits& limits = {});

}  // namespace qel::optimization
