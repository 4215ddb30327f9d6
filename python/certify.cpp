/*
 * Exports a problem as a linear or quadratic program in SciPy's layout and proves how far a plan's
 * cost can lie from the optimum. The entry points reach the module's own Problem, Plan and Report
 * types through the CertifyHooks given to register_certify. Arguments are converted to C++ values
 * while the GIL is held, the library runs without it, and the results become Python objects once
 * it is held again. A problem that cannot be exported raises ValueError, while certify returns its
 * findings inside the report.
 */
#include "python/certify.h"

#include <pybind11/numpy.h>
#include <pybind11/stl.h>

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "python/arrays.h"
#include "python/interruptible.h"
#include "qel/certify/certify.h"
#include "qel/core/run_control.h"

namespace qel::python {
namespace {

// Both members describe the same run: certify() makes the Python report from the C++ one before
// moving the latter in here.
struct PyCertification {
  certify::CertificationReport report;
  py::object verification;  // the qel.Report of the numerical entry
};

// Copies into a newly allocated array, so the array owns its numbers and may outlive the vector.
// An empty vector gives shape (0,).
py::array_t<double> array_of(const std::vector<double>& values) {
  py::array_t<double> array(static_cast<py::ssize_t>(values.size()));
  std::copy(values.begin(), values.end(), array.mutable_data());
  return array;
}

// T has to be named by the caller, since it cannot be deduced from the argument. Offsets {0, 2, 3}
// with std::int64_t become the int64 array [0, 2, 3].
template <class T>
py::array_t<T> array_of_sizes(const std::vector<std::size_t>& values) {
  py::array_t<T> array(static_cast<py::ssize_t>(values.size()));
  for (std::size_t i = 0; i < values.size(); ++i) array.mutable_data()[i] = static_cast<T>(values[i]);
  return array;
}

// scipy.sparse.csr_array((data, indices, indptr), shape).
py::object csr_of(const certify::SparseRows& rows) {
  // Imported when a matrix is built, not when the bindings are registered; if SciPy is absent, the
  // ImportError leaves from here.
  py::module_ sparse = py::module_::import("scipy.sparse");
  // The shape is passed because csr_array would otherwise infer the width from the largest index:
  // with indices 0 and 2 and cols = 5 it would take 3 columns and lose the trailing variables no
  // row uses.
  return sparse.attr("csr_array")(
      py::make_tuple(array_of(rows.values), array_of_sizes<std::int64_t>(rows.indices),
                     array_of_sizes<std::int64_t>(rows.offsets)),
      py::arg("shape") = py::make_tuple(rows.rows(), rows.cols));
}

py::dict export_dict(const problem::ResolvedProblem& problem) {
  // The lambda bounds the release: the GIL is back when it returns, before the exception or the
  // dict below is made.
  auto exported = [&] {
    py::gil_scoped_release release;
    return certify::export_program(*problem);
  }();
  if (const auto* finding = std::get_if<Diagnostic>(&exported)) {
    throw py::value_error("the problem cannot be exported: " + finding->field + ": " + finding->message);
  }
  // This reference points into the object held by the shared pointer in exported, so exported has
  // to stay in scope until the dict is filled.
  const certify::ExportedProgram& program = *std::get<std::shared_ptr<const certify::ExportedProgram>>(exported);
  py::dict out;
  const auto& c = program.coordinates;
  out["n"] = c.state_dimension;
  out["m"] = c.input_dimension;
  out["horizon"] = c.horizon;
  out["variables"] = program.variables;
  out["c"] = array_of(program.cost);
  out["cost_offset"] = program.cost_offset;
  // The cast gives both branches of the conditional the one type it needs, py::object.
  out["P"] = program.is_quadratic ? csr_of(program.quadratic) : py::object(py::none());
  out["A_eq"] = csr_of(program.equality);
  out["b_eq"] = array_of(program.equality_rhs);
  out["A_ub"] = csr_of(program.inequality);
  out["b_ub"] = array_of(program.inequality_rhs);
  out["lower"] = array_of(program.lower);
  out["upper"] = array_of(program.upper);
  out["structural_rows"] = program.structural_rows();
  out["rounded_rhs"] = program.rounded_rhs;
  return out;
}

// Lists and integer arrays are cast, so [1, 2] gives {1.0, 2.0}, while a scalar or an array of
// shape (3, 1) is refused. Length and NaN are not checked here.
std::vector<double> multiplier_vector(py::handle object, const char* name) {
  if (object.is_none()) throw py::type_error(std::string("multipliers need '") + name + "'");
  // ensure() clears the Python error of a failed conversion and returns an empty object, so the
  // test below raises one TypeError for a failed conversion and for a wrong number of dimensions.
  auto array = py::array_t<double, py::array::c_style | py::array::forcecast>::ensure(object);
  if (!array || array.ndim() != 1) {
    throw py::type_error(std::string("multipliers '") + name + "' must be one-dimensional numbers, got " +
                         describe_argument(object));
  }
  // The c_style flag made the data contiguous, so data() to data() + size() covers the whole
  // array. The copy can be read without the GIL.
  return std::vector<double>(array.data(), array.data() + array.size());
}

// A dict {"equality": ..., "inequality": ...} or a pair (equality, inequality).
certify::Multipliers read_multipliers(py::handle object) {
  if (py::isinstance<py::dict>(object)) {
    const auto dict = py::reinterpret_borrow<py::dict>(object);
    // An absent key turns into None and so into multiplier_vector's TypeError naming the member,
    // instead of a KeyError. Other keys are ignored.
    const auto member = [&](const char* name) {
      return dict.contains(name) ? py::object(dict[name]) : py::object(py::none());
    };
    return {multiplier_vector(member("equality"), "equality"), multiplier_vector(member("inequality"), "inequality")};
  }
  // The pair must be a tuple; a list of two arrays falls through to the TypeError below.
  if (py::isinstance<py::tuple>(object) && py::len(object) == 2) {
    const auto pair = py::reinterpret_borrow<py::tuple>(object);
    return {multiplier_vector(pair[0], "equality"), multiplier_vector(pair[1], "inequality")};
  }
  throw py::type_error("multipliers must be a dict with 'equality' and 'inequality' or a pair of arrays, got " +
                       describe_argument(object));
}

// With n = 2, m = 1 and T = 3 there are 4*2 + 3*1 = 11 columns: x_2[1] is column 2*2 + 1 = 5 and
// u_1[0] is column 4*2 + 1*1 + 0 = 9. The dynamics row of stage 1, coordinate 0 is 2 + 1*2 + 0 =
// 4.
constexpr const char* kExportDoc =
    R"(export_program(problem) -> dict

The problem as one linear or convex quadratic program over z = (x0, ..., xT, u0, ..., u(T-1)):

