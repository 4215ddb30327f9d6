#include "qel/solvers/glpk_lp_method.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/lp/farkas_certificate.h"
#include "qel/solvers/exact_basis.h"
#include "qel/solvers/glpk_problem.h"

namespace qel::solvers {
namespace {

using detail::BasisStatus;
using detail::GlpkProblem;
using detail::LinearForm;
using detail::SolveEnd;
using detail::SolveOutcome;

// GLPK indexes from 1 with int; index 0 is unused.
constexpr std::size_t kLargestGlpkCount = static_cast<std::size_t>(INT_MAX) - 1;

bool fits_glpk(const lp::LinearProgram& program) {
  const auto* csr = std::get_if<numeric::CsrMatrix>(&program.constraints().storage());
  if (csr == nullptr) return false;
  // The Farkas system has one column per present endpoint (two per row and variable at most) and one row
  // per variable plus the normalisation; its matrix holds at most twice the entries plus the endpoints.
  const std::size_t rows = program.rows().size();
  const std::size_t cols = program.variables().size();
  const std::size_t entries = csr->values.size();
  const std::size_t limit = kLargestGlpkCount / 4;
  return rows <= limit && cols <= limit && entries <= limit && rows + cols <= limit;
}

LinearForm primal_form(const lp::LinearProgram& program) {
  const auto& csr = std::get<numeric::CsrMatrix>(program.constraints().storage());
  LinearForm form;
  form.rows = csr.rows;
  form.cols = csr.cols;
  form.offsets = csr.offsets;
  form.indices = csr.indices;
  form.values = csr.values;
  form.row_bounds.assign(program.rows().begin(), program.rows().end());
  form.col_bounds.assign(program.variables().begin(), program.variables().end());
  form.objective.assign(program.objective().values().begin(), program.objective().values().end());
  return form;
}

// Which endpoint a column of the Farkas system multiplies.
enum class Endpoint { row_lower, row_upper, variable_lower, variable_upper };

struct FarkasColumn {
  Endpoint endpoint;
  std::size_t index;  // the row or variable of the program
};

// The Farkas system of a program with m rows and n variables: nonnegative multipliers of every present
// endpoint with Aᵀ(row_lower − row_upper) + variable_lower − variable_upper = 0 (n rows) and
// l_rᵀ row_lower − u_rᵀ row_upper + l_vᵀ variable_lower − u_vᵀ variable_upper = 1 (the last row). It is
// feasible exactly when the program is infeasible.
struct FarkasSystem {
  LinearForm form;
  std::vector<FarkasColumn> columns;
};

FarkasSystem farkas_system(const lp::LinearProgram& program) {
  const auto& csr = std::get<numeric::CsrMatrix>(program.constraints().storage());
  const std::size_t n = csr.cols;
  FarkasSystem system;
  // (row, column, value) triplets, sorted into rows afterwards.
  std::vector<std::tuple<std::size_t, std::size_t, double>> entries;
  const auto add_column = [&](Endpoint endpoint, std::size_t index) {
    system.columns.push_back({endpoint, index});
    return system.columns.size() - 1;
  };
  for (std::size_t i = 0; i < csr.rows; ++i) {
    const Interval& bounds = program.rows()[i];
    for (const bool upper : {false, true}) {
      const std::optional<double>& endpoint = upper ? bounds.upper : bounds.lower;
      if (!endpoint) continue;
      const std::size_t column = add_column(upper ? Endpoint::row_upper : Endpoint::row_lower, i);
      for (std::size_t k = csr.offsets[i]; k < csr.offsets[i + 1]; ++k) {
        entries.emplace_back(csr.indices[k], column, upper ? -csr.values[k] : csr.values[k]);
      }
      if (*endpoint != 0.0) entries.emplace_back(n, column, upper ? -*endpoint : *endpoint);
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    const Interval& bounds = program.variables()[j];
    for (const bool upper : {false, true}) {
      const std::optional<double>& endpoint = upper ? bounds.upper : bounds.lower;
      if (!endpoint) continue;
      const std::size_t column = add_column(upper ? Endpoint::variable_upper : Endpoint::variable_lower, j);
      entries.emplace_back(j, column, upper ? -1.0 : 1.0);
      if (*endpoint != 0.0) entries.emplace_back(n, column, upper ? -*endpoint : *endpoint);
    }
  }
  std::sort(entries.begin(), entries.end());
  LinearForm& form = system.form;
  form.rows = n + 1;
  form.cols = system.columns.size();
  form.offsets.assign(form.rows + 1, 0);
  for (const auto& [row, column, value] : entries) {
    ++form.offsets[row + 1];
    form.indices.push_back(column);
    form.values.push_back(value);
  }
  for (std::size_t r = 0; r < form.rows; ++r) form.offsets[r + 1] += form.offsets[r];
  form.row_bounds.assign(n, Interval{0.0, 0.0});
  form.row_bounds.push_back(Interval{1.0, 1.0});
  form.col_bounds.assign(form.cols, Interval{0.0, std::nullopt});
  form.objective.assign(form.cols, 0.0);
  return system;
}

lp::LPResult result_for(const lp::LinearProgram& program, lp::LPOutcome outcome, std::string message) {
  lp::LPResult result;
  result.termination = Termination::completed;
  result.claim = lp::OutcomeClaim{program.problem_id(), program.program_id(), outcome, evidence::Unestablished{}, {}};
  result.message = std::move(message);
  return result;
}

lp::LPResult stopped_result(const lp::LinearProgram& program, Termination termination) {
  lp::LPResult result = result_for(program, lp::LPOutcome::undetermined,
                                   termination == Termination::cancelled ? "cancelled during the LP solve"
                                                                         : "deadline reached during the LP solve");
  result.termination = termination;
  return result;
}

lp::LPResult solved_result(const lp::LinearProgram& program, const std::vector<mpq_class>& exact) {
  lp::LPResult result =
      result_for(program, lp::LPOutcome::solved, "feasible: the basic solution holds in exact rational arithmetic");
  std::vector<double> candidate(exact.size());
  // Truncation toward zero keeps a nonnegative exact value nonnegative.
  for (std::size_t j = 0; j < exact.size(); ++j) {
    candidate[j] = exact[j].get_d();
    if (!std::isfinite(candidate[j])) {
      result.message = "feasible in exact rational arithmetic; the point lies beyond binary64 range";
      return result;
    }
  }
  result.candidate = std::move(candidate);
  return result;
}

// What GLPK's simplex proposes for a form, evaluated exactly: its final basis, the exact basic solution of
// that basis, and whether the solution keeps every bound.
struct Proposal {
  SolveEnd end = SolveEnd::failed;
  Termination termination = Termination::completed;
  std::vector<BasisStatus> row_status;
  std::vector<BasisStatus> col_status;
  std::optional<detail::BasisValues> values;  // absent when the statuses form no nonsingular basis
  bool holds = false;
};

Proposal propose(const LinearForm& form, const RunControl& control) {
  GlpkProblem problem(form);
  const SolveOutcome outcome = detail::run_simplex(problem, control);
  Proposal proposal{outcome.end, outcome.termination, {}, {}, std::nullopt, false};
  if (!problem.alive() || outcome.end == SolveEnd::stopped || outcome.end == SolveEnd::failed) return proposal;
  std::tie(proposal.row_status, proposal.col_status) = problem.basis();
  proposal.values = detail::exact_basis_values(form, proposal.row_status, proposal.col_status);
  proposal.holds = proposal.values && detail::keeps_bounds(form, *proposal.values);
  return proposal;
}

// GLPK's vertex of the Farkas system that minimises the sum of the row multipliers, when its basis holds
// exactly.
std::optional<std::vector<mpq_class>> propose_least_rows(const FarkasSystem& system, const RunControl& control) {
  LinearForm form = system.form;
  for (std::size_t k = 0; k < system.columns.size(); ++k) {
    const Endpoint endpoint = system.columns[k].endpoint;
    if (endpoint == Endpoint::row_lower || endpoint == Endpoint::row_upper) form.objective[k] = 1.0;
  }
  Proposal proposal = propose(form, control);
  if (proposal.end != SolveEnd::optimal || !proposal.holds) return std::nullopt;
  return std::move(proposal.values->cols);
}

// Exact Farkas multipliers laid out as the certificate's four sequences one after the other: row_lower,
// row_upper (m each), variable_lower, variable_upper (n each).
using Multipliers = std::vector<mpq_class>;

// The multipliers of a Farkas system solution, one value per system column.
Multipliers laid_out(const lp::LinearProgram& program, const FarkasSystem& system,
                     const std::vector<mpq_class>& solution) {
  const std::size_t m = program.rows().size();
  const std::size_t n = program.variables().size();
  Multipliers multipliers(2 * m + 2 * n);
  for (std::size_t k = 0; k < system.columns.size(); ++k) {
    const FarkasColumn& column = system.columns[k];
    switch (column.endpoint) {
      case Endpoint::row_lower: multipliers[column.index] = solution[k]; break;
      case Endpoint::row_upper: multipliers[m + column.index] = solution[k]; break;
      case Endpoint::variable_lower: multipliers[2 * m + column.index] = solution[k]; break;
      case Endpoint::variable_upper: multipliers[2 * m + n + column.index] = solution[k]; break;
    }
  }
  return multipliers;
}

// The multipliers of a row combination y: the lower endpoint of a row where y > 0 and its upper endpoint
// where y < 0, then each variable's endpoint by the sign of s = −Aᵀy in the same way, so that stationarity
// holds by construction. They come back as integers, a positive multiple of those values (a certificate is
// one up to positive scale): y over a common denominator, and each binary64 coefficient as an integer
// significand at the matrix's lowest exponent, so that forming s needs no rational reduction. Nullopt when
// an endpoint so named is absent.
std::optional<Multipliers> farkas_multipliers(const lp::LinearProgram& program, const std::vector<mpq_class>& y) {
  const auto& csr = std::get<numeric::CsrMatrix>(program.constraints().storage());
  const std::size_t m = csr.rows;
  const std::size_t n = csr.cols;
  mpz_class denominator = 1;
  for (const mpq_class& v : y) {
    if (sgn(v) != 0) mpz_lcm(denominator.get_mpz_t(), denominator.get_mpz_t(), v.get_den_mpz_t());
  }
  int lowest = 0;  // the least exponent of a coefficient's last significand bit, capped at 0
  for (const double a : csr.values) {
    int e = 0;
    std::frexp(a, &e);
    lowest = std::min(lowest, e - std::numeric_limits<double>::digits);
  }
  const auto shift = static_cast<mp_bitcnt_t>(-lowest);
  // Y = y · denominator · 2^shift, and S = −Aᵀ y · denominator · 2^shift.
  std::vector<mpz_class> rows(m);
  std::vector<mpz_class> s(n);
  mpz_class coefficient;
  for (std::size_t i = 0; i < m; ++i) {
    if (sgn(y[i]) == 0) continue;
    mpz_divexact(rows[i].get_mpz_t(), denominator.get_mpz_t(), y[i].get_den_mpz_t());
    rows[i] *= y[i].get_num();
    for (std::size_t k = csr.offsets[i]; k < csr.offsets[i + 1]; ++k) {
      // Exact: a · 2^shift is an integer below 2^2200.
      int e = 0;
      const double f = std::frexp(csr.values[k], &e);
      mpz_set_d(coefficient.get_mpz_t(), std::ldexp(f, std::numeric_limits<double>::digits));
      mpz_mul_2exp(coefficient.get_mpz_t(), coefficient.get_mpz_t(),
                   static_cast<mp_bitcnt_t>(e - std::numeric_limits<double>::digits - lowest));
      mpz_submul(s[csr.indices[k]].get_mpz_t(), coefficient.get_mpz_t(), rows[i].get_mpz_t());
    }
    mpz_mul_2exp(rows[i].get_mpz_t(), rows[i].get_mpz_t(), shift);
  }
  // A positive combination multiplies the lower endpoint, a negative one the upper; false when that endpoint
  // is absent.
  Multipliers multipliers(2 * m + 2 * n);
  const auto place = [&](mpz_class& value, const Interval& bounds, std::size_t lower_slot, std::size_t upper_slot) {
    const int sign = sgn(value);
    if (sign == 0) return true;
    if (!(sign > 0 ? bounds.lower : bounds.upper)) return false;
    if (sign < 0) value = -value;
    multipliers[sign > 0 ? lower_slot : upper_slot] = mpq_class(value);
    return true;
  };
  for (std::size_t i = 0; i < m; ++i) {
    if (!place(rows[i], program.rows()[i], i, m + i)) return std::nullopt;
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (!place(s[j], program.variables()[j], 2 * m + j, 2 * m + n + j)) return std::nullopt;
  }
  return multipliers;
}

// The binary64 multiple of exact multipliers as a certificate, when there is one and the library's own exact
// check accepts it; a certificate it refuses is never handed out.
std::optional<evidence::FarkasCertificate> accepted_certificate(const lp::LinearProgram& program,
                                                            const Multipliers& multipliers) {
  const std::optional<std::vector<double>> scaled = detail::binary64_multiples(multipliers);
  if (!scaled) return std::nullopt;
  const auto m = static_cast<std::ptrdiff_t>(program.rows().size());
  const auto n = static_cast<std::ptrdiff_t>(program.variables().size());
  const auto begin = scaled->begin();
  evidence::FarkasCertificate certificate;
  certificate.problem_id = program.problem_id();
  certificate.program_id = program.program_id();
  certificate.row_lower.assign(begin, begin + m);
  certificate.row_upper.assign(begin + m, begin + 2 * m);
  certificate.variable_lower.assign(begin + 2 * m, begin + 2 * m + n);
  certificate.variable_upper.assign(begin + 2 * m + n, begin + 2 * m + 2 * n);
  if (!std::holds_alternative<evidence::FarkasCertificate>(lp::check_farkas_certificate(program, certificate))) {
    return std::nullopt;
  }
  return certificate;
}

lp::LPResult certified_result(const lp::LinearProgram& program, evidence::FarkasCertificate certificate) {
  lp::LPResult result = result_for(program, lp::LPOutcome::infeasible,
                                   "infeasible: exact Farkas certificate with binary64 multipliers");
  result.claim.support = std::move(certificate);
  return result;
}

// The infeasible answer for exact Farkas multipliers. When they have no accepted binary64 multiple, GLPK's
// vertex of the Farkas system is tried when it holds exactly (unless it gave the multipliers), then the one
// of least total row multiplier: sparser rows tend to need fewer bits. Past that bounded effort the claim
// stays unestablished.
// The Farkas system is built here when the caller has none.
lp::LPResult infeasible_result(const lp::LinearProgram& program, const Multipliers& multipliers,
                               const RunControl& control, const FarkasSystem* given = nullptr,
                               bool from_glpk_vertex = false) {
  if (std::optional<evidence::FarkasCertificate> certificate = accepted_certificate(program, multipliers)) {
    return certified_result(program, std::move(*certificate));
  }
  std::optional<FarkasSystem> built;
  const FarkasSystem& system = given != nullptr ? *given : built.emplace(farkas_system(program));
  if (!from_glpk_vertex) {
    const Proposal vertex = propose(system.form, control);
    if (vertex.holds && vertex.end == SolveEnd::optimal) {
      if (std::optional<evidence::FarkasCertificate> certificate =
              accepted_certificate(program, laid_out(program, system, vertex.values->cols))) {
        return certified_result(program, std::move(*certificate));
      }
    }
  }
  if (const std::optional<std::vector<mpq_class>> sparse = propose_least_rows(system, control)) {
    if (std::optional<evidence::FarkasCertificate> certificate =
            accepted_certificate(program, laid_out(program, system, *sparse))) {
      return certified_result(program, std::move(*certificate));
    }
  }
  return result_for(program, lp::LPOutcome::infeasible,
                    "infeasible in exact rational arithmetic; no binary64 Farkas certificate was found");
}

bool is_feasibility_program(const lp::LinearProgram& program) {
  const std::span<const double> c = program.objective().values();
  return std::all_of(c.begin(), c.end(), [](double v) { return v == 0.0; });
}

// A point found exactly without GLPK's optimal basis: solved for a feasibility program, else `other`.
lp::LPResult point_result(const lp::LinearProgram& program, const std::vector<mpq_class>& point) {
  lp::LPResult result = solved_result(program, point);
  if (!is_feasibility_program(program)) {
    result.claim.outcome = lp::LPOutcome::other;
    result.message = "feasible in exact rational arithmetic; optimality not established";
  }
  return result;
}

LPQueryResult solve_program(const lp::LinearProgram& program, const RunControl& control) {
  if (!fits_glpk(program)) {
    return std::vector<Diagnostic>{
        make_diagnostic(Severity::unsupported, "lp.size", "program exceeds the solver's index range")};
  }
  if (const std::optional<Termination> stop = observe(control)) return stopped_result(program, *stop);
  const LinearForm form = primal_form(program);

  // GLPK proposes; a proposal counts only when its basis holds in exact rational arithmetic.
  const Proposal primal = propose(form, control);
  if (primal.end == SolveEnd::stopped) return stopped_result(program, primal.termination);
  if (primal.holds && primal.end == SolveEnd::optimal) return solved_result(program, primal.values->cols);
  if (primal.holds && primal.end == SolveEnd::unbounded) {
    return result_for(program, lp::LPOutcome::unbounded, "unbounded by GLPK's simplex on an exactly feasible basis");
  }
  if (primal.holds) return point_result(program, primal.values->cols);
  // A final basis whose exact solution breaks a bound is often phase-1 optimal in exact arithmetic too (GLPK
  // ends there when it finds no point, or when the point it found is feasible only within its tolerance):
  // its phase-1 row multipliers are then a Farkas combination, found by one exact solve of the basis's size.
  if (primal.values) {
    if (const std::optional<std::vector<mpq_class>> y =
            detail::phase_one_row_multipliers(form, primal.row_status, primal.col_status, *primal.values)) {
      if (const std::optional<Multipliers> multipliers = farkas_multipliers(program, *y)) {
        if (std::optional<evidence::FarkasCertificate> certificate = accepted_certificate(program, *multipliers)) {
          return certified_result(program, std::move(*certificate));
        }
      }
    }
  }
  // GLPK's proposal did not decide the program: decide exactly. The program is searched first; when it has
  // no point, the search's own multipliers give the Farkas solution where the program's form allows.
  const detail::ExactSearch point = detail::exact_feasible_point(form, control);
  if (point.stop) return stopped_result(program, *point.stop);
  if (point.point) return point_result(program, *point.point);
  if (point.attempted && point.row_multipliers) {
    if (const std::optional<Multipliers> multipliers = farkas_multipliers(program, *point.row_multipliers)) {
      return infeasible_result(program, *multipliers, control);
    }
  }
  const FarkasSystem system = farkas_system(program);
  // Otherwise GLPK's proposal for the Farkas system may hold, and failing that the Farkas system is
  // searched, which has a point exactly when the program has none.
  const Proposal dual = propose(system.form, control);
  if (dual.end == SolveEnd::stopped) return stopped_result(program, dual.termination);
  if (dual.holds && dual.end == SolveEnd::optimal) {
    return infeasible_result(program, laid_out(program, system, dual.values->cols), control, &system, true);
  }
  const detail::ExactSearch multipliers = detail::exact_feasible_point(system.form, control);
  if (multipliers.stop) return stopped_result(program, *multipliers.stop);
  if (multipliers.point) {
    return infeasible_result(program, laid_out(program, system, *multipliers.point), control, &system);
  }
  return result_for(program, lp::LPOutcome::other,
                    "GLPK's proposal did not hold and the program is too large to settle exactly");
}

}  // namespace

registry::OutputSpec lp_result_output() {
  return registry::OutputSpec{"qel.lp.result", 0, std::nullopt, std::nullopt, std::nullopt};
}

registry::Registration<registry::LPPort> glpk_lp_registration() {
  registry::Registration<registry::LPPort> registration;
  registration.method_id = std::string(kGlpkMethodId);
  registration.version = std::string(kGlpkMethodVersion);
  registration.capability = [](const lp::LinearProgram& program,
                               const registry::Requirements&) -> registry::CapabilityAnswer {
    if (!fits_glpk(program)) {
      return std::vector<Diagnostic>{
          make_diagnostic(Severity::unsupported, "lp.size", "program exceeds the solver's index range")};
    }
    return registry::Offer{lp_result_output()};
  };
  registration.factory = [](const lp::LinearProgram&) -> std::unique_ptr<LPWorkspace> {
    return std::make_unique<GlpkLPWorkspace>();
  };
  return registration;
}

registry::AdmissionResult admit_glpk_lp_method() {
  registry::MethodSubject subject{std::string(kLPPortName), std::string(kGlpkMethodId), std::nullopt,
                                  std::pair{std::string(kGlpkMethodId), std::string(kGlpkMethodVersion)}};
  return registry::admit_lp_method(glpk_lp_registration(), registry::Requirements{0, lp_result_output(), false},
                                   std::move(subject));
}

GlpkLPWorkspace::~GlpkLPWorkspace() = default;

LPQueryResult GlpkLPWorkspace::run(const std::shared_ptr<const lp::LinearProgram>& program,
                                   const RunControl& control) {
  return solve_program(*program, control);
}

}  // namespace qel::solvers
