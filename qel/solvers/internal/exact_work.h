// The exact work of one LP query: the run control that every exact phase of the method observes (the
// exact basis solve, the refinement, the exact search), and how that work ended when it did not finish.
//
// Exact rational work has no natural end in time: the digits of a basis solution grow with the basis, and
// those of a rational simplex tableau with every pivot. So each phase observes the run control between
// units of work that stay short at the sizes the method serves (a lifting step, a block of a modular
// factorisation, a row of a pivot), and each phase estimates its work before it starts and refuses to run
// when the estimate passes `kLargestExactWork`. A query whose exact work was refused ends as unsupported
// ("lp.exact_work"), rather than running on.
#pragma once

#include <cstdint>
#include <optional>

#include "qel/core/run_control.h"
#include "qel/core/status.h"

namespace qel::solvers::detail {

// The bound on the exact work of one phase, in word operations (a 64-bit multiply-add, or one limb of a
// GMP operation): about 2^33, a few seconds of one core.
inline constexpr double kLargestExactWork = 0x1p33;

// A stop injected at the n-th observation of the run control (counted from 1), as if the stop token or the
// deadline had fired just then: tests stop the work at every point where it observes.
struct InjectedStop {
  std::uint64_t observation = 0;
  Termination termination = Termination::cancelled;
};

struct ExactWork {
  RunControl control;
  std::optional<Termination> stop;  // set when the run control stopped the work
  bool exceeded = false;            // set when a phase's work would pass `bound`
  double bound = kLargestExactWork;
  std::uint64_t observations = 0;   // how often the run control was observed
  std::optional<InjectedStop> injected;

  // True when the work must end: it already has, or the run control asks for a stop now (recorded).
  [[nodiscard]] bool halted() {
    if (stop || exceeded) return true;
    ++observations;
    if (injected && observations >= injected->observation) {
      stop = injected->termination;
    } else {
      stop = observe(control);
    }
    return stop.has_value();
  }
  // Records that a phase of `estimate` word operations will not run when the estimate passes the bound.
  [[nodiscard]] bool refuses(double estimate) {
    if (!(estimate <= bound)) exceeded = true;
    return exceeded;
  }
  [[nodiscard]] bool ended() const { return stop.has_value() || exceeded; }
};

}  // namespace qel::solvers::detail
