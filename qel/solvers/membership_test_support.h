// Test and benchmark support for LP methods: a two-vertex membership form, random V-polytopes, points pushed
// to their boundary, the membership program of a point, and an exact rational oracle for membership.
// Included only by tests and benchmarks.
#pragma once

#include <gmpxx.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel/lp/linear_program.h"
#include "qel/solvers/internal/exact_basis.h"

namespace qel::solvers::test_support {

// The membership form of t in the segment [1, 3]: rows λ0 + 3 λ1 = t, λ0 + λ1 = 1, λ ≥ 0, no objective.
inline detail::LinearForm segment_form(double target) {
  detail::LinearForm form;
  form.rows = 2;
  form.cols = 2;
  form.offsets = {0, 2, 4};
  form.indices = {0, 1, 0, 1};
  form.values = {1.0, 3.0, 1.0, 1.0};
  form.row_bounds = {Interval{target, target}, Interval{1.0, 1.0}};
  form.col_bounds = {Interval{0.0, std::nullopt}, Interval{0.0, std::nullopt}};
  form.objective = {0.0, 0.0};
  return form;
}

using Points = std::vector<std::vector<double>>;

// conv(vertices) + cone(rays).
struct VPolytope {
  Points vertices;
  Points rays;
  std::size_t dimension = 0;
};

// How coordinates are drawn.
enum class Coordinates {
  integer,         // integers in [-8, 8]
  short_mantissa,  // k / 2^e with integer k in [-15, 15] and e in [0, 3]
  binary64,        // uniform in [-1, 1] with full 53-bit significands
  decimal,         // k / 10^d rounded, with integer k in [-999, 999] and d in [1, 3]
  mixed_scales,    // full 53-bit significands, each vertex and ray scaled by 10^e, e in [-3, 3], rounded
};

inline const char* name_of(Coordinates kind) {
  switch (kind) {
    case Coordinates::integer: return "integer";
    case Coordinates::short_mantissa: return "short mantissa";
    case Coordinates::binary64: return "full binary64";
    case Coordinates::decimal: return "decimal fractions";
    case Coordinates::mixed_scales: return "mixed vertex scales";
  }
  return "?";
}

inline double draw(Coordinates kind, std::mt19937_64& rng) {
  switch (kind) {
    case Coordinates::integer:
      return static_cast<double>(std::uniform_int_distribution<int>(-8, 8)(rng));
    case Coordinates::short_mantissa:
      return std::ldexp(static_cast<double>(std::uniform_int_distribution<int>(-15, 15)(rng)),
                        -std::uniform_int_distribution<int>(0, 3)(rng));
    case Coordinates::binary64:
    case Coordinates::mixed_scales:
      return std::uniform_real_distribution<double>(-1.0, 1.0)(rng);
    case Coordinates::decimal: {
      const double k = static_cast<double>(std::uniform_int_distribution<int>(-999, 999)(rng));
      return k / std::pow(10.0, std::uniform_int_distribution<int>(1, 3)(rng));
    }
  }
  return 0.0;
}

inline VPolytope random_polytope(Coordinates kind, std::size_t dimension, std::size_t vertices, std::size_t rays,
                                 std::mt19937_64& rng) {
  VPolytope polytope{Points(vertices, std::vector<double>(dimension)), Points(rays, std::vector<double>(dimension)),
                     dimension};
  for (auto* block : {&polytope.vertices, &polytope.rays}) {
    for (auto& point : *block) {
      const double scale = kind == Coordinates::mixed_scales
                               ? std::pow(10.0, std::uniform_int_distribution<int>(-3, 3)(rng))
                               : 1.0;
      for (double& coordinate : point) coordinate = draw(kind, rng) * scale;
    }
  }
  return polytope;
}

// The seed of a random test: QEL_TEST_SEED when set, else a fresh one.
inline std::uint64_t test_seed() {
  if (const char* text = std::getenv("QEL_TEST_SEED")) return std::strtoull(text, nullptr, 10);
  return std::random_device{}();
}

// The membership program of x: weights λ (one per vertex) and μ (one per ray), all ≥ 0, with
// Σ λ_j v_j + Σ μ_j r_j = x and Σ λ_j = 1 as equality rows, zero coefficients not stored.
inline lp::LinearProgram membership_program(const VPolytope& polytope, const std::vector<double>& x,
                                            std::string program_id = "membership") {
  const std::size_t p = polytope.vertices.size();
  const std::size_t q = polytope.rays.size();
  const std::size_t n = polytope.dimension;
  lp::LinearProgramDefinition definition;
  definition.problem_id = "qel.problem.v1.sha256:test";
  definition.program_id = std::move(program_id);
  definition.objective.assign(p + q, 0.0);
  definition.constraints.rows = n + 1;
  definition.constraints.cols = p + q;
  definition.constraints.offsets.push_back(0);
  for (std::size_t r = 0; r <= n; ++r) {
    for (std::size_t j = 0; j < p + q; ++j) {
      const double a = r == n ? (j < p ? 1.0 : 0.0) : (j < p ? polytope.vertices[j][r] : polytope.rays[j - p][r]);
      if (a == 0.0) continue;
      definition.constraints.indices.push_back(j);
      definition.constraints.values.push_back(a);
    }
    definition.constraints.offsets.push_back(definition.constraints.values.size());
    const double target = r == n ? 1.0 : x[r];
    definition.rows.push_back(Interval{target, target});
  }
  definition.variables.assign(p + q, Interval{0.0, std::nullopt});
  lp::LinearProgramOrDiagnostics built = lp::build_linear_program(definition);
  if (!std::holds_alternative<lp::LinearProgram>(built)) throw std::logic_error("membership program refused");
  return std::get<lp::LinearProgram>(std::move(built));
}

// Exact membership of x in the polytope: phase 1 of a dense rational simplex with Bland's rule (which cannot
// cycle) on A w + s = t, w, s ≥ 0, rows signed so that t ≥ 0; x is a member when Σ s reaches 0. Written
// straight from the definition, independent of any solver.
inline bool exact_member(const VPolytope& polytope, const std::vector<double>& x) {
  const std::size_t p = polytope.vertices.size();
  const std::size_t q = polytope.rays.size();
  const std::size_t n = polytope.dimension;
  const std::size_t m = n + 1;
  const std::size_t c = p + q;
  if (p == 0) return false;
  const std::size_t width = c + m + 1;  // weights, artificials, right-hand side
  std::vector<mpq_class> tableau(m * width);
  const auto at = [&](std::size_t i, std::size_t j) -> mpq_class& { return tableau[i * width + j]; };
  for (std::size_t r = 0; r < m; ++r) {
    const mpq_class target = r == n ? mpq_class(1) : mpq_class(x[r]);
    const int sign = target < 0 ? -1 : 1;
    for (std::size_t j = 0; j < c; ++j) {
      const double a = r == n ? (j < p ? 1.0 : 0.0) : (j < p ? polytope.vertices[j][r] : polytope.rays[j - p][r]);
      at(r, j) = sign * mpq_class(a);
    }
    at(r, c + r) = 1;
    at(r, width - 1) = sign * target;
  }
  std::vector<std::size_t> basis(m);
  for (std::size_t r = 0; r < m; ++r) basis[r] = c + r;
  for (;;) {
    // Reduced cost of column j for min Σ s: −Σ_r at(r, j) over non-artificial columns (artificials: 0 when basic).
    std::optional<std::size_t> entering;
    for (std::size_t j = 0; j < c + m && !entering; ++j) {
      mpq_class reduced = j >= c ? mpq_class(1) : mpq_class(0);
      for (std::size_t r = 0; r < m; ++r) {
        if (basis[r] >= c) reduced -= at(r, j);
      }
      if (reduced < 0) entering = j;
    }
    if (!entering) break;
    const std::size_t e = *entering;
    std::optional<std::size_t> leaving;
    mpq_class best;
    for (std::size_t r = 0; r < m; ++r) {
      if (at(r, e) <= 0) continue;
      const mpq_class ratio = at(r, width - 1) / at(r, e);
      if (!leaving || ratio < best || (ratio == best && basis[r] < basis[*leaving])) {
        leaving = r;
        best = ratio;
      }
    }
    if (!leaving) break;  // cannot happen in phase 1: the objective is bounded below by 0
    const std::size_t l = *leaving;
    const mpq_class pivot = at(l, e);
    for (std::size_t j = 0; j < width; ++j) at(l, j) /= pivot;
    for (std::size_t r = 0; r < m; ++r) {
      if (r == l || sgn(at(r, e)) == 0) continue;
      const mpq_class factor = at(r, e);
      for (std::size_t j = 0; j < width; ++j) at(r, j) -= factor * at(l, j);
    }
    basis[l] = e;
  }
  mpq_class infeasibility = 0;
  for (std::size_t r = 0; r < m; ++r) {
    if (basis[r] >= c) infeasibility += at(r, width - 1);
  }
  return sgn(infeasibility) == 0;
}

// x moved by one ulp in every coordinate, away from `from` (coordinates equal to it are moved up).
inline std::vector<double> one_ulp_away(std::vector<double> x, const std::vector<double>& from) {
  for (std::size_t r = 0; r < x.size(); ++r) {
    const double direction = x[r] < from[r] ? -std::numeric_limits<double>::infinity()
                                            : std::numeric_limits<double>::infinity();
    x[r] = std::nextafter(x[r], direction);
  }
  return x;
}

// The midpoint of two points when it is exactly representable, else the first point.
inline std::vector<double> exact_midpoint(const std::vector<double>& a, const std::vector<double>& b) {
  std::vector<double> mid(a.size());
  for (std::size_t r = 0; r < a.size(); ++r) {
    mid[r] = a[r] / 2 + b[r] / 2;
    if (mpq_class(mid[r]) * 2 != mpq_class(a[r]) + mpq_class(b[r])) return a;
  }
  return mid;
}

// The centroid of the vertices, rounded.
inline std::vector<double> centroid(const VPolytope& polytope) {
  std::vector<double> sum(polytope.dimension, 0.0);
  for (const auto& v : polytope.vertices) {
    for (std::size_t r = 0; r < sum.size(); ++r) sum[r] += v[r];
  }
  for (double& s : sum) s /= static_cast<double>(polytope.vertices.size());
  return sum;
}

// The exact solve's oracle: Gauss-Jordan elimination on GMP rationals, straight from the definition, of the
// n × n system whose rows are `augmented` (n coefficients, then one entry per right-hand side). Returns the
// solution of each right-hand side, in order; nullopt when the system is singular.
inline std::optional<std::vector<std::vector<mpq_class>>> rational_solutions(
    std::vector<std::vector<mpq_class>> augmented) {
  std::vector<std::vector<mpq_class>>& a = augmented;
  const std::size_t n = a.size();
  const std::size_t width = n == 0 ? 0 : a[0].size();
  for (std::size_t k = 0; k < n; ++k) {
    std::size_t pivot = k;
    while (pivot < n && sgn(a[pivot][k]) == 0) ++pivot;
    if (pivot == n) return std::nullopt;
    std::swap(a[k], a[pivot]);
    for (std::size_t i = 0; i < n; ++i) {
      if (i == k || sgn(a[i][k]) == 0) continue;
      const mpq_class factor = a[i][k] / a[k][k];
      for (std::size_t j = k; j < width; ++j) a[i][j] -= factor * a[k][j];
    }
  }
  std::vector<std::vector<mpq_class>> x(width - n, std::vector<mpq_class>(n));
  for (std::size_t c = 0; c < width - n; ++c) {
    for (std::size_t k = 0; k < n; ++k) x[c][k] = a[k][n + c] / a[k][k];
  }
  return x;
}

}  // namespace qel::solvers::test_support
