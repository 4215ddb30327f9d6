// Objectives: linear, quadratic and residual-norm functions of one point, their validation into immutable
// storage, and their evaluation.
//
// `make_objective` checks a policy and an authored definition in a fixed order and returns a shared
// immutable ObjectiveStorage, exactly one Diagnostic for the first failed rule, or an ArithmeticFailure when
// the arithmetic of the decision cannot be carried out reliably. A quadratic objective is accepted only when
// its matrix is symmetric within tolerance and its symmetric part is positive semidefinite within tolerance,
// or, where a negative computed eigenvalue would refuse it, exactly semidefinite; the measurements are kept
// as evidence. Only numerical assurance is supplied. Nothing here throws for bad input (allocation failure
// propagates) or reads past an authored sequence, whatever sizes it declares.
// `evaluate` computes in a fixed floating-point order, so its results are reproducible to the bit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/core/status.h"
#include "qel/evidence/arithmetic_failure.h"
#include "qel/evidence/assurance.h"
#include "qel/evidence/claim_support.h"
#include "qel/numeric/matrix.h"

namespace qel::optimization {

struct ObjectivePolicy {
  evidence::Assurance assurance = evidence::Assurance::numerical;
  double absolute_tolerance = 0.0;
  double relative_tolerance = 0.0;

  friend bool operator==(const ObjectivePolicy&, const ObjectivePolicy&) = default;
};

// The value, one Diagnostic naming the first failed rule, or an ArithmeticFailure.
template <class T>
using ArithmeticResult = std::variant<T, Diagnostic, evidence::ArithmeticFailure>;

// c·x + offset.
struct LinearObjective {
  std::vector<double> c;
  double offset = 0.0;
};

// ½ xᵀQx + c·x + offset, with Q square of the length of c.
struct QuadraticObjective {
  numeric::AuthoredDenseMatrix q;
  std::vector<double> c;
  double offset = 0.0;
};

// ‖M x − target‖₂, with M of r rows and target of length r.
struct ResidualObjective {
  numeric::AuthoredDenseMatrix map;
  std::vector<double> target;
};

// Tag order is fixed: the canonical problem identity writes it.
using ObjectiveDefinition = std::variant<LinearObjective, QuadraticObjective, ResidualObjective>;

static_assert(std::is_same_v<std::variant_alternative_t<0, ObjectiveDefinition>, LinearObjective>);
static_assert(std::is_same_v<std::variant_alternative_t<1, ObjectiveDefinition>, QuadraticObjective>);
static_assert(std::is_same_v<std::variant_alternative_t<2, ObjectiveDefinition>, ResidualObjective>);

inline constexpr const char* kSymmetryMethod = "qel.objectives.symmetry.v1";
inline constexpr const char* kPsdMethod = "qel.objectives.eigen-3.4.0.symmetric-part.v1";
inline constexpr const char* kExactPsdMethod = "qel.objectives.exact-bareiss.symmetric-part.v1";

// The record of a semidefiniteness decided exactly, in rational arithmetic without tolerance, where the
// eigenvalues alone would have refused the matrix or left it unresolved.
struct ExactPsdRecord {
  std::string method;    // kExactPsdMethod
  std::size_t rank = 0;  // the exact rank of the symmetric part (Q + Qᵀ)/2

  friend bool operator==(const ExactPsdRecord&, const ExactPsdRecord&) = default;
};

// What the symmetry and semidefiniteness decision measured. `symmetry.value` is the largest asymmetry
// |Q(i,j) − Q(j,i)|; `psd.value` is 0.0. Both checks carry the tolerances they were decided with. The
// eigenvalues are the eigensolver's measurements, kept as computed: when `exact_psd` is present the
// smallest may be slightly negative, and the exact decision is the one that accepted the matrix.
struct QuadraticEvidence {
  evidence::NumericalCheck symmetry;
  evidence::NumericalCheck psd;
  double min_eigenvalue = 0.0;      // smallest eigenvalue of the symmetric part
  double max_abs_eigenvalue = 0.0;  // largest eigenvalue magnitude of the symmetric part
  std::optional<ExactPsdRecord> exact_psd = std::nullopt;  // present exactly when the exact step accepted Q

