// `Built{make}`: a value that converts to what `make()` returns, by calling it.
//
// Handed to an in-place constructor (`std::optional::emplace`, `std::variant`'s `std::in_place_type`, a
// container's `emplace_back`), it makes the returned value directly in that storage: guaranteed copy elision
// applies to the conversion's result, so a large record is neither moved nor copied on the way. It stands in
// for parenthesised aggregate initialisation, which clang 14 (the fuzz harnesses' compiler) lacks, and works
// for results that are not aggregates too.
#pragma once

#include <type_traits>

namespace qel {

template <class Make>
struct Built {
  Make make;
  operator std::invoke_result_t<Make&>() { return make(); }
};
template <class Make>
Built(Make) -> Built<Make>;

}  // namespace qel
