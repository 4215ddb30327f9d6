// The answer of an exact row-sign decision: the sign of a constraint row's value a·x − r, or that the
// value could not be formed.
#pragma once

namespace qel::numeric {

enum class RowSign {
  negative,
  zero,
  positive,
  out_of_range,  // a term or a bit of r fell outside the accumulator, or a value was not finite
};

}  // namespace qel::numeric
