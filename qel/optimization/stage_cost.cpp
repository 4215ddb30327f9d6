/*
 * Turns authored stage costs into shared, constant objectives of the stacked point (x, u) and
 * evaluates them by stage. The authored members are checked for shape and finiteness first, then
 * laid out as g and, for a quadratic cost, as H, which check_quadratic must accept before storage
 * is built. The layout steps index without bounds checks, so they depend on the checks that run
 * before them. The first finding ends the work and is returned as a value. A specification becomes
 * one handle per stage, which evaluation later looks up by index.
 */
#include "qel/optimization/stage_cost.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "qel/core/overloaded.h"
#include "qel/core/result.h"

namespace qel::optimization {
namespace {

using Stored = std::shared_ptr<const detail::ObjectiveStorage>;
using Made = ArithmeticResult<Stored>;

constexpr const char* kNonfinite = "Stage cost coefficients must be finite.";

// Builds an owning string, so the path in a finding stays valid after the caller's views are gone.
std::string member(std::string_view field, std::string_view name) {
  std::string path(field);
  path.push_back('.');
  path.append(name);
  return path;
}

// rows × cols with as many values, decided without forming a product that could wrap.
bool has_shape(const numeric::AuthoredDenseMatrix& matrix, std::size_t rows, std::size_t cols) {
  if (matrix.rows != rows || matrix.cols != cols) return false;
  // Zero columns would divide by zero below. Such a matrix, as S is when there are no inputs, must
  // hold no values whatever its row count.
  if (cols == 0) return matrix.values.empty();
  // Both tests are needed: for 2 × 3, 6 values give remainder 0 and quotient 2, while 7 values
  // also give quotient 2 and are refused only by the remainder.
  return matrix.values.size() % cols == 0 && matrix.values.size() / cols == rows;
}

// NaN and both infinities fail; an empty vector passes, so members of dimension zero are accepted.
bool all_finite(const std::vector<double>& values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

std::optional<Diagnostic> check_matrix(const numeric::AuthoredDenseMatrix& matrix, std::size_t rows,
                                       std::size_t cols, std::string_view field, std::string_view name,
                                       const char* shape_message) {
  // Shape goes first, so a matrix that is both misshapen and nonfinite is reported for its shape.
  if (!has_shape(matrix, rows, cols)) return invalid(member(field, name), shape_message);
  if (!all_finite(matrix.values)) return invalid(member(field, name), kNonfinite);
  return std::nullopt;
}

std::optional<Diagnostic> check_vector(const std::vector<double>& vector, std::size_t length, std::string_view field,
                                       std::string_view name, const char* shape_message) {
  if (vector.size() != length) return invalid(member(field, name), shape_message);
  if (!all_finite(vector)) return invalid(member(field, name), kNonfinite);
  return std::nullopt;
}

// The linear members q, r and c, in that order.
std::optional<Diagnostic> check_linear_members(const std::vector<double>& q, const std::vector<double>& r, double c,
                                               std::size_t n, std::size_t m, std::string_view field) {
  if (auto finding = check_vector(q, n, field, "q", "Stage cost q must have the state dimension.")) return finding;
  if (auto finding = check_vector(r, m, field, "r", "Stage cost r must have the input dimension.")) return finding;
  if (!std::isfinite(c)) return invalid(member(field, "c"), kNonfinite);
  return std::nullopt;
}

// g = (q, r), the linear term of the stacked point.
std::vector<double> stacked(const std::vector<double>& q, const std::vector<double>& r) {
  // The order matches the block's: state entries take indices 0 to n − 1 and input entry j takes n
  // + j. With q of length 2 and r of length 1, r[0] lands at g[2].
  std::vector<double> g;
  g.reserve(q.size() + r.size());
  g.insert(g.end(), q.begin(), q.end());
  g.insert(g.end(), r.begin(), r.end());
  return g;
}

// H = [[Q, S], [Sᵀ, R]], row-major, from members whose shapes have been checked.
numeric::AuthoredDenseMatrix block(const QuadraticStageCost& cost, std::size_t n, std::size_t m) {
  const std::size_t size = n + m;
  numeric::AuthoredDenseMatrix h{size, size, std::vector<double>(size * size, 0.0)};
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) h.values[i * size + j] = cost.state_weight.values[i * n + j];
    for (std::size_t j = 0; j < m; ++j) {
      // Each entry of S is written twice, above and below the diagonal, so the off-diagonal blocks
      // are exact transposes. With n = 2 and m = 1 the size is 3, and S(1, 0) goes to indices 1·3
      // + 2 = 5 and 2·3 + 1 = 7.
      const double s = cost.cross_weight.values[i * m + j];
      h.values[i * size + n + j] = s;
      h.values[(n + j) * size + i] = s;
    }
  }
  for (std::size_t i = 0; i < m; ++i) {
    // R fills the lower right corner, both indices shifted by n; for n = 2 and m = 1 its single
    // entry lands at 2·3 + 2 = 8.
    for (std::size_t j = 0; j < m; ++j) h.values[(n + i) * size + n + j] = cost.input_weight.values[i * m + j];
  }
  return h;
}

// The largest |M(i, j) − M(j, i)| of a square authored matrix.
double asymmetry(const numeric::AuthoredDenseMatrix& matrix) {
  // Reads the matrix as square, so the caller must have checked its shape. An empty matrix gives
  // 0.
  const std::size_t n = matrix.rows;
  double largest = 0.0;
  for (std::size_t i = 0; i < n; ++i) {
    for (std::size_t j = 0; j < n; ++j) {
      largest = std::max(largest, std::fabs(matrix.values[i * n + j] - matrix.values[j * n + i]));
    }
  }
  return largest;
}

// A finding of check_quadratic on the block, put under the stage cost's own path. The block's asymmetry is
// that of Q or of R (S enters it with its transpose), so a symmetry finding names the larger of the two.
Diagnostic under_stage_cost(Diagnostic finding, const QuadraticStageCost& cost, std::string_view field) {
  if (finding.field == "objective.symmetry") {
    finding.field = member(field, asymmetry(cost.state_weight) >= asymmetry(cost.input_weight) ? "Q" : "R");
  } else if (finding.field == "objective.psd") {
    finding.field = member(field, "psd");
  } else {
    finding.field = member(field, "shape");
  }
  return finding;
}

Made make_quadratic_cost(const QuadraticStageCost& cost, std::size_t n, std::size_t m, const ObjectivePolicy& policy,
                         std::string_view field) {
  // The three shape checks must all pass before block runs, since it indexes Q, S and R by n and m
  // alone.
  if (auto finding = check_matrix(cost.state_weight, n, n, field, "Q", "Stage cost Q must be n × n.")) {
    return *std::move(finding);
  }
  if (auto finding = check_matrix(cost.cross_weight, n, m, field, "S", "Stage cost S must be n × m.")) {
    return *std::move(finding);
  }
  if (auto finding = check_matrix(cost.input_weight, m, m, field, "R", "Stage cost R must be m × m.")) {
    return *std::move(finding);
  }
  if (auto finding = check_linear_members(cost.q, cost.r, cost.c, n, m, field)) return *std::move(finding);

  // Every value is finite and the shapes agree, so the numeric factories accept these.
  numeric::Matrix h = value(numeric::make_dense_matrix(block(cost, n, m)));
  numeric::Vector g = value(numeric::make_vector(stacked(cost.q, cost.r)));
  // H is judged before it is moved into the storage below. The result holds a diagnostic, an
  // arithmetic failure or the evidence; the first two return here, so the std::get that follows
  // finds the evidence.
  auto checked = check_quadratic(h, policy.absolute_tolerance, policy.relative_tolerance);
  if (auto* finding = std::get_if<Diagnostic>(&checked)) return under_stage_cost(std::move(*finding), cost, field);
  if (auto* failure = std::get_if<evidence::ArithmeticFailure>(&checked)) return std::move(*failure);
  return std::make_shared<const detail::ObjectiveStorage>(
      detail::ObjectiveStorage{detail::QuadraticContent{std::move(h), std::move(g), cost.c}, policy,
                               std::get<QuadraticEvidence>(std::move(checked))});
}

Made make_linear_cost(const LinearStageCost& cost, std::size_t n, std::size_t m, const ObjectivePolicy& policy,
                      std::string_view field) {
  if (auto finding = check_linear_members(cost.q, cost.r, cost.c, n, m, field)) return *std::move(finding);
  numeric::Vector g = value(numeric::make_vector(stacked(cost.q, cost.r)));
  // A linear cost has no H to judge, so its evidence slot stays empty.
  return std::make_shared<const detail::ObjectiveStorage>(
      detail::ObjectiveStorage{detail::LinearContent{std::move(g), cost.c}, policy, std::nullopt});
}

}  // namespace

