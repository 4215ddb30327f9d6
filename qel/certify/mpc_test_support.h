// Model-predictive-control problems for the certification tests, the soak and the benchmark: dynamics
// x(k+1) = A x(k) + B u(k) + E w(k) + offset from a known x0 (A may change after the first stage; the
// external inputs w are known), the same H-polyhedron for every state (none
// when it has no rows), a box for every control (written as ±1 rows, none when empty), and a linear or
// quadratic terminal objective. `publish_mpc` throws std::runtime_error when the data is refused.
#pragma once

#include <cstddef>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/result.h"
#include "qel/problem/publication.h"
#include "qel/sets/native_set.h"
#include "qel/verification/trajectory_witness.h"

namespace qel::certify::test_support {

struct Mpc {
  std::size_t n = 1, m = 1, horizon = 1;
  std::vector<double> a, b, offset;    // n × n, n × m (row-major), n
  std::vector<double> a_later;         // A of the stages k ≥ 1 when not empty (dynamics given per stage)
  std::size_t p = 0;                   // external inputs, known: x(k+1) += E w_k
  std::vector<double> e;               // n × p
  std::vector<std::vector<double>> external;  // w_0 … w_(T−1)
  std::vector<double> initial;         // n
  std::vector<double> state_rows;      // r × n, row-major
  std::vector<double> state_rhs;       // r
  std::vector<double> input_lower;     // m, or empty for unconstrained controls; ±inf leaves a side open
  std::vector<double> input_upper;     // m
  bool quadratic = false;
  std::vector<double> q;               // n × n when quadratic
  std::vector<double> c;               // n
  double cost_offset = 0.0;
  // A stage cost for every stage, ½ xᵀQx + xᵀSu + ½ uᵀRu + q·x + r·u + c0, when `stage_cost` is set; linear
  // (Q, S, R unused) unless `stage_quadratic`.
  bool stage_cost = false;
  bool stage_quadratic = false;
  std::vector<double> stage_q, stage_s, stage_r;  // n × n, n × m, m × m
  std::vector<double> stage_x, stage_u;           // q (n), r (m)
  double stage_c = 0.0;