    minimise 1/2 z'Pz + c'z + cost_offset
    subject to A_eq z = b_eq, A_ub z <= b_ub, lower <= z <= upper.

Column k*n + i is x_k[i]; column (T + 1)*n + k*m + j is u_k[j]. Equality rows: the initial state (n rows),
the dynamics of each stage (row n + k*n + l: x(k+1)[l] - A[l].x_k - B[l].u_k = offset[l]), then the equality
rows of the sets and the temporal rows with equal endpoints. Inequality rows: the sets' rows (a box side,
one coefficient of +1 or -1, is a bound instead), then the temporal rows. The keys: "c", "cost_offset",
"P" (a scipy.sparse.csr_array, None for a linear objective), "A_eq", "b_eq", "A_ub", "b_ub" (csr_array and
float64 arrays), "lower", "upper" (float64, +-inf where unbounded), "n", "m", "horizon", "variables",
"structural_rows" ((T + 1)*n, the initial and dynamics rows) and "rounded_rhs".

scipy.optimize.linprog(c, A_ub, b_ub, A_eq, b_eq, bounds=np.column_stack([lower, upper])) solves a linear
one; qel.cvxopt_form(program) gives the arguments of cvxopt.solvers.qp. Raises ValueError for a problem
that has no such program (a V-polyhedron set, a residual-norm objective, ...).
)";

