// Problems authored from NumPy arrays for the common case: time-invariant or staged dynamics
// x[k+1] = A x[k] + B u[k] + offset, a known initial state, one H-polyhedron (or box) per state and per
// control stage, a terminal objective, and stage costs.
//
// The sets are native H-polyhedra, validated when they are made; the problem is validated when it is
// published. Shapes are checked here, before anything reaches the library, with a ValueError naming the
// argument; values (finiteness, semidefiniteness of a quadratic) are the library's to check, and its
// finding is raised as `InputError` ("set refused: …"; a problem's "problem refused: …" is raised where it
// is published).
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "qel/optimization/objective.h"
#include "qel/problem/problem_definition.h"
#include "qel/sets/native_set.h"

namespace qel::python {

namespace py = pybind11;

// { x : A x ≤ b, E x = f }, published as a native H-polyhedron. `lower` and `upper` are kept for a box.
struct Polyhedron {
  sets::NativeSet set;
  numeric::AuthoredDenseMatrix inequalities;
  std::vector<double> inequality_rhs;
  numeric::AuthoredDenseMatrix equalities;
  std::vector<double> equality_rhs;
  std::optional<std::vector<double>> lower;
  std::optional<std::vector<double>> upper;
};

// A polyhedron made as a box; a distinct type so that Python sees `qel.Box` as a kind of `qel.HPolyhedron`.
struct Box : Polyhedron {};

// The box lower ≤ x ≤ upper: for each coordinate i in order, the row x_i ≤ upper_i when upper_i is finite,
// then the row −x_i ≤ −lower_i when lower_i is finite. ±inf leaves a side open; NaN, lower = +inf or
// upper = −inf is a ValueError.
[[nodiscard]] Box make_box(py::handle lower, py::handle upper, std::string id);

// { x : A x ≤ b, E x = f }; E and f are given together or not at all (no equality rows).
[[nodiscard]] Polyhedron make_polyhedron(py::handle a, py::handle b, py::handle e, py::handle f, std::string id);

// A terminal objective as authored; validated when the problem is published. One type per kind, so that
// Python sees `qel.Linear`, `qel.Quadratic` and `qel.ResidualNorm` as kinds of `qel.Objective`.
struct Objective {
  optimization::ObjectiveDefinition definition;
};
struct Linear : Objective {};
struct Quadratic : Objective {};
struct Residual : Objective {};

// c·x + offset.
[[nodiscard]] Linear make_linear(py::handle c, double offset);
// ½ xᵀQx + c·x + offset, Q square; c None is zero.
[[nodiscard]] Quadratic make_quadratic(py::handle q, py::handle c, double offset);
// ‖M x − target‖₂.
[[nodiscard]] Residual make_residual(py::handle map, py::handle target);

// The arrays of `Problem(A, B, ...)`, as the caller passed them.
struct ProblemArrays {
  py::handle a;
  py::handle b;
  py::handle initial_state;
  std::size_t horizon = 0;
  py::handle offset;     // None: zero
  py::handle state_set;  // None, a Polyhedron, or a sequence of T + 1 of them (None: unconstrained)
  py::handle input_set;  // the same with T stages
  py::handle objective;  // None: the zero linear objective
  py::handle stage_cost;  // None, a StageCost for every stage, or a sequence of T of them (stage_costs.h)
  std::string name;
};

// The problem definition the arrays describe, with state times 0, 1, …, T.
[[nodiscard]] problem::ProblemDefinition definition_from_arrays(const ProblemArrays& arrays);

}  // namespace qel::python
