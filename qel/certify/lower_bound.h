// A proven lower bound on the optimal cost of a published problem, from any multipliers of its exported
// program (program.h), by weak duality.
//
// With multipliers y for the equality rows and y' ≥ 0 for the inequality rows, every feasible z satisfies
//   f(z) ≥ f(z) + yᵀ(E z − e) + y'ᵀ(G z − g) ≥ t(z) + yᵀ(E z − e) + y'ᵀ(G z − g),
// where t is the tangent of the convex objective at the plan (f itself when linear): the stage costs at
// (x_k, u_k) and the terminal objective at x_T, each a part on its own coordinates. The
// right side is affine in z, d·z + constant, and its minimum over the box lower ≤ z ≤ upper, which holds
// every feasible z, is the bound: the constant plus, per coordinate, d_j times the bound its sign selects.
// A nonzero d_j on an unbounded side would make it −∞; the solver's d_j is never exactly zero, so the
// dynamics multipliers are not taken as given but recomputed backwards (the costate recursion)
//   ν(T−1) = β_T − h_T,   ν(k−1) = β_k − h_k + A_kᵀ ν(k),   ν_initial = β_0 − h_0 + A_0ᵀ ν(0),
// where h_k collects the tangent's gradient and the other rows' multipliers on x_k and β_k is the part of the solver's own reduced
// cost on x_k that a finite bound of x_k can pay (zero on unbounded sides). Then d on every state
// coordinate is exactly β, so free states cost nothing, and the controls' d follows from ν. A control's d
// is never exactly zero either; where a stage cost's block [[Q, S], [Sᵀ, R]] is proven, exactly, to stay
// positive semidefinite with δ > 0 taken off the diagonal of the controls open on a side (in some stage),
// the cost is at least its tangent plus ½δ|u − ū|² over them (ū the plan), and each such control adds the
// better of its box minimum and the unconstrained minimum d·ū − d²/(2δ), which is finite. Without such curvature (no quadratic stage cost, or
// a singular one in u) a price on an open side of a control still gives −∞. Negative
// inequality multipliers count as zero. Whatever the multipliers, the result is a valid bound; the better
// they are, the closer it is to the optimum.
//
// Nothing is computed in plain binary64: the recursion and every sum are enclosed in intervals rounded
// outwards (the processor's upward rounding, restored afterwards), so the bound is rounded down and the gap
// up. Convexity is taken only from an exact decision, for each quadratic part: its recorded exact
// semidefiniteness, or the exact decision made here when its evidence holds only eigenvalues.
#pragma once

#include <vector>

#include "qel/certify/program.h"
#include "qel/core/diagnostic.h"
#include "qel/verification/trajectory_witness.h"

namespace qel::certify {

// Multipliers of the exported rows, in their order, with the sign of the Lagrangian above: `inequality`
// ≥ 0 at an optimum. SciPy's linprog marginals are their negatives; CVXOPT's y and z are these.
struct Multipliers {
  std::vector<double> equality;
  std::vector<double> inequality;

  friend bool operator==(const Multipliers&, const Multipliers&) = default;
};

// Shape and finiteness, every failure reported: a wrong length gives (invalid, "multipliers.equality" or
// "multipliers.inequality", "wrong shape or nonfinite value"); with the right length, each infinite or NaN
// entry gives the same under the indexed path, e.g. "multipliers.inequality[3]".
[[nodiscard]] std::vector<Diagnostic> check_multipliers(const ExportedProgram& program,
                                                        const Multipliers& multipliers);

struct ProvenBound {
  double lower_bound = 0.0;  // ≤ the optimal cost; −∞ when the multipliers leave it unbounded
  double plan_cost = 0.0;    // ≥ the exact cost of the plan (stage costs and terminal objective)
  double gap = 0.0;          // ≥ plan cost − optimal cost; +∞ with an unbounded lower bound
};

// The bound for `multipliers` (checked by check_multipliers) at the plan `witness`, of which the terminal
// state is read, and with stage costs every state and control. Fails with one Diagnostic: (invalid,
// "certify.witness", "wrong shape or nonfinite value") when what is read has the wrong shape or is not
// finite; (unsupported,
// "certify.objective.convexity") when the objective is not proven convex. `program` must be the export of
// `problem`.
[[nodiscard]] Result<ProvenBound> prove_lower_bound(const problem::detail::ResolvedStorage& problem,
                                                    const ExportedProgram& program,
                                                    const Multipliers& multipliers,
                                                    const verification::TrajectoryWitness& witness);

}  // namespace qel::certify
