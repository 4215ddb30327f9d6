/*
 * Turns a published problem into one sparse program over a vector z that stacks the states x_0 …
 * x_T and then the controls u_0 … u_(T−1). export_parts refuses the problem kinds it cannot
 * express, then writes cost, initial state, dynamics, stage domains and temporal rows through one
 * Builder. A set domain is converted once in its own coordinates and stamped at the columns of its
 * stage. Equality rows of domains and temporal constraints wait in a tail appended at the end, so
 * the structural rows keep fixed positions. Multipliers are matched to rows by position, so a
 * change of row order changes their meaning.
 */
#include "qel/certify/program.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>
#include <string>
#include <utility>

#include "qel/core/result.h"
#include "qel/core/overloaded.h"
#include "qel/sets/native_set.h"

namespace qel::certify {
namespace {

constexpr double kInfinity = std::numeric_limits<double>::infinity();

// Appends one row; `entries` are (column, coefficient) pairs, zero coefficients left out.
void push_row(SparseRows& rows, std::span<const std::pair<std::size_t, double>> entries) {
  for (const auto& [column, value] : entries) {
    // Skipping a zero also lets callers list whole dense rows without storing their zeros.
    if (value == 0.0) continue;
    rows.indices.push_back(column);
    rows.values.push_back(value);
  }
  // The end of the row is recorded even when nothing was kept, so an empty row still counts and
  // the rows stay in step with their right-hand sides.
  rows.offsets.push_back(rows.indices.size());
}

// The rows and bounds one domain puts on its own coordinates, made once per distinct set: a problem
// usually gives every stage the same set.
struct DomainRows {
  // Address of the converted set, compared by identity; null when nothing usable is held.
  const void* set = nullptr;
  std::vector<double> lower, upper;
  SparseRows inequality, equality;
  std::vector<double> inequality_rhs, equality_rhs;
};

// A row with one coefficient ±1 and zeros elsewhere is a bound on that coordinate.
bool as_bound(DomainRows& rows, const numeric::Matrix& a, std::size_t r, double b) {
  std::size_t column = a.cols();
  for (std::size_t j = 0; j < a.cols(); ++j) {
    const double v = a.coefficient(r, j);
    if (v == 0.0) continue;
    // Other coefficients stay general rows, since dividing by them could round: 2x ≤ 4 remains a
    // row, while −x ≤ 1 becomes the lower bound −1 exactly. Returning before any bound is touched
    // leaves `rows` unchanged for the caller.
    if (column != a.cols() || (v != 1.0 && v != -1.0)) return false;
    column = j;
  }
  // A row of zeros names no coordinate. It stays a general row, so a contradiction such as 0 ≤ −1
  // is kept.
  if (column == a.cols()) return false;
  if (a.coefficient(r, column) == 1.0) {
    rows.upper[column] = std::min(rows.upper[column], b);
  } else {
    rows.lower[column] = std::max(rows.lower[column], -b);
  }
  return true;
}

// An inequality absorbed as a bound leaves no row and so has no multiplier; the number of
// inequality rows therefore depends on the coefficients, not just on the shape of `a`. Equality
// rows are kept as rows even with a single ±1.
void matrix_rows(DomainRows& rows, const numeric::Matrix& a, const numeric::Vector& b, bool equality) {
  std::vector<std::pair<std::size_t, double>> row;
  for (std::size_t r = 0; r < a.rows(); ++r) {
    if (!equality && as_bound(rows, a, r, b[r])) continue;
    row.clear();
    for (std::size_t j = 0; j < a.cols(); ++j) row.emplace_back(j, a.coefficient(r, j));
    push_row(equality ? rows.equality : rows.inequality, row);
    (equality ? rows.equality_rhs : rows.inequality_rhs).push_back(b[r]);
  }
}

struct Builder {
  ExportedProgram program;
  std::vector<std::pair<std::size_t, double>> row;  // scratch for one row
  // Equality rows of the domains and temporal rows, kept apart so that the structural rows come first.
  SparseRows equality_tail;
  std::vector<double> equality_tail_rhs;
  DomainRows last;  // of the last set domain written

  // Writes 0 ≤ −1, which no z satisfies, so an empty domain makes the whole program infeasible
  // instead of being lost.
  void empty_row() {
    push_row(program.inequality, {});
    program.inequality_rhs.push_back(-1.0);
  }

  // Appends the local rows with their columns shifted by `first`: local column 1 stamped at first
  // = 4 becomes column 5. Offsets are taken from the destination's own length, so it may already
  // hold rows of other stages.
  static void stamp(const SparseRows& local, std::span<const double> rhs, std::size_t first, SparseRows& rows,
                    std::vector<double>& all_rhs) {
    for (std::size_t r = 0; r < local.rows(); ++r) {
      for (std::size_t e = local.offsets[r]; e < local.offsets[r + 1]; ++e) {
        rows.indices.push_back(first + local.indices[e]);
        rows.values.push_back(local.values[e]);
      }
      rows.offsets.push_back(rows.indices.size());
    }
    all_rhs.insert(all_rhs.end(), rhs.begin(), rhs.end());
  }

