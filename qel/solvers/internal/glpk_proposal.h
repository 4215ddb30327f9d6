// GLPK's proposals for a linear form, each evaluated in exact rational arithmetic: a solve from GLPK's
// standard basis, and a refinement round that re-solves the correction of a proposal whose exact basic
// solution breaks a bound.
//
// A proposal is only a basis. What it decides comes from its exact evaluation on the form itself: its
// basic solution keeps every bound (a point), or its exact phase-1 row multipliers are a Farkas
// combination (checked by the caller). GLPK's statuses and tolerances never decide anything.
//
// Refinement: GLPK ends on a basis B whose exact solution x̂ lies outside the bounds by a tiny amount
// (a point one ulp outside a polytope looks feasible within GLPK's tolerance), so B is neither feasible nor
// phase-1 optimal in exact arithmetic. The correction form asks for x = x̂ + δ z with the same rows and
// the bounds moved to (bound − x̂)/δ, δ a power of two of the size of the largest violation: the violation
// becomes of order one, far beyond GLPK's tolerance, while the bounds x̂ keeps with room become large.
// Its rows are A z between (row bound − A x̂)/δ, since A x̂ is known exactly. A basis of the correction
// form is a basis of the form (same matrix, same statuses), and its basic solution maps back exactly to
// the form's basic solution of that basis, so GLPK solves a well-scaled program and the basis it ends
// on is evaluated exactly on the form again.
#pragma once

#include <optional>
#include <vector>

#include "qel/core/run_control.h"
#include "qel/core/status.h"
#include "qel/solvers/internal/exact_basis.h"
#include "qel/solvers/internal/exact_work.h"
#include "qel/solvers/internal/glpk_problem.h"

namespace qel::solvers::detail {

// What GLPK's simplex proposes for a form, evaluated exactly: its final basis, the exact basic solution of
// that basis on the form, and whether the solution keeps every bound.
struct Proposal {
  SolveEnd end = SolveEnd::failed;
  Termination termination = Termination::completed;
  std::vector<BasisStatus> row_status;
  std::vector<BasisStatus> col_status;
  std::optional<BasisValues> values;  // absent when the statuses form no nonsingular basis
  bool holds = false;
};

// GLPK's primal simplex on the form from the standard basis, its final basis evaluated exactly. GLPK's
// iterations observe `work`'s run control, and so does the exact evaluation; when the evaluation halts (a
// stop, or work past the bound) the proposal has no values and `work` says why.
[[nodiscard]] Proposal propose(const LinearForm& form, ExactWork& work);

// Correction bounds of magnitude beyond this are clamped to it: such a bound is never reached by a
// correction of order one, and GLPK's ratio tests stay in range.
inline constexpr double kLargestCorrectionBound = 0x1p64;

// The correction form of exact basic values that break a bound: the form's matrix and objective, every
// bound b of a column or row with exact value v replaced by a binary64 value within an ulp of (b − v)/δ
// (exact when that is a binary64 value and v is dyadic), δ = 2^e with the largest violation in
// [2^(e−1), 2^(e+1)), magnitudes clamped to `kLargestCorrectionBound`. Fixed bounds stay fixed. Nullopt
// when the values keep every bound.
[[nodiscard]] std::optional<LinearForm> correction_form(const LinearForm& form, const BasisValues& values);

// One refinement round from a proposal that breaks a bound: GLPK's primal simplex on the correction form
// of `from.values`, started from `from`'s basis, its final basis evaluated exactly on `form`. When GLPK
// ends on `from`'s own basis and that basis still breaks a bound, the correction form is solved once more
// from GLPK's standard basis. A proposal with end `failed` and no values when `from` has no values or
// keeps its bounds.
// Halts as `propose` does.
[[nodiscard]] Proposal refine(const LinearForm& form, const Proposal& from, ExactWork& work);

}  // namespace qel::solvers::detail
