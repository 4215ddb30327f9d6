// A gmock matcher for findings, for tests only: `HasDiagnostic(severity, field, message)`.
//
// It matches a `Diagnostic`, a `std::optional<Diagnostic>` and any `std::variant` with a `Diagnostic`
// alternative (`Result<T>`, `ArithmeticResult<T>`, ...), and succeeds only when a diagnostic is held and its
// severity, field path and message all equal the expected ones. A failure names each part that differs, or
// says that no diagnostic was held. `ExpectedDiagnostic` is the same three parts as a plain aggregate, so
// that case tables can list the finding they expect. The header also gives gtest a readable printer for
// `Diagnostic`, so a test that includes it defines no `PrintTo` of its own for that type.
#pragma once

#include <gmock/gmock.h>

#include <cstdint>
#include <optional>
#include <ostream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel/core/diagnostic.h"

namespace qel {

// The finding a test expects, as literal parts for case tables; both texts must be non-null.
struct ExpectedDiagnostic {
  Severity severity;
  const char* field;
  const char* message;
};

// Prints "invalid (0)" ... "refuted (3)"; a value outside the table prints as "severity (N)".
inline void print_severity(Severity severity, std::ostream& out) {
  switch (severity) {
    case Severity::invalid:
      out << "invalid ";
      break;
    case Severity::unsupported:
      out << "unsupported ";
      break;
    case Severity::mismatch:
      out << "mismatch ";
      break;
    case Severity::refuted:
      out << "refuted ";
      break;
    default:
      out << "severity ";
      break;
  }
  out << '(' << static_cast<std::int32_t>(severity) << ')';
}

// Readable findings wherever gtest prints a Diagnostic, alone or inside a variant, optional or vector.
inline void PrintTo(const Diagnostic& diagnostic, std::ostream* out) {
  *out << '{';
  print_severity(diagnostic.severity, *out);
  *out << ", \"" << diagnostic.field << "\", \"" << diagnostic.message << "\"}";
}

// The polymorphic implementation behind HasDiagnostic; tests use the factory functions below.
class DiagnosticMatcher {
 public:
  DiagnosticMatcher(Severity severity, std::string field, std::string message)
      : expected_{severity, std::move(field), std::move(message)} {}

  bool MatchAndExplain(const Diagnostic& actual, ::testing::MatchResultListener* listener) const {
    return match_parts(actual, listener);
  }

  bool MatchAndExplain(const std::optional<Diagnostic>& actual, ::testing::MatchResultListener* listener) const {
    if (!actual.has_value()) {
      *listener << "which holds no diagnostic";
      return false;
    }
    return match_parts(*actual, listener);
  }

  template <class... Alternatives>
  bool MatchAndExplain(const std::variant<Alternatives...>& actual, ::testing::MatchResultListener* listener) const {
    static_assert((std::is_same_v<Alternatives, Diagnostic> || ...),
                  "HasDiagnostic needs a variant with a Diagnostic alternative");
    const auto* held = std::get_if<Diagnostic>(&actual);
    if (held == nullptr) {
      *listener << "which holds no diagnostic but alternative " << actual.index();
      return false;
    }
    return match_parts(*held, listener);
  }

  void DescribeTo(std::ostream* out) const {
    *out << "holds the diagnostic ";
    PrintTo(expected_, out);
  }

  void DescribeNegationTo(std::ostream* out) const {
    *out << "does not hold the diagnostic ";
    PrintTo(expected_, out);
  }

 private:
  // Names every part that differs, so one failure shows the whole disagreement.
  bool match_parts(const Diagnostic& actual, ::testing::MatchResultListener* listener) const {
    const char* separator = "whose ";
    bool matches = true;
    if (actual.severity != expected_.severity) {
      std::ostringstream text;
      text << separator << "severity is ";
      print_severity(actual.severity, text);
      text << ", not ";
      print_severity(expected_.severity, text);
      *listener << text.str();
      separator = "; whose ";
      matches = false;
    }
    if (actual.field != expected_.field) {
      *listener << separator << "field is \"" << actual.field << "\", not \"" << expected_.field << '"';
      separator = "; whose ";
      matches = false;
    }
    if (actual.message != expected_.message) {
      *listener << separator << "message is \"" << actual.message << "\", not \"" << expected_.message << '"';
      matches = false;
    }
    return matches;
  }

  Diagnostic expected_;
};

// Matches a held diagnostic whose severity, field path and message all equal these.
[[nodiscard]] inline ::testing::PolymorphicMatcher<DiagnosticMatcher> HasDiagnostic(Severity severity,
                                                                                  std::string field,
                                                                                  std::string message) {
  return ::testing::MakePolymorphicMatcher(DiagnosticMatcher(severity, std::move(field), std::move(message)));
}

// The same from a table entry; throws std::invalid_argument for a null field or message, which no finding has.
[[nodiscard]] inline ::testing::PolymorphicMatcher<DiagnosticMatcher> HasDiagnostic(
    const ExpectedDiagnostic& expected) {
  if (expected.field == nullptr || expected.message == nullptr) {
    throw std::invalid_argument("ExpectedDiagnostic needs a non-null field and message");
  }
  return HasDiagnostic(expected.severity, expected.field, expected.message);
}

}  // namespace qel