  // Intersects with what is already there, so a call can tighten the box but not widen it. Bounds
  // that cross are stored as they come.
  void bounds(std::size_t first, std::span<const double> lower, std::span<const double> upper) {
    for (std::size_t i = 0; i < lower.size(); ++i) {
      program.lower[first + i] = std::max(program.lower[first + i], lower[i]);
      program.upper[first + i] = std::min(program.upper[first + i], upper[i]);
    }
  }

  std::optional<Diagnostic> set_domain(const sets::SetHandle& handle, std::size_t first) {
    auto native = sets::native_set(handle);
    if (!has_value(native)) return diagnostic(native);
    const sets::NativeSet& set = value(native);
    // Just the latest set is remembered. Consecutive stages sharing a set reuse its rows; sets
    // that alternate are converted again at each change.
    if (last.set != set.get()) {
      const std::size_t dimension = handle.ambient_dimension;
      last = DomainRows{};
      last.set = set.get();
      last.lower.assign(dimension, -kInfinity);
      last.upper.assign(dimension, kInfinity);
      const sets::SetContent content = sets::content(set);
      if (std::holds_alternative<sets::VPolyhedron>(content)) {
        // The key was set before the conversion finished; clearing it keeps a later call from
        // taking these unfilled rows for a converted set.
        last.set = nullptr;
        return unsupported("certify.domain", "V-polyhedron domains cannot be exported");
      }
      if (const auto* h = std::get_if<sets::HPolyhedron>(&content)) {
        matrix_rows(last, h->inequality_matrix, h->inequality_rhs, false);
        matrix_rows(last, h->equality_matrix, h->equality_rhs, true);
      } else if (const auto* singleton = std::get_if<sets::Singleton>(&content)) {
        last.lower.assign(singleton->point.values().begin(), singleton->point.values().end());
        last.upper = last.lower;
      } else if (std::holds_alternative<sets::EmptySet>(content)) {
        // The contradiction goes into the cached rows, not straight into the program, so the
        // stamping below repeats it for each stage that reuses this set.
        push_row(last.inequality, {});
        last.inequality_rhs.push_back(-1.0);
      }  // the whole space adds nothing
    }
    bounds(first, last.lower, last.upper);
    stamp(last.inequality, last.inequality_rhs, first, program.inequality, program.inequality_rhs);
    stamp(last.equality, last.equality_rhs, first, equality_tail, equality_tail_rhs);
    return std::nullopt;
  }