  // The stage cost's block [[Q, S], [Sᵀ, R]] (zero when linear) and linear part (q, r), over (x, u).
  [[nodiscard]] std::vector<double> stage_block() const {
    const std::size_t w = n + m;
    std::vector<double> h(w * w, 0.0);
    for (std::size_t i = 0; i < n && stage_quadratic; ++i) {
      for (std::size_t j = 0; j < n; ++j) h[i * w + j] = stage_q[i * n + j];
      for (std::size_t j = 0; j < m; ++j) h[i * w + n + j] = h[(n + j) * w + i] = stage_s[i * m + j];
    }
    for (std::size_t i = 0; i < m && stage_quadratic; ++i) {
      for (std::size_t j = 0; j < m; ++j) h[(n + i) * w + n + j] = stage_r[i * m + j];
    }
    return h;
  }
};

inline numeric::Matrix dense_or_throw(std::size_t rows, std::size_t cols, std::vector<double> values) {
  auto matrix = numeric::make_dense_matrix({rows, cols, std::move(values)});
  if (!has_value(matrix)) throw std::runtime_error(diagnostic(matrix).message);
  return value(matrix);
}

inline numeric::Vector vector_or_throw(const std::vector<double>& values) {
  auto vector = numeric::make_vector(values);
  if (!has_value(vector)) throw std::runtime_error(diagnostic(vector).message);
  return value(vector);
}

inline problem::StageDomain h_domain(const std::string& id, std::size_t dimension, std::size_t rows,
                                     std::vector<double> matrix, std::vector<double> rhs) {
  auto set = sets::make_h_polyhedron({id, dimension, {}},
                                     {dense_or_throw(rows, dimension, std::move(matrix)), vector_or_throw(rhs),
                                      dense_or_throw(0, dimension, {}), vector_or_throw({})});
  if (!has_value(set)) throw std::runtime_error(diagnostic(set).message);
  return problem::SetDomain{sets::handle(value(set))};
}

inline problem::ResolvedProblem publish_mpc(const Mpc& mpc) {
  auto system = std::make_shared<model::SystemModel>();
  system->state_dimension = mpc.n;
  system->input_dimension = mpc.m;
  system->external_dimension = mpc.p;
  const auto stage = [&](const std::vector<double>& a) {
    return model::DynamicsCoefficients{{mpc.n, mpc.n, a}, {mpc.n, mpc.m, mpc.b}, {mpc.n, mpc.p, mpc.e},
                                       mpc.offset.empty() ? std::vector<double>(mpc.n, 0.0) : mpc.offset};
  };
  if (mpc.a_later.empty()) {
    system->dynamics = stage(mpc.a);
  } else {
    std::vector<model::DynamicsCoefficients> stages{stage(mpc.a)};
    for (std::size_t k = 1; k < mpc.horizon; ++k) stages.push_back(stage(mpc.a_later));
    system->dynamics = std::move(stages);
  }
  problem::ProblemDefinition definition;
  definition.name = "mpc";
  definition.model = system;
  for (std::size_t k = 0; k <= mpc.horizon; ++k) definition.state_times.push_back(static_cast<double>(k));
  definition.initial = problem::KnownInitial{mpc.initial};
  if (mpc.p > 0) definition.external = problem::KnownExternal{mpc.external};
  const std::size_t rows = mpc.state_rhs.size();
  const problem::StageDomain states =
      rows == 0 ? problem::StageDomain{problem::UnconstrainedDomain{mpc.n}}
                : h_domain("states", mpc.n, rows, mpc.state_rows, mpc.state_rhs);
  definition.states.assign(mpc.horizon + 1, states);
  problem::StageDomain inputs = problem::UnconstrainedDomain{mpc.m};
  if (!mpc.input_lower.empty()) {
    std::vector<double> matrix, rhs;
    for (std::size_t j = 0; j < mpc.m; ++j) {
      for (const auto& [sign, limit] : {std::pair{1.0, mpc.input_upper[j]}, std::pair{-1.0, -mpc.input_lower[j]}}) {
        if (limit == std::numeric_limits<double>::infinity()) continue;
        for (std::size_t i = 0; i < mpc.m; ++i) matrix.push_back(i == j ? sign : 0.0);
        rhs.push_back(limit);
      }
    }
    inputs = h_domain("inputs", mpc.m, rhs.size(), matrix, rhs);
  }
  definition.controls = problem::ContinuousControls{std::vector<problem::StageDomain>(mpc.horizon, inputs)};
  if (mpc.quadratic) {
    definition.objective = optimization::QuadraticObjective{{mpc.n, mpc.n, mpc.q}, mpc.c, mpc.cost_offset};
  } else {
    definition.objective = optimization::LinearObjective{mpc.c, mpc.cost_offset};
  }
  if (mpc.stage_cost && mpc.stage_quadratic) {
    definition.stage_cost = optimization::StageCost{optimization::QuadraticStageCost{
        {mpc.n, mpc.n, mpc.stage_q}, {mpc.n, mpc.m, mpc.stage_s}, {mpc.m, mpc.m, mpc.stage_r}, mpc.stage_x, mpc.stage_u,
        mpc.stage_c}};
  } else if (mpc.stage_cost) {
    definition.stage_cost = optimization::StageCost{optimization::LinearStageCost{mpc.stage_x, mpc.stage_u, mpc.stage_c}};
  }
  problem::PublicationRequest request;
  request.policy.absolute_tolerance = 1e-9;
  request.policy.relative_tolerance = 1e-9;
  auto published = problem::publish(definition, request);
  if (!std::holds_alternative<problem::ResolvedProblem>(published)) throw std::runtime_error("problem refused");
  return std::get<problem::ResolvedProblem>(published);
}

// The plan of the controls `controls` (T × m, row-major) from x0, states rolled out in binary64, and the
// claimed objective `objective`.
inline verification::TrajectoryWitness rollout(const problem::ResolvedProblem& problem, const Mpc& mpc,
                                               const std::vector<double>& controls, double objective) {
  std::vector<std::vector<double>> states{mpc.initial}, inputs;
  for (std::size_t k = 0; k < mpc.horizon; ++k) {
    std::vector<double> next(mpc.n);
    inputs.emplace_back(controls.begin() + static_cast<std::ptrdiff_t>(k * mpc.m),
                        controls.begin() + static_cast<std::ptrdiff_t>((k + 1) * mpc.m));
    const std::vector<double>& a = k > 0 && !mpc.a_later.empty() ? mpc.a_later : mpc.a;
    for (std::size_t l = 0; l < mpc.n; ++l) {
      double sum = mpc.offset.empty() ? 0.0 : mpc.offset[l];
      for (std::size_t j = 0; j < mpc.n; ++j) sum += a[l * mpc.n + j] * states[k][j];
      for (std::size_t j = 0; j < mpc.m; ++j) sum += mpc.b[l * mpc.m + j] * inputs[k][j];
      for (std::size_t j = 0; j < mpc.p; ++j) sum += mpc.e[l * mpc.p + j] * mpc.external[k][j];
      next[l] = sum;
    }
    states.push_back(std::move(next));
  }
  return {problem->identity_text(), VectorSequence(states), VectorSequence(inputs), objective};
}

// x1 = x0 + u0 from x0 = 0, u0 in [−1, 1], min x1: optimum −1 at u0 = −1.
inline Mpc one_step() {
  Mpc mpc;
  mpc.a = {1.0};
  mpc.b = {1.0};
  mpc.initial = {0.0};
  mpc.input_lower = {-1.0};
  mpc.input_upper = {1.0};
  mpc.c = {1.0};
  return mpc;
}

// A small random problem with dyadic data for the exact oracle: n, m ≤ 2, T ≤ 3 with T·m ≤ 3, coefficients
// multiples of 1/2, a finite control box, up to two state rows per stage that are never box sides (so every
// one stays a row of the export), x0 strictly inside them, and a linear or a convex quadratic objective
// Q = LᵀL with integer L; half of them with a stage cost as well (quadratic, [[Q, S], [Sᵀ, R]] = LᵀL, with a
// quadratic objective; linear otherwise).
inline Mpc random_mpc(std::mt19937_64& random, bool quadratic) {
  const auto pick = [&](int low, int high) { return std::uniform_int_distribution<int>(low, high)(random); };
  Mpc mpc;
  mpc.n = static_cast<std::size_t>(pick(1, 2));
  mpc.m = static_cast<std::size_t>(pick(1, 2));
  mpc.horizon = static_cast<std::size_t>(pick(1, mpc.m == 1 ? 3 : 1));
  for (std::size_t i = 0; i < mpc.n * mpc.n; ++i) mpc.a.push_back(pick(-2, 2) / 2.0);
  for (std::size_t i = 0; i < mpc.n * mpc.m; ++i) mpc.b.push_back(pick(-2, 2) / 2.0);
  for (std::size_t i = 0; i < mpc.n; ++i) mpc.offset.push_back(pick(-1, 1) / 2.0);
  for (std::size_t i = 0; i < mpc.n; ++i) mpc.initial.push_back(pick(-2, 2));
  for (std::size_t j = 0; j < mpc.m; ++j) {
    mpc.input_lower.push_back(-pick(0, 2));
    mpc.input_upper.push_back(pick(0, 2) / 2.0 + 0.5);
  }
  const int rows = pick(0, 2);
  for (int r = 0; r < rows; ++r) {
    double activity = 0.0;
    int nonzero = 0;
    std::vector<double> row;
    for (std::size_t i = 0; i < mpc.n; ++i) {
      row.push_back(pick(-2, 2) / (mpc.n == 1 ? 0.5 : 1.0));
      nonzero += row.back() != 0.0;
    }
    if (nonzero == 1 && mpc.n == 2) row[row[0] == 0.0 ? 0 : 1] = 1.0;  // two nonzeros: never a box side
    if (nonzero == 0) row[0] = 2.0;
    for (std::size_t i = 0; i < mpc.n; ++i) activity += row[i] * mpc.initial[i];
    mpc.state_rows.insert(mpc.state_rows.end(), row.begin(), row.end());
    mpc.state_rhs.push_back(activity + pick(1, 4));
  }
  mpc.quadratic = quadratic;
  for (std::size_t i = 0; i < mpc.n; ++i) mpc.c.push_back(pick(-2, 2));
  if (quadratic) {
    std::vector<double> l;
    for (std::size_t i = 0; i < mpc.n * mpc.n; ++i) l.push_back(pick(-1, 1));
    mpc.q.assign(mpc.n * mpc.n, 0.0);
    for (std::size_t i = 0; i < mpc.n; ++i) {
      for (std::size_t j = 0; j < mpc.n; ++j) {
        for (std::size_t k = 0; k < mpc.n; ++k) mpc.q[i * mpc.n + j] += l[k * mpc.n + i] * l[k * mpc.n + j];
      }
    }
  }
  if (pick(0, 1) == 1) {
    mpc.stage_cost = true;
    mpc.stage_quadratic = quadratic;
    for (std::size_t i = 0; i < mpc.n; ++i) mpc.stage_x.push_back(pick(-2, 2) / 2.0);
    for (std::size_t j = 0; j < mpc.m; ++j) mpc.stage_u.push_back(pick(-2, 2) / 2.0);
    mpc.stage_c = pick(-2, 2);
    if (quadratic) {
      const std::size_t w = mpc.n + mpc.m;
      std::vector<double> l, h(w * w, 0.0);
      for (std::size_t i = 0; i < w * w; ++i) l.push_back(pick(-1, 1));
      for (std::size_t i = 0; i < w; ++i) {
        for (std::size_t j = 0; j < w; ++j) {
          for (std::size_t k = 0; k < w; ++k) h[i * w + j] += l[k * w + i] * l[k * w + j];
        }
      }
      for (std::size_t i = 0; i < mpc.n; ++i) {
        for (std::size_t j = 0; j < mpc.n; ++j) mpc.stage_q.push_back(h[i * w + j]);
        for (std::size_t j = 0; j < mpc.m; ++j) mpc.stage_s.push_back(h[i * w + mpc.n + j]);
      }
      for (std::size_t i = 0; i < mpc.m; ++i) {
        for (std::size_t j = 0; j < mpc.m; ++j) mpc.stage_r.push_back(h[(mpc.n + i) * w + mpc.n + j]);
      }
    }
  }
  return mpc;
}

// `mpc` with its controls unconstrained and a convex quadratic stage cost whose control weight is raised by
// 0.1·I, a weight no binary64 holds exactly, so that every reduced price on a control is rounded: the usual
// QP with free inputs. A problem without a quadratic stage cost gets ½ uᵀ(0.1·I)u.
inline Mpc with_free_controls(Mpc mpc) {
  mpc.input_lower.clear();
  mpc.input_upper.clear();
  if (!mpc.stage_cost || !mpc.stage_quadratic) {
    mpc.stage_cost = mpc.stage_quadratic = true;
    mpc.stage_q.assign(mpc.n * mpc.n, 0.0);
    mpc.stage_s.assign(mpc.n * mpc.m, 0.0);
    mpc.stage_r.assign(mpc.m * mpc.m, 0.0);
    mpc.stage_x.resize(mpc.n, 0.0);
    mpc.stage_u.resize(mpc.m, 0.0);
  }
  for (std::size_t j = 0; j < mpc.m; ++j) mpc.stage_r[j * mpc.m + j] += 0.1;
  return mpc;
}

}  // namespace qel::certify::test_support
