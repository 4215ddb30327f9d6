// Compiled with -frounding-math: every operation between the guard's construction and destruction rounds
// upwards, and the compiler may neither fold nor reorder floating-point operations across the mode change.
#include "qel/certify/lower_bound.h"

#include <algorithm>
#include <cfenv>
#include <cmath>
#include <limits>
#include <span>
#include <string>

#include <Eigen/Eigenvalues>

#include "qel/core/overloaded.h"
#include "qel/core/result.h"
#include "qel/optimization/exact_semidefinite.h"
#include "qel/problem/stage_domain.h"

namespace qel::certify {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// A rounding mode (FE_UPWARD, FE_DOWNWARD) for the guard's lifetime; the caller's mode is restored whatever
// way the scope is left.
class Rounding {
 public:
  explicit Rounding(int mode) : saved_(std::fegetround()) { std::fesetround(mode); }
  ~Rounding() { std::fesetround(saved_); }
  Rounding(const Rounding&) = delete;
  Rounding& operator=(const Rounding&) = delete;

 private:
  int saved_;
};

// A real number r enclosed as −neg_lower ≤ r ≤ upper. Under upward rounding both ends of a sum or product
// are computed as upper bounds: the lower end through its negation, which is exact.
struct Enclosure {
  double neg_lower = 0.0;
  double upper = 0.0;

