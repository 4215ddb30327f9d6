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
    if (value == 0.0) continue;
    rows.indices.push_back(column);
    rows.values.push_back(value);
  }
  rows.offsets.push_back(rows.indices.size());
}

struct Builder {
  ExportedProgram program;
  std::vector<std::pair<std::size_t, double>> row;  // scratch for one row
  // Equality and inequality rows of the domains and temporal rows, kept apart from the structural rows so
  // that those come first.
  SparseRows equality_tail;
  std::vector<double> equality_tail_rhs;

  void fix(std::size_t first, std::span<const double> point) {
    for (std::size_t i = 0; i < point.size(); ++i) {
      program.lower[first + i] = std::max(program.lower[first + i], point[i]);
      program.upper[first + i] = std::min(program.upper[first + i], point[i]);
    }
  }

  void empty_row() {
    push_row(program.inequality, {});
    program.inequality_rhs.push_back(-1.0);
  }

  // A row with one coefficient ±1 and zeros elsewhere is a bound on that coordinate.
  bool as_bound(std::size_t first, const numeric::Matrix& a, std::size_t r, double b) {
    std::size_t column = a.cols();
    for (std::size_t j = 0; j < a.cols(); ++j) {
      const double v = a.coefficient(r, j);
      if (v == 0.0) continue;
      if (column != a.cols() || (v != 1.0 && v != -1.0)) return false;
      column = j;
    }
    if (column == a.cols()) return false;
    if (a.coefficient(r, column) == 1.0) {
      program.upper[first + column] = std::min(program.upper[first + column], b);
    } else {
      program.lower[first + column] = std::max(program.lower[first + column], -b);
    }
    return true;
  }

  void matrix_rows(std::size_t first, const numeric::Matrix& a, const numeric::Vector& b, SparseRows& rows,
                   std::vector<double>& rhs, bool bounds) {
    for (std::size_t r = 0; r < a.rows(); ++r) {
      if (bounds && as_bound(first, a, r, b[r])) continue;
      row.clear();
      for (std::size_t j = 0; j < a.cols(); ++j) row.emplace_back(first + j, a.coefficient(r, j));
      push_row(rows, row);
      rhs.push_back(b[r]);
    }
  }

  // Writes domain `domain` of the coordinates first … first + dimension − 1.
  std::optional<Diagnostic> domain(const problem::StageDomain& domain, std::size_t first) {
    return std::visit(
        Overloaded{
            [&](const problem::EmptyDomain&) -> std::optional<Diagnostic> {
              empty_row();
              return std::nullopt;
            },
            [](const problem::UnconstrainedDomain&) -> std::optional<Diagnostic> { return std::nullopt; },
            [&](const problem::FixedPoint& fixed) -> std::optional<Diagnostic> {
              fix(first, fixed.point);
              return std::nullopt;
            },
            [&](const problem::SetDomain& set) -> std::optional<Diagnostic> {
              auto native = sets::native_set(set.set);
              if (!has_value(native)) return diagnostic(native);
              return std::visit(
                  Overloaded{
                      [&](const sets::HPolyhedron& h) -> std::optional<Diagnostic> {
                        matrix_rows(first, h.inequality_matrix, h.inequality_rhs, program.inequality,
                                    program.inequality_rhs, true);
                        matrix_rows(first, h.equality_matrix, h.equality_rhs, equality_tail, equality_tail_rhs,
                                    false);
                        return std::nullopt;
                      },
                      [](const sets::VPolyhedron&) -> std::optional<Diagnostic> {
                        return unsupported("certify.domain", "V-polyhedron domains cannot be exported");
                      },
                      [&](const sets::EmptySet&) -> std::optional<Diagnostic> {
                        empty_row();
                        return std::nullopt;
                      },
                      [](const sets::WholeSpace&) -> std::optional<Diagnostic> { return std::nullopt; },
                      [&](const sets::Singleton& s) -> std::optional<Diagnostic> {
                        fix(first, s.point.values());
                        return std::nullopt;
                      },
                  },
                  sets::content(value(native)));
            },
        },
        domain);
  }
};

}  // namespace

