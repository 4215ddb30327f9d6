// ApproximationRelation: the relation an approximation's output must have to its input.
//
// The numbers are part of requests and offers. Only `inner` and `outer` ask for an inclusion that can be
// proved; a stored value outside 0..3 names no relation and must be treated as such by every consumer.
#pragma once

#include <cstdint>

namespace qel::approximation {

enum class ApproximationRelation : std::int32_t {
  equivalent = 0,  // the output must equal the input (a conversion)
  inner = 1,       // the output must be contained in the input
  outer = 2,       // the output must contain the input
  heuristic = 3,   // no inclusion is required
};

}  // namespace qel::approximation
