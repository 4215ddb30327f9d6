/*
 * Polls a run control once and keeps no state, so a running operation must ask again later.
 */
#include "qel/core/run_control.h"

namespace qel {

std::optional<Termination> observe(const RunControl& control) {
  if (control.stop.stop_requested()) {
    return Termination::cancelled;
  }
  if (control.deadline && deadline_reached(*control.deadline, Clock::now())) {
    return Termination::resource_limit;
  }
  return std::nullopt;
}

}  // namespace qel
