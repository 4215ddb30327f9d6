// Random problems with plans whose residuals sit at their tolerance boundaries, for the long check of
// validated verification against the rational oracle and for its fuzz harness.
//
// `boundary_case(source)` draws a problem of one to three states and one or two controls over up to twelve
// stages, its data at one of five magnitudes (subnormal, tiny, unit, large, near overflow), with H-polyhedron
// state domains, fixed-point or singleton or free controls, temporal rows, stage costs on some problems and a
// terminal objective of each kind.
// The plan is made first and the problem's right-hand sides and the claimed objective are then placed on
// the rounded value of each row, a few units in the last place away from it, or on the edge of the tolerance
// band: just where binary64 and the real numbers may decide differently. `Source` yields 64-bit words
// (`next()`); a fuzz harness feeds its input through it. `compare_with_oracle` publishes a case, verifies it
// validated and holds every decision against the rational oracle.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/interval.h"
#include "qel/model/system_model.h"
#include "qel/numeric/matrix.h"
#include "qel/optimization/objective.h"
#include "qel/optimization/stage_cost.h"
#include "qel/problem/components.h"
#include "qel/problem/problem_definition.h"
#include "qel/problem/publication.h"
#include "qel/problem/stage_domain.h"
#include "qel/sets/native_set.h"
#include "qel/testing/trajectory_oracle.h"
#include "qel/verification/trajectory.h"

namespace qel::testing {

struct BoundaryCase {
  problem::ProblemDefinition definition;
  std::vector<std::vector<double>> states;
  std::vector<std::vector<double>> controls;
  double claimed = 0.0;
  double absolute = 0.0;
  double relative = 0.0;
};

template <class Source>
class BoundaryCaseMaker {
 public:
  explicit BoundaryCaseMaker(Source& source) : source_(source) {}

