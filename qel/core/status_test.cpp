/*
 * Pins the name tables from both sides: numbers inside a table must print the exact expected name,
 * and numbers outside it must throw with the exact message. Both tests cast plain integers to the
 * enums, which is well defined even for values without an enumerator because the enums have a
 * fixed underlying type.
 */
#include "qel/core/status.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <utility>

#include "qel/testing/exceptions.h"

namespace qel {
namespace {

// The message of the std::logic_error that f throws, or "no exception".
template <class F>
std::string logic_error_message(F&& f) {
  return qel::testing::thrown_message<std::logic_error>(std::forward<F>(f));
}

// Every printed name is external behaviour: the whole table is pinned.
TEST(StatusNames, TablesInOrder) {
  // The expected names are written out again here, so renaming or reordering an entry in the
  // implementation makes the comparison fail.
  const char* terminations[] = {"completed",         "cancelled",          "resource_limit",
                                "numerical_failure", "operation_rejected", "contract_rejected"};
  for (int i = 0; i < 6; ++i) EXPECT_EQ(termination_name(static_cast<Termination>(i)), terminations[i]);
  const char* statuses[] = {"not_checked", "numerical_pass", "violation", "invalid_input", "unsupported"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(status_name(static_cast<CheckStatus>(i)), statuses[i]);
  const char* outcomes[] = {"enclosed", "heuristic", "rejection", "stopped", "unsupported"};
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(approximation_outcome_name(static_cast<ApproximationOutcome>(i)), outcomes[i]);
  }
  const char* bases[] = {"identical_set", "empty_subset", "universal_superset", "h_constraint_containment",
                         "h_point_containment"};
  for (int i = 0; i < 5; ++i) EXPECT_EQ(inclusion_basis_name(static_cast<InclusionBasis>(i)), bases[i]);
}

// A value just outside either end of a table is a programming error with its fixed message.
TEST(StatusNames, OutOfTableValuesThrowLogicErrors) {
  // Holding the call as a function pointer lets one table cover functions that take different enum
  // types. The outer lambdas capture nothing, which is what allows them to convert to that
  // pointer; the inner ones capture the value to cast.
  struct Case {
    int value;
    std::string (*call)(int);
    const char* message;
  };
  // The upper limit depends on the table: 6 is the first number past the six terminations, while 5
  // is the first past the tables of five. The negative rows cover the lower end, where an index
  // must be refused before it is converted to an unsigned type.
  const Case cases[] = {
      {6, [](int v) { return logic_error_message([v] { (void)termination_name(static_cast<Termination>(v)); }); },
       "unknown termination"},
      {-1, [](int v) { return logic_error_message([v] { (void)termination_name(static_cast<Termination>(v)); }); },
       "unknown termination"},
      {5, [](int v) { return logic_error_message([v] { (void)status_name(static_cast<CheckStatus>(v)); }); },
       "unknown status"},
      {-1, [](int v) { return logic_error_message([v] { (void)status_name(static_cast<CheckStatus>(v)); }); },
       "unknown status"},
      {5,
       [](int v) {
         // The cast to void discards the name on purpose, since the name functions are nodiscard
         // and only the exception matters here.
         return logic_error_message(
             [v] { (void)approximation_outcome_name(static_cast<ApproximationOutcome>(v)); });
       },
       "unknown approximation outcome"},
      {-7,
       [](int v) {
         return logic_error_message([v] { (void)inclusion_basis_name(static_cast<InclusionBasis>(v)); });
       },
       "unknown basis"},
      {5,
       [](int v) {
         return logic_error_message([v] { (void)inclusion_basis_name(static_cast<InclusionBasis>(v)); });
       },
       "unknown basis"},
  };
  for (const Case& c : cases) {
    // Several rows share a message, so the number is traced as well to tell which row failed.
    SCOPED_TRACE(c.message);
    SCOPED_TRACE(c.value);
    EXPECT_EQ(c.call(c.value), c.message);
  }
}

}  // namespace
}  // namespace qel
