// The record of one trajectory verification: its request (the witness and the attached claims), the residual
// entries it evaluates, and the report that `verify_trajectory` (trajectory.h) fills and returns. Values only;
// no verification machinery, so that a reader of reports includes this header alone.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/core/status.h"
#include "qel/core/text.h"
#include "qel/evidence/assurance.h"
#include "qel/registry/lp_query_runner.h"
#include "qel/verification/field_text.h"
#include "qel/verification/trajectory_claims.h"
#include "qel/verification/trajectory_witness.h"

namespace qel::verification {

// One evaluated quantity: how far it is from what the problem demands, and whether that is within
// tolerance. Appended to the report and never modified afterwards.
struct ResidualEntry {
  ResidualEntry() noexcept = default;
  // Takes the field over, so that an entry is made in its place in the report without a copy of its text.
  ResidualEntry(FieldText&& field, double violation, double scale, double tolerance, bool satisfied) noexcept
      : field(std::move(field)), violation(violation), scale(scale), tolerance(tolerance), satisfied(satisfied) {}

  FieldText field;         // e.g. "initial[0]", "dynamics[0][0]", "objective"
  double violation = 0.0;  // ≥ 0
  double scale = 0.0;      // ≥ 0
  double tolerance = 0.0;  // absolute_tolerance + relative_tolerance × scale
  bool satisfied = false;  // tolerance ≥ violation

  friend bool operator==(const ResidualEntry&, const ResidualEntry&) = default;
};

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

}  // namespace qel::verification