  Enclosure& operator+=(const Enclosure& other) {
    neg_lower += other.neg_lower;
    upper += other.upper;
    return *this;
  }
};

Enclosure point(double v) { return {-v, v}; }
Enclosure product(double a, double b) { return {(-a) * b, a * b}; }
Enclosure negated(const Enclosure& e) { return {e.upper, e.neg_lower}; }
// s × e; a zero factor gives exactly zero whatever the enclosure (its real is finite).
Enclosure scaled(double s, const Enclosure& e) {
  if (s == 0.0) return {};
  if (s > 0.0) return {s * e.neg_lower, s * e.upper};
  return {(-s) * e.upper, (-s) * e.neg_lower};
}

// An upper bound of −min{d·v : d in the enclosure, lower ≤ v ≤ upper}, the negated contribution of one
// coordinate to the bound; +∞ where the minimum is unbounded, NaN where the enclosure is.
double negated_box_minimum(const Enclosure& d, double lower, double upper) {
  if (std::isnan(d.neg_lower) || std::isnan(d.upper)) return std::numeric_limits<double>::quiet_NaN();
  const double d_lower = -d.neg_lower;
  if ((d.upper > 0.0 && lower == -kInfinity) || (d_lower < 0.0 && upper == kInfinity)) return kInfinity;
  // The bilinear d·v is smallest at a corner; only finite ends of v are corners (d is zero on an infinite
  // side by the test above).
  double worst = 0.0;
  bool any = false;
  for (const double v : {lower, upper}) {
    if (!std::isfinite(v)) continue;
    for (const double dc : {d_lower, d.upper}) {
      const double candidate = (-dc) * v;
      worst = any ? std::max(worst, candidate) : candidate;
      any = true;
    }
  }
  return worst;
}

// An upper bound of −min{d·u + ½δ(u − ū)² : u real, d in the enclosure} = max(−d ū + d²/(2δ)), for δ > 0:
// the negated contribution of a control whose curvature δ is proven, whatever its bounds.
double negated_free_minimum(const Enclosure& d, double plan, double delta) {
  const double linear = std::max(d.neg_lower * plan, (-d.upper) * plan);
  const double square = std::max(d.neg_lower * d.neg_lower, d.upper * d.upper);
  return linear + square / (2.0 * delta);
}

// A proven curvature of a convex quadratic block [[Q, S], [Sᵀ, R]] over (x, u) in the local coordinates
// `curved` marks (controls): δ > 0 with the block's symmetric part minus δ on their diagonal exactly
// positive semidefinite, so that the cost at (x, u) ≥ its tangent at the plan + ½δ Σ (u_j − ū_j)² over
// them; 0 when none is found. δ is estimated as half the smallest eigenvalue of the Schur complement of the
// other coordinates (the largest admissible δ is that eigenvalue), cut to 8 significant bits, and accepted
// only by the exact decision; the diagonal entries minus δ are rounded down, which only strengthens what is
// decided.
double control_curvature(const std::vector<double>& values, std::size_t size, const std::vector<bool>& curved) {
  std::vector<std::size_t> order;  // the other coordinates first, then the curved ones
  for (std::size_t i = 0; i < size; ++i) {
    if (!curved[i]) order.push_back(i);
  }
  const auto rest = static_cast<Eigen::Index>(order.size());
  for (std::size_t i = 0; i < size; ++i) {
    if (curved[i]) order.push_back(i);
  }
  const auto open = static_cast<Eigen::Index>(size) - rest;
  if (open == 0) return 0.0;
  Eigen::MatrixXd block(rest + open, rest + open);
  for (std::size_t r = 0; r < size; ++r) {
    for (std::size_t c = 0; c < size; ++c) {
      block(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) =
          0.5 * values[order[r] * size + order[c]] + 0.5 * values[order[c] * size + order[r]];
    }
  }
  Eigen::MatrixXd schur = block.bottomRightCorner(open, open);
  if (rest > 0) {  // minus the coupling through the pseudo-inverse of the other coordinates' block
    const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> others(block.topLeftCorner(rest, rest));
    if (others.info() != Eigen::Success) return 0.0;
    const Eigen::VectorXd& eigenvalues = others.eigenvalues();
    const double cutoff = 1e-12 * std::max(1.0, eigenvalues.cwiseAbs().maxCoeff());
    Eigen::VectorXd inverse(rest);
    for (Eigen::Index i = 0; i < rest; ++i) inverse(i) = eigenvalues(i) > cutoff ? 1.0 / eigenvalues(i) : 0.0;
    const Eigen::MatrixXd projected = others.eigenvectors().transpose() * block.topRightCorner(rest, open);
    schur -= projected.transpose() * inverse.asDiagonal() * projected;
  }
  const Eigen::SelfAdjointEigenSolver<Eigen::MatrixXd> complement(schur, Eigen::EigenvaluesOnly);
  if (complement.info() != Eigen::Success) return 0.0;
  const double estimate = 0.5 * complement.eigenvalues()(0);
  if (!(estimate > 0.0) || !std::isfinite(estimate)) return 0.0;
  const int exponent = std::ilogb(estimate);
  double delta = std::ldexp(std::floor(std::ldexp(estimate, 7 - exponent)), exponent - 7);
  // A few halvings cover an estimate that the exact decision refuses (rounding in the Schur complement).
  for (int attempt = 0; attempt < 4 && delta > 0.0; ++attempt, delta *= 0.5) {
    std::vector<double> shifted(values);
    {
      const Rounding down(FE_DOWNWARD);
      for (std::size_t j = 0; j < size; ++j) {
        if (curved[j]) shifted[j * size + j] = values[j * size + j] - delta;
      }
    }
    auto matrix = numeric::make_dense_matrix({size, size, std::move(shifted)});
    if (!has_value(matrix)) return 0.0;
    if (optimization::decide_semidefinite_exactly(value(matrix)).decision ==
        optimization::ExactSemidefiniteness::semidefinite) {
      return delta;
    }
  }
  return 0.0;
}

bool proven_convex(const optimization::detail::ObjectiveStorage& objective) {
  const auto* quadratic = std::get_if<optimization::detail::QuadraticContent>(&objective.content);
  if (quadratic == nullptr) return true;  // linear
  if (objective.evidence && objective.evidence->exact_psd) return true;
  return optimization::decide_semidefinite_exactly(quadratic->q).decision ==
         optimization::ExactSemidefiniteness::semidefinite;
}

void check_entries(std::span<const double> values, std::size_t expected, const char* path,
                   std::vector<Diagnostic>& findings) {
  if (values.size() != expected) {
    findings.push_back(invalid(path, "wrong shape or nonfinite value"));
    return;
  }
  for (std::size_t i = 0; i < values.size(); ++i) {
    if (!std::isfinite(values[i])) {
      findings.push_back(invalid(problem::indexed_path(path, i), "wrong shape or nonfinite value"));
    }
  }
}

}  // namespace

std::vector<Diagnostic> check_multipliers(const ExportedProgram& program, const Multipliers& multipliers) {
  std::vector<Diagnostic> findings;
  check_entries(multipliers.equality, program.equality_rows(), "multipliers.equality", findings);
  check_entries(multipliers.inequality, program.inequality.rows(), "multipliers.inequality", findings);
  return findings;
}

