#include "qel/optimization/objective.h"

#include <Eigen/Eigenvalues>

#include <cmath>
#include <cstdint>
#include <limits>
#include <utility>

#include "qel/core/overloaded.h"
#include "qel/core/result.h"
#include "qel/optimization/exact_semidefinite.h"

namespace qel::optimization {
namespace {

// Used for overflow, for a nonzero value that underflows to zero, and for a solver that does not
// succeed.
constexpr const char* kNonrepresentable = "Nonrepresentable objective arithmetic or eigensolver failure.";
constexpr const char* kNonfiniteObjective = "Nonfinite objective arithmetic.";
constexpr const char* kNonfiniteResidual = "Nonfinite residual arithmetic.";

// Half of the largest finite double (8.988465674311579e307): sums of two values at most this large cannot
// overflow.
constexpr double kHalfMax = std::numeric_limits<double>::max() / 2;
// Below this magnitude halving a value may round it (subnormal range).
constexpr double kHalvingLoses = 0x1p-1021;
// The largest n for which n × n indices fit the solver's signed index type.
constexpr std::size_t kIndexMax = static_cast<std::size_t>(std::numeric_limits<std::int64_t>::max());

evidence::ArithmeticFailure failure(const char* message) {
  return evidence::ArithmeticFailure{Termination::numerical_failure, message};
}

bool is_finite_nonnegative(double value) {
  // −0.0 >= 0.0 holds, so a negative zero is accepted.
  return std::isfinite(value) && value >= 0.0;
}

using Storage = std::shared_ptr<const detail::ObjectiveStorage>;
using Made = ArithmeticResult<Storage>;

// The storage is const once made, so holders of the pointer can share content, policy and evidence
// that no longer change.
Made store(detail::ObjectiveContent content, const ObjectivePolicy& policy,
           std::optional<QuadraticEvidence> evidence) {
  return std::make_shared<const detail::ObjectiveStorage>(
      detail::ObjectiveStorage{std::move(content), policy, std::move(evidence)});
}

Made make_linear(const LinearObjective& linear, const ObjectivePolicy& policy) {
  // A numeric factory's diagnostic passes through unchanged.
  QEL_ASSIGN_OR_RETURN(numeric::Vector c, numeric::make_vector(linear.c));
  // The offset is a bare double that no numeric factory sees, so it needs its own check.
  if (!std::isfinite(linear.offset)) {
    return invalid("objective.offset", "Offset must be finite.");
  }
  return store(detail::LinearContent{std::move(c), linear.offset}, policy, std::nullopt);
}

Made make_quadratic(const QuadraticObjective& quadratic, const ObjectivePolicy& policy) {
  QEL_ASSIGN_OR_RETURN(numeric::Matrix q, numeric::make_dense_matrix(quadratic.q));
  QEL_ASSIGN_OR_RETURN(numeric::Vector c, numeric::make_vector(quadratic.c));
  if (q.cols() != q.rows() || q.rows() != c.size()) {
    return invalid("objective.shape", "Quadratic matrix must be square and match the linear term.");
  }
  if (!std::isfinite(quadratic.offset)) {
    return invalid("objective.offset", "Offset must be finite.");
  }
  // Runs while q is still intact, since the next statement moves it into the content. A finding
  // returns from here, so a quadratic is stored only together with its evidence.
  QEL_ASSIGN_OR_RETURN(QuadraticEvidence evidence,
                       check_quadratic(q, policy.absolute_tolerance, policy.relative_tolerance));
  return store(detail::QuadraticContent{std::move(q), std::move(c), quadratic.offset}, policy, std::move(evidence));
}

// The map may have any shape: its rows must match the target, and its column count becomes the
// objective's dimension.
Made make_residual(const ResidualObjective& residual, const ObjectivePolicy& policy) {
  QEL_ASSIGN_OR_RETURN(numeric::Matrix map, numeric::make_dense_matrix(residual.map));
  QEL_ASSIGN_OR_RETURN(numeric::Vector target, numeric::make_vector(residual.target));
  if (target.size() != map.rows()) {
    return invalid("objective.shape", "Residual target must match map rows.");
  }
  return store(detail::ResidualContent{std::move(map), std::move(target)}, policy, std::nullopt);
}

// The point is x followed by u (u empty for an ordinary point): coordinate j is x[j] for j < |x|, else
// u[j − |x|]. Every loop over the point runs over x, then over u, so the order of operations is that of the
// stacked point.
ArithmeticResult<double> evaluate_linear(const detail::LinearContent& linear, std::span<const double> x,
                                         std::span<const double> u) {
  const std::size_t nx = x.size();
  double v = linear.offset;
  for (std::size_t i = 0; i < nx; ++i) {
    v = v + linear.c[i] * x[i];
  }
  for (std::size_t i = 0; i < u.size(); ++i) {
    v = v + linear.c[nx + i] * u[i];
  }
  if (!std::isfinite(v)) {
    return failure(kNonfiniteObjective);
  }
  return v;
}

// Σ_j Q(i, j) z_j from 0, over the stacked point, reading the row through the matrix's dense view.
double row_product(const numeric::DenseView& q, std::size_t i, std::span<const double> x, std::span<const double> u) {
  const double* row = q.data + static_cast<std::ptrdiff_t>(i) * q.row_stride;
  const std::ptrdiff_t step = q.col_stride;
  double s = 0.0;
  for (std::size_t j = 0; j < x.size(); ++j) {
    s = s + row[static_cast<std::ptrdiff_t>(j) * step] * x[j];
  }
  for (std::size_t j = 0; j < u.size(); ++j) {
    s = s + row[static_cast<std::ptrdiff_t>(x.size() + j) * step] * u[j];
  }
  return s;
}

ArithmeticResult<double> evaluate_quadratic(const detail::QuadraticContent& quadratic, std::span<const double> x,
                                            std::span<const double> u) {
  const std::size_t nx = x.size();
  const std::size_t n = nx + u.size();
  if (n == 0) {
    return quadratic.offset;
  }
  // A quadratic's matrix is built from authored dense values, so it is stored densely. Its rows are read
  // through the view, not coefficient by coefficient: that keeps verification with quadratic stage costs
  // (horizon 1000, n = 10, m = 4) at about 1.05 times the time without them, where reading by coefficient
  // took 1.24 times.
  const numeric::MatrixView view = quadratic.q.view();
  const numeric::DenseView& q = std::get<numeric::DenseView>(view);
  double v = quadratic.offset;
  for (std::size_t i = 0; i < n; ++i) {
    const double zi = i < nx ? x[i] : u[i - nx];
    const double s = row_product(q, i, x, u);
    if (!std::isfinite(s)) {
      return failure(kNonrepresentable);
    }
    v = quadratic.c[i] * zi + ((zi * 0.5) * s + v);
  }
  if (!std::isfinite(v)) {
    return failure(kNonrepresentable);
  }
  return v;
}

ArithmeticResult<double> evaluate_residual(const detail::ResidualContent& residual, std::span<const double> x,
                                           std::span<const double> u) {
  const std::size_t rows = residual.map.rows();
  const std::size_t nx = x.size();
  double v = 0.0;
  for (std::size_t i = 0; i < rows; ++i) {
    double r = -residual.target[i];
    for (std::size_t j = 0; j < nx; ++j) {
      r = r + residual.map.coefficient(i, j) * x[j];
    }
    for (std::size_t j = 0; j < u.size(); ++j) {
      r = r + residual.map.coefficient(i, nx + j) * u[j];
    }
    // hypot scales internally, so the norm overflows only when the result itself does.
    v = std::hypot(v, r);
  }
  if (!std::isfinite(v)) {
    return failure(kNonfiniteResidual);
  }
  return v;
}

}  // namespace

namespace detail {

// Mean of two finite values without overflow. Swapping p and q gives the same result, so the
// matrix built from these means is exactly symmetric, and p equal to q returns p unrounded.
double midpoint(double p, double q) {
  if (std::fabs(p) <= kHalfMax && std::fabs(q) <= kHalfMax) {
    return (p + q) * 0.5;
  }
  // One magnitude is large, so the sum could overflow: halve before adding. A tiny term is added whole,
  // since halving it could round while it cannot change the large half anyway.
  if (std::fabs(p) < kHalvingLoses) {
    return p + q / 2;
  }
  if (std::fabs(q) < kHalvingLoses) {
    return p / 2 + q;
  }
  // Each half is at most kHalfMax, so the sum stays finite: 1.6e308 twice gives 8e307 + 8e307,
  // where adding first would reach infinity.
  return p / 2 + q / 2;
}

}  // namespace detail

namespace {

// The eigenvalue rule's result and, when that result is an "objective.psd" finding, the measurements an
// acceptance would have recorded.
struct EigenvalueOutcome {
  ArithmeticResult<QuadraticEvidence> result;
  // Stays empty for shape, symmetry and arithmetic findings, so check_quadratic passes those on
  // without trying the exact step.
  std::optional<QuadraticEvidence> refused = std::nullopt;
};

EigenvalueOutcome apply_eigenvalue_rule(const numeric::Matrix& q, double absolute_tolerance,
                                        double relative_tolerance) {
  const double a = absolute_tolerance;
  const double rho = relative_tolerance;
  const std::size_t n = q.rows();
  // Every (j, i) read below must exist.
  if (q.cols() != n) {
    return {invalid("objective.shape", "Quadratic matrix must be square and match the linear term.")};
  }
  // Dividing avoids forming n × n, which could itself wrap around; the test for zero guards the
  // division.
  if (n != 0 && n > kIndexMax / n) {
    return {unsupported("objective.shape", "Quadratic exceeds native index range.")};
  }

  double scale = 0.0;
  double asym = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      const double qij = q.coefficient(i, j);
      const double magnitude = std::fabs(qij);
      if (magnitude > scale) {
        scale = magnitude;
      }
      // The difference of two finite values may overflow to infinity, which the test below reports.
      const double difference = std::fabs(qij - q.coefficient(j, i));
      if (difference > asym) {
        asym = difference;
      }
    }
  }

