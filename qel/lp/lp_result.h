// What an LP method answers for a linear program, and the checks that hold the answer against the program.
//
// An `LPResult` says how the run ended, which mathematical outcome it claims and on what support, and may
// carry a candidate point, bounds on the minimum of cᵀx + offset and residual reports. Before anything uses
// such an answer, `check_lp_result` checks that it is internally consistent and bound to exactly the
// program that was asked; a claim supported by an exact Farkas certificate has its certificate checked
// exactly. The checks never throw for bad content; a `ClaimSupport` holding no alternative is a programming
// error (std::logic_error "claim support holds no alternative").
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/core/status.h"
#include "qel/evidence/assurance.h"
#include "qel/evidence/claim_support.h"
#include "qel/lp/linear_program.h"

namespace qel::lp {

// The mathematical outcome claimed for a program. The objective is minimised.
enum class LPOutcome : std::int32_t {
  solved = 0,        // the verification code expects a candidate with it
  infeasible = 1,    // the only outcome an exact Farkas certificate may support
  unbounded = 2,     // the objective has no finite minimum
  other = 3,         // any other outcome
  undetermined = 4,  // no execution took place
};

struct OutcomeClaim {
  std::string problem_id;
  std::string program_id;
  LPOutcome outcome = LPOutcome::undetermined;
  evidence::ClaimSupport support;
  std::vector<std::string> remarks;  // carried, never examined

  friend bool operator==(const OutcomeClaim&, const OutcomeClaim&) = default;
};

// A bound on the minimum of cᵀx + offset: a lower bound bounds it from below, an upper bound from above.
struct BoundClaim {
  double value = 0.0;
  std::string problem_id;
  std::string program_id;
  evidence::ClaimSupport support;
  std::vector<std::string> remarks;

  friend bool operator==(const BoundClaim&, const BoundClaim&) = default;
};

// Who measured a residual report, for which program, and under which tolerances.
struct ResidualContext {
  std::string problem_id;
  std::string program_id;
  std::string method_id;
  std::string method_version;
  double absolute_tolerance = 0.0;
  double relative_tolerance = 0.0;

  friend bool operator==(const ResidualContext&, const ResidualContext&) = default;
};

// One measured defect. Its tolerance is absolute_tolerance + relative_tolerance × scale of its report's
// context.
struct ResidualMeasure {
  double violation = 0.0;
  double scale = 0.0;

  friend bool operator==(const ResidualMeasure&, const ResidualMeasure&) = default;
};

struct PrimalResidual {
  ResidualContext context;
  std::array<ResidualMeasure, 2> measures;

  friend bool operator==(const PrimalResidual&, const PrimalResidual&) = default;
};

struct DualResidual {
  ResidualContext context;
  std::array<std::optional<ResidualMeasure>, 3> measures;

  friend bool operator==(const DualResidual&, const DualResidual&) = default;
};

struct LPResult {
  Termination termination = Termination::completed;  // only 0..3 are valid for an LP result
  OutcomeClaim claim;
  std::optional<std::vector<double>> candidate;  // a primal point, one value per variable
  std::optional<BoundClaim> lower_bound;
  std::optional<BoundClaim> upper_bound;
  std::string message;  // free text from the method
  std::optional<PrimalResidual> primal_residual;
  std::optional<DualResidual> dual_residual;

  friend bool operator==(const LPResult&, const LPResult&) = default;
};

// Whether a support's metadata is well formed: unestablished always; numerical when its three doubles are
// finite and ≥ 0 and its method text is nonempty; symbolic provenance and unchecked certificate when both
// texts are nonempty; validated evidence when the certificate names a problem and a program. Throws
// std::logic_error for a support with no alternative.
[[nodiscard]] bool is_valid_support(const evidence::ClaimSupport& support);

// Whether a support counts as support for a conflict: numerical, symbolic provenance or validated evidence
// (not unestablished, not an unchecked certificate). Throws std::logic_error for a support with no
// alternative.
[[nodiscard]] bool is_supported(const evidence::ClaimSupport& support);

// Whether the claim is bound to the program and no stronger than its support allows. Reports every finding,
// in order: "outcome.subject" (mismatch); for validated evidence "outcome.support" (refuted: the outcome is
// not infeasible) and "outcome.support.subject" (mismatch: the certificate names another program);
// otherwise, when `assurance` is `kValidatedAssurance`, "outcome.assurance" (unsupported).
[[nodiscard]] std::vector<Diagnostic> check_outcome_claim(const OutcomeClaim& claim, const LinearProgram& program,
                                                          std::int32_t assurance);

// Checks a result against the program it answers; empty means consistent. Steps in order, the first that
// finds anything ends the check with exactly its findings: the outcome claim (`check_outcome_claim` with
// `assurance`), "lp.termination", "lp.outcome", "lp.outcome.support", for a Farkas-supported claim
// "lp.infeasibility.outcome" and the exact certificate check, "lp.primal", each present bound (lower, then
// upper) on "lp.bound.subject", "lp.bound.support" and "lp.bound", "lp.bounds", the conflicts of a supported
// outcome with a supported bound ("lp.outcome"), then the primal and the dual residual reports
// ("lp.residual.subject", "lp.residual.context", "lp.residual.primal", "lp.residual.dual").
[[nodiscard]] std::vector<Diagnostic> check_lp_result(const LPResult& result, const LinearProgram& program,
                                                      std::int32_t assurance);

}  // namespace qel::lp
