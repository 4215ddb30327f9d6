#include "qel/solvers/internal/glpk_problem.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <csetjmp>
#include <optional>

namespace qel::solvers::detail {
namespace {

// GLPK reports a fatal error through its hook; the hook jumps back to the guarded call, after which the
// thread's GLPK environment, with every problem object in it, must be freed. `t_environment` counts those
// resets so that a problem object created before one is never touched again.
thread_local std::jmp_buf* t_error_jump = nullptr;
thread_local unsigned long t_environment = 0;

extern "C" void jump_out_of_glpk(void*) {
  if (t_error_jump != nullptr) std::longjmp(*t_error_jump, 1);
}

// Swallows every line GLPK would print, its error reports included (GLPK turns its terminal output back on
// before reporting an error).
extern "C" int swallow_terminal_output(void*, const char*) { return 1; }

// Calls `solver` with GLPK errors turned into a return value of -1 and GLPK's terminal output swallowed.
// Only trivially destructible objects live between the setjmp and the solver call, so the jump skips no
// destructor.
int guarded(int (*solver)(glp_prob*, const glp_smcp*), glp_prob* problem, const glp_smcp* parameters) {
  std::jmp_buf jump;
  if (setjmp(jump) != 0) {
    t_error_jump = nullptr;
    glp_error_hook(nullptr, nullptr);
    glp_term_hook(nullptr, nullptr);
    glp_free_env();
    ++t_environment;
    return -1;
  }
  t_error_jump = &jump;
  glp_term_hook(swallow_terminal_output, nullptr);
  glp_error_hook(jump_out_of_glpk, nullptr);
  const int code = solver(problem, parameters);
  glp_error_hook(nullptr, nullptr);
  glp_term_hook(nullptr, nullptr);
  t_error_jump = nullptr;
  return code;
}

// GLPK allocates its environment per thread on first use; this frees it when a thread that used the method
// ends, so worker threads do not leak it.
struct EnvironmentRelease {
  ~EnvironmentRelease() { glp_free_env(); }
};
thread_local EnvironmentRelease t_environment_release;

BasisStatus status_of(int status) {
  switch (status) {
    case GLP_BS: return BasisStatus::basic;
    case GLP_NL: return BasisStatus::at_lower;
    case GLP_NU: return BasisStatus::at_upper;
    case GLP_NF: return BasisStatus::free_at_zero;
    default: return BasisStatus::fixed;
  }
}

void set_bounds(glp_prob* problem, bool row, std::size_t index, const Interval& bounds) {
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
    glp_set_row_bnds(problem, k, type, lower, upper);
  } else {
    glp_set_col_bnds(problem, k, type, lower, upper);
  }
}

}  // namespace

GlpkProblem::GlpkProblem(const LinearForm& form) : form_(form), environment_(t_environment) {
  static_cast<void>(&t_environment_release);  // odr-use: constructs the thread's release object
  glp_term_out(GLP_OFF);
  problem_ = glp_create_prob();
  glp_set_obj_dir(problem_, GLP_MIN);
  if (form.rows > 0) glp_add_rows(problem_, static_cast<int>(form.rows));
  if (form.cols > 0) glp_add_cols(problem_, static_cast<int>(form.cols));
  for (std::size_t i = 0; i < form.rows; ++i) set_bounds(problem_, true, i, form.row_bounds[i]);
  for (std::size_t j = 0; j < form.cols; ++j) {
    set_bounds(problem_, false, j, form.col_bounds[j]);
    if (form.objective[j] != 0.0) glp_set_obj_coef(problem_, static_cast<int>(j + 1), form.objective[j]);
  }
  // GLPK reads a row's entries from index 1 of its arrays; one buffer sized for the longest row serves all.
  std::size_t longest = 0;
  for (std::size_t i = 0; i < form.rows; ++i) longest = std::max(longest, form.offsets[i + 1] - form.offsets[i]);
  std::vector<int> indices(longest + 1, 0);
  std::vector<double> values(longest + 1, 0.0);
  for (std::size_t i = 0; i < form.rows; ++i) {
    const std::size_t begin = form.offsets[i];
    const std::size_t end = form.offsets[i + 1];
    if (begin == end) continue;
    for (std::size_t k = begin; k < end; ++k) {
      indices[k - begin + 1] = static_cast<int>(form.indices[k] + 1);
      values[k - begin + 1] = form.values[k];
    }
    glp_set_mat_row(problem_, static_cast<int>(i + 1), static_cast<int>(end - begin), indices.data(), values.data());
  }
  // GLPK refactorises its basis after 100 Forrest-Tomlin updates by default; a dense basis of a few hundred
  // rows costs as much to factorise as a hundred iterations, so larger programs refactorise once per row
  // count instead (1.7× faster at 501 rows of a dense membership program). Small programs keep the default.
  if (form.rows > 100) {
    glp_bfcp factorisation;
    glp_get_bfcp(problem_, &factorisation);
    factorisation.nfs_max = static_cast<int>(std::min<std::size_t>(form.rows, 1000));
    glp_set_bfcp(problem_, &factorisation);
  }
  glp_std_basis(problem_);
}