  // The tolerance grows with the largest entry: scale 4, rho 1e-9 and a = 0 allow a difference of
  // 4e-9. An infinite tolerance would admit any asymmetry, so overflow is a failure instead.
  const double symmetry_tolerance = rho * scale + a;
  if (!std::isfinite(symmetry_tolerance) || !std::isfinite(asym)) {
    return {failure(kNonrepresentable)};
  }
  if (asym > symmetry_tolerance) {
    return {invalid("objective.symmetry", "Quadratic exceeds the symmetry tolerance.")};
  }

  double min_eigenvalue = 0.0;
  double max_abs_eigenvalue = 0.0;
  // An empty or all-zero matrix skips the solver and keeps both eigenvalue bounds at 0, which also
  // avoids dividing by a zero scale.
  if (n != 0 && scale != 0.0) {
    const auto size = static_cast<Eigen::Index>(n);
    Eigen::MatrixXd s(size, size);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) {
        const double mean = detail::midpoint(q.coefficient(i, j), q.coefficient(j, i));
        const double scaled = mean / scale;
        // Dividing by scale puts entries within [−1, 1], but a wide range can erase one: 1e-200 /
        // 1e200 underflows to 0. The solver would then see a different matrix, so this fails.
        if (mean != 0.0 && scaled == 0.0) {
          return {failure(kNonrepresentable)};
        }
        s(static_cast<Eigen::Index>(i), static_cast<Eigen::Index>(j)) = scaled;
      }
    }
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> solver;
    solver.compute(s, Eigen::EigenvaluesOnly);
    if (solver.info() != Eigen::Success) {
      return {failure(kNonrepresentable)};
    }
    const Eigen::VectorXd& eigenvalues = solver.eigenvalues();
    double smallest = eigenvalues(0);
    double largest_magnitude = 0.0;
    for (Eigen::Index k = 0; k < eigenvalues.size(); ++k) {
      const double lambda = eigenvalues(k);
      // Comparisons with NaN are false, so without this test a NaN eigenvalue would slip past both
      // updates below.
      if (!std::isfinite(lambda)) {
        return {failure(kNonrepresentable)};
      }
      if (lambda < smallest) {
        smallest = lambda;
      }
      if (std::fabs(lambda) > largest_magnitude) {
        largest_magnitude = std::fabs(lambda);
      }
    }
    min_eigenvalue = smallest * scale;
    // Scaling back can underflow and lose the sign: −1e-17 × 1e-310 becomes −0.0, which the tests
    // below would accept as nonnegative.
    if (smallest != 0.0 && min_eigenvalue == 0.0) {
      return {failure(kNonrepresentable)};
    }
    max_abs_eigenvalue = largest_magnitude * scale;
  }

  const double psd_tolerance = rho * max_abs_eigenvalue + a;
  if (!std::isfinite(min_eigenvalue) || !std::isfinite(max_abs_eigenvalue) || !std::isfinite(psd_tolerance)) {
    return {failure(kNonrepresentable)};
  }
  // Built ahead of the sign tests so that both refusals can hand the same measurements to
  // check_quadratic.
  QuadraticEvidence evidence{evidence::NumericalCheck{a, rho, asym, kSymmetryMethod},
                             evidence::NumericalCheck{a, rho, 0.0, kPsdMethod}, min_eigenvalue, max_abs_eigenvalue,
                             std::nullopt};
  // With rho = 0 and a = 1e-9, an eigenvalue of −1e-6 is invalid here, while −1e-12 falls through
  // to the unresolved case. Neither is accepted by this rule.
  if (min_eigenvalue < -psd_tolerance) {
    return {invalid("objective.psd", "Negative eigenvalue exceeds the PSD tolerance; indefinite quadratic unsupported."),
            std::move(evidence)};
  }
  if (min_eigenvalue < 0.0) {
    return {unsupported("objective.psd",
                        "Negative eigenvalue within tolerance leaves PSD numerically unresolved; coefficients were "
                        "not repaired."),
            std::move(evidence)};
  }
  return {std::move(evidence)};
}

}  // namespace

