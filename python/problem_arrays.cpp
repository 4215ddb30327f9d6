/*
 * Turns Python arguments into native sets, objectives and a full problem definition, raising a
 * Python error when a shape or type does not fit. Sets come first: make_box and make_polyhedron
 * fill the authored rows, then publish_set builds the native set from them. definition_from_arrays
 * later reads those published sets through stage_domains, which compares their dimension with the
 * port's. It fixes the state dimension from the initial state and the input dimension from B, and
 * the remaining shape checks are made against these two.
 */
#include "python/problem_arrays.h"

#include <cmath>
#include <memory>
#include <utility>
#include <variant>

#include "python/arrays.h"
#include "python/errors.h"
#include "python/stage_costs.h"
#include "qel/model/system_model.h"
#include "qel/numeric/matrix.h"
#include "qel/problem/components.h"
#include "qel/problem/stage_domain.h"

namespace qel::python {
namespace {

// Unwraps a library Result: a Diagnostic becomes a Python exception, otherwise the value is moved
// out. The std::get below relies on raise_refusal not returning, since it would throw
// std::bad_variant_access on a Result that holds a Diagnostic.
template <class T>
T take(Result<T> result) {
  if (auto* finding = std::get_if<Diagnostic>(&result)) {
    raise_refusal("set refused: ", *finding);
  }
  return std::get<T>(std::move(result));
}

// Needs the four row arrays filled and both column counts set beforehand. Braced initialization
// runs left to right, so when several parts are bad the inequality matrix is reported first, then
// its right-hand side, then the equalities. polyhedron.set is assigned only if every step
// succeeds.
void publish_set(Polyhedron& polyhedron, std::size_t dimension, std::string id) {
  sets::HPolyhedron content{
      take(numeric::make_dense_matrix(polyhedron.inequalities)), take(numeric::make_vector(polyhedron.inequality_rhs)),
      take(numeric::make_dense_matrix(polyhedron.equalities)), take(numeric::make_vector(polyhedron.equality_rhs))};
  polyhedron.set = take(sets::make_h_polyhedron(sets::SetDefinition{std::move(id), dimension, {}}, std::move(content)));
}

// The stage domains of one port: None is unconstrained, a polyhedron applies to every stage, a sequence
// gives one entry (polyhedron or None) per stage.
std::vector<problem::StageDomain> stage_domains(py::handle sets, std::size_t count, std::size_t dimension,
                                                const std::string& name) {
  // Converts one entry; path is the argument name, indexed for a sequence entry, so that an error
  // points at the offending stage.
  auto domain = [&](py::handle entry, const std::string& path) -> problem::StageDomain {
    if (entry.is_none()) {
      return problem::UnconstrainedDomain{dimension};
    }
    if (!py::isinstance<Polyhedron>(entry)) {
      throw py::type_error(path + " must be a qel.HPolyhedron, a qel.Box or None; got " + describe_argument(entry));
    }
    const auto& polyhedron = entry.cast<const Polyhedron&>();
    if (polyhedron.set->descriptor.ambient_dimension != dimension) {
      throw py::value_error(path + " has dimension " + std::to_string(polyhedron.set->descriptor.ambient_dimension) +
                            "; the port has " + std::to_string(dimension) + " coordinates");
    }
    return problem::SetDomain{sets::handle(polyhedron.set)};
  };
  // A single value is converted once, then copied into all count stages.
  if (sets.is_none() || py::isinstance<Polyhedron>(sets)) {
    return std::vector<problem::StageDomain>(count, domain(sets, name));
  }
  // A Python str also satisfies the sequence protocol, so it is excluded by hand; otherwise it
  // would fail later with a misleading length or entry error.
  if (!py::isinstance<py::sequence>(sets) || py::isinstance<py::str>(sets)) {
    throw py::type_error(name + " must be a qel.HPolyhedron, a qel.Box, None or a sequence of " +
                         std::to_string(count) + " of them; got " + describe_argument(sets));
  }
  auto sequence = py::reinterpret_borrow<py::sequence>(sets);
  if (sequence.size() != count) {
    throw py::value_error(name + " must give one set per stage, " + std::to_string(count) + " in all; got " +
                          std::to_string(sequence.size()));
  }
  std::vector<problem::StageDomain> domains;
  domains.reserve(count);
  for (std::size_t k = 0; k < count; ++k) {
    domains.push_back(domain(sequence[k], problem::indexed_path(name, k)));
  }
  return domains;
}

void require_shape(const numeric::AuthoredDenseMatrix& matrix, std::size_t rows, std::size_t cols,
                   const std::string& name) {
  if (matrix.rows != rows || matrix.cols != cols) {
    throw py::value_error(name + " must have shape (" + std::to_string(rows) + ", " + std::to_string(cols) +
                          "); got (" + std::to_string(matrix.rows) + ", " + std::to_string(matrix.cols) + ")");
  }
}

}  // namespace

// Both bound vectors are read before any row is built, and lower sets the dimension n that upper
// is read against.
Box make_box(py::handle lower, py::handle upper, std::string id) {
  std::vector<double> lo = read_vector(lower, "lower");
  std::vector<double> hi = read_vector(upper, "upper", lo.size());
  const std::size_t n = lo.size();
  Box box;
  // The column counts are set even though there may be no rows: a box open on every side still
  // needs 0 × n matrices to carry its dimension.
  box.inequalities.cols = n;
  box.equalities.cols = n;
  // Appends a zero row to the row-major values and sets one coefficient. The index uses the row
  // count before it is incremented: with n = 2 and one row present, i = 1 writes values[1 * 2 +
  // 1], the last of four entries.
  auto add_row = [&](std::size_t i, double sign, double rhs) {
    box.inequalities.values.resize(box.inequalities.values.size() + n, 0.0);
    box.inequalities.values[box.inequalities.rows * n + i] = sign;
    ++box.inequalities.rows;
    box.inequality_rhs.push_back(rhs);
  };
  // For lower = (0, -inf) and upper = (1, 5) this gives the rows (1, 0), (-1, 0), (0, 1) with
  // right-hand sides 1, 0, 5; the open side adds no row.
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isnan(lo[i]) || std::isnan(hi[i])) {
      throw py::value_error("box bounds must not be NaN (coordinate " + std::to_string(i) + ")");
    }
    // These must be refused before the finiteness tests below, which would skip them and so treat
    // an impossible bound as an open side.
    if (lo[i] == INFINITY || hi[i] == -INFINITY) {
      throw py::value_error("a lower bound of +inf or an upper bound of -inf admits nothing (coordinate " +
                            std::to_string(i) + ")");
    }
    if (std::isfinite(hi[i])) {
      add_row(i, 1.0, hi[i]);
    }
    if (std::isfinite(lo[i])) {
      add_row(i, -1.0, -lo[i]);
    }
  }
  box.lower = std::move(lo);
  box.upper = std::move(hi);
  publish_set(box, n, std::move(id));
  return box;
}

