// Trajectory verification: the independent check of a candidate plan against its original problem.
//
// `verify_trajectory` takes a published problem and a reported trajectory (states x0 … xT, controls
// u0 … u(T−1) and the claimed objective value) and recomputes every constraint and the objective from the
// problem's own data with the checked arithmetic of the verification context. Every evaluated quantity is
// recorded as a residual entry, in evaluation order: the initial state, the state memberships, stage by
// stage the control memberships and the dynamics rows, the temporal rows (lower before upper), and the
// objective last. The objective is the problem's whole objective: the terminal objective at xT, after the
// stage costs ℓₖ(xₖ, uₖ) when the problem has them, summed in stage order; it is one residual entry. The reporter is never trusted: the witness and every attached claim must name the same
// problem, and whatever cannot be established independently is reported `unsupported`, never passed.
//
// Findings are data: statuses, a termination and ordered diagnostics in the returned report. A stop
// (cancellation, deadline, residual or membership limits, arithmetic failure) keeps everything recorded
// before it, sets the report's termination and ends with one "verification" diagnostic. Nothing is thrown
// for bad input; only memory exhaustion and programming errors (a null problem, an inconsistent problem
// whose stage accessor fails) leave by exception.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/core/run_control.h"
#include "qel/core/status.h"
#include "qel/optimization/objective.h"
#include "qel/optimization/stage_cost.h"
#include "qel/core/vector_sequence.h"
#include "qel/problem/publication.h"
#include "qel/registry/lp_query_runner.h"
#include "qel/verification/trajectory_report.h"
#include "qel/verification/trajectory_witness.h"

namespace qel::verification {

// Verifies the request's witness against `problem` under the run control's stop token, deadline and
// tolerances. The request is taken over into the report (a caller that keeps its own passes a copy). With
// `lp_method` (taken over), V-polyhedron memberships are decided through generated programs, and every
// query's attempt record is copied into the report, also when verification stopped.
// In order: bindings, tolerances, assurance, stop check, shape then profile checks, then the residuals; an
// early finding leaves the later statuses as the order leaves them. Throws std::invalid_argument for a null
// problem.
[[nodiscard]] TrajectoryVerificationReport verify_trajectory(
    problem::ResolvedProblem problem, TrajectoryVerificationRequest request, const RunControl& run_control,
    std::shared_ptr<const registry::AdmittedMethod> lp_method = nullptr);

// `verify_trajectory` of the request that verifies a copy of `witness` with every other field at its
// default and no LP method. The copy is made once, in the report; the caller's handle keeps the problem
// alive for the call. Throws std::invalid_argument for a null problem.
[[nodiscard]] TrajectoryVerificationReport verify_trajectory(const problem::ResolvedProblem& problem,
                                                           const TrajectoryWitness& witness,
                                                           const RunControl& run_control);

// The problem's whole objective at a trajectory, as verification recomputes it, bit for bit: the stage costs
// ℓₖ(xₖ, uₖ) in stage order summed left to right, then the terminal objective at xT added last (alone when
// the problem has no stage costs). None when a state or control has the wrong length or a nonfinite value, an
// evaluation fails or the sum is not finite, or when there are not T + 1 states and T controls.
[[nodiscard]] std::optional<double> recompute_objective(const problem::detail::ResolvedStorage& problem,
                                                        const VectorSequence& states,
                                                        const VectorSequence& controls);

// `verify_trajectory` into a report the caller keeps: `report` is overwritten with exactly the report
// `verify_trajectory` returns for the same arguments, but the storage of its residuals, diagnostics and LP
// attempts is reused, so that repeated verification (a loop over plans, a worker of a batch) allocates that
// storage once instead of once per call. Throws std::invalid_argument for a null problem.
void verify_trajectory_into(TrajectoryVerificationReport& report, problem::ResolvedProblem problem,
                            TrajectoryVerificationRequest request, const RunControl& run_control,
                            std::shared_ptr<const registry::AdmittedMethod> lp_method = nullptr);

// The validated verification of the same request: the same residuals in the same order, with the same
// binary64 violation, scale and tolerance recorded, but every `satisfied` decided on the real numbers
// (binary64 filter first, exact arithmetic near the boundary), the objective claim decided exactly, and no
// stop for rounded overflow or underflow. Assurance 0 and 1 are both verified this way. V-polyhedron
// memberships: a solved witness is re-checked exactly; an infeasible answer whose Farkas certificate
// `lp::check_farkas_certificate` accepts refutes the point. The report's `validated` status is decided:
// `numerical_pass` when every check holds exactly, `violation` when one fails, `unsupported` (with a
// diagnostic on the first check that could not be established) otherwise, `invalid_input` for bad input;
// a stop leaves it `unsupported`. `validated_counts` holds the exact decisions and the disagreements.
[[nodiscard]] TrajectoryVerificationReport verify_trajectory_validated(
    problem::ResolvedProblem problem, TrajectoryVerificationRequest request, const RunControl& run_control,
    std::shared_ptr<const registry::AdmittedMethod> lp_method = nullptr);

namespace detail {

// `verify_trajectory_validated` with the clock replaced, as below.
[[nodiscard]] TrajectoryVerificationReport verify_trajectory_validated_with_clock(
    problem::ResolvedProblem problem, TrajectoryVerificationRequest request, const RunControl& run_control,
    std::shared_ptr<const registry::AdmittedMethod> lp_method, Clock::time_point (*clock)());

// `verify_trajectory` with the monotonic clock replaced for its deadline checks, so that a reading can be
// fixed (the LP query runner keeps reading the real clock).
[[nodiscard]] TrajectoryVerificationReport verify_trajectory_with_clock(
    problem::ResolvedProblem problem, TrajectoryVerificationRequest request, const RunControl& run_control,
    std::shared_ptr<const registry::AdmittedMethod> lp_method, Clock::time_point (*clock)());

}  // namespace detail

}  // namespace qel::verification