namespace detail {

// Gives the eigenvalue rule's verdict alone, without the exact step that check_quadratic adds.
ArithmeticResult<QuadraticEvidence> check_quadratic_by_eigenvalues(const numeric::Matrix& q, double absolute_tolerance,
                                                                   double relative_tolerance) {
  return apply_eigenvalue_rule(q, absolute_tolerance, relative_tolerance).result;
}

}  // namespace detail

ArithmeticResult<QuadraticEvidence> check_quadratic(const numeric::Matrix& q, double absolute_tolerance,
                                                    double relative_tolerance) {
  EigenvalueOutcome outcome = apply_eigenvalue_rule(q, absolute_tolerance, relative_tolerance);
  if (outcome.refused) {
    // Only a matrix the eigenvalues refuse pays for the exact step; it can accept, never refuse anew.
    const ExactSemidefiniteDecision exact = decide_semidefinite_exactly(q);
    if (exact.decision == ExactSemidefiniteness::semidefinite) {
      // A singular matrix such as 3 × 3 ones has true eigenvalues 0, 0 and 3, and rounding may
      // turn a zero slightly negative; the exact step then accepts it with rank 1. The evidence
      // keeps the negative eigenvalue as measured and adds this record beside it.
      outcome.refused->exact_psd = ExactPsdRecord{kExactPsdMethod, exact.rank};
      return std::move(*outcome.refused);
    }
  }
  // An exact answer of indefinite or beyond_bounds leaves the eigenvalue finding as it was.
  return std::move(outcome.result);
}

