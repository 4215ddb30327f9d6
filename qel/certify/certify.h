// The certifying check of a plan: the numerical verification of the plan, unchanged, beside a proof of how
// far its cost can be from the optimum.
//
// `certify_plan` verifies the witness (`verify_trajectory`, whose report keeps `optimality` =
// `unsupported`), exports the problem (program.h), takes the caller's multipliers or, without them, asks
// GLPK for the multipliers of the program with the objective linearised at the plan (for a linear objective
// that is the program itself; for a convex quadratic one the linearisation's optimal multipliers are those
// of the quadratic program when the plan is optimal), and proves a lower bound on the optimal cost from them
// (lower_bound.h). Its own `optimality`:
//  - `numerical_pass` when the plan passes feasibility and the proven gap is at most
//    absolute + relative × |plan cost| (the options);
//  - `unsupported` otherwise, with the proven lower bound and gap whenever they were computed (an
//    infeasible plan still gets a valid bound on the optimum), or when the problem cannot be exported, the
//    objective is not proven convex or GLPK finds no multipliers;
//  - `invalid_input` for malformed multipliers or tolerances, or when the verification found the witness
//    malformed; `not_checked` when the verification did not reach its end (bindings, a stop).
// Optimality is never passed without the proof. Findings of the certifying step are in `diagnostics`; the
// verification's own stay in its report. Nothing is thrown for bad input.
#pragma once

#include <optional>
#include <vector>

#include "qel/certify/lower_bound.h"
#include "qel/certify/program.h"
#include "qel/core/run_control.h"
#include "qel/core/status.h"
#include "qel/verification/trajectory.h"

namespace qel::certify {

struct CertificationOptions {
  double absolute_tolerance = 1e-8;  // of the gap
  double relative_tolerance = 1e-6;  // of the gap, times |plan cost|
};

enum class MultiplierSource : std::int32_t {
  none = 0,   // no bound was computed
  given = 1,  // the caller's
  glpk = 2,   // GLPK's, on the program linearised at the plan
};

struct CertificationReport {
  verification::TrajectoryVerificationReport verification;  // the numerical entry, as verify_trajectory made it
  CheckStatus optimality = CheckStatus::not_checked;
  std::optional<double> lower_bound;  // proven, rounded down; −∞ when the multipliers bound nothing
  std::optional<double> gap;          // proven, rounded up: plan cost − optimum ≤ gap
  std::optional<double> plan_cost;    // an upper bound of the plan's exact cost
  double absolute_tolerance = 0.0;
  double relative_tolerance = 0.0;
  MultiplierSource multipliers = MultiplierSource::none;
  std::vector<Diagnostic> diagnostics;
};

// Text of a multiplier source: "none", "given", "glpk".
[[nodiscard]] const char* to_string(MultiplierSource source);

[[nodiscard]] CertificationReport certify_plan(const problem::ResolvedProblem& problem,
                                               const verification::TrajectoryWitness& witness,
                                               const RunControl& run_control,
                                               const std::optional<Multipliers>& multipliers,
                                               const CertificationOptions& options = {});

// GLPK's multipliers of `program` with its objective replaced by its gradient at the plan (whose shape
// verification has checked), in the sign of `Multipliers`; nullopt when GLPK does not end optimal (infeasible, unbounded, stopped,
// failed).
[[nodiscard]] std::optional<Multipliers> glpk_multipliers(const ExportedProgram& program,
                                                          const verification::TrajectoryWitness& witness,
                                                          const RunControl& run_control);

}  // namespace qel::certify
