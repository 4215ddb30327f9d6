// The exact optimum of a small MPC problem (mpc_test_support.h), for the
// certification tests and the soak: the states are eliminated exactly (x_k affine in u), and the stage costs
// and the terminal objective become one quadratic of u, leaving the
// convex program min ½uᵀHu + qᵀu + constant over { u : C u ≤ d }, and the active sets of at most dim(u)
// rows are enumerated. Each candidate is solved in binary64 first as a filter; one that looks primal and
// dual feasible is solved again in rationals and accepted only when its KKT conditions hold exactly, which
// for a convex program proves it optimal. Everything that decides is rational; binary64 only orders the
// search.
#pragma once

#include <gmpxx.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <utility>
#include <vector>

#include "qel/certify/mpc_test_support.h"

namespace qel::certify::test_support {

struct ExactOptimum {
  mpq_class value;
  std::vector<mpq_class> controls;    // u*, T × m
  std::vector<mpq_class> row_multipliers;  // one per state row per stage: stage k, row i at k·r + i
};

namespace oracle_detail {

template <class Number>
bool solve_in_place(std::vector<std::vector<Number>>& a, std::vector<Number>& b) {  // Gauss–Jordan
  const std::size_t size = b.size();
  for (std::size_t col = 0; col < size; ++col) {
    std::size_t pivot = size;
    for (std::size_t r = col; r < size; ++r) {
      if constexpr (std::is_same_v<Number, double>) {
        if (std::abs(a[r][col]) > 1e-11 && (pivot == size || std::abs(a[r][col]) > std::abs(a[pivot][col]))) pivot = r;
      } else {
        if (a[r][col] != 0) {
          pivot = r;
          break;
        }
      }
    }
    if (pivot == size) return false;
    std::swap(a[pivot], a[col]);
    std::swap(b[pivot], b[col]);
    for (std::size_t r = 0; r < size; ++r) {
      if (r == col || a[r][col] == 0) continue;
      const Number factor = a[r][col] / a[col][col];
      for (std::size_t j = col; j < size; ++j) a[r][j] -= factor * a[col][j];
      b[r] -= factor * b[col];
    }
  }
  for (std::size_t r = 0; r < size; ++r) b[r] /= a[r][r];
  return true;
}

// The KKT system of active set `active`: [H Cᵀ_W; C_W 0] (u, λ) = (−q, d_W).
template <class Number>
std::optional<std::vector<Number>> kkt(const std::vector<std::vector<mpq_class>>& h, const std::vector<mpq_class>& q,
                                       const std::vector<std::vector<mpq_class>>& c, const std::vector<mpq_class>& d,
                                       const std::vector<std::size_t>& active) {
  const std::size_t nu = q.size();
  const std::size_t size = nu + active.size();
  const auto convert = [](const mpq_class& v) {
    if constexpr (std::is_same_v<Number, double>) {
      return v.get_d();
    } else {
      return v;
    }
  };
  std::vector<std::vector<Number>> a(size, std::vector<Number>(size, Number(0)));
  std::vector<Number> b(size, Number(0));
  for (std::size_t i = 0; i < nu; ++i) {
    for (std::size_t j = 0; j < nu; ++j) a[i][j] = convert(h[i][j]);
    for (std::size_t w = 0; w < active.size(); ++w) a[i][nu + w] = convert(c[active[w]][i]);
    b[i] = convert(-q[i]);
  }
  for (std::size_t w = 0; w < active.size(); ++w) {
    for (std::size_t j = 0; j < nu; ++j) a[nu + w][j] = convert(c[active[w]][j]);
    b[nu + w] = convert(d[active[w]]);
  }
  if (!solve_in_place(a, b)) return std::nullopt;
  return b;
}

template <class Number>
bool feasible(const std::vector<std::vector<mpq_class>>& c, const std::vector<mpq_class>& d,
              const std::vector<Number>& solution, std::size_t nu, std::size_t active_count, Number slack) {
  for (std::size_t w = 0; w < active_count; ++w) {
    if (solution[nu + w] < -slack) return false;
  }
  for (std::size_t r = 0; r < c.size(); ++r) {
    Number sum(0);
    for (std::size_t j = 0; j < nu; ++j) {
      if constexpr (std::is_same_v<Number, double>) {
        sum += c[r][j].get_d() * solution[j];
      } else {
        sum += c[r][j] * solution[j];
      }
    }
    if constexpr (std::is_same_v<Number, double>) {
      if (sum > d[r].get_d() + slack) return false;
    } else {
      if (sum > d[r]) return false;
    }
  }
  return true;
}

}  // namespace oracle_detail

// Nullopt when no active set proves an optimum (an infeasible problem, an unbounded one, or a degenerate one
// whose optimum no nonsingular active set reaches). Each finite side of the control box is a row; controls
// without a box, or with an open side, need curvature of the cost in them for a nonsingular system.
inline std::optional<ExactOptimum> exact_optimum(const Mpc& mpc) {
  using oracle_detail::feasible;
  using oracle_detail::kkt;
  const std::size_t n = mpc.n, m = mpc.m, horizon = mpc.horizon, nu = horizon * m;
  const std::size_t rows = mpc.state_rhs.size();
  // x_k = M_k u + v_k, exactly.
  std::vector<std::vector<mpq_class>> map(n, std::vector<mpq_class>(nu, 0));
  std::vector<mpq_class> shift(mpc.initial.begin(), mpc.initial.end());
  std::vector<std::vector<mpq_class>> c;  // the rows of C u ≤ d
  std::vector<mpq_class> d;
  const auto state_rows = [&] {
    for (std::size_t i = 0; i < rows; ++i) {
      std::vector<mpq_class> row(nu, 0);
      mpq_class rhs = mpc.state_rhs[i];
      for (std::size_t l = 0; l < n; ++l) {
        const mpq_class g = mpc.state_rows[i * n + l];
        for (std::size_t j = 0; j < nu; ++j) row[j] += g * map[l][j];
        rhs -= g * shift[l];
      }
      c.push_back(std::move(row));
      d.push_back(rhs);
    }
  };
  // The objective in u: ½ uᵀHu + qᵀu + constant, accumulated part by part from ½ wᵀS w + g·w + c0 at
  // w = W u + w0.
  std::vector<std::vector<mpq_class>> h(nu, std::vector<mpq_class>(nu, 0));
  std::vector<mpq_class> q(nu, 0);
  mpq_class constant = 0;
  const auto add_part = [&](const std::vector<std::vector<mpq_class>>& w, const std::vector<mpq_class>& w0,
                            const std::vector<double>& block, const std::vector<double>& linear, double c0) {
    const std::size_t size = w0.size();
    std::vector<std::vector<mpq_class>> s(size, std::vector<mpq_class>(size, 0));
    for (std::size_t i = 0; i < size; ++i) {
      for (std::size_t j = 0; j < size && !block.empty(); ++j) {
        s[i][j] = (mpq_class(block[i * size + j]) + mpq_class(block[j * size + i])) / 2;
      }
    }
    std::vector<mpq_class> gradient(size);  // S w0 + g
    for (std::size_t i = 0; i < size; ++i) {
      gradient[i] = linear[i];
      for (std::size_t j = 0; j < size; ++j) gradient[i] += s[i][j] * w0[j];
      constant += (mpq_class(linear[i]) + gradient[i]) * w0[i] / 2;  // ½ w0ᵀS w0 + g·w0
    }
    constant += c0;
    for (std::size_t a = 0; a < nu; ++a) {
      for (std::size_t i = 0; i < size; ++i) {
        if (w[i][a] == 0) continue;
        q[a] += w[i][a] * gradient[i];
        for (std::size_t j = 0; j < size; ++j) {
          for (std::size_t b = 0; b < nu; ++b) h[a][b] += w[i][a] * s[i][j] * w[j][b];
        }
      }
    }
  };
  state_rows();
  for (std::size_t k = 0; k < horizon; ++k) {
    if (mpc.stage_cost) {
      std::vector<std::vector<mpq_class>> w(map);
      std::vector<mpq_class> w0(shift);
      for (std::size_t j = 0; j < m; ++j) {
        w.emplace_back(nu, 0);
        w.back()[k * m + j] = 1;
        w0.emplace_back(0);
      }
      std::vector<double> linear(mpc.stage_x);
      linear.insert(linear.end(), mpc.stage_u.begin(), mpc.stage_u.end());
      add_part(w, w0, mpc.stage_quadratic ? mpc.stage_block() : std::vector<double>{}, linear, mpc.stage_c);
    }
    std::vector<std::vector<mpq_class>> next_map(n, std::vector<mpq_class>(nu, 0));
    std::vector<mpq_class> next_shift(n, 0);
    for (std::size_t l = 0; l < n; ++l) {
      next_shift[l] = mpc.offset.empty() ? mpq_class(0) : mpq_class(mpc.offset[l]);
      for (std::size_t i = 0; i < n; ++i) {
        const mpq_class a = mpc.a[l * n + i];
        next_shift[l] += a * shift[i];
        for (std::size_t j = 0; j < nu; ++j) next_map[l][j] += a * map[i][j];
      }
      for (std::size_t j = 0; j < m; ++j) next_map[l][k * m + j] += mpq_class(mpc.b[l * m + j]);
    }
    map = std::move(next_map);
    shift = std::move(next_shift);
    state_rows();
  }
  for (std::size_t j = 0; j < nu && !mpc.input_lower.empty(); ++j) {  // the finite sides of the control box
    for (const auto& [sign, limit] : {std::pair{1, mpc.input_upper[j % m]}, std::pair{-1, -mpc.input_lower[j % m]}}) {
      if (std::isinf(limit)) continue;
      std::vector<mpq_class> row(nu, 0);
      row[j] = sign;
      c.push_back(std::move(row));
      d.push_back(limit);
    }
  }
  add_part(map, shift, mpc.quadratic ? mpc.q : std::vector<double>{}, mpc.c, mpc.cost_offset);
  const auto objective = [&](const std::vector<mpq_class>& u) {
    mpq_class value = constant;
    for (std::size_t a = 0; a < nu; ++a) {
      value += q[a] * u[a];
      for (std::size_t b = 0; b < nu; ++b) value += u[a] * h[a][b] * u[b] / 2;
    }
    return value;
  };

  // Active sets by size, each in lexicographic order.
  std::vector<std::size_t> active;
  std::optional<ExactOptimum> found;
  const auto visit = [&](auto&& self, std::size_t start, std::size_t size) -> bool {
    if (active.size() == size) {
      const auto guess = kkt<double>(h, q, c, d, active);
      if (!guess || !feasible<double>(c, d, *guess, nu, active.size(), 1e-7)) return false;
      const auto exact = kkt<mpq_class>(h, q, c, d, active);
      if (!exact || !feasible<mpq_class>(c, d, *exact, nu, active.size(), mpq_class(0))) return false;
      ExactOptimum optimum;
      optimum.controls.assign(exact->begin(), exact->begin() + static_cast<std::ptrdiff_t>(nu));
      optimum.value = objective(optimum.controls);
      optimum.row_multipliers.assign((horizon + 1) * rows, 0);
      for (std::size_t w = 0; w < active.size(); ++w) {
        if (active[w] < (horizon + 1) * rows) optimum.row_multipliers[active[w]] = (*exact)[nu + w];
      }
      found = std::move(optimum);
      return true;
    }
    for (std::size_t r = start; r < c.size(); ++r) {
      active.push_back(r);
      const bool done = self(self, r + 1, size);
      active.pop_back();
      if (done) return true;
    }
    return false;
  };
  for (std::size_t size = 0; size <= nu; ++size) {
    if (visit(visit, 0, size)) break;
  }
  return found;
}

}  // namespace qel::certify::test_support
