// A rational oracle of validated trajectory verification, for tests, the soak program and the fuzz harness:
// every residual the verifier records, recomputed in GMP rationals straight from the formulas (row value,
// violation, scale, tolerance) and decided without any rounding. It shares no code with the verifier's
// exact path, which works in scaled integers behind a binary64 filter.
//
// `expected_decisions` covers problems with a known initial state, continuous controls, no external
// input or a known one, state and control domains that are unconstrained, fixed points, H-polyhedra or
// singletons, temporal rows, and every objective kind; it returns nothing for anything else (V-polyhedra,
// empty domains), which its callers do not generate.
#pragma once

#include <gmp.h>

#include <cmath>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/interval.h"
#include "qel/optimization/objective.h"
#include "qel/optimization/stage_cost.h"
#include "qel/problem/components.h"
#include "qel/problem/problem_definition.h"
#include "qel/problem/publication.h"
#include "qel/problem/stage_domain.h"
#include "qel/sets/native_set.h"
#include "qel/testing/gmp.h"

namespace qel::testing {

inline Mpq rational(double x) {
  Mpq q;
  mpq_set_d(q.get(), x);
  return q;
}

// Σ terms and Σ |terms| of one row, in rationals.
struct RationalRow {
  Mpq sum;
  Mpq abs_sum;

