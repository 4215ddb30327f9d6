// The report program's fixtures, cases and expected outcomes.
//
// One published one-state problem (x1 = 0·x0 + 1·u0, x0 = 2, u0 fixed to 3, objective x1), its stage-1
// reference set [2, 4], an inner point set {3} and an empty vertex set, built once; three cases built from
// them ("valid_plan", "invalid_plan", "empty_inner"); and the judge that says whether one reachable-plan
// result is exactly what its case must produce.
#pragma once

#include <string_view>

#include "qel/approximation/approximation.h"
#include "qel/core/text.h"
#include "qel/plan/reachable_plan.h"
#include "qel/problem/publication.h"
#include "qel/registry/registry.h"
#include "qel/sets/native_set.h"
#include "qel/verification/trajectory.h"

namespace qel::app {

// The inputs of one reachable-plan check.
struct PlanCase {
  std::string_view name;  // static case name
  plan::StageReference reference;
  approximation::ApproximationRequest request;
  registry::Registry<registry::ApproximationPort> registry;
  verification::TrajectoryWitness plan;
};

// Each builds its fixture or throws std::runtime_error("fixture construction failed"); the failing
// factory's own finding is not reported.
[[nodiscard]] problem::ResolvedProblem build_problem();
[[nodiscard]] sets::SetHandle build_stage_reference();
[[nodiscard]] sets::SetHandle build_inner_point();
[[nodiscard]] sets::SetHandle build_empty_vertex_set();

// The case of that name over the fixtures. Throws std::runtime_error("fixture provider registration failed")
// when the literal provider cannot be registered.
[[nodiscard]] PlanCase build_case(std::string_view name, const problem::ResolvedProblem& problem,
                                  const sets::SetHandle& stage_reference, const sets::SetHandle& inner_point,
                                  const sets::SetHandle& empty_vertex_set);

// The literal provider's method ID, "app01.literal-provider", as one shared text: the selector that every
// call builds copies it instead of building its characters anew.
[[nodiscard]] const Text& literal_provider_id();

// True when `result` is exactly the expected result of the case `name`. Never throws: it compares stored
// values and alternative indices, not printed names.
[[nodiscard]] bool meets_expectation(const plan::ReachablePlanResult& result, std::string_view name);

}  // namespace qel::app
