// Exact membership of a plan's selected stage state in an admitted inner set.
//
// Only the set's native data is trusted. Singletons are decided by binary64 equality (−0 equals +0),
// H-polyhedra by the exact sign of every row's a·x − r, the empty and the whole space by their kind; a
// non-empty V-polyhedron cannot be decided exactly here and is unsupported. Findings are written into the
// reachable-plan result: each non-passing path appends exactly one diagnostic on
// "reachable_plan.membership" or "reachable_plan.state" (a stop appends its own "reachable_plan" one).
// Nothing is allocated per row or per term.
#pragma once

#include <span>

#include "qel/core/run_control.h"
#include "qel/core/status.h"
#include "qel/numeric/matrix.h"
#include "qel/plan/reachable_plan.h"
#include "qel/sets/native_set.h"

namespace qel::plan {

// The membership of `state` (n finite values, n the set's ambient dimension) in the set of `output`.
// Returns numerical_pass, violation, invalid_input (a non-finite coordinate, tested first; or, for native
// set data, a state whose length is not the set's dimension), unsupported, or not_checked when the run
// control stopped the row loop.
[[nodiscard]] CheckStatus check_stage_membership(const sets::SetHandle& output, std::span<const double> state,
                                                 ReachablePlanResult& result, const RunControl& control);

}  // namespace qel::plan
