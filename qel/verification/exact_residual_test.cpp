#include "qel/verification/exact_residual.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qel/optimization/objective.h"
#include "qel/optimization/stage_cost.h"
#include "qel/testing/trajectory_oracle.h"
#include "qel/testing/values.h"

namespace qel::verification {
namespace {

using qel::testing::OracleForm;
using qel::testing::RationalRow;

// One row: products (a, b), values, an anchor and the violation form.
struct Row {
  std::vector<std::pair<double, double>> products;
  std::vector<double> values;
  double anchor = 0.0;
  ViolationForm form = ViolationForm::absolute;
};

OracleForm oracle_form(ViolationForm form) {
  switch (form) {
    case ViolationForm::absolute: return OracleForm::absolute;
    case ViolationForm::above: return OracleForm::above;
    case ViolationForm::below: return OracleForm::below;
  }
  return OracleForm::absolute;
}

bool oracle(const Row& row, double a, double t) {
  RationalRow r;
  for (const auto& [x, y] : row.products) r.add_product(x, y);
  for (const double v : row.values) r.add_value(v);
  return qel::testing::rational_within(r, row.anchor, oracle_form(row.form), a, t);
}

bool exact(const Row& row, double a, double t) {
  ExactRow e(a, t);
  e.clear();
  for (const auto& [x, y] : row.products) e.add_product(x, y);
  for (const double v : row.values) e.add_value(v);
  return e.within(row.anchor, row.form);
}

// The rounded evaluation of the row in its written order: violation, scale, tolerance and Σ|terms|.
struct Rounded {
  double violation;
  double tolerance;
  double abs_sum;
};

Rounded rounded(const Row& row, double a, double t) {
  double sum = 0.0;
  double abs_sum = 0.0;
  for (const double v : row.values) {
    sum = v + sum;
    abs_sum = std::fabs(v) + abs_sum;
  }
  for (const auto& [x, y] : row.products) {
    const double p = x * y;
    sum = p + sum;
    abs_sum = std::fabs(p) + abs_sum;
  }
  const double d = sum - row.anchor;
  const double violation = row.form == ViolationForm::absolute ? std::fabs(d)
                           : row.form == ViolationForm::above  ? (d > 0 ? d : 0.0)
                                                               : (-d > 0 ? -d : 0.0);
  const double scale = std::max(std::fabs(row.anchor), abs_sum);
  return {violation, t * scale + a, abs_sum};
}

// The next binary64 value above a positive x.
double up(double x) { return std::nextafter(x, std::numeric_limits<double>::infinity()); }

// The largest x in [low, high] (positive, ordered by their bits) for which `holds(x)` is true, given that
// holds(low) and not holds(high), and that holds is monotone on the interval.
template <class F>
double last_holding(double low, double high, F&& holds) {
  auto lo = std::bit_cast<std::uint64_t>(low);
  auto hi = std::bit_cast<std::uint64_t>(high);
  while (hi - lo > 1) {
    const std::uint64_t mid = lo + (hi - lo) / 2;
    (holds(std::bit_cast<double>(mid)) ? lo : hi) = mid;
  }
  return std::bit_cast<double>(lo);
}

struct Scale {
  const char* name;
  double unit;  // data are multiples of this
};

constexpr Scale kScales[] = {{"normal", 1.0}, {"subnormal", 0x1p-1060}, {"near overflow", 0x1p1010}};

struct Tolerances {
  double absolute;
  double relative;
};

constexpr Tolerances kTolerances[] = {{0.0, 0.0}, {0.0, 1e-9}, {1e-9, 1e-9}};

std::string describe(const Tolerances& tol) {
  char text[64];
  std::snprintf(text, sizeof text, "a=%g, t=%g", tol.absolute, tol.relative);
  return text;
}

// Each row kind at the boundary, at every scale and tolerance: the largest binary64 value of the moving datum
// that satisfies the row and the next one, decided by the exact row as by the rational oracle. The moving
// datum is a coordinate x multiplying the coefficient 0.1 (a value binary64 cannot hold exactly).
TEST(ExactRow, EveryFormAtItsBoundary) {
  struct Kind {
    const char* name;
    ViolationForm form;
    // The row at coordinate x, data scaled by u; `holds` is monotone, true at `low` and false at `high`.
    Row (*row)(double x, double u);
    double low;   // in units of u
    double high;  // in units of u
  };
  const Kind kinds[] = {
      // 0.1 x + 0.7 u − 1.3 u ≤ 0 for an inequality row written as Σ terms − rhs.
      {"inequality", ViolationForm::above,
       [](double x, double u) { return Row{{{x, 0.1}}, {0.7 * u}, 1.3 * u, ViolationForm::above}; }, 1.0, 12.0},
      {"equality above its value", ViolationForm::absolute,
       // Met exactly at x = 6 u, so that even without tolerance something holds.
       [](double x, double u) { return Row{{{x, 0.5}, {u, 0.25}}, {}, 3.25 * u, ViolationForm::absolute}; }, 6.0, 12.0},
      // A lower endpoint: 0.1 x ≥ 0.3 u holds for x large enough; the moving datum runs downwards, so the
      // coordinate is written as 10 u − x.
      {"lower endpoint", ViolationForm::below,
       [](double x, double u) { return Row{{{10 * u - x, 0.1}}, {}, 0.3 * u, ViolationForm::below}; }, 1.0, 9.0},
      {"difference of two values", ViolationForm::absolute,
       [](double x, double) { return Row{{}, {x}, 0.0, ViolationForm::absolute}; }, 0.0, 1.0},
  };
  for (const Kind& kind : kinds) {
    for (const Scale& scale : kScales) {
      for (const Tolerances& tol : kTolerances) {
        // An absolute tolerance of 1e-9 holds every subnormal row: no boundary to find there.
        if (scale.unit < 1e-300 && tol.absolute != 0) continue;
        SCOPED_TRACE(std::string(kind.name) + ", " + scale.name + ", " + describe(tol));
        const auto holds = [&](double x) { return oracle(kind.row(x, scale.unit), tol.absolute, tol.relative); };
        const double low = kind.low * scale.unit;
        double high = kind.high * scale.unit;
        if (kind.name == std::string("difference of two values")) {
          // |x − 0| ≤ a + t |x| holds up to a / (1 − t): the boundary is reached only through the absolute part.
          if (tol.absolute == 0) continue;
          high = 1.0;
        }
        ASSERT_TRUE(holds(low));
        ASSERT_FALSE(holds(high));
        const double last = last_holding(low, high, holds);
        EXPECT_TRUE(exact(kind.row(last, scale.unit), tol.absolute, tol.relative)) << last;
        EXPECT_FALSE(exact(kind.row(up(last), scale.unit), tol.absolute, tol.relative)) << up(last);
      }
    }
  }
}

// Random rows pushed to their boundary: whenever the filter claims the rounded decision, it is the oracle's,
// and the exact row always is.
TEST(ExactRow, FilterAndExactPathAgreeWithTheOracle) {
  std::mt19937_64 random(20270104);
  std::uniform_int_distribution<int> exponent(-1070, 1000);
  std::uniform_int_distribution<int> small(0, 5);
  std::uniform_real_distribution<double> mantissa(-2.0, 2.0);
  const ViolationForm forms[] = {ViolationForm::absolute, ViolationForm::above, ViolationForm::below};
  std::uint64_t filtered = 0;
  for (int trial = 0; trial < 4000; ++trial) {
    SCOPED_TRACE(trial);
    const int base = exponent(random) / (small(random) + 1);
    Row row;
    row.form = forms[trial % 3];
    const int terms = 1 + small(random);
    for (int j = 0; j < terms; ++j) {
      row.products.push_back({std::ldexp(mantissa(random), base + small(random)), mantissa(random)});
    }
    // The anchor lands on the rounded sum, next to it, or a tolerance away.
    const Tolerances tol = kTolerances[trial % 3];
    Rounded r = rounded(row, 0.0, 0.0);
    double sum = 0.0;
    for (const auto& [x, y] : row.products) sum = x * y + sum;
    row.anchor = sum;
    for (int steps = small(random); steps > 0; --steps) row.anchor = std::nextafter(row.anchor, trial % 2 ? 1e308 : -1e308);
    if (trial % 7 == 0) row.anchor = sum + (tol.relative * r.abs_sum + tol.absolute);
    r = rounded(row, tol.absolute, tol.relative);
    const bool expected = oracle(row, tol.absolute, tol.relative);
    EXPECT_EQ(exact(row, tol.absolute, tol.relative), expected);
    if (filter_decides(r.violation, r.tolerance, r.abs_sum, row.products.size(), tol.relative)) {
      ++filtered;
      EXPECT_EQ(r.tolerance >= r.violation, expected);
    }
  }
  // The filter settles a good part of even these rows.
  EXPECT_GT(filtered, 0u);
}

// The filter refuses what binary64 cannot tell: non-finite values, a gap within the rounding bound.
TEST(FilterDecides, RefusesWhatRoundingCannotTell) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  const struct {
    const char* name;
    double violation, tolerance, abs_sum;
    bool decides;
  } cases[] = {
      {"far apart", 0.0, 1.0, 1.0, true},
      {"equal", 1e-9, 1e-9, 1.0, false},
      {"gap below the sum's rounding", 0.0, 1e-17, 1.0, false},
      {"infinite violation", kInf, 1.0, 1.0, false},
      {"infinite sum", 0.0, 1.0, kInf, false},
      {"NaN violation", std::numeric_limits<double>::quiet_NaN(), 1.0, 1.0, false},
      {"zero against the smallest subnormal tolerance", 0.0, 5e-324, 0.0, false},
      {"zero against a tiny normal tolerance", 0.0, 1e-300, 0.0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(filter_decides(c.violation, c.tolerance, c.abs_sum, 3, 1e-9), c.decides);
  }
}

// Objectives of each kind, alone and after stage costs, decided against the rational oracle at claims on
// both sides of each boundary: the largest failing claim below the value and the next one, the largest
// holding claim above it and the next one.
TEST(ExactObjective, EveryKindAtItsBoundary) {
  using optimization::ObjectiveDefinition;
  using Points = std::vector<std::vector<double>>;
  const optimization::StageCostSpecification linear_costs =
      optimization::StageCost{optimization::LinearStageCost{{0.1}, {-0.3}, 0.7}};
  const struct {
    const char* name;
    ObjectiveDefinition terminal;
    std::optional<optimization::StageCostSpecification> stage_costs;
    Points states;  // x0 … xT, one coordinate each when there are stage costs
    Points controls;
  } cases[] = {
      {"linear", optimization::LinearObjective{{0.1, -0.7}, 0.3}, std::nullopt, {{3.0, 0.2}}, {}},
      {"linear subnormal", optimization::LinearObjective{{0.1}, 0.0}, std::nullopt, {{0x1p-1060}}, {}},
      {"linear near overflow", optimization::LinearObjective{{0.1, 0.1}, 0.0}, std::nullopt, {{0x1p1020, 0x1p1020}},
       {}},
      {"quadratic", optimization::QuadraticObjective{{2, 2, {2.0, 0.1, 0.1, 3.0}}, {0.1, 0.0}, 0.0}, std::nullopt,
       {{0.3, 0.7}}, {}},
      {"quadratic overflowing binary64", optimization::QuadraticObjective{{1, 1, {2.0}}, {0.0}, 0.0}, std::nullopt,
       {{1e200}}, {}},
      {"residual norm", optimization::ResidualObjective{{2, 1, {1.0, 1.0}}, {0.1, 0.2}}, std::nullopt, {{1.0}}, {}},
      {"residual norm exact square", optimization::ResidualObjective{{2, 1, {3.0, 4.0}}, {0.0, 0.0}}, std::nullopt,
       {{1.0}}, {}},
      {"residual norm subnormal", optimization::ResidualObjective{{1, 2, {1.0, 1.0}}, {0.0}}, std::nullopt,
       {{0x1p-1070, 0x1p-1072}}, {}},
      {"stage costs and a linear terminal", optimization::LinearObjective{{0.5}, 0.0}, linear_costs,
       {{1.0}, {0.3}, {2.0}}, {{0.1}, {5.0}}},
      // The value P + √q with P the stage costs: positive, and negative when the costs outweigh the norm.
      {"stage costs and a residual norm", optimization::ResidualObjective{{1, 1, {0.1}}, {0.0}}, linear_costs,
       {{1.0}, {0.3}, {2.0}}, {{0.1}, {5.0}}},
      {"stage costs below a residual norm", optimization::ResidualObjective{{1, 1, {0.1}}, {0.0}}, linear_costs,
       {{1.0}, {0.3}, {2.0}}, {{10.0}, {20.0}}},
  };
  for (const auto& c : cases) {
    const std::shared_ptr<const optimization::detail::ObjectiveStorage> terminal_storage =
        qel::testing::unwrap(optimization::make_objective(c.terminal, {}));
    const optimization::detail::ObjectiveStorage& terminal = *terminal_storage;
    std::shared_ptr<const optimization::detail::StageCostStorage> costs;
    if (c.stage_costs) {
      costs = qel::testing::unwrap(optimization::make_stage_costs(*c.stage_costs, 1, 1, c.controls.size(), {}));
    }
    const auto exact_holds = [&](double claimed, double a, double t) {
      ExactObjective exact;
      for (std::size_t k = 0; k < c.controls.size(); ++k) exact.add(*costs->stages[k], c.states[k], c.controls[k]);
      exact.add(terminal, c.states.back(), {});
      return exact.within(claimed, a, t);
    };
    ExactObjective value_of;
    for (std::size_t k = 0; k < c.controls.size(); ++k) value_of.add(*costs->stages[k], c.states[k], c.controls[k]);
    value_of.add(terminal, c.states.back(), {});
    const double value = value_of.rounded();
    for (const Tolerances& tol : kTolerances) {
      SCOPED_TRACE(std::string(c.name) + ", " + describe(tol));
      if (!std::isfinite(value) || value == 0) {
        ASSERT_EQ(c.name, std::string("quadratic overflowing binary64"));
        continue;
      }
      const auto holds = [&](double claimed) {
        return qel::testing::rational_objective_within(terminal, costs.get(), c.states, c.controls, claimed,
                                                       tol.absolute, tol.relative);
      };
      // Without tolerance only the exact value holds, which binary64 may not hold at all.
      if (!holds(value)) continue;
      // Claims on the value's side of zero, up to twice and down to half its magnitude.
      const double low = value * 0.5;
      const double high = value * 2;
      const double toward_zero = std::fabs(low) < std::fabs(high) ? low : high;
      const double away = std::fabs(low) < std::fabs(high) ? high : low;
      const auto check_pair = [&](double from, double to) {
        // `from` holds, `to` does not; bisection over the bits of values of one sign.
        auto hold = std::bit_cast<std::uint64_t>(from);
        auto fail = std::bit_cast<std::uint64_t>(to);
        while ((hold > fail ? hold - fail : fail - hold) > 1) {
          const std::uint64_t mid = hold < fail ? hold + (fail - hold) / 2 : fail + (hold - fail) / 2;
          (holds(std::bit_cast<double>(mid)) ? hold : fail) = mid;
        }
        EXPECT_TRUE(exact_holds(std::bit_cast<double>(hold), tol.absolute, tol.relative));
        EXPECT_FALSE(exact_holds(std::bit_cast<double>(fail), tol.absolute, tol.relative));
      };
      if (!holds(toward_zero)) check_pair(value, toward_zero);
      if (std::isfinite(away) && !holds(away)) check_pair(value, away);
    }
  }
}

}  // namespace
}  // namespace qel::verification
