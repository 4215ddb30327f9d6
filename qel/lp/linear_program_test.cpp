/*
 * Tests the program builder and the identity comparison. Refusals are driven by a table whose
 * entries each damage a fresh copy of one valid definition, and several entries break two rules at
 * once to pin down which is reported. Other tests cover accepted edge shapes, independence from
 * the caller's data and sharing between handles. The last one checks that both forms of the
 * identity comparison agree.
 */
#include "qel/lp/linear_program.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/core/result.h"

namespace qel::lp {
namespace {

using ::testing::ElementsAre;
using ::testing::VariantWith;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Severity, field and message are spelled out again here, so changing a text in the builder has to
// be matched by a change in this list.
constexpr ExpectedDiagnostic kIdentity{Severity::invalid, "lp.identity", "problem and program IDs must be nonempty"};
constexpr ExpectedDiagnostic kShape{Severity::invalid, "lp.shape", "objective, bounds and CSR shapes disagree"};
constexpr ExpectedDiagnostic kOffset{Severity::invalid, "lp.offset", "offset must be finite"};
constexpr ExpectedDiagnostic kVariables{Severity::invalid, "lp.variables", "invalid variable interval"};
constexpr ExpectedDiagnostic kRows{Severity::invalid, "lp.rows", "invalid row interval"};
constexpr ExpectedDiagnostic kVectorValues{Severity::invalid, "numeric.values",
                                           "Vector values must be finite doubles."};
constexpr ExpectedDiagnostic kCsrOffsets{Severity::invalid, "numeric.csr.offsets",
                                         "CSR requires rows plus one offsets without overflow."};
constexpr ExpectedDiagnostic kCsrIndices{Severity::invalid, "numeric.csr.indices",
                                         "CSR columns must be in range, sorted and unique within each row."};
constexpr ExpectedDiagnostic kCsrValues{Severity::invalid, "numeric.values", "CSR values must be finite doubles."};

// Two rows, three columns: x0 + 2 x2 and −x1.
LinearProgramDefinition valid_definition() {
  LinearProgramDefinition d;
  d.problem_id = "qel.problem.v1.sha256:abc";
  d.program_id = "program-1";
  d.objective = {1.0, 0.0, -3.5};
  d.offset = 0.25;
  // The offsets {0, 2, 3} split the entries by row: row 0 owns entries 0 and 1, which are columns
  // 0 and 2 with values 1 and 2, and row 1 owns entry 2, which is column 1 with value −1.
  d.constraints = numeric::CsrMatrix{2, 3, {0, 2, 3}, {0, 2, 1}, {1.0, 2.0, -1.0}};
  // The three variables cover different interval forms: x0 has a lower bound alone, x1 is free and
  // x2 is fixed at 1.
  d.variables = {{0.0, std::nullopt}, {std::nullopt, std::nullopt}, {1.0, 1.0}};
  d.rows = {{std::nullopt, 4.0}, {-2.0, 2.0}};
  return d;
}

// The caller keeps `result` alive; the returned reference points into it.
const LinearProgram& expect_program(const LinearProgramOrDiagnostics& result) {
  // The function returns a reference, so it cannot use a fatal assertion, which needs a void
  // return. The failure is recorded with the first finding's text instead, and control goes on to
  // `value`.
  if (!has_value(result)) {
    ADD_FAILURE() << "refused: " << findings(result).front().field << ": " << findings(result).front().message;
  }
  return value(result);
}

// Each build rule in its order; where two rules fail, the earlier one is the one reported.
TEST(BuildLinearProgram, FirstFailedStepWinsInOrder) {
  using Edit = void (*)(LinearProgramDefinition&);
  // A plain function pointer is enough because the lambdas capture nothing; the constants they use
  // live at namespace scope. The pointer type also fixes what `auto&` means in each lambda.
  struct Case {
    const char* name;
    Edit edit;
    ExpectedDiagnostic expected;
  };
  const Case cases[] = {
      {"empty problem id", [](auto& d) { d.problem_id.clear(); }, kIdentity},
      {"empty program id", [](auto& d) { d.program_id.clear(); }, kIdentity},
      {"empty id before shape",
       [](auto& d) {
         // Two rules are broken here: the empty ID and an objective of two values against three
         // columns. The identity rule runs first and hides the other.
         d.program_id.clear();
         d.objective.pop_back();
       },
       kIdentity},
      {"objective one short", [](auto& d) { d.objective.pop_back(); }, kShape},
      {"objective one long", [](auto& d) { d.objective.push_back(0.0); }, kShape},
      {"variables one short", [](auto& d) { d.variables.pop_back(); }, kShape},
      {"rows one long", [](auto& d) { d.rows.push_back({}); }, kShape},
      {"rows counted against the CSR row count",
       [](auto& d) { d.constraints = numeric::CsrMatrix{1, 3, {0, 1}, {0}, {1.0}}; }, kShape},
      {"shape before infinite offset",
       [](auto& d) {
         d.objective.pop_back();
         d.offset = kInf;
       },
       kShape},
      {"shape before a broken CSR",
       [](auto& d) {
         // The CSR header still says two rows, so dropping one row interval is a shape error. The
         // offsets array is broken as well, but it is not looked at until the matrix is built.
         d.rows.pop_back();
         d.constraints.offsets = {0};
       },
       kShape},
      {"infinite offset", [](auto& d) { d.offset = -kInf; }, kOffset},
      {"NaN offset", [](auto& d) { d.offset = kNaN; }, kOffset},
      {"offset before variables",
       [](auto& d) {
         // Both the offset and the first interval are bad; the offset is tested before the builder
         // walks the intervals.
         d.offset = kNaN;
         d.variables[0] = {2.0, 1.0};
       },
       kOffset},
      {"variable lower above upper", [](auto& d) { d.variables[1] = {2.0, 1.0}; }, kVariables},
      {"variable whose only endpoint is +infinity", [](auto& d) { d.variables[2] = {std::nullopt, kInf}; },
       kVariables},
      {"variable with NaN lower", [](auto& d) { d.variables[0] = {kNaN, std::nullopt}; }, kVariables},
      {"variables before rows",
       [](auto& d) {
         // An infinite endpoint is itself invalid, even on the side where it would exclude
         // nothing; a missing bound is written as `std::nullopt`. The bad row interval stays
         // unreported because variables are checked first.
         d.variables[2] = {-kInf, 0.0};
         d.rows[0] = {2.0, 1.0};
       },
       kVariables},
      {"row lower above upper", [](auto& d) { d.rows[1] = {2.0, 1.0}; }, kRows},
      {"row with NaN upper", [](auto& d) { d.rows[0] = {0.0, kNaN}; }, kRows},
      {"row whose only endpoint is -infinity", [](auto& d) { d.rows[0] = {-kInf, std::nullopt}; }, kRows},
      {"rows before objective values",
       [](auto& d) {
         // The interval rules run before the objective is built, so the NaN coefficient is not
         // reached.
         d.rows[1] = {1.0, 0.0};
         d.objective[0] = kNaN;
       },
       kRows},
      {"NaN objective coefficient", [](auto& d) { d.objective[1] = kNaN; }, kVectorValues},
      {"infinite objective coefficient", [](auto& d) { d.objective[2] = kInf; }, kVectorValues},
      {"objective before CSR",
       [](auto& d) {
         // The objective is built before the matrix, so its finding is returned although the
         // matrix also holds a NaN. The two messages differ, which lets the test tell them apart.
         d.objective[0] = kNaN;
         d.constraints.values[0] = kNaN;
       },
       kVectorValues},
      {"CSR offsets count", [](auto& d) { d.constraints.offsets = {0, 3}; }, kCsrOffsets},
      {"CSR unsorted columns", [](auto& d) { d.constraints.indices = {2, 0, 1}; }, kCsrIndices},
      {"CSR column out of range", [](auto& d) { d.constraints.indices = {0, 3, 1}; }, kCsrIndices},
      {"CSR infinite value", [](auto& d) { d.constraints.values[2] = -kInf; }, kCsrValues},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a new valid definition, so the damage done by one edit cannot leak
    // into the next.
    LinearProgramDefinition d = valid_definition();
    c.edit(d);
    // `ElementsAre` with a single matcher also demands a vector of length one, so a builder that
    // collected several findings would fail the cases with two broken rules.
    EXPECT_THAT(build_linear_program(d), VariantWith<std::vector<Diagnostic>>(ElementsAre(HasDiagnostic(c.expected))));
  }
}

// Valid edge shapes are accepted: the empty program and equality intervals.
TEST(BuildLinearProgram, AcceptsEmptyProgramAndDegenerateIntervals) {
  LinearProgramDefinition empty;
  empty.problem_id = "p";
  empty.program_id = "q";
  // Even with zero rows the offsets array needs rows plus one entries, here the single 0. The IDs
  // are set above because an empty program still needs an identity.
  empty.constraints = numeric::CsrMatrix{0, 0, {0}, {}, {}};
  const auto result = build_linear_program(empty);
  const LinearProgram& program = expect_program(result);
  EXPECT_EQ(program.variables().size(), 0u);
  EXPECT_EQ(program.rows().size(), 0u);
  EXPECT_EQ(program.constraints().rows(), 0u);
  EXPECT_EQ(program.constraints().cols(), 0u);

  LinearProgramDefinition equalities = valid_definition();
  // The interval from −0.0 to 0.0 is valid because the two zeros compare equal, so the lower
  // endpoint does not exceed the upper one.
  equalities.variables = {{1.0, 1.0}, {-0.0, 0.0}, {std::nullopt, std::nullopt}};
  equalities.rows = {{1.0, 1.0}, {std::nullopt, std::nullopt}};
  const auto accepted = build_linear_program(equalities);
  EXPECT_TRUE(std::holds_alternative<LinearProgram>(accepted));
}

// The program holds its own copies of every authored datum, readable through its accessors.
TEST(BuildLinearProgram, StoresCopiesReadableThroughAccessors) {
  LinearProgramDefinition d = valid_definition();
  const auto result = build_linear_program(d);
  const LinearProgram& program = expect_program(result);
  // A second definition serves as the reference, since `d` is overwritten next. If the program
  // merely referred to the caller's data, the comparisons below would see the changed values.
  const LinearProgramDefinition original = valid_definition();
  d.problem_id = "changed";
  d.program_id = "changed";
  d.objective[0] = 99.0;
  d.constraints.values[0] = 99.0;
  d.variables[0] = {};
  d.rows[0] = {};

  EXPECT_EQ(program.problem_id(), original.problem_id);
  EXPECT_EQ(program.program_id(), original.program_id);
  EXPECT_EQ(std::vector<double>(program.objective().values().begin(), program.objective().values().end()),
            original.objective);
  EXPECT_EQ(program.offset(), 0.25);
  EXPECT_EQ(std::vector<Interval>(program.variables().begin(), program.variables().end()), original.variables);
  EXPECT_EQ(std::vector<Interval>(program.rows().begin(), program.rows().end()), original.rows);
  // `get_if` gives null when the matrix holds another storage form, and the fatal assertion then
  // ends the test before the pointer is used.
  const auto* csr = std::get_if<numeric::CsrMatrix>(&program.constraints().storage());
  ASSERT_NE(csr, nullptr);
  EXPECT_EQ(csr->rows, 2u);
  EXPECT_EQ(csr->cols, 3u);
  EXPECT_EQ(csr->offsets, original.constraints.offsets);
  EXPECT_EQ(csr->indices, original.constraints.indices);
  EXPECT_EQ(csr->values, original.constraints.values);

  // Copying the handle copies the shared pointer, so both handles refer to one storage object.
  const LinearProgram copy = program;
  EXPECT_TRUE(copy.same_storage(program));
}

// Identity is byte equality of both IDs, independent of the rest of the program.
TEST(SameIdentity, ComparesBothIdsByteWise) {
  // `std::get` throws if the builder refuses the definition, so a bad ID in the table stops the
  // test instead of being compared.
  const auto make = [](std::string problem, std::string program, double offset) {
    LinearProgramDefinition d = valid_definition();
    d.problem_id = std::move(problem);
    d.program_id = std::move(program);
    d.offset = offset;
    return std::get<LinearProgram>(build_linear_program(d));
  };
  const LinearProgram base = make("p", "q", 0.0);
  struct Case {
    const char* name;
    std::string problem;
    std::string program;
    bool same;
  };
  // The strings with an embedded NUL are given an explicit length, because construction from a
  // bare literal would stop at the NUL. A C-style comparison would take "p" and the two-byte "p\0"
  // for equal, while the byte-wise one must not.
  const Case cases[] = {
      {"same IDs", "p", "q", true},
      {"other problem", "p2", "q", false},
      {"other program", "p", "Q", false},
      {"IDs swapped", "q", "p", false},
      {"embedded NUL is a byte", std::string("p\0", 2), "q", false},
      {"prefix of the program ID", "p", std::string("q\0x", 3), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The other program is built with offset 7 against 0 in `base`, so a match shows that the
    // offset plays no part in identity.
    EXPECT_EQ(same_identity(base, make(c.problem, c.program, 7.0)), c.same);
    EXPECT_EQ(same_identity(c.problem, c.program, base), c.same);
  }
  // Content does not take part: two separately built programs with equal IDs share an identity.
  EXPECT_FALSE(base.same_storage(make("p", "q", 0.0)));
}

}  // namespace
}  // namespace qel::lp