GlpkProblem::~GlpkProblem() {
  if (alive()) glp_delete_prob(problem_);
}

bool GlpkProblem::alive() const { return environment_ == t_environment; }

std::pair<std::vector<BasisStatus>, std::vector<BasisStatus>> GlpkProblem::basis() const {
  std::vector<BasisStatus> rows(form_.rows);
  std::vector<BasisStatus> cols(form_.cols);
  for (std::size_t i = 0; i < form_.rows; ++i) rows[i] = status_of(glp_get_row_stat(problem_, static_cast<int>(i + 1)));
  for (std::size_t j = 0; j < form_.cols; ++j) cols[j] = status_of(glp_get_col_stat(problem_, static_cast<int>(j + 1)));
  return {std::move(rows), std::move(cols)};
}

void GlpkProblem::set_basis(std::span<const BasisStatus> rows, std::span<const BasisStatus> cols) {
  const auto glpk_status = [](BasisStatus status) {
    switch (status) {
      case BasisStatus::basic: return GLP_BS;
      case BasisStatus::at_lower: return GLP_NL;
      case BasisStatus::at_upper: return GLP_NU;
      case BasisStatus::free_at_zero: return GLP_NF;
      case BasisStatus::fixed: return GLP_NS;
    }
    return GLP_BS;
  };
  for (std::size_t i = 0; i < rows.size() && i < form_.rows; ++i) {
    glp_set_row_stat(problem_, static_cast<int>(i + 1), glpk_status(rows[i]));
  }
  for (std::size_t j = 0; j < cols.size() && j < form_.cols; ++j) {
    glp_set_col_stat(problem_, static_cast<int>(j + 1), glpk_status(cols[j]));
  }
}

SolveOutcome run_simplex(GlpkProblem& problem, const RunControl& control) {
  glp_smcp parameters;
  glp_init_smcp(&parameters);
  parameters.msg_lev = GLP_MSG_OFF;
  // The primal simplex: GLPK 5.0's dual simplex fails an internal assertion on some degenerate programs
  // (its row choice finds no pivot), and the state it leaves after that error can crash a later solve.
  parameters.meth = GLP_PRIMAL;
  parameters.presolve = GLP_OFF;
  parameters.it_lim = kIterationsPerRun;
  for (int run = 0;; ++run) {
    if (const std::optional<Termination> stop = observe(control)) return {SolveEnd::stopped, *stop};
    if (run == kRunsPerSolve) return {SolveEnd::failed, Termination::completed};
    parameters.tm_lim = INT_MAX;
    if (control.deadline) {
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(*control.deadline - Clock::now()).count();
      parameters.tm_lim = static_cast<int>(std::clamp<long long>(left, 1, INT_MAX));
    }
    const int code = guarded(glp_simplex, problem.get(), &parameters);
    if (code == GLP_EITLIM || code == GLP_ETMLIM) continue;
    if ((code == GLP_EBADB || code == GLP_ESING || code == GLP_ECOND) && run == 0 && problem.alive()) {
      glp_std_basis(problem.get());
      continue;
    }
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

}  // namespace qel::solvers::detail