// With the default tolerances, a feasible plan of cost 100 passes for a gap of up to 1e-8 + 1e-6 *
// 100 = 1.0001e-4. The signature line repeats the defaults given to module.def below, so change
// both together.
constexpr const char* kCertifyDoc =
    R"(certify(problem, states=None, controls=None, multipliers=None, *, plan=None, objective=None, absolute_tolerance=1e-9, relative_tolerance=1e-9, optimality_absolute_tolerance=1e-8, optimality_relative_tolerance=1e-6) -> Certification

Verifies the plan as qel.verify does and proves how far its cost can be from the optimum.

From multipliers of the program qel.export_program(problem) gives (any multipliers: better ones give a
tighter bound), a lower bound on the optimal cost is proven by weak duality in outward-rounded arithmetic;
the gap, plan cost minus that bound, is rounded up. Without multipliers, GLPK computes them on the program
with the objective linearised at the plan.

Args:
    problem, states, controls, plan, objective, absolute_tolerance, relative_tolerance: as for qel.verify;
        a qel.Plan brings the multipliers of its file's "multipliers" member, if it has one.
    multipliers: a dict {"equality": array, "inequality": array} (or a pair), one entry per row of A_eq and
        A_ub (they take the place of a plan's), in the sign of the Lagrangian c'z + y_eq'(A_eq z - b_eq) + y_ub'(A_ub z - b_ub), y_ub >= 0;
        qel.multipliers_from_linprog and qel.multipliers_from_cvxopt convert a solver's result.
    optimality_absolute_tolerance, optimality_relative_tolerance: optimality passes when the plan is
        feasible and gap <= absolute + relative * |plan cost|.

Raises TypeError for multipliers that are not arrays; wrong lengths and NaN are findings of the result.
)";

}  // namespace

