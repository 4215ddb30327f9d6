/*
 * Turns an authored definition into a shared immutable program, or into a vector with one
 * diagnostic at the first failed rule. The builder checks identity, shape, offset and intervals
 * itself, leaves the contents of the objective and the matrix to their numeric constructors, and
 * allocates storage once both have succeeded. The identity comparisons read the two IDs and ignore
 * the rest of the program.
 */
#include "qel/lp/linear_program.h"

#include <cmath>
#include <utility>

#include "qel/core/result.h"

namespace qel::lp {
namespace {

std::vector<Diagnostic> invalid(const char* field, const char* message) {
  return {make_diagnostic(Severity::invalid, field, message)};
}

// An empty list passes, so a program with no variables or no rows is not refused here.
bool all_valid(const std::vector<Interval>& intervals) {
  for (const Interval& interval : intervals) {
    if (!is_valid(interval)) return false;
  }
  return true;
}

}  // namespace

LinearProgramOrDiagnostics build_linear_program(const LinearProgramDefinition& definition) {
  if (definition.problem_id.empty() || definition.program_id.empty()) {
    return invalid("lp.identity", "problem and program IDs must be nonempty");
  }
  // The shape is taken from the authored CSR header before the CSR arrays are validated, so a shape
  // disagreement is reported ahead of any defect inside the matrix.
  const std::size_t n = definition.constraints.cols;
  const std::size_t m = definition.constraints.rows;
  if (definition.objective.size() != n || definition.variables.size() != n || definition.rows.size() != m) {
    return invalid("lp.shape", "objective, bounds and CSR shapes disagree");
  }
  if (!std::isfinite(definition.offset)) {
    return invalid("lp.offset", "offset must be finite");
  }
  if (!all_valid(definition.variables)) {
    return invalid("lp.variables", "invalid variable interval");
  }
  if (!all_valid(definition.rows)) {
    return invalid("lp.rows", "invalid row interval");
  }
  // Each numeric constructor yields either a value or a single diagnostic, which is wrapped in a
  // vector to fit the return type. The early return keeps `value` below from being called on a
  // failed result.
  auto objective = numeric::make_vector(definition.objective);
  if (!has_value(objective)) return one_finding(diagnostic(std::move(objective)));
  auto constraints = numeric::make_csr_matrix(definition.constraints);
  if (!has_value(constraints)) return one_finding(diagnostic(std::move(constraints)));
  // The strings and intervals are copied from the definition, while the objective and matrix are
  // moved out of the local results, so later edits by the caller cannot reach the program.
  return LinearProgram(std::make_shared<const LinearProgram::Storage>(LinearProgram::Storage{
      definition.problem_id, definition.program_id, value(std::move(objective)),
      definition.offset, value(std::move(constraints)), definition.variables,
      definition.rows}));
}

bool same_identity(const LinearProgram& a, const LinearProgram& b) {
  return a.problem_id() == b.problem_id() && a.program_id() == b.program_id();
}

bool same_identity(std::string_view problem_id, std::string_view program_id, const LinearProgram& program) {
  return problem_id == program.problem_id() && program_id == program.program_id();
}

}  // namespace qel::lp
