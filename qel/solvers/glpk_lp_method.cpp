#include "qel/solvers/glpk_lp_method.h"

#include <glpk.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cmath>
#include <csetjmp>
#include <cstddef>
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

namespace qel::solvers {
namespace {

using detail::BasisStatus;
using detail::LinearForm;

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

// GLPK reports a fatal error through its hook; the hook jumps back to the guarded call, after which the
// thread's GLPK environment, with every problem object in it, must be freed. `t_environment` counts those
// resets so that a problem object created before one is never touched again.
thread_local std::jmp_buf* t_error_jump = nullptr;
thread_local unsigned long t_environment = 0;

extern "C" void jump_out_of_glpk(void*) {
  if (t_error_jump != nullptr) std::longjmp(*t_error_jump, 1);
}

// Calls `solver` with GLPK errors turned into a return value of -1. Only trivially destructible objects
// live between the setjmp and the solver call, so the jump skips no destructor.
int guarded(int (*solver)(glp_prob*, const glp_smcp*), glp_prob* problem, const glp_smcp* parameters) {
  std::jmp_buf jump;
  if (setjmp(jump) != 0) {
    t_error_jump = nullptr;
    glp_error_hook(nullptr, nullptr);
    glp_free_env();
    ++t_environment;
    return -1;
  }
  t_error_jump = &jump;
  glp_error_hook(jump_out_of_glpk, nullptr);
  const int code = solver(problem, parameters);
  glp_error_hook(nullptr, nullptr);
  t_error_jump = nullptr;
  return code;
}

// GLPK allocates its environment per thread on first use; this frees it when a thread that used the method
// ends, so worker threads do not leak it.
struct EnvironmentRelease {
  ~EnvironmentRelease() { glp_free_env(); }
};
thread_local EnvironmentRelease t_environment_release;

// One GLPK problem object loaded with a linear form.
class GlpkProblem {
 public:
  explicit GlpkProblem(const LinearForm& form) : form_(form), environment_(t_environment) {
    static_cast<void>(&t_environment_release);  // odr-use: constructs the thread's release object
    glp_term_out(GLP_OFF);
    problem_ = glp_create_prob();
    glp_set_obj_dir(problem_, GLP_MIN);
    if (form.rows > 0) glp_add_rows(problem_, static_cast<int>(form.rows));
    if (form.cols > 0) glp_add_cols(problem_, static_cast<int>(form.cols));
    for (std::size_t i = 0; i < form.rows; ++i) set_bounds(true, i, form.row_bounds[i]);
    for (std::size_t j = 0; j < form.cols; ++j) {
      set_bounds(false, j, form.col_bounds[j]);
      glp_set_obj_coef(problem_, static_cast<int>(j + 1), form.objective[j]);
    }
    std::vector<int> indices;
    std::vector<double> values;
    for (std::size_t i = 0; i < form.rows; ++i) {
      const std::size_t begin = form.offsets[i];
      const std::size_t end = form.offsets[i + 1];
      if (begin == end) continue;
      indices.assign(1, 0);
      values.assign(1, 0.0);
      for (std::size_t k = begin; k < end; ++k) {
        indices.push_back(static_cast<int>(form.indices[k] + 1));
        values.push_back(form.values[k]);
      }
      glp_set_mat_row(problem_, static_cast<int>(i + 1), static_cast<int>(end - begin), indices.data(),
                      values.data());
    }
    glp_std_basis(problem_);
  }

  ~GlpkProblem() {
    if (alive()) glp_delete_prob(problem_);
  }

  GlpkProblem(const GlpkProblem&) = delete;
  GlpkProblem& operator=(const GlpkProblem&) = delete;

  // False once a GLPK error has reset the thread's environment.
  [[nodiscard]] bool alive() const { return environment_ == t_environment; }
  [[nodiscard]] glp_prob* get() const { return problem_; }

