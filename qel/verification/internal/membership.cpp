#include "qel/verification/internal/membership.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/interval.h"
#include "qel/core/overloaded.h"
#include "qel/core/result.h"
#include "qel/lp/farkas_certificate.h"
#include "qel/lp/linear_program.h"
#include "qel/lp/lp_result.h"
#include "qel/registry/lp_query_runner.h"
#include "qel/verification/internal/validated.h"

namespace qel::verification {
namespace {

constexpr std::uint64_t kMaxColumns = (std::uint64_t{1} << 61) - 1;
constexpr std::uint64_t kMaxRows = (std::uint64_t{1} << 59) - 1;
constexpr std::uint64_t kMaxStoredEntries = (std::uint64_t{1} << 61) - 1;

constexpr const char* kEmptyDomain = "point belongs to an empty domain";

// Published problems give every domain the point's dimension; anything else is an inconsistent problem.
void require_dimension(bool consistent) {
  if (!consistent) {
    throw std::logic_error("membership domain dimension differs from the point");
  }
}

void refute_empty(VerificationContext& context, std::string_view path) {
  context.violation_seen = true;
  add_diagnostic(context, Severity::refuted, std::string(path), kEmptyDomain);
}

void append_all(VerificationContext& context, std::vector<Diagnostic>& diagnostics) {
  for (Diagnostic& d : diagnostics) {
    context.fields.diagnostics.push_back(std::move(d));
  }
}

std::uint64_t decimal_digits(std::uint64_t value) {
  std::uint64_t count = 1;
  while (value >= 10) {
    value /= 10;
    ++count;
  }
  return count;
}

// The identity text is the prefix, path and three decimal sizes with four separators, then 16 hexadecimal
// digits for each of the n point coordinates and each of the m × c coefficients. False when that length
// does not fit 64 bits or a string, so that the text is never built only to fail part way.
bool identity_length(std::uint64_t path_size, std::uint64_t p, std::uint64_t q, std::uint64_t n, std::uint64_t m,
                     std::uint64_t c, std::uint64_t max_size, std::uint64_t& length) {
  std::uint64_t coefficients = 0;
  std::uint64_t numbers = 0;
  std::uint64_t digits = 0;
  std::uint64_t header = kMembershipProgramPrefix.size() + 4 + decimal_digits(p) + decimal_digits(q) +
                         decimal_digits(n);
  if (__builtin_mul_overflow(m, c, &coefficients) || __builtin_add_overflow(n, coefficients, &numbers) ||
      __builtin_mul_overflow(numbers, std::uint64_t{16}, &digits) ||
      __builtin_add_overflow(header, path_size, &header) || __builtin_add_overflow(header, digits, &length)) {
    return false;
  }
  return length <= max_size;
}

// The membership system of a V polyhedron at a point x of dimension n: unknowns are the p vertex weights λ
// and the q ray weights μ (c = p + q columns), rows r < n read Σ V(j, r) λj + Σ R(j, r) μj = x[r], and row n
// reads Σ λj = 1 (m = n + 1 rows).
struct VHullSystem {
  VHullSystem(const sets::VPolyhedron& polyhedron, std::uint64_t dimension)
      : vertices(polyhedron.vertices),
        rays(polyhedron.rays),
        p(vertices.rows()),
        q(rays.rows()),
        n(dimension),
        m(n + 1) {
    require_dimension(vertices.cols() == n && rays.cols() == n);
  }

  [[nodiscard]] double coefficient(std::uint64_t r, std::uint64_t j) const {
    if (r < n) return j < p ? vertices.coefficient(j, r) : rays.coefficient(j - p, r);
    return j < p ? 1.0 : 0.0;
  }

  [[nodiscard]] double target(std::span<const double> x, std::uint64_t r) const { return r < n ? x[r] : 1.0; }

