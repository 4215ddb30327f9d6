// Membership of one reported point in one stage domain, with its evidence.
//
// Every evaluated constraint becomes a residual entry; a point in an empty domain is refuted; whatever cannot
// be confirmed or refuted independently becomes an "unsupported" notice and marks the context unestablished.
// H-polyhedra, singletons and fixed points are decided by evaluating their rows with the checked arithmetic
// of the verification context. A V-polyhedron conv(V) + cone(R) needs a barycentric witness: a feasibility
// program is generated, submitted through the call's LP query runner, its answer checked for consistency and
// binding, and the returned weights re-evaluated against the original rows. A backend's infeasibility claim
// never refutes membership: without a completed, re-checked witness membership stays unestablished.
//
// None of the checks returns a value: results are residual entries, diagnostics and the context flags. Any
// of them may stop verification. A domain or reference whose dimension differs from the point is an
// inconsistent problem, a programming error (std::logic_error).
#pragma once

#include <span>
#include <string>

#include "qel/numeric/matrix.h"
#include "qel/problem/stage_domain.h"
#include "qel/sets/native_set.h"
#include "qel/verification/internal/context.h"

namespace qel::verification {

// Prefix of every generated membership program identity.
inline constexpr std::string_view kMembershipProgramPrefix = "qel.trajectory.membership.v1:";

// Stop check, then by domain: empty refutes the point ({refuted, path, "point belongs to an empty domain"},
// no residual); unconstrained records nothing; a fixed point compares coordinates; a set domain checks the
// set.
void check_membership(VerificationContext& context, const problem::StageDomain& domain, std::span<const double> x,
                      std::string_view path);

// Checks x against a set. A handle that is not native set data: its diagnostic, then the notice "unknown set
// representation". H: inequality rows, then equality rows. V: `check_v_membership`. Empty: stop check, then
// refuted as for an empty domain. Whole space: nothing. Singleton: `check_point_equality`.
void check_set_membership(VerificationContext& context, const sets::SetHandle& set, std::span<const double> x,
                          std::string_view path);

// One strict residual per coordinate i, named path + ".singleton" indexed by i, with violation
// |x[i] − reference[i]| and scale max(|reference[i]|, |x[i]|).
void check_point_equality(VerificationContext& context, std::span<const double> reference,
                          std::span<const double> x, std::string_view path);

// One strict residual per row i of `matrix`, named path + ".equalities" or ".inequalities" indexed by i: the
// row value r = Σ x[j] · M(i, j) − rhs[i] (point entry as left factor) gives violation |r| for an equality
// and max(r, 0) for an inequality (M x ≤ rhs), with scale max(|rhs[i]|, Σ |terms|).
void check_h_membership(VerificationContext& context, const numeric::Matrix& matrix, std::span<const double> rhs,
                        std::span<const double> x, std::string_view path, bool equality);

// Decides x ∈ conv(vertices) + cone(rays) through the membership program and a re-check of its witness.
// No vertex rows refutes the point ("empty vertex hull has no member") before anything else; without an LP
// runner the notice "V membership needs an admitted LP provider". Stops with resource_limit when the query
// limit is reached or the program's sizes (its identity text included) cannot be represented, and with the
// result's own termination when the method reports cancelled, resource_limit or numerical_failure. Any
// other answer is checked by `lp::check_lp_result` first. The witness residuals are recorded non-strict, in
// order: every weight, the reconstruction rows, then the weights sum.
void check_v_membership(VerificationContext& context, const sets::VPolyhedron& polyhedron,
                        std::span<const double> x, std::string_view path);

}  // namespace qel::verification