  void add(const Mpq& term) {
    mpq_add(sum.get(), sum.get(), term.get());
    Mpq magnitude;
    mpq_abs(magnitude.get(), term.get());
    mpq_add(abs_sum.get(), abs_sum.get(), magnitude.get());
  }
  void add_product(double a, double b) {
    Mpq p = rational(a);
    mpq_mul(p.get(), p.get(), rational(b).get());
    add(p);
  }
  void add_value(double v) { add(rational(v)); }
};

enum class OracleForm { absolute, above, below };

// violation(S − anchor) ≤ absolute + relative × max(|anchor|, Σ|terms|).
inline bool rational_within(const RationalRow& row, double anchor, OracleForm form, double absolute,
                            double relative) {
  Mpq d;
  mpq_sub(d.get(), row.sum.get(), rational(anchor).get());
  Mpq violation;
  if (form == OracleForm::absolute) {
    mpq_abs(violation.get(), d.get());
  } else if (form == OracleForm::above) {
    if (mpq_sgn(d.get()) > 0) mpq_set(violation.get(), d.get());
  } else if (mpq_sgn(d.get()) < 0) {
    mpq_neg(violation.get(), d.get());
  }
  Mpq scale;
  mpq_abs(scale.get(), rational(anchor).get());
  if (mpq_cmp(row.abs_sum.get(), scale.get()) > 0) mpq_set(scale.get(), row.abs_sum.get());
  Mpq tolerance;
  mpq_mul(tolerance.get(), rational(relative).get(), scale.get());
  mpq_add(tolerance.get(), tolerance.get(), rational(absolute).get());
  return mpq_cmp(violation.get(), tolerance.get()) <= 0;
}

// |s − c| − a − t × max(|c|, |s|) at a rational s: the claim c holds for the value s when it is ≤ 0.
inline Mpq claim_excess(const Mpq& s, double claimed, double absolute, double relative) {
  const Mpq c = rational(claimed);
  Mpq d;
  mpq_sub(d.get(), s.get(), c.get());
  mpq_abs(d.get(), d.get());
  Mpq scale;
  mpq_abs(scale.get(), c.get());
  Mpq magnitude;
  mpq_abs(magnitude.get(), s.get());
  if (mpq_cmp(magnitude.get(), scale.get()) > 0) mpq_set(scale.get(), magnitude.get());
  Mpq tolerance;
  mpq_mul(tolerance.get(), rational(relative).get(), scale.get());
  mpq_add(tolerance.get(), tolerance.get(), rational(absolute).get());
  mpq_sub(d.get(), d.get(), tolerance.get());
  return d;
}

// The value of one linear or quadratic objective at the point x followed by u, added to `value`.
inline void add_polynomial(const optimization::detail::ObjectiveStorage& objective, std::span<const double> x,
                           std::span<const double> u, Mpq& value) {
  std::vector<double> p(x.begin(), x.end());
  p.insert(p.end(), u.begin(), u.end());
  RationalRow row;
  if (const auto* linear = std::get_if<optimization::detail::LinearContent>(&objective.content)) {
    row.add_value(linear->offset);
    for (std::size_t i = 0; i < p.size(); ++i) row.add_product(linear->c[i], p[i]);
  } else {
    const auto& quadratic = std::get<optimization::detail::QuadraticContent>(objective.content);
    row.add_value(quadratic.offset);
    for (std::size_t i = 0; i < p.size(); ++i) {
      row.add_product(quadratic.c[i], p[i]);
      for (std::size_t j = 0; j < p.size(); ++j) {
        Mpq term = rational(p[i]);
        mpq_mul(term.get(), term.get(), rational(quadratic.q.coefficient(i, j)).get());
        mpq_mul(term.get(), term.get(), rational(p[j]).get());
        mpq_div_2exp(term.get(), term.get(), 1);
        row.add(term);
      }
    }
  }
  mpq_add(value.get(), value.get(), row.sum.get());
}

// The objective claim: |f − c| ≤ a + t × max(|c|, |f|) for f the stage costs at their (xₖ, uₖ) plus the
// terminal objective at xT. A residual norm √q is bracketed between ⌊√(q 4^k)⌋ / 2^k and one unit more,
// with k (from below the magnitude of √q) grown until the decision is the same at both ends (the excess is
// continuous in √q, and a boundary at an irrational √q is never met exactly); a perfect square is exact.
inline bool rational_objective_within(const optimization::detail::ObjectiveStorage& terminal,
                                      const optimization::detail::StageCostStorage* costs,
                                      const std::vector<std::vector<double>>& states,
                                      const std::vector<std::vector<double>>& controls, double claimed,
                                      double absolute, double relative) {
  Mpq polynomial;
  if (costs != nullptr) {
    for (std::size_t k = 0; k < costs->stages.size(); ++k) {
      add_polynomial(*costs->stages[k], states[k], controls[k], polynomial);
    }
  }
  const std::vector<double>& x = states.back();
  const auto* norm = std::get_if<optimization::detail::ResidualContent>(&terminal.content);
  if (norm == nullptr) {
    add_polynomial(terminal, x, {}, polynomial);
    return mpq_sgn(claim_excess(polynomial, claimed, absolute, relative).get()) <= 0;
  }
  Mpq q;
  for (std::size_t i = 0; i < norm->map.rows(); ++i) {
    RationalRow row;
    row.add_value(-norm->target[i]);
    for (std::size_t j = 0; j < x.size(); ++j) row.add_product(norm->map.coefficient(i, j), x[j]);
    Mpq square;
    mpq_mul(square.get(), row.sum.get(), row.sum.get());
    mpq_add(q.get(), q.get(), square.get());
  }
  const auto holds_at = [&](const Mpq& s) {
    Mpq value;
    mpq_add(value.get(), polynomial.get(), s.get());
    return mpq_sgn(claim_excess(value, claimed, absolute, relative).get()) <= 0;
  };
  // q = N / D with D a power of two (every term is dyadic). Start with 64 bits below the magnitude of the
  // smallest nonzero q (q ≥ 1 / D).
  for (unsigned long k = 64 + mpz_sizeinbase(mpq_denref(q.get()), 2) / 2;; k *= 2) {
    Mpz scaled;
    Mpz root;
    Mpz rest;
    mpz_mul_2exp(scaled.get(), mpq_numref(q.get()), 2 * k);
    const bool divisible = mpz_divisible_p(scaled.get(), mpq_denref(q.get())) != 0;
    mpz_fdiv_q(scaled.get(), scaled.get(), mpq_denref(q.get()));
    mpz_sqrtrem(root.get(), rest.get(), scaled.get());
    Mpq low;
    mpq_set_z(low.get(), root.get());
    mpq_div_2exp(low.get(), low.get(), k);
    if (divisible && mpz_sgn(rest.get()) == 0) return holds_at(low);
    Mpq high;
    mpz_add_ui(root.get(), root.get(), 1);
    mpq_set_z(high.get(), root.get());
    mpq_div_2exp(high.get(), high.get(), k);
    const bool low_within = holds_at(low);
    if (low_within == holds_at(high)) return low_within;
  }
}

struct ExpectedDecision {
  std::string field;
  bool satisfied = false;
};

namespace oracle_detail {

inline std::string indexed(const std::string& base, std::size_t i) { return base + "[" + std::to_string(i) + "]"; }

// The decisions of one point against one stage domain; false when the domain is outside the oracle's reach.
inline bool domain_decisions(const problem::StageDomain& domain, std::span<const double> x, const std::string& path,
                             double a, double t, std::vector<ExpectedDecision>& out) {
  const auto point_equality = [&](std::span<const double> reference) {
    for (std::size_t i = 0; i < x.size(); ++i) {
      RationalRow row;
      row.add_value(x[i]);
      out.push_back({indexed(path + ".singleton", i), rational_within(row, reference[i], OracleForm::absolute, a, t)});
    }
  };
  if (std::holds_alternative<problem::UnconstrainedDomain>(domain)) return true;
  if (const auto* fixed = std::get_if<problem::FixedPoint>(&domain)) {
    point_equality(fixed->point);
    return true;
  }
  const auto* set = std::get_if<problem::SetDomain>(&domain);
  if (set == nullptr) return false;
  const auto native = sets::native_set(set->set);
  if (!std::holds_alternative<sets::NativeSet>(native)) return false;
  const sets::SetContent& content = std::get<sets::NativeSet>(native)->content;
  if (const auto* singleton = std::get_if<sets::Singleton>(&content)) {
    point_equality(singleton->point.values());
    return true;
  }
  if (std::holds_alternative<sets::WholeSpace>(content)) return true;
  const auto* h = std::get_if<sets::HPolyhedron>(&content);
  if (h == nullptr) return false;
  const auto rows = [&](const numeric::Matrix& m, std::span<const double> rhs, const char* member, OracleForm form) {
    for (std::size_t i = 0; i < m.rows(); ++i) {
      RationalRow row;
      for (std::size_t j = 0; j < x.size(); ++j) row.add_product(x[j], m.coefficient(i, j));
      out.push_back({indexed(path + member, i), rational_within(row, rhs[i], form, a, t)});
    }
  };
  rows(h->inequality_matrix, h->inequality_rhs.values(), ".inequalities", OracleForm::above);
  rows(h->equality_matrix, h->equality_rhs.values(), ".equalities", OracleForm::absolute);
  return true;
}

}  // namespace oracle_detail

// Every residual decision of the validated verification of `witness` (of the right shape, finite) against
// `problem`, in the verifier's order; nothing when the problem is outside the oracle's reach.
inline std::optional<std::vector<ExpectedDecision>> expected_decisions(
    const problem::detail::ResolvedStorage& problem, const std::vector<std::vector<double>>& states,
    const std::vector<std::vector<double>>& controls, double claimed, double a, double t) {
  using oracle_detail::indexed;
  const problem::ProblemDefinition& definition = problem.definition();
  const auto* initial = std::get_if<problem::KnownInitial>(&definition.initial);
  const auto* continuous = std::get_if<problem::ContinuousControls>(&definition.controls);
  const problem::KnownExternal* external = nullptr;
  if (definition.external) {
    external = std::get_if<problem::KnownExternal>(&*definition.external);
    if (external == nullptr) return std::nullopt;
  }
  if (initial == nullptr || continuous == nullptr) return std::nullopt;
  std::vector<ExpectedDecision> out;
  for (std::size_t i = 0; i < initial->state.size(); ++i) {
    RationalRow row;
    row.add_value(states[0][i]);
    out.push_back({indexed("initial", i), rational_within(row, initial->state[i], OracleForm::absolute, a, t)});
  }
  const std::size_t horizon = controls.size();
  for (std::size_t k = 0; k <= horizon; ++k) {
    if (!oracle_detail::domain_decisions(definition.states[k], states[k], indexed("states", k), a, t, out)) {
      return std::nullopt;
    }
  }
  for (std::size_t k = 0; k < horizon; ++k) {
    if (!oracle_detail::domain_decisions(continuous->stages[k], controls[k], indexed("controls", k), a, t, out)) {
      return std::nullopt;
    }
    const auto* m = problem.model().stage_transition(k);
    for (std::size_t l = 0; l < states[k + 1].size(); ++l) {
      RationalRow row;
      row.add_value(m->offset[l]);
      for (std::size_t j = 0; j < states[k].size(); ++j) row.add_product(states[k][j], m->a.coefficient(l, j));
      for (std::size_t j = 0; j < controls[k].size(); ++j) row.add_product(controls[k][j], m->b.coefficient(l, j));
      if (external != nullptr) {
        for (std::size_t j = 0; j < external->values[k].size(); ++j) {
          row.add_product(external->values[k][j], m->e.coefficient(l, j));
        }
      }
      out.push_back({indexed(indexed("dynamics", k), l),
                     rational_within(row, states[k + 1][l], OracleForm::absolute, a, t)});
    }
  }
  if (const auto& temporal = problem.constraints().temporal) {
    std::vector<double> history;
    for (const auto& s : states) history.insert(history.end(), s.begin(), s.end());
    for (const auto& u : controls) history.insert(history.end(), u.begin(), u.end());
    for (std::size_t i = 0; i < temporal->matrix.rows(); ++i) {
      RationalRow row;
      for (std::size_t j = 0; j < history.size(); ++j) {
        const double c = temporal->matrix.coefficient(i, j);
        if (c != 0) row.add_product(c, history[j]);
      }
      const Interval& bound = (*temporal->bounds)[i];
      if (bound.lower) {
        out.push_back({indexed("temporal", i) + ".lower", rational_within(row, *bound.lower, OracleForm::below, a, t)});
      }
      if (bound.upper) {
        out.push_back({indexed("temporal", i) + ".upper", rational_within(row, *bound.upper, OracleForm::above, a, t)});
      }
    }
  }
  out.push_back({"objective", rational_objective_within(problem.objective(), problem.stage_costs(), states, controls,
                                                       claimed, a, t)});
  return out;
}

}  // namespace qel::testing