  const numeric::Matrix& vertices;
  const numeric::Matrix& rays;
  std::uint64_t p;
  std::uint64_t q;
  std::uint64_t n;
  std::uint64_t m;  // wraps to 0 only for n = 2^64 − 1, which guard_query_size stops on
  std::uint64_t c = 0;
};

// Stops verification when one more query is over the limit or the program, its storage or its identity text
// would not fit; sets the column count and returns the identity length otherwise.
std::uint64_t guard_query_size(VerificationContext& context, VHullSystem& hull, std::string_view path) {
  if (context.membership_queries >= context.fields.membership_query_limit) {
    stop_verification(context, Termination::resource_limit, "membership query count limit reached");
  }
  if (__builtin_add_overflow(hull.p, hull.q, &hull.c) || hull.n == std::numeric_limits<std::uint64_t>::max()) {
    stop_verification(context, Termination::resource_limit, "membership query dimensions overflow");
  }
  std::uint64_t identity_size = 0;
  if (hull.c > kMaxColumns || hull.m > kMaxRows || kMaxStoredEntries / hull.c < hull.m ||
      !identity_length(path.size(), hull.p, hull.q, hull.n, hull.m, hull.c, std::string().max_size(),
                       identity_size)) {
    stop_verification(context, Termination::resource_limit, "membership query storage dimensions overflow");
  }
  return identity_size;
}

// The feasibility program of the membership system with zero objective and λ, μ ≥ 0. Its program identity is
// the prefix, the path, p:q:n: and the bits of x then of every coefficient row by row, so equal questions
// get equal identities.
lp::LinearProgramDefinition membership_program(VerificationContext& context, const VHullSystem& hull,
                                               std::span<const double> x, std::string_view path,
                                               std::uint64_t identity_size) {
  std::string identity;
  identity.reserve(identity_size);
  identity.append(kMembershipProgramPrefix);
  identity.append(path);
  for (std::uint64_t size : {hull.p, hull.q, hull.n}) {
    identity.push_back(':');
    identity.append(std::to_string(size));
  }
  identity.push_back(':');
  for (double value : x) {
    append_hex_bits(identity, value);
  }

  lp::LinearProgramDefinition definition;
  definition.problem_id = context.fields.problem_identity;
  definition.objective.assign(hull.c, 0.0);
  definition.offset = 0.0;
  definition.constraints.rows = hull.m;
  definition.constraints.cols = hull.c;
  definition.constraints.offsets.reserve(hull.m + 1);
  definition.constraints.offsets.push_back(0);
  definition.variables.assign(hull.c, Interval{0.0, std::nullopt});
  definition.rows.reserve(hull.m);
  for (std::uint64_t r = 0; r < hull.m; ++r) {
    observe_stop(context);
    for (std::uint64_t j = 0; j < hull.c; ++j) {
      const double a = hull.coefficient(r, j);
      append_hex_bits(identity, a);
      if (a != 0) {
        definition.constraints.indices.push_back(j);
        definition.constraints.values.push_back(a);
      }
    }
    definition.constraints.offsets.push_back(definition.constraints.values.size());
    const double target = hull.target(x, r);
    definition.rows.push_back(Interval{target, target});
  }
  definition.program_id = std::move(identity);
  return definition;
}

constexpr const char* kCertifiedNonmember = "exact Farkas certificate proves the point outside the set";

// Whether the answer claims infeasibility with a Farkas certificate that the exact check accepts for the
// membership program: then no weights can reproduce the point, and it is not a member.
bool refuted_by_certificate(const lp::LPResult& result, const lp::LinearProgram& program) {
  if (result.claim.outcome != lp::LPOutcome::infeasible) return false;
  const auto* certificate = std::get_if<evidence::FarkasCertificate>(&result.claim.support);
  return certificate != nullptr && has_value(lp::check_farkas_certificate(program, *certificate));
}

// Asks the LP provider for a solution of the membership program and hands back its finite weights, or
// reports why there is none (refusal, malformed or misbound answer, no solved candidate) and returns nothing.
// A stopped provider stops verification.
std::optional<std::vector<double>> query_witness(VerificationContext& context,
                                                 const std::shared_ptr<const lp::LinearProgram>& program,
                                                 const VHullSystem& hull, std::string_view path) {
  ++context.membership_queries;
  LPQueryResult answer;
  context.lp_runner->query(answer, program, context.run_control);
  if (!has_value(answer)) {
    append_all(context, findings(answer));
    note_unestablished(context, std::string(path), "membership provider rejected the concrete query");
    return std::nullopt;
  }
  lp::LPResult& result = value(answer);
  // Only the terminations an LP run can report stop verification here; a synthesis-only or unknown value
  // is a malformed answer, which the result check below refutes.
  const Termination termination = result.termination;
  if (termination == Termination::cancelled || termination == Termination::resource_limit ||
      termination == Termination::numerical_failure) {
    stop_verification(context, termination, "membership provider stopped");
  }
  std::vector<Diagnostic> findings = lp::check_lp_result(result, *program, 0);
  if (!findings.empty()) {
    append_all(context, findings);
    note_unestablished(context, std::string(path), "membership provider returned malformed or misbound evidence");
    return std::nullopt;
  }
  observe_stop(context);
  if (context.validated != nullptr && refuted_by_certificate(result, *program)) {
    context.violation_seen = true;
    add_diagnostic(context, Severity::refuted, std::string(path), kCertifiedNonmember);
    return std::nullopt;
  }
  if (!result.candidate || result.candidate->size() != hull.c || result.claim.outcome != lp::LPOutcome::solved) {
    // An infeasible answer ends here too: the backend's word is no proof of non-membership.
    note_unestablished(context, std::string(path),
                       "no completed numerical membership witness; backend nonmembership is not independently "
                       "verified");
    return std::nullopt;
  }
  if (!all_finite(*result.candidate)) {
    note_unestablished(context, std::string(path), "nonfinite barycentric witness");
    return std::nullopt;
  }
  return std::move(*result.candidate);
}

// Records the residual of every weight's sign and every row of the membership system at the witness; true
// when all are within tolerance. The rows are recomputed from V and R rather than read back from the
// program, so a program built wrongly could not confirm its own answer.
bool witness_meets_rows(VerificationContext& context, const VHullSystem& hull, std::span<const double> x,
                        const std::vector<double>& w, std::string_view path) {
  bool ok = true;
  for (std::uint64_t j = 0; j < hull.c; ++j) {
    // The row value is 0 − wj: only a negative weight violates.
    ok = record_row(context, indexed_field(path, ".weights", j), positive_part(-w[j]), std::fabs(w[j]), false, {},
                    [&](ExactRow& row) {
                      return row.within(w[j], ViolationForm::above);
                    }) &&
         ok;
  }
  for (std::uint64_t r = 0; r < hull.m; ++r) {
    RowSums sums;
    for (std::uint64_t j = 0; j < hull.c; ++j) {
      add_row_term(context, sums, hull.coefficient(r, j), w[j]);
    }
    const double target = hull.target(x, r);
    const double d = rounded_value(context, sums.sum - target);
    FieldText field =
        r < hull.n ? indexed_field(path, ".reconstruction", r) : FieldText::joined(path, ".weights_sum", {});
    ok = record_row(context, std::move(field), std::fabs(d), std::max(std::fabs(target), sums.abs_sum), false,
                    {sums.abs_sum, hull.c},
                    [&](ExactRow& row) {
                      for (std::uint64_t j = 0; j < hull.c; ++j) row.add_product(hull.coefficient(r, j), w[j]);
                      return row.within(target, ViolationForm::absolute);
                    }) &&
         ok;
  }
  return ok;
}

}  // namespace

void check_membership(VerificationContext& context, const problem::StageDomain& domain, std::span<const double> x,
                      std::string_view path) {
  observe_stop(context);
  if (domain.valueless_by_exception()) throw std::logic_error("stage domain holds no alternative");
  std::visit(Overloaded{
                 [&](const problem::EmptyDomain&) { refute_empty(context, path); },
                 [](const problem::UnconstrainedDomain&) {},
                 [&](const problem::FixedPoint& fixed) { check_point_equality(context, fixed.point, x, path); },
                 [&](const problem::SetDomain& set) { check_set_membership(context, set.set, x, path); },
             },
             domain);
}

void check_set_membership(VerificationContext& context, const sets::SetHandle& set, std::span<const double> x,
                          std::string_view path) {
  // Read through the problem's handle without sharing its ownership: every stage of a problem may hold the
  // same set, and a count taken and dropped per check would be one cache line written by every thread of a
  // batch. Only a set that is not native goes through `native_set`, for its diagnostic.
  const sets::detail::Storage* storage = sets::native_storage(set);
  if (storage == nullptr) {
    context.fields.diagnostics.push_back(diagnostic(sets::native_set(set)));
    note_unestablished(context, std::string(path), "unknown set representation");
    return;
  }
  const sets::SetContent& content = storage->content;
  if (content.valueless_by_exception()) throw std::logic_error("set content holds no alternative");
  std::visit(Overloaded{
                 [&](const sets::HPolyhedron& h) {
                   check_h_membership(context, h.inequality_matrix, h.inequality_rhs.values(), x, path, false);
                   check_h_membership(context, h.equality_matrix, h.equality_rhs.values(), x, path, true);
                 },
                 [&](const sets::VPolyhedron& v) { check_v_membership(context, v, x, path); },
                 [&](const sets::EmptySet&) {
                   observe_stop(context);
                   refute_empty(context, path);
                 },
                 [](const sets::WholeSpace&) {},
                 [&](const sets::Singleton& singleton) {
                   check_point_equality(context, singleton.point.values(), x, path);
                 },
             },
             content);
}

void check_point_equality(VerificationContext& context, std::span<const double> reference,
                          std::span<const double> x, std::string_view path) {
  require_dimension(reference.size() == x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    record_difference(context, indexed_field(path, ".singleton", i), x[i], reference[i], true);
  }
}

void check_h_membership(VerificationContext& context, const numeric::Matrix& matrix, std::span<const double> rhs,
                        std::span<const double> x, std::string_view path, bool equality) {
  require_dimension(matrix.cols() == x.size() && rhs.size() == matrix.rows());
  const std::string_view member = equality ? ".equalities" : ".inequalities";
  const ViolationForm form = equality ? ViolationForm::absolute : ViolationForm::above;
  for (std::size_t i = 0; i < matrix.rows(); ++i) {
    const RowSums sums = accumulate_products(context, matrix, i, x, RowSums{});
    const double r = rounded_value(context, sums.sum - rhs[i]);
    const double violation = equality ? std::fabs(r) : positive_part(r);
    record_row(context, indexed_field(path, member, i), violation, std::max(std::fabs(rhs[i]), sums.abs_sum), true,
               {sums.abs_sum, x.size()}, [&](ExactRow& row) {
                 for (std::size_t j = 0; j < x.size(); ++j) row.add_product(x[j], matrix.coefficient(i, j));
                 return row.within(rhs[i], form);
               });
  }
}

void check_v_membership(VerificationContext& context, const sets::VPolyhedron& polyhedron,
                        std::span<const double> x, std::string_view path) {
  VHullSystem hull(polyhedron, x.size());
  if (hull.p == 0) {
    context.violation_seen = true;
    add_diagnostic(context, Severity::refuted, std::string(path), "empty vertex hull has no member");
    return;
  }
  if (context.lp_runner == nullptr) {
    note_unestablished(context, std::string(path), "V membership needs an admitted LP provider");
    return;
  }
  observe_stop(context);
  const std::uint64_t identity_size = guard_query_size(context, hull, path);
  lp::LinearProgramOrDiagnostics built =
      lp::build_linear_program(membership_program(context, hull, x, path, identity_size));
  if (!std::holds_alternative<lp::LinearProgram>(built)) {
    // The builder's findings describe generated data, not the problem, so only the notice is reported.
    note_unestablished(context, std::string(path), "membership program could not be published");
    return;
  }
  const auto program = std::make_shared<const lp::LinearProgram>(std::get<lp::LinearProgram>(std::move(built)));
  const std::optional<std::vector<double>> witness = query_witness(context, program, hull, path);
  if (witness && !witness_meets_rows(context, hull, x, *witness, path)) {
    note_unestablished(context, std::string(path),
                       "returned barycentric witness fails original-row checks; membership remains unestablished");
  }
}

}  // namespace qel::verification
