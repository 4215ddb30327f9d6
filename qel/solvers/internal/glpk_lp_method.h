// An LP method backed by GLPK, registered through the LP port.
//
// The method answers any validated `LinearProgram` (minimise cᵀx + offset under row and variable bounds).
// GLPK's floating-point primal simplex proposes a basis; it counts only when its basic solution holds in
// exact rational arithmetic. When that solution breaks a bound, the basis's exact phase-1 row multipliers
// (of the full phase-1 cost and of each broken bound alone, from one exact solve of the basis's size) are
// tried as a Farkas certificate, then refinement rounds (below) are. When none decides, an exact
// rational phase-1 simplex searches the program; when it finds no point, its final tableau gives the Farkas
// multipliers (for programs of equality rows and lower-bounded variables, as membership programs are), or
// else GLPK's proposal for the program's Farkas system is tried and that system is searched the same way
// (exactly one of the two has a point). So every decided outcome is exact:
//
// - feasible: outcome `solved` with the candidate rounded toward zero from the exact point (the caller
//   re-checks it); the claim carries no support of its own. A point found without GLPK's optimal basis of a
//   program with a nonzero objective is reported as outcome `other`, with the candidate;
// - infeasible: outcome `infeasible` supported by a Farkas certificate with binary64 multipliers, scaled
//   from exact rational multipliers and accepted by `lp::check_farkas_certificate` before it is returned.
//   When exact multipliers have no accepted binary64 multiple, an absorbing row (one whose coefficients
//   are all one value, as a membership program's weights row) may take their rounding, and when the
//   exact search's multipliers still give none, GLPK's vertex of the Farkas system and the Farkas vertex
//   of least total row multiplier are tried; a program whose rows or columns lie far from 1 (beyond
//   2^±32) is then solved once more with them scaled by powers of two, exactly, and a certificate of it
//   mapped back (certificate_search.h). Past that the infeasible claim stays unestablished and the message
//   says so. A certificate that fails the check is never returned;
// - unbounded (GLPK's report on an exactly feasible basis): outcome `unbounded`, unestablished;
// - a program too large for the exact search whose proposal did not hold: outcome `other`, unestablished.
//
// Run control: the stop token and the deadline are observed before the first solve, between bounded runs of
// simplex iterations (GLPK's own time limit set to the time left), and throughout every exact phase (the
// exact basis solve, the refinement, the exact search; see exact_work.h); a stop ends the query with
// termination `cancelled` or `resource_limit` and outcome `undetermined`. An exact phase whose work would
// pass `detail::kLargestExactWork` is not run on: the query is refused with one diagnostic (unsupported,
// "lp.exact_work", `kExactWorkMessage`). A GLPK error is
// caught through its error hook and leads to the exact search; GLPK's terminal output, its error reports
// included, is swallowed while the method calls it.
//
// When GLPK's basis breaks a bound exactly by a tiny amount, up to `kRefinementRounds` refinement rounds
// re-solve the correction of the basic solution, scaled so that the violation is of order one, from the
// last basis (see glpk_proposal.h); each round's basis is evaluated exactly as above, a point that holds or
// phase-1 multipliers that give an accepted certificate deciding the program. The exact search runs only
// when those do not decide.
//
// GLPK keeps its state per thread; a workspace is used on one thread at a time, as every workspace is.
#pragma once

#include <gmpxx.h>

#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "qel/numeric/matrix.h"
#include "qel/registry/lp_query_runner.h"
#include "qel/registry/offer.h"
#include "qel/registry/registry.h"
#include "qel/solvers/internal/exact_work.h"

namespace qel::solvers {

inline constexpr std::string_view kGlpkMethodId = "qel.solvers.glpk";
inline constexpr std::string_view kGlpkMethodVersion = "1";
// The refusal of a query whose exact work passes the method's bound.
inline constexpr std::string_view kExactWorkMessage =
    "exact work of the program passes the LP method's bound of 2^33 word operations";
// The port name the admitted method's subject carries.
inline constexpr std::string_view kLPPortName = "lp";

// What every LP method of this subsystem offers and is admitted for: an LP result, binary64, numerical
// assurance.
[[nodiscard]] registry::OutputSpec lp_result_output();

// The method's registration: its capability callback offers `lp_result_output()` for every program whose
// sizes fit GLPK's int indices, and refuses larger ones ("lp.size", unsupported); its factory makes a
// fresh `GlpkLPWorkspace`. It has no basis-diagnostics factory.
[[nodiscard]] registry::Registration<registry::LPPort> glpk_lp_registration();

// The GLPK method admitted under binary64 requirements with `lp_result_output()` and the subject
// ("lp", kGlpkMethodId, no requested version, selected (kGlpkMethodId, kGlpkMethodVersion)).
[[nodiscard]] registry::AdmissionResult admit_glpk_lp_method();

// The per-query workspace of the GLPK method.
class GlpkLPWorkspace final : public LPWorkspace {
 public:
  GlpkLPWorkspace() = default;
  ~GlpkLPWorkspace() override;


 private:
  LPQueryResult run(const std::shared_ptr<const lp::LinearProgram>& program, const RunControl& control) override;
};

namespace detail {

// Refinement rounds a query may take before the exact search.
inline constexpr int kRefinementRounds = 5;

// The steps a query may take; the registered method takes all of them. Tests turn steps off to see what
// the others decide alone; a query that its steps do not decide ends with outcome `other`, unestablished.
struct MethodSteps {
  bool refinement = true;
  bool exact_search = true;
};

// The method's answer to one query.
[[nodiscard]] LPQueryResult solve_program(const lp::LinearProgram& program, const RunControl& control,
                                          MethodSteps steps);
// The same with the exact work given: its run control steers GLPK too, and its bound and injected stop
// (tests) reach every exact phase.
[[nodiscard]] LPQueryResult solve_program(const lp::LinearProgram& program, ExactWork& work, MethodSteps steps);

// s = −Aᵀ y · 2^-lowest in 128-bit integers, `lowest` being at most the least exponent of a coefficient's
// odd significand: true when every y_i and every scaled coefficient fits an int64 and no sum overflows;
// false (s untouched) otherwise. s has one entry per column.
[[nodiscard]] bool small_combination(const numeric::CsrMatrix& csr, std::span<const mpz_class> y, long lowest,
                                     std::vector<mpz_class>& s);

}  // namespace detail
}  // namespace qel::solvers
