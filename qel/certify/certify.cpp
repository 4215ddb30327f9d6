/*
 * Certifies a plan by verifying it, obtaining multipliers from the caller or from GLPK, proving a
 * lower bound with them and comparing the gap with the tolerances. One report is filled along the
 * way and leaves through a single exit helper, so an early end keeps what was found so far.
 * Verification has to come first, because the GLPK step indexes the witness by the program's
 * columns without checking its shape.
 */
#include "qel/certify/certify.h"

#include <gmpxx.h>

#include <cmath>
#include <stdexcept>
#include <utility>

#include "qel/core/overloaded.h"
#include "qel/core/result.h"
#include "qel/solvers/internal/glpk_problem.h"

namespace qel::certify {

const char* to_string(MultiplierSource source) {
  switch (source) {
    case MultiplierSource::none:
      return "none";
    case MultiplierSource::given:
      return "given";
    case MultiplierSource::glpk:
      return "glpk";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  throw std::logic_error("unknown multiplier source");
}

// Stacks the equality rows above the inequality rows in one sparse matrix, solves that linear
// program, and splits the row duals again at `equalities`.
std::optional<Multipliers> glpk_multipliers(const ExportedProgram& program,
                                            const verification::TrajectoryWitness& witness,
                                            const RunControl& run_control) {
  solvers::detail::LinearForm form;
  const std::size_t equalities = program.equality.rows();  // the whole export: structural rows written
  form.rows = equalities + program.inequality.rows();
  form.cols = program.variables;
  form.offsets = program.equality.offsets;
  form.indices = program.equality.indices;
  form.values = program.equality.values;
  // Must be read before the inequality entries are appended, while it still counts the equality
  // entries alone.
  const std::size_t base = form.indices.size();
  // Shifts the inequality offsets past the equality entries and skips their leading 0, which the
  // last equality offset already stands for. Offsets {0, 2, 5} and {0, 1, 3} become {0, 2, 5, 6,
  // 8}.
  for (std::size_t r = 0; r < program.inequality.rows(); ++r) form.offsets.push_back(base + program.inequality.offsets[r + 1]);
  form.indices.insert(form.indices.end(), program.inequality.indices.begin(), program.inequality.indices.end());
  form.values.insert(form.values.end(), program.inequality.values.begin(), program.inequality.values.end());
  // An equality is a row whose two bounds coincide; an inequality below has an upper bound only.
  for (double rhs : program.equality_rhs) form.row_bounds.push_back({rhs, rhs});
  for (double rhs : program.inequality_rhs) form.row_bounds.push_back({std::nullopt, rhs});
  for (std::size_t j = 0; j < program.variables; ++j) {
    Interval bound;
    // An infinite bound is left unset, which marks that side as open.
    if (std::isfinite(program.lower[j])) bound.lower = program.lower[j];
    if (std::isfinite(program.upper[j])) bound.upper = program.upper[j];
    form.col_bounds.push_back(bound);
  }
  // The gradient at the plan, P z + c: a guess for GLPK, rounded as it falls; the proof does not rely on it.
  form.objective = program.cost;
  if (program.is_quadratic) {
    // All states, then all controls: the column order of the export, so the column indices of P
    // address `z` directly.
    std::vector<double> z(witness.states.values().begin(), witness.states.values().end());
    z.insert(z.end(), witness.controls.values().begin(), witness.controls.values().end());
    for (std::size_t i = 0; i < program.variables; ++i) {
      for (std::size_t e = program.quadratic.offsets[i]; e < program.quadratic.offsets[i + 1]; ++e) {
        // Plain P z suffices because P stores both triangles and the objective carries a factor ½.
        // For x² − x, P is 2 and c is −1, so at x = 1 the gradient is 2·1 − 1 = 1.
        form.objective[i] += program.quadratic.values[e] * z[program.quadratic.indices[e]];
      }
    }
  }

  solvers::detail::GlpkProblem glpk(form);
  if (!glpk.alive()) return std::nullopt;
  if (solvers::detail::run_simplex(glpk, run_control).end != solvers::detail::SolveEnd::optimal) return std::nullopt;
  Multipliers multipliers;
  multipliers.equality.resize(equalities);
  multipliers.inequality.resize(program.inequality.rows());
  // GLPK's row duals π price the rows as c − Aᵀπ; the Lagrangian here adds y·(A z − b), so y = −π.
  for (std::size_t r = 0; r < form.rows; ++r) {
    // GLPK numbers rows from 1. With 4 equality rows, r = 5 reads GLPK row 6 and lands in
    // `inequality[1]`.
    const double y = -glp_get_row_dual(glpk.get(), static_cast<int>(r + 1));
    (r < equalities ? multipliers.equality[r] : multipliers.inequality[r - equalities]) = y;
  }
  return multipliers;
}

CertificationReport certify_plan(const problem::ResolvedProblem& problem,
                                 const verification::TrajectoryWitness& witness, const RunControl& run_control,
                                 const std::optional<Multipliers>& multipliers,
                                 const CertificationOptions& options) {
  CertificationReport report;
  report.verification = verification::verify_trajectory(problem, witness, run_control);
  report.absolute_tolerance = options.absolute_tolerance;
  report.relative_tolerance = options.relative_tolerance;
  const auto& verified = report.verification;
  // Moves the report out, so its result must be returned at once; `verified` refers into the same
  // report and must not be read afterwards.
  const auto stop = [&](CheckStatus status, std::optional<Diagnostic> finding) {
    report.optimality = status;
    if (finding) report.diagnostics.push_back(*std::move(finding));
    return std::move(report);
  };
  // Written as a negated conjunction so that NaN is refused too. The exact comparison further down
  // needs finite values, since a rational cannot be made from NaN or infinity.
  if (!(std::isfinite(options.absolute_tolerance) && options.absolute_tolerance >= 0.0 &&
        std::isfinite(options.relative_tolerance) && options.relative_tolerance >= 0.0)) {
    return stop(CheckStatus::invalid_input,
                invalid("certify.tolerances", "optimality tolerances must be finite and nonnegative"));
  }
  // No finding is added, as the verification's report already carries its own.
  if (verified.termination != Termination::completed || verified.feasibility == CheckStatus::not_checked) {
    return stop(CheckStatus::not_checked, std::nullopt);
  }
  // Only a malformed witness ends here; a violated constraint goes on, because the bound does not
  // need a feasible plan.
  if (verified.feasibility == CheckStatus::invalid_input) return stop(CheckStatus::invalid_input, std::nullopt);

  // GLPK needs the whole program; the bound reads the dynamics from the model.
  auto exported = multipliers ? detail::export_without_dynamics(*problem) : export_program(*problem);
  if (!has_value(exported)) return stop(CheckStatus::unsupported, diagnostic(std::move(exported)));
  // Refers to what `exported` holds, so that must stay alive and unmoved until the bound is
  // proved.
  const ExportedProgram& program = *value(exported);

  std::optional<Multipliers> used;
  if (multipliers) {
    // The check's findings become the report's diagnostics, so `stop` is given none to add.
    report.diagnostics = check_multipliers(program, *multipliers);
    if (!report.diagnostics.empty()) return stop(CheckStatus::invalid_input, std::nullopt);
    used = multipliers;
    report.multipliers = MultiplierSource::given;
  } else {
    used = glpk_multipliers(program, witness, run_control);
    if (!used) {
      return stop(CheckStatus::unsupported,
                  unsupported("certify.multipliers", "GLPK found no optimal multipliers for the program"));
    }
    report.multipliers = MultiplierSource::glpk;
  }
  if (auto reached = observe(run_control)) {
    // The source was set before the bound existed; it goes back to `none`, which means that no
    // bound was computed.
    report.multipliers = MultiplierSource::none;
    return stop(CheckStatus::not_checked, unsupported("certify", "certification stopped before the bound"));
  }

  auto bound = prove_lower_bound(*problem, program, *used, witness);
  if (!has_value(bound)) {
    report.multipliers = MultiplierSource::none;
    return stop(CheckStatus::unsupported, diagnostic(std::move(bound)));
  }
  const ProvenBound& proven = value(bound);
  // Stored before feasibility and gap are judged, so that a plan that fails either still reports
  // its numbers.
  report.lower_bound = proven.lower_bound;
  report.gap = proven.gap;
  report.plan_cost = proven.plan_cost;
  // gap ≤ absolute + relative × |plan cost|, decided exactly: the tolerance rounded to nearest may lie above
  // its real value and admit a gap beyond it. A finite gap implies a finite plan cost.
  const bool within = std::isfinite(proven.gap) &&
                      mpq_class(proven.gap) <= mpq_class(options.absolute_tolerance) +
                                                   mpq_class(options.relative_tolerance) * mpq_class(std::abs(proven.plan_cost));
  // With the default tolerances and a plan cost of 100 the limit is 1e-8 + 1e-6 × 100 = 1.0001e-4:
  // a gap of 1e-4 passes, one of 2e-4 does not.
  if (verified.feasibility == CheckStatus::numerical_pass && within) return stop(CheckStatus::numerical_pass, std::nullopt);
  // Tested before the gap, so a plan that fails both gets the feasibility finding alone.
  if (verified.feasibility != CheckStatus::numerical_pass) {
    return stop(CheckStatus::unsupported,
                unsupported("certify.feasibility", "the plan is not feasible; the bound still bounds the optimum"));
  }
  // A gap that is not finite ends here as well, because `within` is false for it.
  return stop(CheckStatus::unsupported,
              unsupported("certify.gap", "the proven gap exceeds the optimality tolerance"));
}

}  // namespace qel::certify