  BoundaryCase make() {
    BoundaryCase c;
    const std::size_t n = 1 + pick(3);
    const std::size_t m = 1 + pick(2);
    const std::size_t horizon = 1 + pick(12);
    static constexpr int kMagnitudes[] = {-1062, -600, 0, 500, 1015};
    magnitude_ = kMagnitudes[pick(5)];
    static constexpr double kTolerances[][2] = {{0.0, 0.0}, {0.0, 1e-9}, {1e-9, 1e-9}, {1e-12, 0.0}, {0.0, 0x1p-30}};
    const auto& tolerance = kTolerances[pick(5)];
    c.absolute = tolerance[0];
    c.relative = tolerance[1];
    absolute_ = c.absolute;
    relative_ = c.relative;

    auto model = std::make_shared<model::SystemModel>();
    model->state_dimension = n;
    model->input_dimension = m;
    model->external_dimension = 0;
    model->time_domain = model::TimeDomain::discrete;
    std::vector<double> a(n * n), b(n * m), offset(n);
    for (double& v : a) v = coefficient();
    for (double& v : b) v = coefficient();
    for (double& v : offset) v = pick(2) == 0 ? 0.0 : datum();
    model->dynamics = model::DynamicsCoefficients{{n, n, a}, {n, m, b}, {n, 0, {}}, offset};

    // The plan: x0 and every control drawn, each next state placed on its dynamics row's boundary.
    c.states.assign(horizon + 1, std::vector<double>(n));
    c.controls.assign(horizon, std::vector<double>(m));
    for (double& v : c.states[0]) v = datum();
    for (std::size_t k = 0; k < horizon; ++k) {
      for (double& v : c.controls[k]) v = datum();
      for (std::size_t l = 0; l < n; ++l) {
        double sum = offset[l];
        double abs_sum = std::fabs(offset[l]);
        for (std::size_t j = 0; j < n; ++j) add(sum, abs_sum, c.states[k][j], a[l * n + j]);
        for (std::size_t j = 0; j < m; ++j) add(sum, abs_sum, c.controls[k][j], b[l * m + j]);
        c.states[k + 1][l] = near(sum, abs_sum);
      }
    }

    problem::ProblemDefinition& d = c.definition;
    d.name = "boundary";
    d.model = model;
    for (std::size_t k = 0; k <= horizon; ++k) d.state_times.push_back(static_cast<double>(k));
    std::vector<double> initial = c.states[0];
    for (double& v : initial) v = near(v, 0.0);
    d.initial = problem::KnownInitial{initial};
    std::vector<problem::StageDomain> control_domains;
    for (std::size_t k = 0; k < horizon; ++k) {
      switch (pick(3)) {
        case 0:
          control_domains.push_back(problem::UnconstrainedDomain{m});
          break;
        case 1: {
          std::vector<double> point = c.controls[k];
          for (double& v : point) v = near(v, 0.0);
          control_domains.push_back(problem::FixedPoint{point});
          break;
        }
        default: {
          std::vector<double> point = c.controls[k];
          for (double& v : point) v = near(v, 0.0);
          auto set = sets::make_singleton({"boundary.point", m, {}}, unwrap_vector(point));
          control_domains.push_back(problem::SetDomain{sets::handle(std::get<sets::NativeSet>(std::move(set)))});
        }
      }
    }
    d.controls = problem::ContinuousControls{control_domains};
    for (std::size_t k = 0; k <= horizon; ++k) {
      d.states.push_back(pick(2) == 0 ? problem::StageDomain{problem::UnconstrainedDomain{n}}
                                      : h_domain(c.states[k]));
    }

    // Temporal rows over z = (x0 … xT, u0 … u(T−1)).
    if (pick(2) == 0) {
      const std::size_t length = (horizon + 1) * n + horizon * m;
      std::vector<double> z;
      for (const auto& s : c.states) z.insert(z.end(), s.begin(), s.end());
      for (const auto& u : c.controls) z.insert(z.end(), u.begin(), u.end());
      numeric::CsrMatrix rows{0, length, {0}, {}, {}};
      std::vector<Interval> bounds;
      for (std::size_t i = 1 + pick(3); i > 0; --i) {
        double sum = 0.0;
        double abs_sum = 0.0;
        std::size_t column = pick(length);
        for (std::size_t t = 1 + pick(3); t > 0 && column < length; --t) {
          const double coefficient_value = coefficient();
          rows.indices.push_back(column);
          rows.values.push_back(coefficient_value);
          add(sum, abs_sum, coefficient_value, z[column]);
          column += 1 + pick(3);
        }
        rows.offsets.push_back(rows.values.size());
        ++rows.rows;
        const double lower = near(sum, abs_sum);
        const double upper = near(sum, abs_sum);
        switch (pick(3)) {
          case 0: bounds.push_back(Interval{lower, std::nullopt}); break;
          case 1: bounds.push_back(Interval{std::nullopt, upper}); break;
          default: bounds.push_back(Interval{std::min(lower, upper), std::max(lower, upper)});
        }
      }
      d.temporal = problem::TemporalConstraints{rows, bounds};
    }

    // Stage costs on some problems: one cost of (xₖ, uₖ) for every stage, linear or diagonal quadratic.
    double stage_sum = 0.0;
    double stage_abs = 0.0;
    if (pick(3) == 0) {
      std::vector<double> q(n), r(m), qd(n), rd(m);
      for (double& v : q) v = coefficient();
      for (double& v : r) v = coefficient();
      for (double& v : qd) v = std::fabs(coefficient());
      for (double& v : rd) v = std::fabs(coefficient());
      const double constant = pick(2) == 0 ? 0.0 : datum();
      const bool quadratic = pick(2) == 0;
      for (std::size_t k = 0; k < horizon; ++k) {
        add(stage_sum, stage_abs, constant, 1.0);
        for (std::size_t i = 0; i < n; ++i) {
          add(stage_sum, stage_abs, q[i], c.states[k][i]);
          if (quadratic) add(stage_sum, stage_abs, c.states[k][i] * 0.5, qd[i] * c.states[k][i]);
        }
        for (std::size_t j = 0; j < m; ++j) {
          add(stage_sum, stage_abs, r[j], c.controls[k][j]);
          if (quadratic) add(stage_sum, stage_abs, c.controls[k][j] * 0.5, rd[j] * c.controls[k][j]);
        }
      }
      if (quadratic) {
        std::vector<double> qm(n * n, 0.0), rm(m * m, 0.0);
        for (std::size_t i = 0; i < n; ++i) qm[i * n + i] = qd[i];
        for (std::size_t j = 0; j < m; ++j) rm[j * m + j] = rd[j];
        d.stage_cost = optimization::StageCost{optimization::QuadraticStageCost{
            {n, n, qm}, {n, m, std::vector<double>(n * m, 0.0)}, {m, m, rm}, q, r, constant}};
      } else {
        d.stage_cost = optimization::StageCost{optimization::LinearStageCost{q, r, constant}};
      }
    }

    // The objective at xT, with the claim placed near the rounded value of the whole objective.
    const std::vector<double>& last = c.states.back();
    switch (pick(3)) {
      case 0: {
        std::vector<double> weights(n);
        for (double& w : weights) w = coefficient();
        const double off = pick(2) == 0 ? 0.0 : datum();
        double sum = off;
        double abs_sum = std::fabs(off);
        for (std::size_t i = 0; i < n; ++i) add(sum, abs_sum, weights[i], last[i]);
        d.objective = optimization::LinearObjective{weights, off};
        c.claimed = near(stage_sum + sum, stage_abs + abs_sum);
        break;
      }
      case 1: {
        // A diagonal semidefinite Q: ½ Σ q_i x_i², with a linear term.
        std::vector<double> q(n * n, 0.0), weights(n);
        double sum = 0.0;
        double abs_sum = 0.0;
        for (std::size_t i = 0; i < n; ++i) {
          q[i * n + i] = std::fabs(coefficient());
          weights[i] = coefficient();
          add(sum, abs_sum, weights[i], last[i]);
          add(sum, abs_sum, last[i] * 0.5, q[i * n + i] * last[i]);
        }
        d.objective = optimization::QuadraticObjective{{n, n, q}, weights, 0.0};
        c.claimed = near(stage_sum + sum, stage_abs + abs_sum);
        break;
      }
      default: {
        std::vector<double> map(n * n), target(n);
        double squares = 0.0;
        for (std::size_t r = 0; r < n; ++r) {
          target[r] = datum();
          double sum = -target[r];
          double abs_sum = std::fabs(target[r]);
          for (std::size_t j = 0; j < n; ++j) {
            map[r * n + j] = coefficient();
            add(sum, abs_sum, map[r * n + j], last[j]);
          }
          squares = std::hypot(squares, sum);
        }
        d.objective = optimization::ResidualObjective{{n, n, map}, target};
        c.claimed = near(stage_sum + squares, stage_abs + squares);
        break;
      }
    }
    return c;
  }

