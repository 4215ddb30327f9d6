// Findings as data: the Diagnostic record, its severities, and the result shape of validating factories.
//
// A validating factory returns `Result<T>`: either the object or exactly one Diagnostic naming the first
// failed rule. Checks that report several findings return `std::vector<Diagnostic>` in the order they ran.
// Nothing here throws.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <variant>

namespace qel {

// What kind of finding a Diagnostic is. The numbers are printed and are part of the external behaviour.
enum class Severity : std::int32_t {
  invalid = 0,      // the input is malformed, non-finite, overflowing or otherwise inadmissible
  unsupported = 1,  // outside what the operation supports or can check independently, or stopped
  mismatch = 2,     // well-formed input disagrees with the reference it must match
  refuted = 3,      // a checked claim or property is shown to be false
};

struct Diagnostic {
  Severity severity = Severity::invalid;
  std::string field;    // dotted lower-case path, e.g. "numeric.dense.stride"
  std::string message;  // fixed English message

  friend bool operator==(const Diagnostic&, const Diagnostic&) = default;
};

[[nodiscard]] inline Diagnostic make_diagnostic(Severity severity, std::string field, std::string message) {
  return Diagnostic{severity, std::move(field), std::move(message)};
}

// The object, or the one Diagnostic of the first failed rule.
template <class T>
using Result = std::variant<T, Diagnostic>;

}  // namespace qel
