// Linear programs: the authored definition, the immutable validated program and its builder.
//
// A program asks for x in R^n with l_v ≤ x ≤ u_v and l_r ≤ A x ≤ u_r componentwise (any single endpoint may
// be absent) and carries the objective value cᵀx + offset; it records no objective sense. A `LinearProgram`
// exists only as the output of `build_linear_program`, so every program seen anywhere has nonempty
// identities, agreeing shapes, a finite offset, valid intervals, finite objective coefficients and a
// validated CSR constraint matrix. It is a shared immutable handle: copying it shares the storage, so a
// result or certificate can later be checked against exactly the program it claims to answer.
#pragma once

#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/core/interval.h"
#include "qel/numeric/matrix.h"

namespace qel::lp {

// What the caller authors. n is the column count of `constraints`, m its row count.
struct LinearProgramDefinition {
  std::string problem_id;           // identity of the problem the program serves
  std::string program_id;           // identity of this program within the problem
  std::vector<double> objective;    // c, n values
  double offset = 0.0;              // constant added to the objective value
  numeric::CsrMatrix constraints;   // A, m × n
  std::vector<Interval> variables;  // n variable bounds
  std::vector<Interval> rows;       // m row bounds
};

class LinearProgram;

// The program, or a vector holding exactly the one diagnostic of the first failed rule.
using LinearProgramOrDiagnostics = std::variant<LinearProgram, std::vector<Diagnostic>>;

// Validates and copies a definition. Rules in order, all severity `invalid`: "lp.identity" (an empty ID),
// "lp.shape" (objective, variables or rows disagree with the CSR shape), "lp.offset" (offset not finite),
// "lp.variables" then "lp.rows" (first invalid interval), then the diagnostic of `make_vector` on the
// objective and of `make_csr_matrix` on the constraints, passed on unchanged. Never throws for bad input.
[[nodiscard]] LinearProgramOrDiagnostics build_linear_program(const LinearProgramDefinition& definition);

// Shared immutable handle to a validated linear program.
class LinearProgram {
 public:
  struct Storage {
    std::string problem_id;
    std::string program_id;
    numeric::Vector objective;
    double offset = 0.0;
    numeric::Matrix constraints;  // always CSR content
    std::vector<Interval> variables;
    std::vector<Interval> rows;
  };

  [[nodiscard]] const std::string& problem_id() const { return storage_->problem_id; }
  [[nodiscard]] const std::string& program_id() const { return storage_->program_id; }
  [[nodiscard]] const numeric::Vector& objective() const { return storage_->objective; }
  [[nodiscard]] double offset() const { return storage_->offset; }
  [[nodiscard]] const numeric::Matrix& constraints() const { return storage_->constraints; }
  [[nodiscard]] std::span<const Interval> variables() const { return storage_->variables; }
  [[nodiscard]] std::span<const Interval> rows() const { return storage_->rows; }
  [[nodiscard]] const Storage& storage() const { return *storage_; }
  // True when both handles share one storage object.
  [[nodiscard]] bool same_storage(const LinearProgram& other) const { return storage_ == other.storage_; }

 private:
  // Only the builder creates storage, so no unvalidated program can exist.
  explicit LinearProgram(std::shared_ptr<const Storage> storage) : storage_(std::move(storage)) {}
  friend LinearProgramOrDiagnostics build_linear_program(const LinearProgramDefinition& definition);

  std::shared_ptr<const Storage> storage_;
};

// True when both problem IDs and both program IDs are byte-equal.
[[nodiscard]] bool same_identity(const LinearProgram& a, const LinearProgram& b);

// True when a claim's problem ID and program ID are byte-equal to the program's.
[[nodiscard]] bool same_identity(std::string_view problem_id, std::string_view program_id,
                                 const LinearProgram& program);

}  // namespace qel::lp