Result<std::shared_ptr<const ExportedProgram>> export_program(const problem::detail::ResolvedStorage& problem) {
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
  const problem::KnownExternal* external = nullptr;
  if (definition.external) {
    external = std::get_if<problem::KnownExternal>(&*definition.external);
    if (external == nullptr) return unsupported("certify.external", "uncertain external inputs cannot be exported");
  }
  const auto& objective = problem.objective();
  if (std::holds_alternative<optimization::detail::ResidualContent>(objective.content)) {
    return unsupported("certify.objective", "residual-norm objectives cannot be exported");
  }

  const std::size_t n = model.state_dimension;
  const std::size_t m = model.input_dimension;
  const std::size_t p = model.external_dimension;
  const std::size_t horizon = model.horizon();
  const auto& constraints = problem.constraints();
  const std::size_t width = constraints.full_history_width;
  const std::size_t controls_begin = constraints.state_block_width;

  Builder b;
  ExportedProgram& program = b.program;
  program.coordinates = constraints.coordinates;
  program.variables = width;
  program.cost.assign(width, 0.0);
  program.lower.assign(width, -kInfinity);
  program.upper.assign(width, kInfinity);
  program.quadratic.cols = width;
  program.equality.cols = width;
  program.inequality.cols = width;
  b.equality_tail.cols = width;

  // Terminal objective on the x_T block.
  const std::size_t terminal = horizon * n;
  std::visit(Overloaded{
                 [&](const optimization::detail::LinearContent& linear) {
                   for (std::size_t i = 0; i < n; ++i) program.cost[terminal + i] = linear.c[i];
                   program.cost_offset = linear.offset;
                 },
                 [&](const optimization::detail::QuadraticContent& quadratic) {
                   program.is_quadratic = true;
                   for (std::size_t i = 0; i < n; ++i) program.cost[terminal + i] = quadratic.c[i];
                   program.cost_offset = quadratic.offset;
                   for (std::size_t i = 0; i < width; ++i) {
                     b.row.clear();
                     if (i >= terminal && i < terminal + n) {
                       for (std::size_t j = 0; j < n; ++j) {
                         b.row.emplace_back(terminal + j, optimization::detail::midpoint(
                                                              quadratic.q.coefficient(i - terminal, j),
                                                              quadratic.q.coefficient(j, i - terminal)));
                       }
                     }
                     push_row(program.quadratic, b.row);
                   }
                 },
                 [](const optimization::detail::ResidualContent&) {},
             },
             objective.content);

  // Structural rows: the initial state, then the dynamics.
  for (std::size_t i = 0; i < n; ++i) {
    const std::pair<std::size_t, double> entry{i, 1.0};
    push_row(program.equality, std::span(&entry, 1));
    program.equality_rhs.push_back(initial->state[i]);
  }
  for (std::size_t k = 0; k < horizon; ++k) {
    const auto& stage = *model.stage_transition(k);
    for (std::size_t l = 0; l < n; ++l) {
      b.row.clear();
      b.row.emplace_back((k + 1) * n + l, 1.0);
      for (std::size_t j = 0; j < n; ++j) b.row.emplace_back(k * n + j, -stage.a.coefficient(l, j));
      for (std::size_t j = 0; j < m; ++j) b.row.emplace_back(controls_begin + k * m + j, -stage.b.coefficient(l, j));
      push_row(program.equality, b.row);
      double rhs = stage.offset[l];
      for (std::size_t j = 0; j < p && external != nullptr; ++j) {
        const double term = stage.e.coefficient(l, j) * external->values[k][j];
        if (term != 0.0) program.rounded_rhs = true;
        rhs = rhs + term;
      }
      program.equality_rhs.push_back(rhs);
    }
  }

  for (std::size_t k = 0; k <= horizon; ++k) {
    if (auto failure = b.domain(constraints.state_domains[k], k * n)) return *std::move(failure);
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
      if (bound.lower && bound.upper && *bound.lower == *bound.upper) {
        push_row(b.equality_tail, b.row);
        b.equality_tail_rhs.push_back(*bound.lower);
        continue;
      }
      if (bound.lower) {
        for (auto& entry : b.row) entry.second = -entry.second;
        push_row(program.inequality, b.row);
        program.inequality_rhs.push_back(-*bound.lower);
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
    program.equality.offsets.push_back(base + b.equality_tail.offsets[r + 1]);
  }
  program.equality.indices.insert(program.equality.indices.end(), b.equality_tail.indices.begin(),
                                  b.equality_tail.indices.end());
  program.equality.values.insert(program.equality.values.end(), b.equality_tail.values.begin(),
                                 b.equality_tail.values.end());
  program.equality_rhs.insert(program.equality_rhs.end(), b.equality_tail_rhs.begin(), b.equality_tail_rhs.end());
  return std::make_shared<const ExportedProgram>(std::move(program));
}

}  // namespace qel::certify