 private:
  std::uint64_t pick(std::uint64_t bound) { return source_.next() % bound; }

  // A value at the case's magnitude, with a random significand and sign.
  double datum() {
    const double significand = 1.0 + std::ldexp(static_cast<double>(source_.next() >> 12), -52);
    const double v = std::ldexp(significand, magnitude_ + static_cast<int>(pick(7)) - 3);
    return pick(2) == 0 ? v : -v;
  }

  // A coefficient of a few bits or of a full significand, near 1.
  double coefficient() {
    if (pick(3) == 0) return static_cast<double>(static_cast<int>(pick(9)) - 4) * 0.25;
    const double significand = 1.0 + std::ldexp(static_cast<double>(source_.next() >> 12), -52);
    const double v = std::ldexp(significand, static_cast<int>(pick(5)) - 3);
    return pick(2) == 0 ? v : -v;
  }

  static void add(double& sum, double& abs_sum, double a, double b) {
    const double p = a * b;
    sum = p + sum;
    abs_sum = std::fabs(p) + abs_sum;
  }

  // A value near `value`: on it, a few units in the last place away, or on the edge of the tolerance band
  // of a row of scale about max(|value|, abs_sum), a few units in the last place either side.
  double near(double value, double abs_sum) {
    if (!std::isfinite(value)) value = 0.0;
    double v = value;
    if (pick(2) == 0) {
      const double scale = std::max(std::fabs(value), std::isfinite(abs_sum) ? abs_sum : 0.0);
      const double band = absolute_ + relative_ * scale;
      const double moved = pick(2) == 0 ? value + band : value - band;
      if (std::isfinite(moved)) v = moved;
    }
    constexpr double kInf = std::numeric_limits<double>::infinity();
    for (std::uint64_t steps = pick(4); steps > 0; --steps) {
      const double next = std::nextafter(v, pick(2) == 0 ? kInf : -kInf);
      if (std::isfinite(next)) v = next;
    }
    return v;
  }