Result<ProvenBound> prove_lower_bound(const problem::detail::ResolvedStorage& problem,
                                      const ExportedProgram& program, const Multipliers& multipliers,
                                      const verification::TrajectoryWitness& witness) {
  const auto& model = problem.model();
  const std::size_t n = model.state_dimension;
  const std::size_t m = model.input_dimension;
  const std::size_t p = model.external_dimension;
  const std::size_t horizon = model.horizon();
  const std::size_t controls_begin = (horizon + 1) * n;
  const std::vector<detail::CostPart> parts = detail::cost_parts(problem);
  // The plan is read where the objective is: every state and control with stage costs, else x_T alone.
  const bool reads_controls = parts.size() > 1;
  const auto finite = [](std::span<const double> v) {
    return std::ranges::all_of(v, [](double x) { return std::isfinite(x); });
  };
  bool well_formed = witness.states.size() == horizon + 1 && witness.states[horizon].size() == n &&
                     finite(witness.states[horizon]);
  if (well_formed && reads_controls) {
    well_formed = witness.controls.size() == horizon;
    for (std::size_t k = 0; well_formed && k < horizon; ++k) {
      well_formed = witness.states[k].size() == n && finite(witness.states[k]) && witness.controls[k].size() == m &&
                    finite(witness.controls[k]);
    }
  }
  if (!well_formed) return invalid("certify.witness", "wrong shape or nonfinite value");
  // Each distinct quadratic block once (a stage cost shared by every stage is one block): its convexity,
  // and its coefficients copied row-major, with whether the block is exactly symmetric (then S = H).
  struct Block {
    const optimization::detail::ObjectiveStorage* cost = nullptr;
    std::vector<double> values;
    bool symmetric = true;
    double curvature = 0.0;  // δ on the open controls (control_curvature); 0 when none is proven
  };
  // The controls open on a side in some stage: only they need curvature, which a boxed control without
  // any would otherwise deny them.
  std::vector<bool> open_control(m, false);
  for (std::size_t column = controls_begin; column < program.variables; ++column) {
    if (program.lower[column] == -kInfinity || program.upper[column] == kInfinity) {
      open_control[(column - controls_begin) % m] = true;
    }
  }
  std::vector<Block> blocks;
  std::vector<std::size_t> block_of(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const detail::CostPart& part = parts[i];
    if (blocks.empty() || blocks.back().cost != part.cost) {
      if (!proven_convex(*part.cost)) {
        return unsupported("certify.objective.convexity", "the quadratic objective is not proven convex");
      }
      Block block{part.cost, {}, true, 0.0};
      if (const auto* quadratic = std::get_if<optimization::detail::QuadraticContent>(&part.cost->content)) {
        const std::size_t size = part.size();
        block.values.resize(size * size);
        for (std::size_t r = 0; r < size; ++r) {
          for (std::size_t c = 0; c < size; ++c) block.values[r * size + c] = quadratic->q.coefficient(r, c);
        }
        for (std::size_t r = 0; r < size; ++r) {
          for (std::size_t c = 0; c < r; ++c) block.symmetric &= block.values[r * size + c] == block.values[c * size + r];
        }
        std::vector<bool> curved(size, false);
        for (std::size_t j = 0; j < part.controls; ++j) curved[part.states + j] = open_control[j];
        block.curvature = control_curvature(block.values, size, curved);
      }
      blocks.push_back(std::move(block));
    }
    block_of[i] = blocks.size() - 1;
  }
  const auto& initial = std::get<problem::KnownInitial>(problem.definition().initial).state;
  const problem::KnownExternal* external = nullptr;
  if (problem.definition().external) external = std::get_if<problem::KnownExternal>(&*problem.definition().external);
  const auto plan_at = [&](const detail::CostPart& part, std::size_t local) {
    return local < part.states ? witness.states[part.stage][local] : witness.controls[part.stage][local - part.states];
  };

  // Working vectors are allocated before the rounding mode changes.
  // h: the tangent's gradient and the other rows' multipliers, column by column.
  std::vector<Enclosure> h(program.variables);
  std::vector<Enclosure> costate(n);            // ν(k)
  std::vector<Enclosure> next(n);               // ν(k − 1)
  std::size_t largest_part = 0;
  for (const detail::CostPart& part : parts) largest_part = std::max(largest_part, part.size());
  std::vector<double> z(largest_part);  // the plan on one part's coordinates
  // The dynamics of the stage at hand, row-major, copied once per distinct stage record (once in all for
  // time-invariant dynamics): the recursion reads A by columns, which the stored matrix serves slowly.
  struct DenseStage {
    const model::detail::TransitionMatrices* source = nullptr;
    std::vector<double> a, b, e;
  } dense;
  dense.a.resize(n * n);
  dense.b.resize(n * m);
  dense.e.resize(n * p);
  const auto dense_stage = [&](std::size_t k) -> const DenseStage& {
    const model::detail::TransitionMatrices* stage = model.stage_transition(k);
    if (dense.source != stage) {
      dense.source = stage;
      for (std::size_t l = 0; l < n; ++l) {
        for (std::size_t j = 0; j < n; ++j) dense.a[l * n + j] = stage->a.coefficient(l, j);
        for (std::size_t j = 0; j < m; ++j) dense.b[l * m + j] = stage->b.coefficient(l, j);
        for (std::size_t j = 0; j < p; ++j) dense.e[l * p + j] = stage->e.coefficient(l, j);
      }
    }
    return dense;
  };

  const Rounding rounding(FE_UPWARD);
  // neg_bound ≥ −(the Lagrangian's minimum over the box); the bound is its negation.
  double neg_bound = 0.0;
  Enclosure plan_cost;

  // The objective, part by part: the tangent t(z) = gradient·z + constant at the plan, and the plan's cost.
  for (std::size_t index = 0; index < parts.size(); ++index) {
    const detail::CostPart& part = parts[index];
    const Block& block = blocks[block_of[index]];
    const std::size_t size = part.size();
    for (std::size_t j = 0; j < size; ++j) z[j] = plan_at(part, j);
    std::visit(Overloaded{
                   [&](const optimization::detail::LinearContent& linear) {
                     for (std::size_t j = 0; j < size; ++j) {
                       h[part.column(j)] += point(linear.c[j]);
                       plan_cost += product(linear.c[j], z[j]);
                     }
                     neg_bound += -linear.offset;
                     plan_cost += point(linear.offset);
                   },
                   [&](const optimization::detail::QuadraticContent& quadratic) {
                     // S z with S = (H + Hᵀ)/2; t = (S z + c)·(·) + offset − ½ zᵀS z, and zᵀS z = zᵀH z.
                     const double* hv = block.values.data();
                     for (std::size_t i = 0; i < size; ++i) {
                       Enclosure sz;
                       if (block.symmetric) {
                         for (std::size_t j = 0; j < size; ++j) sz += product(hv[i * size + j], z[j]);
                       } else {
                         for (std::size_t j = 0; j < size; ++j) {
                           sz += scaled(0.5, product(hv[i * size + j], z[j]));
                           sz += scaled(0.5, product(hv[j * size + i], z[j]));
                         }
                       }
                       h[part.column(i)] += sz;
                       h[part.column(i)] += point(quadratic.c[i]);
                       const Enclosure quadratic_term = scaled(0.5, scaled(z[i], sz));
                       neg_bound += quadratic_term.upper;  // − (−½ z_i (S z)_i)
                       plan_cost += quadratic_term;
                       plan_cost += product(quadratic.c[i], z[i]);
                     }
                     neg_bound += -quadratic.offset;
                     plan_cost += point(quadratic.offset);
                   },
                   [](const optimization::detail::ResidualContent&) {},
               },
               part.cost->content);
  }

  // The domain and temporal rows: h += y·row, bound −= y·rhs.
  // Row r of `rows` has multiplier y[r + shift].
  const auto add_rows = [&](const SparseRows& rows, std::span<const double> rhs, std::span<const double> y,
                            std::size_t first, std::size_t shift, bool nonnegative) {
    for (std::size_t r = first; r < rows.rows(); ++r) {
      const double weight = nonnegative ? std::max(y[r + shift], 0.0) : y[r + shift];
      if (weight == 0.0) continue;
      for (std::size_t e = rows.offsets[r]; e < rows.offsets[r + 1]; ++e) {
        h[rows.indices[e]] += product(weight, rows.values[e]);
      }
      neg_bound += weight * rhs[r];
    }
  };
  const std::size_t first_tail = program.first_stored_tail_row();
  add_rows(program.equality, program.equality_rhs, multipliers.equality, first_tail,
           program.structural_rows() - first_tail, false);
  add_rows(program.inequality, program.inequality_rhs, multipliers.inequality, 0, 0, true);

  const auto given_costate = [&](std::size_t k, std::size_t l) {  // the solver's ν(k)[l]; k = T is ν_initial
    return k == horizon ? multipliers.equality[l] : multipliers.equality[n + k * n + l];
  };
  // The state x_k: β from the solver's reduced cost, then ν(k − 1) = β − h + A_kᵀ ν(k) (without the last
  // term for k = T), stored in `next`. Each state then contributes β times its selected bound.
  const auto state_column = [&](std::size_t k) {
    const DenseStage* stage = k < horizon ? &dense_stage(k) : nullptr;
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t column = k * n + i;
      double reduced = h[column].upper + given_costate(k == 0 ? horizon : k - 1, i);
      Enclosure balance = negated(h[column]);
      if (stage != nullptr) {
        for (std::size_t l = 0; l < n; ++l) {
          const double a = stage->a[l * n + i];
          reduced += -(a * given_costate(k, l));
          balance += scaled(a, costate[l]);
        }
      }
      const double lower = program.lower[column];
      const double upper = program.upper[column];
      double b = 0.0;
      if (reduced > 0.0 && lower > -kInfinity) b = reduced;
      if (reduced < 0.0 && upper < kInfinity) b = reduced;
      if (std::isfinite(b) && b != 0.0) {
        neg_bound += (-b) * (b > 0.0 ? lower : upper);
      }
      balance += point(std::isfinite(b) ? b : 0.0);
      next[i] = balance;
    }
  };

  // Backwards from x_T: after state_column(k + 1), `next` holds ν(k).
  for (std::size_t k = horizon + 1; k-- > 0;) {
    state_column(k);
    std::swap(costate, next);
    if (k == 0) break;
    // `costate` is ν(k − 1): the dynamics of stage k − 1 and its controls.
    const std::size_t s = k - 1;
    const model::detail::TransitionMatrices& stage = *model.stage_transition(s);
    const DenseStage& matrices = dense_stage(s);
    for (std::size_t l = 0; l < n; ++l) {
      // −ν·(offset + E w)
      neg_bound += scaled(stage.offset[l], costate[l]).upper;
      for (std::size_t j = 0; j < p && external != nullptr; ++j) {
        neg_bound += scaled(external->values[s][j], scaled(matrices.e[l * p + j], costate[l])).upper;
      }
    }
    for (std::size_t j = 0; j < m; ++j) {
      const std::size_t column = controls_begin + s * m + j;
      Enclosure d = h[column];
      for (std::size_t l = 0; l < n; ++l) d += scaled(-matrices.b[l * m + j], costate[l]);
      double negated = negated_box_minimum(d, program.lower[column], program.upper[column]);
      // With curvature proven in the stage's controls, the Lagrangian keeps ½δ(u − ū)² beside the tangent:
      // a rounded price on an open side then costs d²/(2δ), not −∞. Both minima bound the same one.
      const double curvature = reads_controls && open_control[j] ? blocks[block_of[s]].curvature : 0.0;
      if (curvature > 0.0) negated = std::min(negated, negated_free_minimum(d, witness.controls[s][j], curvature));
      neg_bound += negated;
    }
  }
  // `costate` is ν_initial: −ν_initial·s.
  for (std::size_t i = 0; i < n; ++i) neg_bound += scaled(initial[i], costate[i]).upper;

  ProvenBound bound;
  bound.plan_cost = plan_cost.upper;
  if (std::isnan(neg_bound) || neg_bound == kInfinity) {
    bound.lower_bound = -kInfinity;
    bound.gap = kInfinity;
  } else {
    bound.lower_bound = -neg_bound;
    bound.gap = plan_cost.upper + neg_bound;
  }
  return bound;
}

}  // namespace qel::certify
