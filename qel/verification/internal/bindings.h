// Binding checks of a trajectory verification request: before any number of a reported trajectory is
// recomputed, everything the reporter attached must be bound to the original problem and, for a reported
// solution family, to an independently supplied expectation.
//
// The checks compare texts, codes and coordinates only; they never evaluate the problem, never stop
// verification and record no residuals. Each failed comparison appends one diagnostic of severity mismatch
// through `add_diagnostic` and clears the binding flag of its `check_bindings` call. They run in a fixed
// order and never stop early, so every failed binding is reported. Numbers compare as IEEE values: −0.0
// equals 0.0 and NaN equals nothing, so a record holding NaN never equals another.
//
// Reading a tagged record that holds no alternative (a variant left valueless by an exception) is a
// programming error: std::logic_error.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "qel/core/status.h"
#include "qel/evidence/claim_support.h"
#include "qel/lp/lp_result.h"
#include "qel/sets/native_set.h"
#include "qel/verification/internal/context.h"
#include "qel/verification/trajectory_claims.h"
#include "qel/verification/trajectory_witness.h"

namespace qel::verification {

// The request fields the binding checks read, borrowed from the verification request for one call.
struct BindingClaims {
  const TrajectoryWitness& witness;
  const std::optional<TrajectoryOutcomeClaim>& outcome;
  const std::optional<ReportedFamily>& family;
  const std::optional<BoundEvidence>& bounds_lower;
  const std::optional<BoundEvidence>& bounds_upper;
  std::span<const BackendBoundPair> backend_bounds;
  const std::optional<ExpectedSynthesis>& expected_synthesis;
};

// Runs every binding check in order: witness problem; outcome subject and support; the family (problem,
// request objective, coordinates, expected synthesis, relation coordinates and representation, then its
// kind payload); bounds lower and upper; each backend bound pair, lower before upper. Returns
// numerical_pass when no comparison failed and invalid_input otherwise; the caller stores it as the report's
// `bindings`. Identities compare with `context.fields.problem_identity`; a reported family is compared with
// the coordinates of `context.problem`, which must then be set (std::logic_error otherwise).
[[nodiscard]] CheckStatus check_bindings(VerificationContext& context, const BindingClaims& claims);

// The single checks that `check_bindings` is built from. Each appends {mismatch, field, message} on failure
// and clears `bound`; none ever sets it.

namespace detail {
// The failure of `check_problem_identity`, out of line.
void refute_problem_identity(VerificationContext& context, bool& bound, std::string_view field);
}  // namespace detail

// Fails with "problem identity differs from original resolved data" when `reported` differs byte-wise from
// the report's problem identity. Every check names the problem, so the comparison is made inline.
inline void check_problem_identity(VerificationContext& context, bool& bound, std::string_view reported,
                                   std::string_view field) {
  if (reported != std::string_view(context.fields.problem_identity)) {
    detail::refute_problem_identity(context, bound, field);
  }
}

// Examines only a numerical support (tag 1): fails with "malformed numerical evidence" unless its absolute
// tolerance, relative tolerance and value are finite and ≥ 0 (−0.0 passes) and its method is nonempty.
void check_numerical_support(VerificationContext& context, bool& bound, const evidence::ClaimSupport& support,
                             std::string_view field);

// Nothing when absent; else the identity check, the support check and "bound must be finite" for an
// infinite or NaN value, all on `field`.
void check_bound_evidence(VerificationContext& context, bool& bound, const std::optional<BoundEvidence>& evidence,
                          std::string_view field);

// Nothing when absent; else, on "backend_bounds[index]" + suffix: the identity check of `problem_id`, the
// support check, and "missing program identity or nonfinite bound" for an empty `program_id` or an
// infinite or NaN value.
void check_backend_bound(VerificationContext& context, bool& bound, const std::optional<lp::BoundClaim>& claim,
                         std::uint64_t index, std::string_view suffix);

}  // namespace qel::verification
