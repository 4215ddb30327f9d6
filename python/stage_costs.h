// Stage costs authored from NumPy arrays: `qel.QuadraticStageCost(Q, R, S=None, q=None, r=None, c=0.0)` and
// `qel.LinearStageCost(q, r, c=0.0)`, kinds of `qel.StageCost`, and the `stage_cost` argument of
// `Problem(A, B, ...)`: None, one stage cost for every stage, or a sequence of T of them.
//
// Shapes are checked here against one another and against the problem's n and m, with a ValueError naming
// the argument; values (finiteness, symmetry, semidefiniteness of the block [[Q, S], [S', R]]) are the
// library's to check when the problem is published.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>

#include "qel/optimization/stage_cost.h"

namespace qel::python {

namespace py = pybind11;

// A stage cost as authored; one type per kind, so that Python sees both as kinds of `qel.StageCost`.
struct StageCost {
  optimization::StageCost cost;
};
struct QuadraticStageCost : StageCost {};
struct LinearStageCost : StageCost {};

// The stage costs `argument` gives a problem of n states, m inputs and horizon T.
[[nodiscard]] std::optional<optimization::StageCostSpecification> stage_costs_from(py::handle argument,
                                                                                   std::size_t state_dimension,
                                                                                   std::size_t input_dimension,
                                                                                   std::size_t horizon);

// Binds qel.StageCost, qel.QuadraticStageCost and qel.LinearStageCost.
void bind_stage_costs(py::module_& module);

}  // namespace qel::python
