// Reading and forwarding results: the value-or-findings variants that validating factories return.
//
// A result is a `std::variant` whose first alternative is the value and whose other alternatives are the
// failures (`Result<T>` = value or Diagnostic; the arithmetic results add `ArithmeticFailure`). This header
// offers, for every such variant:
//   has_value(r)       true when the value is held
//   value(r)           the value (r must hold it)
//   diagnostic(r)      the Diagnostic (r must hold one)
//   findings(r)        the findings of a result whose failure is a vector of Diagnostic (r must hold them)
//   QEL_ASSIGN_OR_RETURN(lhs, expr)
//                      evaluates expr once; on a failure returns it from the enclosing function, whose
//                      return type is a variant holding each failure type or an optional of the one
//                      failure type; otherwise declares or assigns lhs from the value.
//   QEL_RETURN_IF_FAILED(expr)
//                      the same for a result whose value is not needed.
// and the makers of the two common findings, `invalid(field, message)` and `unsupported(field, message)`,
// plus `one_finding(d)`, the finding list of a check that stopped at its first finding.
// Nothing here throws or allocates beyond the moved values.
#pragma once

#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"

namespace qel {

[[nodiscard]] inline Diagnostic invalid(std::string field, std::string message) {
  return Diagnostic{Severity::invalid, std::move(field), std::move(message)};
}

[[nodiscard]] inline Diagnostic unsupported(std::string field, std::string message) {
  return Diagnostic{Severity::unsupported, std::move(field), std::move(message)};
}

// The findings of a check that reports only its first finding.
[[nodiscard]] inline std::vector<Diagnostic> one_finding(Diagnostic diagnostic) {
  std::vector<Diagnostic> findings;
  findings.push_back(std::move(diagnostic));
  return findings;
}

template <class T, class... Failures>
[[nodiscard]] constexpr bool has_value(const std::variant<T, Failures...>& result) noexcept {
  return result.index() == 0;
}

template <class T, class... Failures>
[[nodiscard]] constexpr T& value(std::variant<T, Failures...>& result) {
  return std::get<0>(result);
}

template <class T, class... Failures>
[[nodiscard]] constexpr const T& value(const std::variant<T, Failures...>& result) {
  return std::get<0>(result);
}

template <class T, class... Failures>
[[nodiscard]] constexpr T&& value(std::variant<T, Failures...>&& result) {
  return std::get<0>(std::move(result));
}

template <class T, class... Failures>
[[nodiscard]] constexpr const Diagnostic& diagnostic(const std::variant<T, Failures...>& result) {
  return std::get<Diagnostic>(result);
}

template <class T, class... Failures>
[[nodiscard]] constexpr Diagnostic&& diagnostic(std::variant<T, Failures...>&& result) {
  return std::get<Diagnostic>(std::move(result));
}

template <class T, class... Failures>
[[nodiscard]] constexpr std::vector<Diagnostic>& findings(std::variant<T, Failures...>& result) {
  return std::get<std::vector<Diagnostic>>(result);
}

template <class T, class... Failures>
[[nodiscard]] constexpr const std::vector<Diagnostic>& findings(const std::variant<T, Failures...>& result) {
  return std::get<std::vector<Diagnostic>>(result);
}

template <class T, class... Failures>
[[nodiscard]] constexpr std::vector<Diagnostic>&& findings(std::variant<T, Failures...>&& result) {
  return std::get<std::vector<Diagnostic>>(std::move(result));
}

namespace detail {

// Whether a function returning `To` can return the failure `F`: `To` is an optional `F` or a variant with an
// `F` alternative. Kept this narrow so that a pending failure never converts into a value or a failure
// itself, which would make the return ambiguous.
template <class To, class F>
struct can_return : std::false_type {};
template <class F>
struct can_return<std::optional<F>, F> : std::true_type {};
template <class... Alternatives, class F>
struct can_return<std::variant<Alternatives...>, F> : std::disjunction<std::is_same<Alternatives, F>...> {};

// A result known to hold a failure, on its way out of the enclosing function: it converts to any return
// type that can hold each failure alternative of the result.
template <class T, class... Failures>
class PendingFailure {
 public:
  explicit PendingFailure(std::variant<T, Failures...>&& result) : result_(std::move(result)) {}

  template <class To>
    requires(can_return<To, Failures>::value && ...)
  operator To() && {  // NOLINT(google-explicit-constructor): the return statement of the macros converts
    return std::visit(
        [](auto&& held) -> To {
          if constexpr (std::is_same_v<std::decay_t<decltype(held)>, T>) {
            __builtin_unreachable();  // built only from a result that holds no value
          } else {
            return To(std::move(held));
          }
        },
        std::move(result_));
  }

 private:
  std::variant<T, Failures...> result_;
};

template <class T, class... Failures>
[[nodiscard]] PendingFailure<T, Failures...> take_failure(std::variant<T, Failures...>&& result) {
  return PendingFailure<T, Failures...>(std::move(result));
}

}  // namespace detail
}  // namespace qel

#define QEL_RESULT_CONCAT_INNER(a, b) a##b
#define QEL_RESULT_CONCAT(a, b) QEL_RESULT_CONCAT_INNER(a, b)

#define QEL_ASSIGN_OR_RETURN(lhs, expr) QEL_ASSIGN_OR_RETURN_IMPL(QEL_RESULT_CONCAT(qel_result_, __LINE__), lhs, expr)

#define QEL_ASSIGN_OR_RETURN_IMPL(held, lhs, expr)                                    \
  auto held = (expr);                                                                 \
  if (!::qel::has_value(held)) return ::qel::detail::take_failure(std::move(held)); \
  lhs = ::qel::value(std::move(held))

#define QEL_RETURN_IF_FAILED(expr)                                                          \
  do {                                                                                      \
    auto qel_result_held = (expr);                                                          \
    if (!::qel::has_value(qel_result_held)) {                                               \
      return ::qel::detail::take_failure(std::move(qel_result_held));                       \
    }                                                                                       \
  } while (false)