Polyhedron make_polyhedron(py::handle a, py::handle b, py::handle e, py::handle f, std::string id) {
  Polyhedron polyhedron;
  polyhedron.inequalities = read_matrix(a, "A");
  polyhedron.inequality_rhs = read_vector(b, "b", polyhedron.inequalities.rows);
  const std::size_t n = polyhedron.inequalities.cols;
  // Exactly one of the two being None is an error; after this check, testing e alone is enough.
  if (e.is_none() != f.is_none()) {
    throw py::value_error("E and f must be given together");
  }
  if (e.is_none()) {
    // With no equalities the matrix has zero rows but keeps n columns, so it agrees with the
    // inequalities on dimension.
    polyhedron.equalities.cols = n;
  } else {
    polyhedron.equalities = read_matrix(e, "E", std::nullopt, n);
    polyhedron.equality_rhs = read_vector(f, "f", polyhedron.equalities.rows);
  }
  publish_set(polyhedron, n, std::move(id));
  return polyhedron;
}

Linear make_linear(py::handle c, double offset) {
  Linear objective;
  objective.definition = optimization::LinearObjective{read_vector(c, "c"), offset};
  return objective;
}

Quadratic make_quadratic(py::handle q, py::handle c, double offset) {
  numeric::AuthoredDenseMatrix matrix = read_matrix(q, "Q");
  if (matrix.rows != matrix.cols) {
    throw py::value_error("Q must be square; got (" + std::to_string(matrix.rows) + ", " + std::to_string(matrix.cols) +
                          ")");
  }
  // An omitted linear term becomes explicit zeros, one per row of Q, so the definition always
  // carries a full vector.
  std::vector<double> linear = c.is_none() ? std::vector<double>(matrix.rows, 0.0) : read_vector(c, "c", matrix.rows);
  Quadratic objective;
  objective.definition = optimization::QuadraticObjective{std::move(matrix), std::move(linear), offset};
  return objective;
}

Residual make_residual(py::handle map, py::handle target) {
  numeric::AuthoredDenseMatrix matrix = read_matrix(map, "M");
  std::vector<double> values = read_vector(target, "target", matrix.rows);
  Residual objective;
  objective.definition = optimization::ResidualObjective{std::move(matrix), std::move(values)};
  return objective;
}

