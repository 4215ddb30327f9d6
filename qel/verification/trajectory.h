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
#include "qel/verification/bindings.h"
#include "qel/verification/context.h"
#include "qel/verification/trajectory_witness.h"

namespace qel::verification {

// Identifies this verifier in its reports.
inline constexpr std::string_view kTrajectoryMethodIdentity = "qel.trajectory.original";
inline constexpr std::string_view kTrajectoryMethodVersion = "1";

// kTrajectoryMethodIdentity as one shared text, so that a report names it without a copy of its bytes.
[[nodiscard]] inline const Text& trajectory_method_identity() {
  static const Text identity(kTrajectoryMethodIdentity);
  return identity;
}

struct TrajectoryVerificationRequest {
  TrajectoryVerificationRequest() noexcept = default;
  // The request that verifies a copy of `witness`, with every other field at its default.
  explicit TrajectoryVerificationRequest(const TrajectoryWitness& witness);

  TrajectoryWitness witness;
  // numerical (0) is verified; validated (1) is unsupported; any other value is refused as invalid.
  evidence::Assurance assurance = evidence::Assurance::numerical;
  std::optional<TrajectoryOutcomeClaim> outcome;
  std::optional<ReportedFamily> family;
  std::optional<BoundEvidence> bounds_lower;
  std::optional<BoundEvidence> bounds_upper;
  std::vector<BackendBoundPair> backend_bounds;
  std::uint64_t residual_limit = 1000000;       // at most this many residual entries
  std::uint64_t membership_query_limit = 1000;  // at most this many V-membership programs
  std::optional<ExpectedSynthesis> expected_synthesis;
};

// What a validated verification counts: the residuals its binary64 filter could not settle and that were
// decided exactly, and of those the ones where the rounded decision differed from the exact one.
struct ValidatedCounts {
  std::uint64_t exact_decisions = 0;
  std::uint64_t rounded_disagreements = 0;

  friend bool operator==(const ValidatedCounts&, const ValidatedCounts&) = default;
};

struct TrajectoryVerificationReport {
  TrajectoryVerificationReport() = default;
  // A report in its initial state for `request` (taken over), before anything is verified.
  TrajectoryVerificationReport(Text problem, TrajectoryVerificationRequest&& request, double absolute,
                               double relative);
  // The same for the request that verifies a copy of `witness`, the copy made in its place in the report.
  TrajectoryVerificationReport(Text problem, const TrajectoryWitness& witness, double absolute, double relative);

  Text problem_identity;                  // identity text of the original problem
  TrajectoryVerificationRequest request;  // the request as verified
  Text method_identity = trajectory_method_identity();
  std::string method_version{kTrajectoryMethodVersion};
  double absolute_tolerance = 0.0;  // copied from the run control
  double relative_tolerance = 0.0;
  Termination termination = Termination::completed;
  CheckStatus bindings = CheckStatus::not_checked;
  CheckStatus feasibility = CheckStatus::not_checked;
  CheckStatus objective = CheckStatus::not_checked;
  // This verifier makes no optimality or completeness claims. `validated` is decided only by
  // `verify_trajectory_validated`; the numerical entry leaves it unsupported.
  CheckStatus optimality = CheckStatus::unsupported;
  CheckStatus completeness = CheckStatus::unsupported;
  CheckStatus validated = CheckStatus::unsupported;
  // The problem's whole objective, once evaluated: the terminal objective at xT, plus, for a problem with stage
  // costs, Σₖ ℓₖ(xₖ, uₖ) before it.
  std::optional<double> recomputed_objective;
  // The stage costs ℓ₀ … ℓ_{T−1} evaluated so far, in stage order; empty for a problem without stage costs.
  std::vector<double> recomputed_stage_costs;
  std::optional<double> recomputed_terminal_objective;  // φ(xT), once evaluated
  std::vector<ResidualEntry> residuals;        // in evaluation order
  std::vector<registry::LPAttemptRecord> lp_attempts;
  std::vector<Diagnostic> diagnostics;
  std::optional<ValidatedCounts> validated_counts;  // present exactly in a validated verification's report

  // The one definition of a verified plan, which every reader of a report uses: verification completed and
  // the bindings, the feasibility and the objective all passed.
  [[nodiscard]] bool verified() const noexcept;
};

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
