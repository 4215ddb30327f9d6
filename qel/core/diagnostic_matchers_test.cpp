#include "qel/core/diagnostic_matchers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <variant>

namespace qel {
namespace {

using ::testing::ExplainMatchResult;
using ::testing::HasSubstr;
using ::testing::Matches;
using ::testing::Not;
using ::testing::StringMatchResultListener;

constexpr ExpectedDiagnostic kStride{Severity::unsupported, "numeric.dense.stride", "Negative strides are unsupported."};

const Diagnostic kFound{Severity::unsupported, "numeric.dense.stride", "Negative strides are unsupported."};

// A variant like ArithmeticResult<T>, whose Diagnostic is neither the first nor the last alternative.
struct OtherFailure {};
using ThreeWay = std::variant<int, Diagnostic, OtherFailure>;

template <class T>
std::string explain(const T& value, const ExpectedDiagnostic& expected) {
  StringMatchResultListener listener;
  EXPECT_FALSE(ExplainMatchResult(HasDiagnostic(expected), value, &listener));
  return listener.str();
}

// The same finding is accepted in every shape that can hold one.
TEST(HasDiagnostic, AcceptsTheSameFindingInEveryHolder) {
  EXPECT_TRUE(Matches(HasDiagnostic(kStride))(kFound));
  EXPECT_TRUE(Matches(HasDiagnostic(kStride))(std::optional<Diagnostic>(kFound)));
  EXPECT_TRUE(Matches(HasDiagnostic(kStride))(Result<double>(kFound)));
  EXPECT_TRUE(Matches(HasDiagnostic(kStride))(ThreeWay(kFound)));
  EXPECT_THAT(kFound, HasDiagnostic(Severity::unsupported, "numeric.dense.stride", "Negative strides are unsupported."));
}

// Each part alone decides: a finding that differs only in severity, field or message is rejected, and the
// explanation names that part with both values and no other part.
TEST(HasDiagnostic, RejectsEachWrongPartAndNamesIt) {
  struct Case {
    const char* name;
    Diagnostic actual;
    const char* explanation;
  };
  const Case cases[] = {
      {"severity",
       {Severity::invalid, "numeric.dense.stride", "Negative strides are unsupported."},
       "whose severity is invalid (0), not unsupported (1)"},
      {"field",
       {Severity::unsupported, "numeric.dense.layout", "Negative strides are unsupported."},
       "whose field is \"numeric.dense.layout\", not \"numeric.dense.stride\""},
      {"message",
       {Severity::unsupported, "numeric.dense.stride", "Negative strides are unsupported"},
       "whose message is \"Negative strides are unsupported\", not \"Negative strides are unsupported.\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(Matches(HasDiagnostic(kStride))(c.actual));
    EXPECT_TRUE(Matches(Not(HasDiagnostic(kStride)))(c.actual));
    EXPECT_EQ(explain(c.actual, kStride), c.explanation);
    EXPECT_EQ(explain(Result<int>(c.actual), kStride), c.explanation);
    EXPECT_EQ(explain(std::optional<Diagnostic>(c.actual), kStride), c.explanation);
  }
}

// When several parts differ, every one of them is named, in the order severity, field, message.
TEST(HasDiagnostic, NamesEveryDifferingPart) {
  const Diagnostic wrong{Severity::refuted, "sets.id", "Other."};
  EXPECT_EQ(explain(wrong, kStride),
            "whose severity is refuted (3), not unsupported (1); whose field is \"sets.id\", not "
            "\"numeric.dense.stride\"; whose message is \"Other.\", not \"Negative strides are unsupported.\"");
}

// A holder without a finding never matches, and says so instead of comparing anything.
TEST(HasDiagnostic, RejectsHoldersWithoutAFinding) {
  EXPECT_EQ(explain(std::optional<Diagnostic>(), kStride), "which holds no diagnostic");
  EXPECT_EQ(explain(Result<int>(7), kStride), "which holds no diagnostic but alternative 0");
  EXPECT_EQ(explain(ThreeWay(OtherFailure{}), kStride), "which holds no diagnostic but alternative 2");
}

// The description shows the expected finding with its severity's name, and its negation reads as one.
TEST(HasDiagnostic, DescribesTheExpectedFinding) {
  const ::testing::Matcher<Diagnostic> matcher = HasDiagnostic(kStride);
  EXPECT_EQ(::testing::DescribeMatcher<Diagnostic>(matcher),
            "holds the diagnostic {unsupported (1), \"numeric.dense.stride\", \"Negative strides are unsupported.\"}");
  EXPECT_THAT(::testing::DescribeMatcher<Diagnostic>(matcher, true), HasSubstr("does not hold the diagnostic {"));
  EXPECT_EQ(::testing::PrintToString(Diagnostic{static_cast<Severity>(9), "a", "b"}), "{severity (9), \"a\", \"b\"}");
}

// A table entry with a missing text is a mistake in the test, reported at once rather than read through.
TEST(HasDiagnostic, RefusesNullTexts) {
  EXPECT_THROW((void)HasDiagnostic(ExpectedDiagnostic{Severity::invalid, nullptr, "m"}), std::invalid_argument);
  EXPECT_THROW((void)HasDiagnostic(ExpectedDiagnostic{Severity::invalid, "f", nullptr}), std::invalid_argument);
}

}  // namespace
}  // namespace qel
