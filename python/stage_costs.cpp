/*
 * Turns Python arguments into the library's stage costs and registers the Python classes that
 * carry them. The two constructors read the arrays, and the shapes found there settle the cost's
 * own n and m. Later stage_costs_from takes such objects back, compares their n and m with the
 * problem's, and returns copies, so the Python objects keep their own costs.
 */
#include "python/stage_costs.h"

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "python/arrays.h"
#include "qel/problem/stage_domain.h"

namespace qel::python {
namespace {

QuadraticStageCost make_quadratic(py::handle q, py::handle r, py::handle s, py::handle linear_q, py::handle linear_r,
                                  double c) {
  optimization::QuadraticStageCost cost;
  // Q is read with no expected shape because its row count defines n, as R's defines m; S, q and r
  // are then held to these, so both square checks must come first.
  cost.state_weight = read_matrix(q, "Q");
  const std::size_t n = cost.state_weight.rows;
  if (cost.state_weight.cols != n) {
    throw py::value_error("Q must be square; got (" + std::to_string(n) + ", " +
                          std::to_string(cost.state_weight.cols) + ")");
  }
  cost.input_weight = read_matrix(r, "R");
  const std::size_t m = cost.input_weight.rows;
  if (cost.input_weight.cols != m) {
    throw py::value_error("R must be square; got (" + std::to_string(m) + ", " +
                          std::to_string(cost.input_weight.cols) + ")");
  }
  cost.cross_weight = s.is_none() ? numeric::AuthoredDenseMatrix{n, m, std::vector<double>(n * m, 0.0)}
                                  : read_matrix(s, "S", n, m);
  // Absent vectors become zeros rather than staying empty, because dimensions() takes n and m from
  // these lengths: with n = 2 and m = 1, an empty q would report 0 states and checked() would
  // refuse the cost.
  cost.q = linear_q.is_none() ? std::vector<double>(n, 0.0) : read_vector(linear_q, "q", n);
  cost.r = linear_r.is_none() ? std::vector<double>(m, 0.0) : read_vector(linear_r, "r", m);
  cost.c = c;
  QuadraticStageCost made;
  made.cost = std::move(cost);
  return made;
}

// The lengths of q and r are themselves n and m here, so a wrong length shows only when checked()
// compares them with a problem.
LinearStageCost make_linear(py::handle q, py::handle r, double c) {
  LinearStageCost made;
  made.cost = optimization::LinearStageCost{read_vector(q, "q"), read_vector(r, "r"), c};
  return made;
}

// n and m of a cost as authored: the lengths of q and r, which every kind has.
std::pair<std::size_t, std::size_t> dimensions(const optimization::StageCost& cost) {
  return std::visit([](const auto& c) { return std::pair{c.q.size(), c.r.size()}; }, cost);
}

optimization::StageCost checked(py::handle entry, const std::string& path, std::size_t n, std::size_t m) {
  if (!py::isinstance<StageCost>(entry)) {
    throw py::type_error(path + " must be a qel.QuadraticStageCost or qel.LinearStageCost; got " +
                         describe_argument(entry));
  }
  // Binds to the cost inside the Python object; the copy is made only on return, once the
  // dimensions agree.
  const optimization::StageCost& cost = entry.cast<const StageCost&>().cost;
  const auto [cost_n, cost_m] = dimensions(cost);
  if (cost_n != n || cost_m != m) {
    throw py::value_error(path + " is a cost of " + std::to_string(cost_n) + " states and " + std::to_string(cost_m) +
                          " inputs; the problem has " + std::to_string(n) + " and " + std::to_string(m));
  }
  return cost;
}

}  // namespace

std::optional<optimization::StageCostSpecification> stage_costs_from(py::handle argument, std::size_t n,
                                                                     std::size_t m, std::size_t horizon) {
  if (argument.is_none()) return std::nullopt;
  if (py::isinstance<StageCost>(argument)) return checked(argument, "stage_cost", n, m);
  // A str is a sequence to Python too; without this exclusion "abc" would pass the length check at
  // horizon 3 and fail only at its first character.
  if (!py::isinstance<py::sequence>(argument) || py::isinstance<py::str>(argument)) {
    throw py::type_error("stage_cost must be a qel.StageCost, None or a sequence of " + std::to_string(horizon) +
                         " of them; got " + describe_argument(argument));
  }
  const auto sequence = py::reinterpret_borrow<py::sequence>(argument);
  // Checked before any entry is read, so an empty sequence passes only when the horizon is 0.
  if (sequence.size() != horizon) {
    throw py::value_error("stage_cost must give one cost per stage, " + std::to_string(horizon) + " in all; got " +
                          std::to_string(sequence.size()));
  }
  std::vector<optimization::StageCost> costs;
  costs.reserve(horizon);
  for (std::size_t k = 0; k < horizon; ++k) {
    // The first bad entry throws with its zero-based index in the path, and the costs gathered so
    // far are discarded.
    costs.push_back(checked(sequence[k], problem::indexed_path("stage_cost", k), n, m));
  }
  return costs;
}

void bind_stage_costs(py::module_& module) {
  // Registered before the two kinds, which name it as their base; it has no constructor, so Python
  // cannot create a bare StageCost.
  py::class_<StageCost>(module, "StageCost",
                        "A cost paid at a transition stage, a function of the stage's state x and control u: "
                        "qel.QuadraticStageCost or qel.LinearStageCost.");
  py::class_<QuadraticStageCost, StageCost>(
      module, "QuadraticStageCost", "The stage cost 1/2 x @ Q @ x + x @ S @ u + 1/2 u @ R @ u + q @ x + r @ u + c.")
      .def(py::init(&make_quadratic), py::arg("Q"), py::arg("R"), py::arg("S") = py::none(), py::arg("q") = py::none(),
           py::arg("r") = py::none(), py::arg("c") = 0.0,
           "QuadraticStageCost(Q, R, S=None, q=None, r=None, c=0.0): Q (n, n), R (m, m), S (n, m); S, q and r "
           "are zero when None. The block [[Q, S], [S.T, R]] must be symmetric and positive semidefinite within "
           "tolerance (checked when the problem is made).");
  py::class_<LinearStageCost, StageCost>(module, "LinearStageCost", "The stage cost q @ x + r @ u + c.")
      .def(py::init(&make_linear), py::arg("q"), py::arg("r"), py::arg("c") = 0.0,
           "LinearStageCost(q, r, c=0.0): q has one entry per state coordinate, r one per control coordinate.");
}

}  // namespace qel::python
