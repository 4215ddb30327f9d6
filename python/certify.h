// The certifying check from Python: `qel.export_program(problem)`, the problem as one LP/QP in SciPy's
// sparse arrays, and `qel.certify(problem, states, controls, multipliers)`, the verification beside a proven
// bound on the optimal cost, returned as a `qel.Certification`. The solver converters
// (`multipliers_from_linprog`, `multipliers_from_cvxopt`, `cvxopt_form`) are plain Python in the package.
#pragma once

#include <pybind11/pybind11.h>

#include <functional>

#include "qel/core/status.h"
#include "qel/io/plan_file.h"
#include "qel/problem/publication.h"
#include "qel/verification/trajectory.h"

namespace qel::python {

namespace py = pybind11;

// What the bindings need from the module's own types, which stay private to it.
struct CertifyHooks {
  std::function<problem::ResolvedProblem(py::handle)> problem_of;  // qel.Problem → its resolved problem
  std::function<const io::PlanFile*(py::handle)> plan_of;           // qel.Plan → its file
  std::function<py::object(CheckStatus)> check_status;             // → qel.CheckStatus
  // → qel.Report of a verification; the flag says whether the caller claimed an objective value.
  std::function<py::object(const verification::TrajectoryVerificationReport&, bool)> report_of;
};

void register_certify(py::module_& module, const CertifyHooks& hooks);

}  // namespace qel::python