  static numeric::Vector unwrap_vector(const std::vector<double>& values) {
    return std::get<numeric::Vector>(numeric::make_vector(values));
  }

  // One or two inequality rows and possibly an equality row through x, each placed near its boundary.
  problem::StageDomain h_domain(const std::vector<double>& x) {
    const std::size_t n = x.size();
    const std::size_t rows = 1 + pick(2);
    const std::size_t equalities = pick(2);
    std::vector<double> a, rhs, e, f;
    const auto row = [&](std::vector<double>& matrix, std::vector<double>& right) {
      double sum = 0.0;
      double abs_sum = 0.0;
      for (std::size_t j = 0; j < n; ++j) {
        const double coefficient_value = coefficient();
        matrix.push_back(coefficient_value);
        add(sum, abs_sum, x[j], coefficient_value);
      }
      right.push_back(near(sum, abs_sum));
    };
    for (std::size_t i = 0; i < rows; ++i) row(a, rhs);
    for (std::size_t i = 0; i < equalities; ++i) row(e, f);
    sets::HPolyhedron h{std::get<numeric::Matrix>(numeric::make_dense_matrix({rows, n, a})), unwrap_vector(rhs),
                        std::get<numeric::Matrix>(numeric::make_dense_matrix({equalities, n, e})),
                        unwrap_vector(f)};
    auto set = sets::make_h_polyhedron({"boundary.h", n, {}}, std::move(h));
    return problem::SetDomain{sets::handle(std::get<sets::NativeSet>(std::move(set)))};
  }

  Source& source_;
  int magnitude_ = 0;
  double absolute_ = 0.0;
  double relative_ = 0.0;
};

template <class Source>
BoundaryCase boundary_case(Source& source) {
  return BoundaryCaseMaker<Source>(source).make();
}

// The validated verification of a case beside the rational oracle.
struct OracleComparison {
  bool published = false;  // false: publication refused the problem, nothing was compared
  bool same = false;       // every decision the oracle's, the check completed, its counts consistent
  std::string first_difference;  // the field of the first differing decision, when there is one
  std::uint64_t decisions = 0;
  verification::ValidatedCounts counts;
};

inline OracleComparison compare_with_oracle(const BoundaryCase& c) {
  OracleComparison out;
  const problem::PublicationRequest publication{problem::UncertaintyStructure::stage_product,
                                                {evidence::Assurance::numerical, 1e-8, 1e-8},
                                                {}};
  problem::PublicationResult published = problem::publish(c.definition, publication);
  const auto* resolved = std::get_if<problem::ResolvedProblem>(&published);
  if (resolved == nullptr) return out;
  out.published = true;
  verification::TrajectoryVerificationRequest request;
  request.witness = verification::TrajectoryWitness{(*resolved)->identity(), c.states, c.controls, c.claimed};
  RunControl control;
  control.absolute_tolerance = c.absolute;
  control.relative_tolerance = c.relative;
  const auto report = verification::verify_trajectory_validated(*resolved, std::move(request), control);
  const auto expected = expected_decisions(**resolved, c.states, c.controls, c.claimed, c.absolute, c.relative);
  out.decisions = report.residuals.size();
  if (report.validated_counts) out.counts = *report.validated_counts;
  out.same = expected.has_value() && report.termination == Termination::completed &&
             report.residuals.size() == expected->size() && report.validated_counts.has_value() &&
             out.counts.rounded_disagreements <= out.counts.exact_decisions &&
             out.counts.exact_decisions <= report.residuals.size() && report.validated != CheckStatus::unsupported;
  for (std::size_t i = 0; out.same && i < expected->size(); ++i) {
    if (report.residuals[i].field.str() != (*expected)[i].field ||
        report.residuals[i].satisfied != (*expected)[i].satisfied) {
      out.same = false;
      out.first_difference = (*expected)[i].field;
    }
  }
  return out;
}

}  // namespace qel::testing