  // Writes domain `domain` of the coordinates first … first + dimension − 1.
  std::optional<Diagnostic> domain(const problem::StageDomain& domain, std::size_t first) {
    if (const auto* set = std::get_if<problem::SetDomain>(&domain)) return set_domain(set->set, first);
    // A fixed point pins its coordinates through equal lower and upper bounds and adds no equality
    // row. An unconstrained domain matches none of these cases and adds nothing.
    if (const auto* fixed = std::get_if<problem::FixedPoint>(&domain)) bounds(first, fixed->point, fixed->point);
    if (std::holds_alternative<problem::EmptyDomain>(domain)) empty_row();
    return std::nullopt;
  }
};

// With `structural` false, the quadratic matrix, initial-state rows and dynamics rows are left
// out, while costs, box, domain rows and temporal rows are still written. Domain and temporal
// equalities then start at row 0 instead of row (T + 1)·n, so an equality row index from one form
// does not fit the other.
Result<std::shared_ptr<const ExportedProgram>> export_parts(const problem::detail::ResolvedStorage& problem,
                                                            bool structural) {
  const auto& definition = problem.definition();
  const auto& model = problem.model();
  if (definition.model->time_domain != model::TimeDomain::discrete) {
    return unsupported("certify.model.time_domain", "continuous-time problems cannot be exported");
  }
  if (definition.information != problem::InformationPattern::observation_free) {
    return unsupported("certify.information", "observation-dependent controls cannot be exported");
  }
  const auto* initial = std::get_if<problem::KnownInitial>(&definition.initial);
  if (initial == nullptr) return unsupported("certify.initial", "a quantified initial state cannot be exported");
  const auto* controls = std::get_if<problem::ContinuousControls>(&definition.controls);
  if (controls == nullptr) return unsupported("certify.controls", "finite and mixed controls cannot be exported");
  // Stays null when the problem has no external inputs, and the right-hand sides below then skip
  // the E w term.
  const problem::KnownExternal* external = nullptr;
  if (definition.external) {
    external = std::get_if<problem::KnownExternal>(&*definition.external);
    if (external == nullptr) return unsupported("certify.external", "uncertain external inputs cannot be exported");
  }
  if (std::holds_alternative<optimization::detail::ResidualContent>(problem.objective().content)) {
    return unsupported("certify.objective", "residual-norm objectives cannot be exported");
  }

  const std::size_t n = model.state_dimension;
  const std::size_t m = model.input_dimension;
  const std::size_t p = model.external_dimension;
  const std::size_t horizon = model.horizon();
  const auto& constraints = problem.constraints();
  const std::size_t width = constraints.full_history_width;
  // State x_k starts at column k·n and control u_k at controls_begin + k·m. With n = 2, m = 1 and
  // T = 3 the states take columns 0 to 7 and the controls 8 to 10. cost_parts computes the same
  // start as (T + 1)·n, so the two must agree.
  const std::size_t controls_begin = constraints.state_block_width;

  Builder b;
  ExportedProgram& program = b.program;
  program.coordinates = constraints.coordinates;
  program.variables = width;
  program.cost.assign(width, 0.0);
  // The box starts as the whole space, which the max and min in `bounds` need in order to tighten
  // it.
  program.lower.assign(width, -kInfinity);
  program.upper.assign(width, kInfinity);
  program.quadratic.cols = width;
  program.equality.cols = width;
  program.inequality.cols = width;
  b.equality_tail.cols = width;

  // The objective, part by part; each column belongs to at most one part.
  const std::vector<detail::CostPart> parts = detail::cost_parts(problem);
  // For each column, the quadratic part that covers it and its index there; null for linear or
  // absent cost. The pointers refer into `parts`, which must not be resized while they are in use.
  std::vector<std::pair<const detail::CostPart*, std::size_t>> owner(width, {nullptr, 0});
  bool first_offset = true;
  for (const detail::CostPart& part : parts) {
    const auto add_offset = [&](double offset) {
      // The first offset is assigned rather than added, so a lone offset arrives bit for bit, −0.0
      // included. Later ones are summed in binary64 and may round.
      program.cost_offset = first_offset ? offset : program.cost_offset + offset;
      first_offset = false;
    };
    if (const auto* linear = std::get_if<optimization::detail::LinearContent>(&part.cost->content)) {
      for (std::size_t j = 0; j < part.size(); ++j) program.cost[part.column(j)] = linear->c[j];
      add_offset(linear->offset);
    } else if (const auto* quadratic = std::get_if<optimization::detail::QuadraticContent>(&part.cost->content)) {
      program.is_quadratic = true;
      for (std::size_t j = 0; j < part.size(); ++j) {
        program.cost[part.column(j)] = quadratic->c[j];
        owner[part.column(j)] = {&part, j};
      }
      add_offset(quadratic->offset);
    }
  }
  // The bound reads the blocks from the objective itself; only the whole export writes P.
  for (std::size_t i = 0; i < width && structural; ++i) {
    b.row.clear();
    if (const auto [part, local] = owner[i]; part != nullptr) {
      const auto& q = std::get<optimization::detail::QuadraticContent>(part->cost->content).q;
      for (std::size_t j = 0; j < part->size(); ++j) {
        // A quadratic form depends on its matrix through the symmetric part alone, so mirrored
        // entries are averaged: 1 and 3 both become 2.
        b.row.emplace_back(part->column(j), optimization::detail::midpoint(q.coefficient(local, j), q.coefficient(j, local)));
      }
    }
    // A column without quadratic cost gets an empty row, which keeps row i of the matrix belonging
    // to column i.
    push_row(program.quadratic, b.row);
  }

  // Structural rows: the initial state, then the dynamics.
  program.structural_written = structural;
  for (std::size_t i = 0; i < n && structural; ++i) {
    const std::pair<std::size_t, double> entry{i, 1.0};
    push_row(program.equality, std::span(&entry, 1));
    program.equality_rhs.push_back(initial->state[i]);
  }
  for (std::size_t k = 0; k < horizon && structural; ++k) {
    const auto& stage = *model.stage_transition(k);
    for (std::size_t l = 0; l < n; ++l) {
      b.row.clear();
      // Row (k + 1)·n + l has its 1 in the column of the same number, as the initial rows do. That
      // entry comes first, so columns are not ascending within a row: n = 2, k = 0, l = 1 gives
      // column 3, then 0 and 1.
      b.row.emplace_back((k + 1) * n + l, 1.0);
      for (std::size_t j = 0; j < n; ++j) b.row.emplace_back(k * n + j, -stage.a.coefficient(l, j));
      for (std::size_t j = 0; j < m; ++j) b.row.emplace_back(controls_begin + k * m + j, -stage.b.coefficient(l, j));
      push_row(program.equality, b.row);
      double rhs = stage.offset[l];
      for (std::size_t j = 0; j < p && external != nullptr; ++j) {
        const double term = stage.e.coefficient(l, j) * external->values[k][j];
        // Marks that the right-hand side was computed, not copied. A nonzero term sets it even
        // when the sum is exact, as in 0.25 + 0.5·3 = 1.75.
        if (term != 0.0) program.rounded_rhs = true;
        rhs = rhs + term;
      }
      program.equality_rhs.push_back(rhs);
    }
  }

  // Inequality rows follow this order: state domains by stage, control domains by stage, then
  // temporal rows.
  for (std::size_t k = 0; k <= horizon; ++k) {
    if (auto failure = b.domain(definition.states[k], k * n)) return *std::move(failure);
  }
  for (std::size_t k = 0; k < horizon; ++k) {
    if (auto failure = b.domain(controls->stages[k], controls_begin + k * m)) return *std::move(failure);
  }

  if (constraints.temporal) {
    const auto& temporal = *constraints.temporal;
    const numeric::MatrixView view = temporal.matrix.view();
    for (std::size_t r = 0; r < temporal.matrix.rows(); ++r) {
      const Interval& bound = (*temporal.bounds)[r];
      b.row.clear();
      if (const auto* csr = std::get_if<numeric::CsrView>(&view)) {
        for (std::size_t e = csr->offsets[r]; e < csr->offsets[r + 1]; ++e) {
          b.row.emplace_back(csr->indices[e], csr->values[e]);
        }
      } else {
        for (std::size_t j = 0; j < width; ++j) b.row.emplace_back(j, temporal.matrix.coefficient(r, j));
      }
      // Equal limits become one equality row, whose multiplier may have either sign, instead of
      // two opposed inequalities.
      if (bound.lower && bound.upper && *bound.lower == *bound.upper) {
        push_row(b.equality_tail, b.row);
        b.equality_tail_rhs.push_back(*bound.lower);
        continue;
      }
      // A lower limit is written negated, ahead of the upper one: 1 ≤ z0 + z1 ≤ 3 gives −z0 − z1 ≤
      // −1, then z0 + z1 ≤ 3. A row with neither limit adds nothing.
      if (bound.lower) {
        for (auto& entry : b.row) entry.second = -entry.second;
        push_row(program.inequality, b.row);
        program.inequality_rhs.push_back(-*bound.lower);
        // The signs are restored because the upper limit reuses the same scratch row.
        for (auto& entry : b.row) entry.second = -entry.second;
      }
      if (bound.upper) {
        push_row(program.inequality, b.row);
        program.inequality_rhs.push_back(*bound.upper);
      }
    }
  }

  // The domain and temporal equality rows follow the structural ones.
  const std::size_t base = program.equality.indices.size();
  for (std::size_t r = 0; r < b.equality_tail.rows(); ++r) {
    // `base` was read before the entries are appended, and the tail's leading offset is skipped
    // because the last structural offset already equals it. With base 10, tail offsets 0, 2, 5 add
    // 12 and 15.
    program.equality.offsets.push_back(base + b.equality_tail.offsets[r + 1]);
  }
  program.equality.indices.insert(program.equality.indices.end(), b.equality_tail.indices.begin(),
                                  b.equality_tail.indices.end());
  program.equality.values.insert(program.equality.values.end(), b.equality_tail.values.begin(),
                                 b.equality_tail.values.end());
  program.equality_rhs.insert(program.equality_rhs.end(), b.equality_tail_rhs.begin(), b.equality_tail_rhs.end());
  return std::make_shared<const ExportedProgram>(std::move(program));
}

}  // namespace

Result<std::shared_ptr<const ExportedProgram>> export_program(const problem::detail::ResolvedStorage& problem) {
  return export_parts(problem, true);
}

// The parts hold plain pointers to costs owned by `problem`, which must outlive them. Stage k
// covers x_k and u_k for k < T and the terminal part covers x_T, so no column is shared.
std::vector<detail::CostPart> detail::cost_parts(const problem::detail::ResolvedStorage& problem) {
  const auto& model = problem.model();
  const std::size_t n = model.state_dimension, m = model.input_dimension, horizon = model.horizon();
  std::vector<CostPart> parts;
  if (const auto* stage_costs = problem.stage_costs()) {
    for (std::size_t k = 0; k < horizon; ++k) {
      parts.push_back({stage_costs->stages[k].get(), k, k * n, (horizon + 1) * n + k * m, n, m});
    }
  }
  // The terminal part has zero controls, so its control start of 0 selects no column. It is added
  // even without stage costs, which leaves the list nonempty.
  parts.push_back({&problem.objective(), horizon, horizon * n, 0, n, 0});
  return parts;
}

Result<std::shared_ptr<const ExportedProgram>> detail::export_without_dynamics(
    const problem::detail::ResolvedStorage& problem) {
  return export_parts(problem, false);
}

}  // namespace qel::certify