  friend bool operator==(const QuadraticEvidence&, const QuadraticEvidence&) = default;
};

namespace detail {

struct LinearContent {
  numeric::Vector c;
  double offset = 0.0;
};

struct QuadraticContent {
  numeric::Matrix q;
  numeric::Vector c;
  double offset = 0.0;
};

struct ResidualContent {
  numeric::Matrix map;
  numeric::Vector target;
};

// Same tags as ObjectiveDefinition.
using ObjectiveContent = std::variant<LinearContent, QuadraticContent, ResidualContent>;

static_assert(std::is_same_v<std::variant_alternative_t<0, ObjectiveContent>, LinearContent>);
static_assert(std::is_same_v<std::variant_alternative_t<1, ObjectiveContent>, QuadraticContent>);
static_assert(std::is_same_v<std::variant_alternative_t<2, ObjectiveContent>, ResidualContent>);

// A validated objective, created complete by make_objective and never changed. `evidence` is present
// exactly for quadratic content.
struct ObjectiveStorage {
  ObjectiveContent content;
  ObjectivePolicy policy;
  std::optional<QuadraticEvidence> evidence;
};

// The mean of two finite doubles without intermediate overflow, correctly rounded.
[[nodiscard]] double midpoint(double p, double q);

}  // namespace detail

// The validated objective, under the name callers write.
using detail::ObjectiveStorage;

// Validates `definition` under `policy`. Findings in order: unknown assurance, nonfinite or negative
// tolerance, validated assurance (unsupported), then by kind: the numeric diagnostics of the coefficients
// unchanged, the shape, the offset, and for a quadratic the outcome of check_quadratic as it is.
[[nodiscard]] ArithmeticResult<std::shared_ptr<const detail::ObjectiveStorage>> make_objective(
    const ObjectiveDefinition& definition, const ObjectivePolicy& policy);

// The length of the point the objective takes: the length of c, or the column count of M.
[[nodiscard]] std::size_t dimension(const detail::ObjectiveStorage& objective);

// The objective's value at `point`. A point of the wrong length, then one with a nonfinite coordinate,
// gives an "objective.point" diagnostic; a nonfinite intermediate or result gives an ArithmeticFailure.
// `objective` must come from make_objective.
[[nodiscard]] ArithmeticResult<double> evaluate(const detail::ObjectiveStorage& objective,
                                                std::span<const double> point);

// `evaluate` at the point x followed by u, without forming it: the same findings and the same value, bit for
// bit, as at the stacked point. A stage cost (stage_cost.h) is evaluated this way at (xₖ, uₖ).
[[nodiscard]] ArithmeticResult<double> evaluate(const detail::ObjectiveStorage& objective, std::span<const double> x,
                                                std::span<const double> u);

// Decides whether Q is symmetric within ρ × max|Q(i,j)| + a and whether its symmetric part is positive
// semidefinite within ρ × (largest eigenvalue magnitude) + a, from the eigenvalues of the symmetric part
// scaled into [−1, 1]. The matrix is never repaired. A non-square Q is reported as a shape finding.
//
// A negative smallest eigenvalue may be rounding alone: an exactly singular semidefinite matrix (a weight
// on some states only, or on a sum) often computes one. Where the eigenvalues would give an "objective.psd"
// finding, semidefiniteness of the exact symmetric part is decided exactly (`decide_semidefinite_exactly`):
// an exactly semidefinite matrix is accepted with `exact_psd` recorded; an indefinite one, or one beyond the
// exact step's dimension and work limits, keeps the eigenvalue finding. Every other outcome is that of the
// eigenvalues alone.
[[nodiscard]] ArithmeticResult<QuadraticEvidence> check_quadratic(const numeric::Matrix& q, double absolute_tolerance,
                                                                  double relative_tolerance);

namespace detail {

// The policy's findings, in make_objective's order: unknown assurance, nonfinite or negative tolerance,
// validated assurance (unsupported).
[[nodiscard]] std::optional<Diagnostic> check_policy(const ObjectivePolicy& policy);

// The eigenvalue rule alone, without the exact step: what check_quadratic decides wherever the eigenvalues
// accept the matrix or the decision does not reach them.
[[nodiscard]] ArithmeticResult<QuadraticEvidence> check_quadratic_by_eigenvalues(const numeric::Matrix& q,
                                                                                 double absolute_tolerance,
                                                                                 double relative_tolerance);

}  // namespace detail

}  // namespace qel::optimization
