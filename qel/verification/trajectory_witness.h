// The candidate trajectory that trajectory verification checks against an original problem.
//
// Plain data: nothing here is validated. Verification checks that the witness names the problem, that it
// has T + 1 states of length n and T controls of length m, and that every number in it is finite, before
// any of it is used.
#pragma once

#include <string>
#include <vector>

#include "qel/core/text.h"

namespace qel::verification {

struct TrajectoryWitness {
  Text problem;                               // identity text of the problem the witness claims to solve
  std::vector<std::vector<double>> states;    // x0 … xT, each of length n
  std::vector<std::vector<double>> controls;  // u0 … u(T−1), each of length m
  double original_objective = 0.0;            // the claimed value of the problem's objective

  friend bool operator==(const TrajectoryWitness&, const TrajectoryWitness&) = default;
};

}  // namespace qel::verification
