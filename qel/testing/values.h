// Test support for the value side of results, beside `HasDiagnostic`: the `HoldsValue()` and
// `HoldsAlternative<T>()` matchers and `unwrap`, for tests and benchmarks only.
//
// `HoldsValue()` matches any result variant (`Result<T>`, the arithmetic results, ...) that holds its value
// (first alternative); a failure prints the diagnostic that was held instead. `unwrap(result)` hands back the
// value of a result a test builds its fixture from (moved out of a temporary, by reference from a kept
// result), and throws std::runtime_error naming the diagnostic when
// there is none, so that a broken fixture fails the test that built it. `HoldsAlternative<T>()` matches any
// variant that holds a `T`, so that tests name the alternative they expect by its type, not its position; a
// failure prints the position held instead, and the diagnostic or the first finding it holds.
#pragma once

#include <gmock/gmock.h>

#include <ostream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/core/result.h"

namespace qel::testing {

namespace detail {

template <class... Alternatives>
std::string held_failure(const std::variant<Alternatives...>& result) {
  if (const auto* finding = std::get_if<Diagnostic>(&result)) {
    return "holds the diagnostic {" + finding->field + ", \"" + finding->message + "\"}";
  }
  return "holds failure alternative " + std::to_string(result.index());
}

template <class T>
class HoldsAlternativeMatcher {
 public:
  template <class... Alternatives>
  bool MatchAndExplain(const std::variant<Alternatives...>& held, ::testing::MatchResultListener* listener) const {
    if (std::holds_alternative<T>(held)) return true;
    *listener << "holds alternative " << held.index();
    if constexpr ((std::is_same_v<Alternatives, Diagnostic> || ...)) {
      if (const auto* finding = std::get_if<Diagnostic>(&held)) {
        *listener << ", the diagnostic {" << finding->field << ", \"" << finding->message << "\"}";
      }
    }
    if constexpr ((std::is_same_v<Alternatives, std::vector<Diagnostic>> || ...)) {
      if (const auto* findings = std::get_if<std::vector<Diagnostic>>(&held); findings && !findings->empty()) {
        *listener << ", " << findings->size() << " findings, the first {" << findings->front().field << ", \""
                  << findings->front().message << "\"}";
      }
    }
    return false;
  }
  void DescribeTo(std::ostream* os) const { *os << "holds the expected alternative"; }
  void DescribeNegationTo(std::ostream* os) const { *os << "does not hold the expected alternative"; }
};

}  // namespace detail

template <class T>
[[nodiscard]] ::testing::PolymorphicMatcher<detail::HoldsAlternativeMatcher<T>> HoldsAlternative() {
  return ::testing::MakePolymorphicMatcher(detail::HoldsAlternativeMatcher<T>{});
}

MATCHER(HoldsValue, negation ? "holds no value" : "holds a value") {
  if (::qel::has_value(arg)) return true;
  *result_listener << detail::held_failure(arg);
  return false;
}

template <class T, class... Failures>
[[nodiscard]] T unwrap(std::variant<T, Failures...>&& result) {
  if (!::qel::has_value(result)) {
    throw std::runtime_error("test fixture not built: " + detail::held_failure(result));
  }
  return ::qel::value(std::move(result));
}

// The value inside a result the test keeps.
template <class T, class... Failures>
[[nodiscard]] const T& unwrap(const std::variant<T, Failures...>& result) {
  if (!::qel::has_value(result)) {
    throw std::runtime_error("test fixture not built: " + detail::held_failure(result));
  }
  return ::qel::value(result);
}

}  // namespace qel::testing