  // The basis statuses of the rows and the columns.
  [[nodiscard]] std::pair<std::vector<BasisStatus>, std::vector<BasisStatus>> basis() const {
    std::vector<BasisStatus> rows(form_.rows);
    std::vector<BasisStatus> cols(form_.cols);
    for (std::size_t i = 0; i < form_.rows; ++i) {
      rows[i] = status_of(glp_get_row_stat(problem_, static_cast<int>(i + 1)));
    }
    for (std::size_t j = 0; j < form_.cols; ++j) {
      cols[j] = status_of(glp_get_col_stat(problem_, static_cast<int>(j + 1)));
    }
    return {std::move(rows), std::move(cols)};
  }

 private:
  static BasisStatus status_of(int status) {
    switch (status) {
      case GLP_BS: return BasisStatus::basic;
      case GLP_NL: return BasisStatus::at_lower;
      case GLP_NU: return BasisStatus::at_upper;
      case GLP_NF: return BasisStatus::free_at_zero;
      default: return BasisStatus::fixed;
    }
  }

  void set_bounds(bool row, std::size_t index, const Interval& bounds) {
    int type = GLP_FR;
    const double lower = bounds.lower.value_or(0.0);
    const double upper = bounds.upper.value_or(0.0);
    if (bounds.lower && bounds.upper) {
      type = lower == upper ? GLP_FX : GLP_DB;
    } else if (bounds.lower) {
      type = GLP_LO;
    } else if (bounds.upper) {
      type = GLP_UP;
    }
    const int k = static_cast<int>(index + 1);
    if (row) {
      glp_set_row_bnds(problem_, k, type, lower, upper);
    } else {
      glp_set_col_bnds(problem_, k, type, lower, upper);
    }
  }

