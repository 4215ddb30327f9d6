// GLPK's primal simplex on a linear form, as the GLPK method runs it: one problem object loaded with the
// form, bounded runs of simplex iterations with the run control observed between them, and the final basis
// read back as statuses.
//
// GLPK keeps its state per thread. A fatal GLPK error (a failed internal assertion, say) is caught through
// its error hook: the call returns as failed and the thread's GLPK environment, with every problem object in
// it, is freed, after which `GlpkProblem::alive` is false. While a call runs, GLPK's terminal output is
// swallowed by a terminal hook, so the library never writes to its user's terminal; GLPK offers no way to
// read a hook installed before, so after the call the thread has no terminal or error hook.
#pragma once

#include <glpk.h>

#include <cstddef>
#include <span>
#include <utility>
#include <vector>

#include "qel/core/run_control.h"
#include "qel/core/status.h"
#include "qel/solvers/internal/exact_basis.h"

namespace qel::solvers::detail {

// One GLPK problem object loaded with a linear form (minimised), starting from GLPK's standard basis. The
// form must outlive the object.
class GlpkProblem {
 public:
  explicit GlpkProblem(const LinearForm& form);
  ~GlpkProblem();

  GlpkProblem(const GlpkProblem&) = delete;
  GlpkProblem& operator=(const GlpkProblem&) = delete;

  // False once a GLPK error has reset the thread's environment.
  [[nodiscard]] bool alive() const;
  [[nodiscard]] glp_prob* get() const { return problem_; }
  [[nodiscard]] const LinearForm& form() const { return form_; }

  // The basis statuses of the rows and the columns.
  [[nodiscard]] std::pair<std::vector<BasisStatus>, std::vector<BasisStatus>> basis() const;

  // Starts the next solve from the given statuses (one per row and column) instead of the standard basis.
  // GLPK adjusts a nonbasic status to the bounds the object has; a set that forms no usable basis makes the
  // solve start over from the standard basis.
  void set_basis(std::span<const BasisStatus> rows, std::span<const BasisStatus> cols);

 private:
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

// Iterations of one bounded simplex run between two observations of the run control.
inline constexpr int kIterationsPerRun = 64;
// Runs one solve may take before GLPK counts as unable to settle the program (a degenerate program can make
// its simplex cycle).
inline constexpr int kRunsPerSolve = 1024;

// Runs GLPK's primal simplex on `problem` from its current basis, in runs of at most `kIterationsPerRun`
// iterations with the run control observed before each run (GLPK's own time limit set to the time left),
// and at most `kRunsPerSolve` runs. A starting basis GLPK cannot factorise is replaced by the standard one.
[[nodiscard]] SolveOutcome run_simplex(GlpkProblem& problem, const RunControl& control);

}  // namespace qel::solvers::detail