ArithmeticResult<std::shared_ptr<const detail::ObjectiveStorage>> make_stage_cost(const StageCost& cost,
                                                                                   std::size_t state_dimension,
                                                                                   std::size_t input_dimension,
                                                                                   const ObjectivePolicy& policy,
                                                                                   std::string_view field) {
  // Checked ahead of the dispatch, so a bad policy is reported for a linear cost too, although
  // that branch never applies the tolerances.
  if (auto finding = detail::check_policy(policy)) return *std::move(finding);
  return std::visit(Overloaded{
                        [&](const LinearStageCost& linear) {
                          return make_linear_cost(linear, state_dimension, input_dimension, policy, field);
                        },
                        [&](const QuadraticStageCost& quadratic) {
                          return make_quadratic_cost(quadratic, state_dimension, input_dimension, policy, field);
                        },
                    },
                    cost);
}

ArithmeticResult<std::shared_ptr<const detail::StageCostStorage>> make_stage_costs(
    const StageCostSpecification& costs, std::size_t state_dimension, std::size_t input_dimension,
    std::size_t horizon, const ObjectivePolicy& policy) {
  detail::StageCostStorage storage{state_dimension, input_dimension, {}};
  if (const auto* shared = std::get_if<StageCost>(&costs)) {
    QEL_ASSIGN_OR_RETURN(Stored cost, make_stage_cost(*shared, state_dimension, input_dimension, policy,
                                                      kStageCostField));
    // Copies the handle, not the cost: a horizon of 3 gives three pointers to one object. With a
    // horizon of 0 the list is empty, yet the cost has still been validated.
    storage.stages.assign(horizon, std::move(cost));
  } else {
    const auto& staged = std::get<std::vector<StageCost>>(costs);
    // The count must be settled before the loop, which indexes the authored list up to the
    // horizon.
    if (staged.size() != horizon) {
      return invalid(std::string(kStageCostField), "Stage cost count must match the model horizon.");
    }
    storage.stages.reserve(horizon);
    for (std::size_t k = 0; k < horizon; ++k) {
      // Rebuilt for each stage, so a bad Q in the first one is reported at
      // problem.stage_cost[0].Q.
      std::string field(kStageCostField);
      field += '[' + std::to_string(k) + ']';
      QEL_ASSIGN_OR_RETURN(Stored cost, make_stage_cost(staged[k], state_dimension, input_dimension, policy, field));
      storage.stages.push_back(std::move(cost));
    }
  }
  return std::make_shared<const detail::StageCostStorage>(std::move(storage));
}

ArithmeticResult<double> evaluate_stage_cost(const detail::StageCostStorage& costs, std::size_t stage,
                                             std::span<const double> x, std::span<const double> u) {
  // Each length is compared separately because the total alone is not enough: with n = 2 and m =
  // 1, an x of length 1 and a u of length 2 also add up to 3, but would put an input where a state
  // belongs.
  if (x.size() != costs.state_dimension || u.size() != costs.input_dimension) {
    return invalid("objective.point", "Point dimension does not match objective.");
  }
  // A stage at or past the horizon makes at() throw std::out_of_range instead of returning a
  // finding, so callers must keep the index in range.
  return evaluate(*costs.stages.at(stage), x, u);
}

}  // namespace qel::optimization