ArithmeticResult<std::shared_ptr<const detail::ObjectiveStorage>> make_objective(const ObjectiveDefinition& definition,
                                                                                  const ObjectivePolicy& policy) {
  if (auto finding = detail::check_policy(policy)) {
    return *std::move(finding);
  }
  return std::visit(Overloaded{
                        [&](const LinearObjective& linear) { return make_linear(linear, policy); },
                        [&](const QuadraticObjective& quadratic) { return make_quadratic(quadratic, policy); },
                        [&](const ResidualObjective& residual) { return make_residual(residual, policy); },
                    },
                    definition);
}

std::size_t dimension(const detail::ObjectiveStorage& objective) {
  return std::visit(Overloaded{
                        [](const detail::LinearContent& linear) { return linear.c.size(); },
                        [](const detail::QuadraticContent& quadratic) { return quadratic.c.size(); },
                        [](const detail::ResidualContent& residual) { return residual.map.cols(); },
                    },
                    objective.content);
}

ArithmeticResult<double> evaluate(const detail::ObjectiveStorage& objective, std::span<const double> point) {
  return evaluate(objective, point, {});
}

ArithmeticResult<double> evaluate(const detail::ObjectiveStorage& objective, std::span<const double> x,
                                  std::span<const double> u) {
  if (x.size() + u.size() != dimension(objective)) {
    return invalid("objective.point", "Point dimension does not match objective.");
  }
  for (const std::span<const double> part : {x, u}) {
    for (const double coordinate : part) {
      if (!std::isfinite(coordinate)) {
        return invalid("objective.point", "Point must be finite.");
      }
    }
  }
  return std::visit(Overloaded{
                        [&](const detail::LinearContent& linear) { return evaluate_linear(linear, x, u); },
                        [&](const detail::QuadraticContent& quadratic) { return evaluate_quadratic(quadratic, x, u); },
                        [&](const detail::ResidualContent& residual) { return evaluate_residual(residual, x, u); },
                    },
                    objective.content);
}

namespace detail {

std::optional<Diagnostic> check_policy(const ObjectivePolicy& policy) {
  if (policy.assurance != evidence::Assurance::numerical && policy.assurance != evidence::Assurance::validated) {
    return invalid("objective.assurance", "Unknown requested assurance.");
  }
  if (!is_finite_nonnegative(policy.absolute_tolerance) || !is_finite_nonnegative(policy.relative_tolerance)) {
    return invalid("objective.policy", "Tolerances must be finite and nonnegative.");
  }
  if (policy.assurance == evidence::Assurance::validated) {
    return unsupported("objective.assurance",
                       "This module supplies numerical arithmetic only; validated evidence is unavailable.");
  }
  return std::nullopt;
}

}  // namespace detail

}  // namespace qel::optimization
