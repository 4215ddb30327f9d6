// Exact check of a Farkas infeasibility certificate against the linear program it claims to refute.
//
// The certificate's nonnegative multipliers of the row and variable endpoints must combine the constraints
// into 0 ≥ (a strictly positive constant): Aᵀ(row_lower − row_upper) + variable_lower − variable_upper = 0
// exactly, and l_rᵀ row_lower − u_rᵀ row_upper + l_vᵀ variable_lower − u_vᵀ variable_upper > 0 exactly.
// Every product and sum of stationarity is formed in exact binary fixed point. The constant's sign is
// taken from its binary64 evaluation only where a rigorous bound on that evaluation's error proves it (the
// bound assumes the default rounding mode, to nearest), and the constant is otherwise formed exactly too;
// there is no tolerance and no conversion to decimal or rational form.
#pragma once

#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/evidence/claim_support.h"
#include "qel/lp/linear_program.h"

namespace qel::lp {

// The accepted certificate (a copy), or a vector holding the one diagnostic of the first failed step.
using FarkasCheckResult = std::variant<evidence::FarkasCertificate, std::vector<Diagnostic>>;

// Steps in order, the first failure ends the check: "lp.infeasibility.subject" (mismatch: IDs differ from
// the program's), then, all refuted, "lp.infeasibility.shape", "lp.infeasibility.signs" (a multiplier not
// finite or below zero; −0 is accepted), "lp.infeasibility.absent_row_bound" and
// "lp.infeasibility.absent_variable_bound" (a nonzero multiplier on an absent endpoint),
// "lp.infeasibility.stationarity" (some column's exact combination is nonzero) and
// "lp.infeasibility.contradiction" (the exact constant is not strictly positive). Never throws for bad
// certificate content.
[[nodiscard]] FarkasCheckResult check_farkas_certificate(const LinearProgram& program,
                                                         const evidence::FarkasCertificate& certificate);

}  // namespace qel::lp
