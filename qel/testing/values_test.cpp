/*
 * Tests the `HoldsValue` and `HoldsAlternative` matchers and `unwrap`, and also the matrix and
 * vector builders that other tests use for fixtures. The two matcher tests walk tables of
 * variants, compare the match result, then compare the explanation text character by character.
 * The remaining tests go through `unwrap` or the builders and read the text of the thrown
 * exception with `thrown_message`.
 */
#include "qel/testing/values.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

#include "qel/core/result.h"
#include "qel/testing/builders.h"
#include "qel/testing/exceptions.h"

namespace qel::testing {
namespace {

using ::testing::Not;

// An alternative that is not a `Diagnostic`, so the explanation has no text to quote and must fall
// back to the index.
struct Failure {};

TEST(TestingValuesTest, HoldsValueExplainsTheHeldFailure) {
  struct Case {
    std::variant<int, Diagnostic, Failure> result;
    bool holds;
    const char* explanation;
  };
  const std::vector<Case> cases = {
      {7, true, ""},
      {invalid("a.b", "bad"), false, "holds the diagnostic {a.b, \"bad\"}"},
      {Failure{}, false, "holds failure alternative 2"},
  };
  for (const Case& c : cases) {
    ::testing::StringMatchResultListener listener;
    // A match writes nothing to the listener, which is why the passing row expects an empty
    // explanation.
    EXPECT_EQ(::testing::ExplainMatchResult(HoldsValue(), c.result, &listener), c.holds);
    EXPECT_EQ(listener.str(), c.explanation);
  }
  EXPECT_THAT(Result<int>{invalid("x", "y")}, Not(HoldsValue()));
}

TEST(TestingValuesTest, HoldsAlternativeNamesTheAlternativeByType) {
  using Answer = std::variant<int, Failure, Diagnostic, std::vector<Diagnostic>>;
  struct Case {
    Answer held;
    bool holds;
    const char* explanation;
  };
  // The last row holds an empty vector: the matcher must skip the findings text there, because
  // `front()` of an empty vector is undefined.
  const std::vector<Case> cases = {
      {Failure{}, true, ""},
      {7, false, "holds alternative 0"},
      {invalid("a.b", "bad"), false, "holds alternative 2, the diagnostic {a.b, \"bad\"}"},
      {std::vector<Diagnostic>{invalid("c", "m"), invalid("d", "n")}, false,
       "holds alternative 3, 2 findings, the first {c, \"m\"}"},
      {std::vector<Diagnostic>{}, false, "holds alternative 3"},
  };
  for (const Case& c : cases) {
    ::testing::StringMatchResultListener listener;
    EXPECT_EQ(::testing::ExplainMatchResult(HoldsAlternative<Failure>(), c.held, &listener), c.holds);
    EXPECT_EQ(listener.str(), c.explanation);
  }
  EXPECT_THAT(Answer{7}, HoldsAlternative<int>());
  EXPECT_THAT(Answer{7}, Not(HoldsAlternative<Diagnostic>()));
}

TEST(TestingValuesTest, UnwrapReturnsTheValueOrThrowsNamingTheFinding) {
  EXPECT_EQ(unwrap(Result<std::string>{std::string("v")}), "v");
  EXPECT_EQ(thrown_message<std::runtime_error>([] { (void)unwrap(Result<int>{invalid("f.g", "broken")}); }),
            "test fixture not built: holds the diagnostic {f.g, \"broken\"}");
  // Pins what the helper returns when nothing is thrown, so the check above cannot pass on a
  // silent return.
  EXPECT_EQ(thrown_message<std::runtime_error>([] {}), "no exception");
}

TEST(TestingValuesTest, BuildersMakeRowMajorMatricesAndVectors) {
  const numeric::Matrix m = dense(2, 3, {1, 2, 3, 4, 5, 6});
  EXPECT_EQ(m.rows(), 2u);
  EXPECT_EQ(m.cols(), 3u);
  EXPECT_EQ(vec({1.5, -2.0}).size(), 2u);
  // A 2 by 2 matrix needs four entries and gets one; only the prefix is compared, leaving the
  // builder's own wording free.
  EXPECT_THAT(thrown_message<std::runtime_error>([] { (void)dense(2, 2, {1.0}); }),
              ::testing::StartsWith("test fixture not built: holds the diagnostic"));
}

}  // namespace
}  // namespace qel::testing