// The checks run in dependency order: horizon, state dimension, stage counts, then each matrix and
// offset. Only after these is the model assembled, so the stage lambda can index the stacks
// without further tests.
problem::ProblemDefinition definition_from_arrays(const ProblemArrays& arrays) {
  const std::size_t horizon = arrays.horizon;
  if (horizon == 0) {
    throw py::value_error("horizon must be at least 1");
  }
  std::vector<double> initial = read_vector(arrays.initial_state, "initial_state");
  const std::size_t n = initial.size();
  MatrixStack a = read_stack(arrays.a, "A");
  MatrixStack b = read_stack(arrays.b, "B");
  VectorStack offset;
  if (arrays.offset.is_none()) {
    // One zero vector serves every stage, so an omitted offset does not by itself make the
    // dynamics staged.
    offset.vectors.emplace_back(n, 0.0);
  } else {
    offset = read_vector_stack(arrays.offset, "offset");
  }
  // Only stacked arguments are held to the horizon; an unstacked one is reused at every stage.
  auto check_stages = [&](bool is_stacked, std::size_t count, const char* name) {
    if (is_stacked && count != horizon) {
      throw py::value_error(std::string(name) + " holds " + std::to_string(count) + " stages; the horizon is " +
                            std::to_string(horizon));
    }
  };
  check_stages(a.is_stacked, a.matrices.size(), "A");
  check_stages(b.is_stacked, b.matrices.size(), "B");
  check_stages(offset.is_stacked, offset.vectors.size(), "offset");
  // The first B fixes the input dimension, and the loop below holds later stages to it. Taking
  // front() after the count check matters: a stacked B is then known to hold horizon matrices, at
  // least one.
  const std::size_t m = b.matrices.front().cols;
  for (std::size_t k = 0; k < a.matrices.size(); ++k) {
    require_shape(a.matrices[k], n, n, a.is_stacked ? problem::indexed_path("A", k) : "A");
  }
  for (std::size_t k = 0; k < b.matrices.size(); ++k) {
    require_shape(b.matrices[k], n, m, b.is_stacked ? problem::indexed_path("B", k) : "B");
  }
  for (std::size_t k = 0; k < offset.vectors.size(); ++k) {
    if (offset.vectors[k].size() != n) {
      throw py::value_error((offset.is_stacked ? problem::indexed_path("offset", k) : std::string("offset")) +
                            " must have " + std::to_string(n) + " entries; got " +
                            std::to_string(offset.vectors[k].size()));
    }
  }

  auto system = std::make_shared<model::SystemModel>();
  system->state_dimension = n;
  system->input_dimension = m;
  system->external_dimension = 0;
  system->time_domain = model::TimeDomain::discrete;
  // Picks the stage's own entry from a stacked argument and entry 0 from an unstacked one. The
  // external matrix is n × 0, matching the external dimension of zero.
  auto stage = [&](std::size_t k) {
    return model::DynamicsCoefficients{a.matrices[a.is_stacked ? k : 0], b.matrices[b.is_stacked ? k : 0],
                                       numeric::AuthoredDenseMatrix{n, 0, {}},
                                       offset.vectors[offset.is_stacked ? k : 0]};
  };
  // One stacked argument is enough to make all the dynamics staged. With horizon 3, a stacked A
  // and a single B give three coefficient sets that each repeat B.
  if (a.is_stacked || b.is_stacked || offset.is_stacked) {
    std::vector<model::DynamicsCoefficients> stages;
    stages.reserve(horizon);
    for (std::size_t k = 0; k < horizon; ++k) {
      stages.push_back(stage(k));
    }
    system->dynamics = std::move(stages);
  } else {
    system->dynamics = stage(0);
  }

  problem::ProblemDefinition definition;
  definition.name = arrays.name;
  definition.model = std::move(system);
  // The bound is inclusive: horizon 3 gives the times 0, 1, 2, 3, one state more than there are
  // controls. The state domains below use the same horizon + 1 count.
  for (std::size_t k = 0; k <= horizon; ++k) {
    definition.state_times.push_back(static_cast<double>(k));
  }
  definition.initial = problem::KnownInitial{std::move(initial)};
  definition.controls = problem::ContinuousControls{stage_domains(arrays.input_set, horizon, m, "input_set")};
  definition.states = stage_domains(arrays.state_set, horizon + 1, n, "state_set");
  definition.information = problem::InformationPattern::observation_free;
  if (arrays.objective.is_none()) {
    definition.objective = optimization::LinearObjective{std::vector<double>(n, 0.0), 0.0};
  } else if (py::isinstance<Objective>(arrays.objective)) {
    // Reading through the base type is enough, because the derived kinds add no fields and the
    // definition itself holds the kind.
    definition.objective = arrays.objective.cast<const Objective&>().definition;
  } else {
    throw py::type_error("objective must be a qel.Linear, qel.Quadratic or qel.ResidualNorm; got " +
                         describe_argument(arrays.objective));
  }
  definition.stage_cost = stage_costs_from(arrays.stage_cost, n, m, horizon);
  return definition;
}

}  // namespace qel::python