  const LinearForm& form_;
  unsigned long environment_;
  glp_prob* problem_ = nullptr;
};

// How one solve of a linear form ended.
enum class SolveEnd {
  optimal,
  infeasible,
  unbounded,
  stopped,  // the run control asked to stop; see `termination`
  failed,   // GLPK could not settle it (an error, a singular basis, an undefined status)
};

struct SolveOutcome {
  SolveEnd end = SolveEnd::failed;
  Termination termination = Termination::completed;
};

// Runs GLPK's simplex on `problem` from its current basis, in bounded runs of iterations with the run
// control observed before each run, and at most `kRunsPerSolve` runs.
SolveOutcome solve(GlpkProblem& problem, const RunControl& control) {
  glp_smcp parameters;
  glp_init_smcp(&parameters);
  parameters.msg_lev = GLP_MSG_OFF;
  // The primal simplex: GLPK 5.0's dual simplex fails an internal assertion on some degenerate programs
  // (its row choice finds no pivot), and the state it leaves after that error can crash a later solve.
  parameters.meth = GLP_PRIMAL;
  parameters.presolve = GLP_OFF;
  parameters.it_lim = GlpkLPWorkspace::kIterationsPerRun;
  for (int run = 0;; ++run) {
    if (const std::optional<Termination> stop = observe(control)) return {SolveEnd::stopped, *stop};
    if (run == GlpkLPWorkspace::kRunsPerSolve) return {SolveEnd::failed, Termination::completed};
    parameters.tm_lim = INT_MAX;
    if (control.deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*control.deadline - Clock::now()).count();
      parameters.tm_lim = static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
    }
    const int code = guarded(glp_simplex, problem.get(), &parameters);
    if (code == GLP_EITLIM || code == GLP_ETMLIM) continue;
    if (code != 0 || !problem.alive()) return {SolveEnd::failed, Termination::completed};
    break;
  }
  switch (glp_get_status(problem.get())) {
    case GLP_OPT: return {SolveEnd::optimal, Termination::completed};
    case GLP_NOFEAS: return {SolveEnd::infeasible, Termination::completed};
    case GLP_UNBND: return {SolveEnd::unbounded, Termination::completed};
    default: break;
  }
  // The primal simplex may end phase 1 without a status when its iterations show infeasibility.
  if (glp_get_prim_stat(problem.get()) == GLP_NOFEAS) return {SolveEnd::infeasible, Termination::completed};
  return {SolveEnd::failed, Termination::completed};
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

// What GLPK's simplex proposes for a form, checked exactly: the exact basic solution when the run ended
// optimal (or unbounded) on a basis that holds exactly.
struct Proposal {
  SolveEnd end = SolveEnd::failed;
  Termination termination = Termination::completed;
  std::optional<std::vector<mpq_class>> exact;
};

Proposal propose(const LinearForm& form, const RunControl& control) {
  GlpkProblem problem(form);
  const SolveOutcome outcome = solve(problem, control);
  Proposal proposal{outcome.end, outcome.termination, std::nullopt};
  if (problem.alive() && (outcome.end == SolveEnd::optimal || outcome.end == SolveEnd::unbounded)) {
    const auto [rows, cols] = problem.basis();
    proposal.exact = detail::exact_basic_solution(form, rows, cols);
  }
  return proposal;
}

// GLPK's vertex of the Farkas system that minimises the sum of the row multipliers, when its basis holds
// exactly.
std::optional<Proposal> propose_least_rows(const FarkasSystem& system, const RunControl& control) {
  LinearForm form = system.form;
  for (std::size_t k = 0; k < system.columns.size(); ++k) {
    const Endpoint endpoint = system.columns[k].endpoint;
    if (endpoint == Endpoint::row_lower || endpoint == Endpoint::row_upper) form.objective[k] = 1.0;
  }
  Proposal proposal = propose(form, control);
  if (proposal.end != SolveEnd::optimal || !proposal.exact) return std::nullopt;
  return proposal;
}

// The infeasible answer supported by the binary64 multiple of an exact Farkas solution, or nullopt when it
// has none.
std::optional<lp::LPResult> certified_result(const lp::LinearProgram& program, const FarkasSystem& system,
                                             const std::vector<mpq_class>& multipliers) {
  const std::optional<std::vector<double>> scaled = detail::binary64_multiples(multipliers);
  if (!scaled) return std::nullopt;
  evidence::FarkasCertificate certificate;
  certificate.problem_id = program.problem_id();
  certificate.program_id = program.program_id();
  certificate.row_lower.assign(program.rows().size(), 0.0);
  certificate.row_upper.assign(program.rows().size(), 0.0);
  certificate.variable_lower.assign(program.variables().size(), 0.0);
  certificate.variable_upper.assign(program.variables().size(), 0.0);
  for (std::size_t k = 0; k < system.columns.size(); ++k) {
    const FarkasColumn& column = system.columns[k];
    switch (column.endpoint) {
      case Endpoint::row_lower: certificate.row_lower[column.index] = (*scaled)[k]; break;
      case Endpoint::row_upper: certificate.row_upper[column.index] = (*scaled)[k]; break;
      case Endpoint::variable_lower: certificate.variable_lower[column.index] = (*scaled)[k]; break;
      case Endpoint::variable_upper: certificate.variable_upper[column.index] = (*scaled)[k]; break;
    }
  }
  // The library's own exact check has the last word; a certificate it refuses is never handed out.
  if (!std::holds_alternative<evidence::FarkasCertificate>(lp::check_farkas_certificate(program, certificate))) {
    return result_for(program, lp::LPOutcome::infeasible,
                      "infeasible in exact rational arithmetic; the binary64 certificate was not accepted");
  }
  lp::LPResult result = result_for(program, lp::LPOutcome::infeasible,
                                   "infeasible: exact Farkas certificate with binary64 multipliers");
  result.claim.support = std::move(certificate);
  return result;
}

// The infeasible answer for an exact Farkas solution. When it has no binary64 multiple, one more vertex of
// the Farkas system is tried, the one of least total row multiplier: sparser rows tend to need fewer bits.
// Past that bounded effort the claim stays unestablished.
lp::LPResult infeasible_result(const lp::LinearProgram& program, const FarkasSystem& system,
                               const std::vector<mpq_class>& multipliers, const RunControl& control) {
  if (std::optional<lp::LPResult> result = certified_result(program, system, multipliers)) return *result;
  if (const std::optional<Proposal> sparse = propose_least_rows(system, control)) {
    if (std::optional<lp::LPResult> result = certified_result(program, system, *sparse->exact)) return *result;
  }
  return result_for(program, lp::LPOutcome::infeasible,
                    "infeasible in exact rational arithmetic; no binary64 Farkas certificate was found");
}

// The Farkas system's columns from row multipliers y of a program whose rows are all equalities and whose
// variables have lower bounds only: row_lower = max(y, 0), row_upper = max(−y, 0), variable_lower =
// −Aᵀy.
std::vector<mpq_class> farkas_multipliers(const lp::LinearProgram& program, const FarkasSystem& system,
                                          const std::vector<mpq_class>& y) {
  const auto& csr = std::get<numeric::CsrMatrix>(program.constraints().storage());
  std::vector<mpq_class> stationarity(csr.cols);
  for (std::size_t i = 0; i < csr.rows; ++i) {
    if (sgn(y[i]) == 0) continue;
    for (std::size_t k = csr.offsets[i]; k < csr.offsets[i + 1]; ++k) {
      stationarity[csr.indices[k]] -= mpq_class(csr.values[k]) * y[i];
    }
  }
  std::vector<mpq_class> multipliers(system.columns.size());
  for (std::size_t k = 0; k < system.columns.size(); ++k) {
    const FarkasColumn& column = system.columns[k];
    switch (column.endpoint) {
      case Endpoint::row_lower:
        if (sgn(y[column.index]) > 0) multipliers[k] = y[column.index];
        break;
      case Endpoint::row_upper:
        if (sgn(y[column.index]) < 0) multipliers[k] = -y[column.index];
        break;
      case Endpoint::variable_lower:
        multipliers[k] = stationarity[column.index];
        break;
      case Endpoint::variable_upper:
        break;
    }
  }
  return multipliers;
}

bool is_feasibility_program(const lp::LinearProgram& program) {
  const std::span<const double> c = program.objective().values();
  return std::all_of(c.begin(), c.end(), [](double v) { return v == 0.0; });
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
  if (primal.exact && primal.end == SolveEnd::optimal) return solved_result(program, *primal.exact);
  if (primal.exact && primal.end == SolveEnd::unbounded) {
    return result_for(program, lp::LPOutcome::unbounded, "unbounded by GLPK's simplex on an exactly feasible basis");
  }
  // Whatever GLPK said of the program, its proposal did not hold: the Farkas system's proposal may.
  const FarkasSystem system = farkas_system(program);
  const Proposal dual = propose(system.form, control);
  if (dual.end == SolveEnd::stopped) return stopped_result(program, dual.termination);
  if (dual.exact && dual.end == SolveEnd::optimal) return infeasible_result(program, system, *dual.exact, control);

  // Neither proposal held: decide exactly. The program is searched first; when it has no point, the
  // search's own multipliers give the Farkas solution where the program's form allows, and otherwise the
  // Farkas system is searched, which has a point exactly when the program has none.
  const detail::ExactSearch point = detail::exact_feasible_point(form, control);
  if (point.stop) return stopped_result(program, *point.stop);
  if (point.point) {
    lp::LPResult result = solved_result(program, *point.point);
    if (!is_feasibility_program(program)) {
      result.claim.outcome = lp::LPOutcome::other;
      result.message = "feasible in exact rational arithmetic; optimality not established";
    }
    return result;
  }
  if (point.attempted && point.row_multipliers) {
    return infeasible_result(program, system, farkas_multipliers(program, system, *point.row_multipliers),
                             control);
  }
  const detail::ExactSearch multipliers = detail::exact_feasible_point(system.form, control);
  if (multipliers.stop) return stopped_result(program, *multipliers.stop);
  if (multipliers.point) return infeasible_result(program, system, *multipliers.point, control);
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