// The lambdas capture hooks by value because they run after this function has returned, when the
// caller's CertifyHooks may be gone.
void register_certify(py::module_& module, const CertifyHooks& hooks) {
  py::class_<PyCertification>(
      module, "Certification",
      "The certifying check of one plan: the verification report beside the proven optimality bound.")
      .def_property_readonly(
          "optimality", [hooks](const PyCertification& c) { return hooks.check_status(c.report.optimality); },
          "numerical_pass when the plan is feasible and the proven gap is within the optimality tolerance; "
          "unsupported otherwise (with the bound when one was proven); invalid_input for bad multipliers.")
      .def_property_readonly(
          "lower_bound", [](const PyCertification& c) { return c.report.lower_bound; },
          "A proven lower bound on the optimal cost (rounded down; -inf when the multipliers bound nothing), "
          "or None.")
      .def_property_readonly(
          "gap", [](const PyCertification& c) { return c.report.gap; },
          "A proven upper bound on plan cost minus optimal cost (rounded up), or None.")
      .def_property_readonly(
          "plan_cost", [](const PyCertification& c) { return c.report.plan_cost; },
          "An upper bound of the plan's exact cost, or None.")
      .def_property_readonly(
          "multiplier_source", [](const PyCertification& c) { return std::string(certify::to_string(c.report.multipliers)); },
          "Where the multipliers came from: 'given', 'glpk', or 'none' when no bound was proven.")
      .def_property_readonly(
          "diagnostics", [](const PyCertification& c) { return c.report.diagnostics; },
          "The certifying step's findings (the verification's are in report.diagnostics).")
      .def_property_readonly(
          "report", [](const PyCertification& c) { return c.verification; },
          "The qel.Report of the verification, whose optimality stays unsupported.")
      .def("__repr__", [](const PyCertification& c) {
        // Python's float repr prints the shortest digits that read back as the same value, and it
        // handles -inf; an absent bound prints as None.
        const auto number = [](const std::optional<double>& v) {
          return v ? py::repr(py::float_(*v)).cast<std::string>() : std::string("None");
        };
        return std::string("qel.Certification(optimality=") + std::string(status_name(c.report.optimality)) +
               ", lower_bound=" + number(c.report.lower_bound) + ", gap=" + number(c.report.gap) + ")";
      });

  module.def(
      "export_program", [hooks](py::handle problem) { return export_dict(hooks.problem_of(problem)); },
      py::arg("problem"), kExportDoc);

  module.def(
      "certify",
      [hooks](py::handle problem, py::handle states, py::handle controls, py::handle multipliers, py::handle plan,
              std::optional<double> objective, double absolute_tolerance, double relative_tolerance,
              double optimality_absolute_tolerance, double optimality_relative_tolerance) {
        const problem::ResolvedProblem resolved = hooks.problem_of(problem);
        const auto& model = resolved->model();
        verification::TrajectoryWitness witness;
        std::optional<certify::Multipliers> given;
        // True when the objective value comes from the caller. It decides whether the task below
        // fills in the verifier's own value, and it is passed on to the qel.Report.
        bool claimed = objective.has_value();
        if (!plan.is_none()) {
          // Multipliers are left out of this test because they may be given beside a plan.
          if (!states.is_none() || !controls.is_none() || objective) {
            throw py::value_error("a plan brings its states, controls and objective; pass plan alone");
          }
          // The file belongs to the Python plan object, so the witness and the multipliers are
          // copied out and the plan can be used again.
          const io::PlanFile& file = *hooks.plan_of(plan);
          witness = file.witness;
          // A plan that claims no problem is taken to be for the problem it is checked against.
          if (!file.claimed_problem) witness.problem = resolved->identity();
          if (file.multipliers) given = certify::Multipliers{file.multipliers->equality, file.multipliers->inequality};
          claimed = true;
        } else {
          if (states.is_none() || controls.is_none()) throw py::type_error("certify() needs states and controls, or a plan");
          witness.problem = resolved->identity();
          // The last argument spells out the expected shape: horizon 10 and state dimension 2 give
          // "(T + 1, n) = (11, 2)".
          witness.states = read_plan_rows(states, "states",
                                          "(T + 1, n) = (" + std::to_string(model.horizon() + 1) + ", " +
                                              std::to_string(model.state_dimension) + ")");
          witness.controls = read_plan_rows(
              controls, "controls",
              "(T, m) = (" + std::to_string(model.horizon()) + ", " + std::to_string(model.input_dimension) + ")");
          if (objective) witness.original_objective = *objective;
        }
        // Comes after the plan branch so that an explicit argument overwrites the plan's
        // multipliers. With neither, given stays empty.
        if (!multipliers.is_none()) given = read_multipliers(multipliers);
        const certify::CertificationOptions options{optimality_absolute_tolerance, optimality_relative_tolerance};
        // The lambda uses these locals by reference, which holds because run_interruptible waits
        // for the task before it returns or throws.
        certify::CertificationReport report = run_interruptible([&](std::stop_token stop) {
          if (!claimed) {
            // No claim: the verifier's own value stands in, as in verify().
            if (const std::optional<double> value =
                    verification::recompute_objective(*resolved, witness.states, witness.controls)) {
              witness.original_objective = *value;
            }
          }
          // The empty second member is the deadline: no time limit applies, and Ctrl-C stops the
          // work through the token.
          const RunControl control{std::move(stop), std::nullopt, absolute_tolerance, relative_tolerance};
          return certify::certify_plan(resolved, witness, control, given, options);
        });
        // Has to come before report is moved on the next line, because the hook reads
        // report.verification.
        py::object verification = hooks.report_of(report.verification, claimed);
        return PyCertification{std::move(report), std::move(verification)};
      },
      py::arg("problem"), py::arg("states") = py::none(), py::arg("controls") = py::none(),
      py::arg("multipliers") = py::none(), py::kw_only(), py::arg("plan") = py::none(),
      py::arg("objective") = py::none(), py::arg("absolute_tolerance") = 1e-9, py::arg("relative_tolerance") = 1e-9,
      py::arg("optimality_absolute_tolerance") = 1e-8, py::arg("optimality_relative_tolerance") = 1e-6, kCertifyDoc);
}

}  // namespace qel::python
