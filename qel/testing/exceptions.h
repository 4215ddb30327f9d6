// `thrown_message<E>(f)`: the what() text of the E that f throws, or "no exception" when f returns; for tests
// and benchmarks only. An exception of another type propagates and fails the test.
#pragma once

#include <string>
#include <utility>

namespace qel::testing {

template <class E, class F>
[[nodiscard]] std::string thrown_message(F&& f) {
  try {
    std::forward<F>(f)();
  } catch (const E& error) {
    return error.what();
  }
  return "no exception";
}

}  // namespace qel::testing
