// The candidate trajectory that trajectory verification checks against an original problem.
//
// Plain data: nothing here is validated. Verification checks that the witness names the problem, that it
// has T + 1 states of length n and T controls of length m, and that every number in it is finite, before
// any of it is used. States and controls are shared immutable sequences: copying a witness, as every
// report does, copies no numbers.
#pragma once

#include "qel/core/text.h"
#include "qel/core/vector_sequence.h"

namespace qel::verification {

struct TrajectoryWitness {
  Text problem;                     // identity text of the problem the witness claims to solve
  VectorSequence states;            // x0 … xT, each of length n
  VectorSequence controls;          // u0 … u(T−1), each of length m
  double original_objective = 0.0;  // the claimed value of the problem's objective

  friend bool operator==(const TrajectoryWitness&, const TrajectoryWitness&) = default;
};

}  // namespace qel::verification
