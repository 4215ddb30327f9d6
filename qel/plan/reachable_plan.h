// The reachable-plan check: whether a candidate plan passes, at one stage of a published problem, through a
// set independently admitted as an inner approximation of that stage's reference set, and whether the plan
// verifies against the problem.
//
// `check_reachable_plan` compares its inputs with the resolved reference, checks the problem's profile, asks
// the registered method for the inner set through `approximate_set`, decides the selected stage state
// against the admitted set exactly, and verifies the whole trajectory of a member state. Every finding is a
// value of the result; a call appends at most one diagnostic of its own. Nothing is thrown for bad input;
// exceptions of the components called (memory exhaustion, misbehaving providers) propagate unchanged.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "qel/approximation/approximation.h"
#include "qel/core/diagnostic.h"
#include "qel/core/run_control.h"
#include "qel/core/status.h"
#include "qel/problem/publication.h"
#include "qel/registry/registry.h"
#include "qel/sets/native_set.h"
#include "qel/verification/trajectory.h"

namespace qel::plan {

// The stage a caller resolved from the problem.
struct StageReference {
  std::string problem_identity;             // identity text of the problem the reference came from
  std::size_t stage = 0;                    // index of the selected state in the plan, 0 ≤ stage ≤ T
  sets::SetHandle source_set;               // the stage's reference set
  std::vector<std::size_t> coordinate_map;  // position of each set coordinate in the state vector
  std::string declared_stage;               // identity of the declared stage set the inner set stands for
};

struct ReachablePlanResult {
  // Out of line: GCC folds the implicit constructor into a store of the whole zeroed object, kilobytes of
  // optional storage that is never read, once per call (valid_plan 5,775 against 5,382 instructions a call).
  ReachablePlanResult() noexcept;

  std::optional<approximation::ApproximationResult> approximation;
  CheckStatus membership = CheckStatus::not_checked;
  std::optional<verification::TrajectoryVerificationReport> trajectory;
  Termination termination = Termination::completed;
  std::optional<double> achievable_value;  // the recomputed objective, when the plan verified
  std::vector<Diagnostic> diagnostics;     // this operation's own findings only
};

// Observes the run control: a requested stop sets `cancelled` and appends (unsupported, "reachable_plan",
// "cancellation observed"); otherwise a reached deadline sets `resource_limit` and appends "deadline
// observed". False when the operation must stop.
[[nodiscard]] bool observe_run_control(ReachablePlanResult& result, const RunControl& control);

// The composite check, in its fixed order; see the file comment.
[[nodiscard]] ReachablePlanResult check_reachable_plan(const problem::ResolvedProblem& problem,
                                                       const StageReference& reference,
                                                       const registry::Registry<registry::ApproximationPort>& registry,
                                                       const registry::MethodSelector& selector,
                                                       const approximation::ApproximationRequest& request,
                                                       const verification::TrajectoryWitness& plan,
                                                       const RunControl& control);

}  // namespace qel::plan
