/*
 * Checks the result helpers by calling small functions that leave early through the macros and
 * comparing what they return with the expected value or failure. parse_digit produces the narrow
 * results, and the other functions forward them, or a Wide argument, into a wider variant, an
 * optional or a result of another value type. Those conversions are resolved at compile time, so a
 * return type that cannot hold some failure breaks the build rather than a test.
 */
#include "qel/core/result.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "qel/core/diagnostic_matchers.h"

namespace qel {
namespace {

// Comparing variants with == needs an equality for every alternative, so this type has to supply
// its own.
struct OtherFailure {
  int code = 0;
  friend bool operator==(const OtherFailure&, const OtherFailure&) = default;
};

using Wide = std::variant<int, Diagnostic, OtherFailure>;

// The digits are contiguous in the character set, so subtracting '0' gives the number: '4' becomes
// 4.
Result<int> parse_digit(char c) {
  if (c < '0' || c > '9') return invalid("digit", "not a digit");
  return c - '0';
}

// Forwards a failure of a narrower result into a wider one of another value type.
std::variant<std::string, Diagnostic, OtherFailure> doubled(char c) {
  // The macro expands to several statements and declares digit in this scope, so it cannot be the
  // unbraced body of an if. For '4' digit is 4 and the function returns "8"; for 'x' it returns
  // the Diagnostic before reaching the next line.
  QEL_ASSIGN_OR_RETURN(const int digit, parse_digit(c));
  return std::to_string(2 * digit);
}

// The parameter is taken by value, so moving from it leaves the caller's variant untouched.
std::variant<double, Diagnostic, OtherFailure> halved(Wide wide) {
  QEL_ASSIGN_OR_RETURN(const int whole, std::move(wide));
  // The divisor is a double, so 5 gives 2.5 and not 2.
  return whole / 2.0;
}

// When both characters are bad, the finding for a is returned and b is never parsed.
std::optional<Diagnostic> first_finding(char a, char b) {
  QEL_RETURN_IF_FAILED(parse_digit(a));
  QEL_RETURN_IF_FAILED(parse_digit(b));
  return std::nullopt;
}

// Assigns to a variable declared before.
Result<std::string> spelled(char c) {
  // This starting value is never returned: the macro either overwrites it or leaves the function.
  int digit = -1;
  QEL_ASSIGN_OR_RETURN(digit, parse_digit(c));
  return std::to_string(digit);
}

TEST(ResultTest, ReadsValueAndDiagnostic) {
  struct Case {
    Result<int> result;
    bool has_value;
  };
  const std::vector<Case> cases = {
      {Result<int>{7}, true},
      {Result<int>{invalid("a.b", "bad")}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(has_value(c.result), c.has_value);
    if (c.has_value) {
      EXPECT_EQ(value(c.result), 7);
    } else {
      EXPECT_THAT(diagnostic(c.result), HasDiagnostic(Severity::invalid, "a.b", "bad"));
    }
  }
  Result<std::string> moved{std::string("text")};
  // Moving the result selects the rvalue overload of value, which lets the string be moved out
  // instead of copied.
  const std::string taken = value(std::move(moved));
  EXPECT_EQ(taken, "text");
}

// A result whose failure is the vector of findings of a check.
TEST(ResultTest, ReadsFindings) {
  using Checked = std::variant<int, std::vector<Diagnostic>>;
  const Checked refused{std::vector<Diagnostic>{invalid("a", "first"), unsupported("b", "second")}};
  ASSERT_FALSE(has_value(refused));
  EXPECT_THAT(findings(refused), ::testing::ElementsAre(HasDiagnostic(Severity::invalid, "a", "first"),
                                                        HasDiagnostic(Severity::unsupported, "b", "second")));
  // A non-const copy is needed to reach the overload that returns a mutable reference, through
  // which pop_back edits the stored vector.
  Checked kept = refused;
  findings(kept).pop_back();
  EXPECT_EQ(findings(kept), std::vector<Diagnostic>{invalid("a", "first")});
  const std::vector<Diagnostic> taken = findings(std::move(kept));
  EXPECT_EQ(taken, std::vector<Diagnostic>{invalid("a", "first")});

  // Beside other failures, as a provider's answer holds them.
  const std::variant<int, OtherFailure, std::vector<Diagnostic>> wide{one_finding(invalid("c", "m"))};
  // The findings sit at index 2 here: has_value tests only for index 0, while findings selects by
  // type, so the order of the failures does not matter.
  EXPECT_FALSE(has_value(wide));
  EXPECT_EQ(findings(wide), one_finding(invalid("c", "m")));
}

TEST(ResultTest, MakersSetSeverityFieldAndMessage) {
  EXPECT_EQ(invalid("x.y", "m"), (Diagnostic{Severity::invalid, "x.y", "m"}));
  EXPECT_EQ(unsupported("x.y", "m"), (Diagnostic{Severity::unsupported, "x.y", "m"}));
  EXPECT_EQ(one_finding(invalid("x", "m")), std::vector<Diagnostic>{invalid("x", "m")});
}

TEST(ResultTest, AssignOrReturnForwardsTheFailureAndKeepsTheValue) {
  const auto ok = doubled('4');
  ASSERT_TRUE(has_value(ok));
  EXPECT_EQ(value(ok), "8");
  EXPECT_THAT(doubled('x'), HasDiagnostic(Severity::invalid, "digit", "not a digit"));

  struct Case {
    Wide input;
    std::variant<double, Diagnostic, OtherFailure> expected;
  };
  // One row for each alternative of Wide: the value is halved, and either failure must arrive with
  // its type and content unchanged.
  const std::vector<Case> cases = {
      {Wide{5}, 2.5},
      {Wide{invalid("f", "m")}, invalid("f", "m")},
      {Wide{OtherFailure{3}}, OtherFailure{3}},
  };
  for (const Case& c : cases) EXPECT_EQ(halved(c.input), c.expected);
}

TEST(ResultTest, ReturnsTheFirstFailureIntoAnOptional) {
  struct Case {
    char a;
    char b;
    std::optional<Diagnostic> expected;
  };
  const std::vector<Case> cases = {
      {'1', '2', std::nullopt},
      {'z', '2', invalid("digit", "not a digit")},
      {'1', 'z', invalid("digit", "not a digit")},
  };
  for (const Case& c : cases) EXPECT_EQ(first_finding(c.a, c.b), c.expected) << c.a << c.b;
  EXPECT_EQ(spelled('6'), Result<std::string>{std::string("6")});
  EXPECT_EQ(spelled('-'), Result<std::string>{invalid("digit", "not a digit")});
}

}  // namespace
}  // namespace qel
