// The `qel` Python module (its compiled part, `qel._core`): problems from NumPy arrays, verification of a
// solver's plan given as NumPy arrays, and the verification report as Python values.
//
// Verification runs the library's `verify_trajectory` on a worker thread with the GIL released; Ctrl-C
// requests its stop token and raises KeyboardInterrupt (see interruptible.h). Library findings are values of
// the report, never exceptions; exceptions are for arguments of the wrong type (TypeError) or shape
// (ValueError) and for input that cannot become a problem (InputError).
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include "python/arrays.h"
#ifdef QEL_HAVE_CERTIFY
#include "python/certify.h"
#endif
#include "python/errors.h"
#include "python/interruptible.h"
#include "python/json_value.h"
#include "python/problem_arrays.h"
#include "python/stage_costs.h"
#include "python/report_pool.h"
#include "qel/cli/command.h"
#include "qel/core/diagnostic.h"
#include "qel/core/escape.h"
#include "qel/core/run_control.h"
#include "qel/core/status.h"
#include "qel/core/vector_sequence.h"
#include "qel/io/plan_file.h"
#include "qel/io/problem_file.h"
#include "qel/io/report_json.h"
#include "qel/optimization/objective.h"
#include "qel/plan/reachable_plan.h"
#include "qel/problem/publication.h"
#include "qel/verification/batch.h"
#include "qel/verification/trajectory.h"

namespace qel::python {
namespace {

namespace py = pybind11;

// The Python enumerations, created once from the library's name tables and kept for the process's life.
struct Enumerations {
  // These are owned references held as raw pointers. A raw pointer has no destructor, so nothing
  // here touches Python when static objects are destroyed at process exit.
  PyObject* severity = nullptr;
  PyObject* termination = nullptr;
  PyObject* check_status = nullptr;
};
// Filled while the module is initialised and read by enum_value afterwards. The pointers are null
// until then, so no status can be converted before the make_enum calls.
Enumerations g_enums;

// Builds an IntEnum whose values run from 0 to count - 1, with the names taken from name_of. The
// count has to match the C++ enumeration: one too few and enum_value raises ValueError for the
// last value, one too many and name_of is asked for a value that does not exist.
template <class Names>
PyObject* make_enum(py::module_& module, const char* name, const char* doc, int count, Names&& name_of) {
  py::list members;
  // The list keeps numeric order, so with count = 5 the members get the values 0 to 4, the same
  // integers that static_cast gives for the C++ enumerators.
  for (int value = 0; value < count; ++value) {
    members.append(py::make_tuple(py::str(std::string(name_of(value))), value));
  }
  // Uses the functional form of IntEnum with (name, value) pairs. The module argument sets
  // __module__, which pickle needs to find the class again as a member of qel.
  py::object type = py::module_::import("enum").attr("IntEnum")(name, members, py::arg("module") = "qel");
  type.attr("__doc__") = doc;
  // Printed as the library prints them: the bare name ("numerical_pass"), in str() and in f-strings alike.
  type.attr("__str__") =
      py::cpp_function([](py::handle self) { return self.attr("name"); }, py::is_method(type), py::name("__str__"));
  // is_method makes the function bind to the instance on attribute access, as a Python def would;
  // without it, self would not be passed.
  type.attr("__format__") = py::cpp_function(
      [](py::handle self, py::handle spec) {
        // The format spec is applied to the name, so a width such as :>16 pads the text.
        // Formatting the member itself would treat it as an integer.
        return py::module_::import("builtins").attr("format")(self.attr("name"), spec);
      },
      py::is_method(type), py::name("__format__"));
  module.attr(name) = type;
  // Gives up ownership to the caller, which stores the pointer for the life of the process. The
  // module attribute set above holds a separate reference.
  return type.release().ptr();
}

// Calls the Python class with the integer, which returns the existing member and not a new object,
// so identity comparisons in Python work. Needs the GIL.
template <class Enum>
py::object enum_value(PyObject* type, Enum value) {
  return py::reinterpret_borrow<py::object>(type)(static_cast<int>(value));
}

// The storage of reports whose Python objects are gone, for the next verifications to fill. Never destroyed:
// a report may be let go by Python after the module's static objects are gone.
ReportPool& g_reports = *new ReportPool;

// What a qel.Problem holds. The published form is what gets verified, and the file is what to_json
// and pickling write, so both must come from the same publication; publish_file is where they are
// put together.
struct PyProblem {
  problem::ResolvedProblem resolved;
  // What it was published from, so that it can be written as a problem file (to travel to another process).
  std::shared_ptr<const io::ProblemFile> file;
};

// What a qel.Report holds. The C++ report is const and shared, while the two Python members are
// caches. They have to start as None and not as default py::object values, because the getters
// test is_none() and an empty handle is not None.
struct PyReport {
  std::shared_ptr<const verification::TrajectoryVerificationReport> report;
  // False when the caller gave no objective and the verifier's own value was put in its place.
  bool is_objective_claimed = true;
  py::object residual_list;   // built on first access
  py::object residual_array;  // built on first access
};

// What a qel.Plan holds: the file as read, with its witness, the problem it claims, if any, and
// the multipliers, if any. Readers take copies, so one plan can be checked many times.
struct PyPlan {
  io::PlanFile file;
};

// Publishes as the `qel` command does, without the GIL; a refusal is raised with the command's message,
// `prefix` naming the file ("PATH: ") or nothing.
PyProblem publish_file(io::ProblemFile authored, const std::string& prefix) {
  // Moved to the heap before publishing, because the same file is read by publish() and then kept
  // in the PyProblem. It is const, so the two cannot drift apart.
  auto file = std::make_shared<const io::ProblemFile>(std::move(authored));
  // Publishing runs inside a lambda so that the GIL is held again before a refusal is raised or a
  // result is wrapped.
  problem::PublicationResult result = [&] {
    py::gil_scoped_release release;
    return problem::publish(file->definition, file->request());
  }();
  // Both refusal tests end in functions that do not return, so the std::get at the end finds a
  // published problem.
  if (auto* finding = std::get_if<Diagnostic>(&result)) {
    raise_refusal(prefix + "problem refused: ", *finding);
  }
  // Arithmetic that failed during validation is kept apart from a finding: this overload has no
  // Diagnostic to attach, so the exception's diagnostic attribute stays None.
  if (auto* failure = std::get_if<evidence::ArithmeticFailure>(&result)) {
    raise_refusal(prefix + "problem refused: ", *failure);
  }
  return PyProblem{std::get<problem::ResolvedProblem>(std::move(result)), std::move(file)};
}

// Unwraps a reader's result or raises its error as qel.InputError. It raises a Python exception,
// so it must be called with the GIL held, which is why callers wrap the read and not this function
// in read_without_gil.
template <class T>
T take_input(io::InputResult<T> result) {
  if (auto* error = std::get_if<io::InputError>(&result)) {
    raise_input_error(*error);
  }
  return std::get<T>(std::move(result));
}

// The path as the caller wrote it: a str or any os.PathLike.
std::string path_text(py::handle path) {
  // os.fspath returns a str unchanged, calls __fspath__ on path objects and raises TypeError for
  // values such as numbers.
  return py::str(py::module_::import("os").attr("fspath")(path)).cast<std::string>();
}

// Reads a file without the GIL: reading large files leaves other Python threads running.
template <class Read>
auto read_without_gil(Read&& read) {
  // The GIL is taken back when this scope ends, also when read() throws. The callable must not
  // touch Python objects, so callers convert the path to std::string first.
  py::gil_scoped_release release;
  return read();
}

PyProblem problem_from_file(py::handle path) {
  // The conversion needs the GIL, so it is done before the read; the lambda below then uses just
  // this local string.
  const std::string text = path_text(path);
  // The prefix applies to a refusal by the library: for a file p.json the message starts with
  // "p.json: problem refused: ". A fault of the reader is raised earlier, inside take_input,
  // without this prefix.
  return publish_file(take_input(read_without_gil([&] { return io::read_problem_file(text); })),
                      escaped(text) + ": ");
}

// A plan is only read here, not compared with a problem. Whether it fits one is settled when it is
// verified, so there is no publication step as there is for problems.
PyPlan plan_from_file(py::handle path) {
  const std::string text = path_text(path);
  return PyPlan{take_input(read_without_gil([&] { return io::read_plan_file(text); }))};
}

PyProblem problem_from_dict(py::dict document) {
  // Two separate faults can be raised: json_value refuses values that have no JSON form, and
  // read_problem refuses a document with the wrong layout. The GIL stays held, because the first
  // step walks Python objects. The prefix is empty because there is no path to name.
  return publish_file(take_input(io::read_problem(take_input(json_value(document)))), "");
}

// Arrays end up as a ProblemFile like the other sources, so a problem built from arrays can be
// pickled and written with to_json in the same way.
PyProblem problem_from_arrays(problem::ProblemDefinition definition) {
  io::ProblemFile file;  // the policy and uncertainty structure a problem file has by default
  file.definition = std::move(definition);
  return publish_file(std::move(file), "");
}

// A 2-D float64 copy of rows that all have `width` entries.
py::array_t<double> matrix_of(const VectorSequence& rows, const char* name) {
  // The first row sets the width; no rows at all gives an array of shape (0, 0).
  const std::size_t width = rows.empty() ? 0 : rows.front().size();
  // Has to pass before the array is made. The values are copied as one flat run, so a row of
  // another length would shift the rows after it.
  for (const std::span<const double> row : rows) {
    if (row.size() != width) {
      throw py::value_error(std::string("the plan's ") + name +
                            " differ in length; verify(problem, plan=plan) "
                            "checks the plan as it stands");
    }
  }
  // A new array in C order, where rows follow each other without gaps. Rows {1, 2} and {3, 4} are
  // stored as 1, 2, 3, 4, which is what the flat copy below writes.
  py::array_t<double> array({rows.size(), width});
  double* out = array.mutable_data();
  std::ranges::copy(rows.values(), out);
  return array;
}

// The run control's deadline, `seconds` from now; a span beyond the clock's range is no limit at all.
std::optional<Clock::time_point> deadline_after(double seconds) {
  // Written as a negated comparison so that NaN is refused too, since NaN >= 0.0 is false. -1
  // fails the same test, infinity is caught by isinf, and 0 is accepted as a deadline that is
  // already due.
  if (!(seconds >= 0.0) || std::isinf(seconds)) {
    throw py::value_error("deadline must be a finite number of seconds, at least 0");
  }
  return deadline_after_seconds(seconds);
}

// Builds one request from either the plan or the arrays, runs it on the worker thread and wraps
// the report. Faults in the arguments are raised before the worker starts; what is found about the
// plan itself comes back in the report.
PyReport verify(const PyProblem& problem, py::handle states, py::handle controls, const PyPlan* plan,
                std::optional<double> objective, std::optional<std::string> identity, double absolute_tolerance,
                double relative_tolerance, std::optional<double> deadline, std::uint64_t residual_limit,
                bool validated) {
  const problem::ResolvedProblem& resolved = problem.resolved;
  const model::SystemStorage& model = resolved->model();
  const std::size_t n = model.state_dimension;
  const std::size_t m = model.input_dimension;
  const std::size_t horizon = model.horizon();
  // An absolute point in time, taken before the arrays are read, so the time spent converting them
  // counts against the deadline.
  std::optional<Clock::time_point> stop_at;
  if (deadline) {
    stop_at = deadline_after(*deadline);
  }

  verification::TrajectoryVerificationRequest request;
  // Stays true on the plan path, because a plan file brings its own objective value.
  bool is_objective_claimed = true;
  if (plan != nullptr) {
    // A mix is refused instead of letting one source win silently. identity belongs to the test
    // because the plan's own claim, or its absence, decides the binding.
    if (!states.is_none() || !controls.is_none() || objective || identity) {
      throw py::value_error("a plan brings its states, controls, objective and identity; pass plan alone");
    }
    // A copy, because the request is moved into the verifier later and the Python plan must stay
    // usable.
    request.witness = plan->file.witness;
    // A plan that claims no problem is taken to be for the problem it is checked against, as by `qel verify`.
    if (!plan->file.claimed_problem) {
      // Changes the copy in the request; the plan object still claims no problem and can be
      // checked against another one.
      request.witness.problem = resolved->identity();
    }
  } else {
    // Either one missing is an error. This also covers verify(problem) called with nothing else.
    if (states.is_none() || controls.is_none()) {
      throw py::type_error("verify() needs states and controls, or a plan");
    }
    // An identity given by the caller is stored as it is, even when it differs from this
    // problem's. The mismatch is then for the binding check to report, not an exception here.
    request.witness.problem = identity ? *identity : resolved->identity();
    // The last argument spells out the expected shape: horizon 10 and n = 2 give "(T + 1, n) =
    // (11, 2)", and the controls below get T = 10 rows.
    request.witness.states = read_plan_rows(
        states, "states", "(T + 1, n) = (" + std::to_string(horizon + 1) + ", " + std::to_string(n) + ")");
    request.witness.controls =
        read_plan_rows(controls, "controls", "(T, m) = (" + std::to_string(horizon) + ", " + std::to_string(m) + ")");
    // When this is false, the witness has no meaningful objective yet; the task below supplies one
    // before the verifier reads it.
    is_objective_claimed = objective.has_value();
    if (objective) {
      request.witness.original_objective = *objective;
    }
  }
  request.residual_limit = residual_limit;

  // Takes a report object from the pool to be filled. While it is a unique_ptr it belongs to this
  // call alone, so if the run below throws, it is destroyed and no half-filled report reaches
  // Python.
  std::unique_ptr<verification::TrajectoryVerificationReport> report = g_reports.take();
  // The task works on this function's locals by reference. That is sound because run_interruptible
  // waits for the task on each way out, also after Ctrl-C.
  run_interruptible([&](std::stop_token stop) {
    // Done inside the task, so that this evaluation runs without the GIL too. It must come before
    // the request is moved into the verifier below.
    if (!is_objective_claimed) {
      // No claim: the verifier's own value stands in, so the objective check says only that it evaluates.
      if (const std::optional<double> value =
              verification::recompute_objective(*resolved, request.witness.states, request.witness.controls)) {
        // If the objective could not be evaluated, this is skipped and the witness keeps the value
        // it was created with.
        request.witness.original_objective = *value;
      }
    }
    // Built inside the task because the stop token exists only there. It is moved in, as the task
    // has no other use for it.
    const RunControl control{std::move(stop), stop_at, absolute_tolerance, relative_tolerance};
    // The validated variant returns a new report that is assigned over the pooled one, while the
    // ordinary path writes straight into the pooled storage.
    if (validated) {
      *report = verification::verify_trajectory_validated(resolved, std::move(request), control,
                                                          cli::admitted_lp_method());
      // The value means nothing: run_interruptible keeps the result in a std::optional, which
      // cannot hold void, so the task has to return something.
      return true;
    }
    verification::verify_trajectory_into(*report, resolved, std::move(request), control, cli::admitted_lp_method());
    return true;
  });
  // share() turns the report into the shared, const form that PyReport holds. The two None values
  // mark the residual caches as not built yet.
  return PyReport{g_reports.share(std::move(report)), is_objective_claimed, py::none(), py::none()};
}

// A problem as it travels to another process: its problem file and its identity.
py::tuple problem_state(const PyProblem& problem) {
  // Writing needs no Python object, so it runs without the GIL. The lambda ends the release before
  // the tuple is made.
  const std::string text = [&] {
    py::gil_scoped_release release;
    return io::write_problem(*problem.file);
  }();
  // The pair is what problem_from_state expects, in this order: the file as bytes, then the
  // identity. to_json returns the first entry on its own.
  return py::make_tuple(py::bytes(text), problem.resolved->identity());
}

// The problem published again from its file on arrival; an identity that differs from the one it left with
// (a file changed on the way, a library that encodes differently) is refused with qel.InputError.
PyProblem problem_from_state(const py::tuple& state) {
  // Pickle data comes from outside, so the size is tested before the entries are indexed.
  if (state.size() != 2) throw py::value_error("a pickled qel.Problem holds its problem file and its identity");
  // The cast accepts bytes, as pickling stores them, and also str, which from_json may pass on.
  const std::string text = state[0].cast<std::string>();
  const std::string identity = state[1].cast<std::string>();
  // The problem is published from scratch and its identity computed anew, so the comparison below
  // tests the content and not a stored label. The word "problem" stands where a file name would be
  // in the reader's messages.
  PyProblem problem = publish_file(take_input(read_without_gil([&] { return io::read_problem_text(text, "problem"); })), "");
  if (problem.resolved->identity() != identity) {
    // The two zeros are the line and column, which raise_input_error turns into None, as there is
    // no position to report.
    raise_input_error(io::InputError{"problem", 0, 0, "",
                                     "identity on arrival " + problem.resolved->identity() + " differs from " + identity});
  }
  return problem;
}

// One plan of verify_many: a qel.Plan, a plan document (dict, or its JSON text as str or bytes), or a
// (states, controls, objective) tuple of
// float64 arrays, as verify() takes them; a plan that claims no problem is taken to be for `resolved`.
verification::TrajectoryWitness witness_of(py::handle item, const problem::ResolvedProblem& resolved) {
  // Each branch below fills this local file, and the shared ending then settles the identity. A
  // qel.Plan is copied into it, so the caller's plan is not changed.
  io::PlanFile file;
  if (py::isinstance<PyPlan>(item)) {
    file = item.cast<const PyPlan&>().file;
  } else if (py::isinstance<py::dict>(item)) {
    // Goes through the same two steps as the qel.Plan constructor, so a dict is accepted or
    // refused in the same way in both places.
    file = take_input(io::read_plan(take_input(json_value(item.cast<py::dict>()))));
  } else if (py::isinstance<py::str>(item) || py::isinstance<py::bytes>(item)) {
    // The cast works for str and bytes alike and gives a C++ copy that the reader can parse.
    const std::string text = item.cast<std::string>();
    file = take_input(io::read_plan_text(text, "plan"));
  } else if (py::isinstance<py::tuple>(item) && py::len(item) == 3) {
    const auto tuple = item.cast<py::tuple>();
    // The shape text has no numbers here, unlike in verify().
    file.witness.states = read_plan_rows(tuple[0], "states", "(T + 1, n)");
    file.witness.controls = read_plan_rows(tuple[1], "controls", "(T, m)");
    // The third entry is required and must convert to a float, so a tuple cannot leave the
    // objective open; verify_many() therefore marks its reports as claimed.
    file.witness.original_objective = tuple[2].cast<double>();
  } else {
    throw py::type_error(
        "verify_many() takes plans as qel.Plan, dict, plan document text or (states, controls, objective) tuples");
  }
  // A tuple sets no claimed problem, so it gets the identity of resolved. A plan that claims
  // another problem keeps its claim.
  if (!file.claimed_problem) file.witness.problem = resolved->identity();
  // The move is spelled out because a member of a local variable is not moved automatically on
  // return; without it, the states and controls would be copied.
  return std::move(file.witness);
}

// Every plan read first (with the GIL), then all verified across `workers` threads without it; Ctrl-C stops
// them all through the one stop token.
std::vector<PyReport> verify_many(const PyProblem& problem, py::iterable plans, unsigned workers,
                                  double absolute_tolerance, double relative_tolerance, std::optional<double> deadline,
                                  std::uint64_t residual_limit) {
  const problem::ResolvedProblem& resolved = problem.resolved;
  std::vector<verification::TrajectoryVerificationRequest> requests;
  // Takes one pass over the iterable, so a generator works. A plan that cannot be read raises
  // here, before any verification has started, and no partial list is returned.
  for (py::handle item : plans) {
    // emplace_back returns the new element, so the witness is moved straight into the request. The
    // verifier's reports come back in the order of this vector.
    requests.emplace_back().witness = witness_of(item, resolved);
    requests.back().residual_limit = residual_limit;
  }
  // Computed after all plans have been read, so reading does not count against it. It is one point
  // in time for the whole batch: with deadline=2, all plans together have two seconds, not two
  // each.
  const std::optional<Clock::time_point> stop_at =
      deadline ? std::optional<Clock::time_point>(deadline_after(*deadline)) : std::nullopt;
  // One interruptible task for the whole batch. The worker threads are started by the library
  // beneath it, so the single stop token reaches them all.
  std::vector<verification::TrajectoryVerificationReport> reports = run_interruptible([&](std::stop_token stop) {
    const RunControl control{std::move(stop), stop_at, absolute_tolerance, relative_tolerance};
    // The requests are moved away here and must not be used after this call.
    return verification::verify_many(resolved, std::move(requests), control, workers, cli::admitted_lp_method());
  });
  std::vector<PyReport> out;
  out.reserve(reports.size());
  for (auto& report : reports) {
    // The reports were made by the library in one vector, so each is moved into its own shared
    // object instead of coming from the pool. true says the objective was claimed, as each form of
    // plan brings one.
    out.push_back(PyReport{std::make_shared<const verification::TrajectoryVerificationReport>(std::move(report)), true,
                           py::none(), py::none()});
  }
  return out;
}

// The result of `qel.check`: the reachable-plan check of one stage, as `qel check` runs it.
struct PyCheck {
  std::uint64_t stage = 0;
  plan::ReachablePlanResult result;
  // Computed once, right after the check, while the stage set and the inner set still exist; the
  // result keeps just these findings.
  std::vector<Diagnostic> refused_by;
  py::object trajectory;  // a Report, or None
};

// The inner set: a set file (str or os.PathLike) or a dict with a set file's layout.
sets::SetHandle read_inner(py::handle inner) {
  // A dict is tested first, because path_text would refuse it with a TypeError about paths.
  if (py::isinstance<py::dict>(inner)) {
    return take_input(io::read_set(take_input(json_value(inner))));
  }
  // Converted while the GIL is held; the lambda then reads the file using just this string.
  const std::string path = path_text(inner);
  return take_input(read_without_gil([&] { return io::read_set_file(path); }));
}

// Finds the stage's set, reads the inner set, runs the check on the worker thread and then
// collects the refusal reasons. A bad stage or an unreadable inner set raises; whatever the check
// itself finds is part of the result.
PyCheck check(const PyProblem& problem, const PyPlan& plan, std::uint64_t stage, py::handle inner,
              std::uint64_t budget, double absolute_tolerance, double relative_tolerance,
              std::optional<double> deadline) {
  const problem::ResolvedProblem& resolved = problem.resolved;
  // Settled before the inner set is read, so a wrong stage is reported without opening a file.
  const std::variant<sets::SetHandle, cli::StageRefusal> stage_set = cli::stage_set(resolved, stage);
  if (const auto* refusal = std::get_if<cli::StageRefusal>(&stage_set)) {
    // The stage number is put in front of the library's text, for example "stage 12: " and then
    // the reason.
    throw py::value_error("stage " + std::to_string(stage) + ": " + refusal->message);
  }
  // Refers into the variant above, which lives until the function ends and so outlasts the task
  // that uses it.
  const sets::SetHandle& set = std::get<sets::SetHandle>(stage_set);
  const sets::SetHandle inner_set = read_inner(inner);
  // Set after the inner set has been read, so the time limit covers the check and not the file
  // access.
  std::optional<Clock::time_point> stop_at;
  if (deadline) {
    stop_at = deadline_after(*deadline);
  }
  // A copy, because the plan is const here and the claimed problem may have to be filled in for
  // this call.
  verification::TrajectoryWitness witness = plan.file.witness;
  // A plan that claims no problem is taken to be for the problem it is checked against, as by `qel check`.
  if (!plan.file.claimed_problem) {
    witness.problem = resolved->identity();
  }
  PyCheck out;
  out.stage = stage;
  // The sets, the witness and the control values are used by reference from the worker thread;
  // run_interruptible does not leave this frame before the task has ended.
  out.result = run_interruptible([&](std::stop_token stop) {
    const RunControl control{std::move(stop), stop_at, absolute_tolerance, relative_tolerance};
    return cli::check_stage(resolved, stage, set, inner_set, witness, budget, control);
  });
  // Needs both sets again, since a difference in dimension or labels between them is one of the
  // reasons that can be listed.
  out.refused_by = cli::refusal_reasons(out.result, set, inner_set);
  // Set explicitly, because a default py::object is an empty handle, which cannot be handed to
  // Python. With no trajectory in the result, the attribute reads as None.
  out.trajectory = py::none();
  if (out.result.trajectory) {
    // Copies the report out of the optional: PyReport needs shared ownership, and the original
    // stays in the result. The objective counts as claimed, because a plan brings one.
    out.trajectory = py::cast(PyReport{
        std::make_shared<const verification::TrajectoryVerificationReport>(*out.result.trajectory), true,
        py::none(), py::none()});
  }
  return out;
}

// Converts the residuals on the first access and keeps the list in the report object, so later
// accesses cost nothing and return the same list. Takes self by non-const reference for that
// reason.
py::object residual_list(PyReport& self) {
  if (self.residual_list.is_none()) {
    // Created at its final length and then filled by index.
    py::list list(self.report->residuals.size());
    for (std::size_t i = 0; i < self.report->residuals.size(); ++i) {
      // Casts a reference, so each Python object gets its own copy of the entry and can outlive
      // the report.
      list[i] = py::cast(self.report->residuals[i]);
    }
    self.residual_list = std::move(list);
  }
  return self.residual_list;
}

// One record per residual, filled in place: field as fixed-width UCS-4 text (fields are ASCII), then the
// three numbers and the flag, packed without padding.
py::object residual_array(PyReport& self) {
  // The array is cached like the list above. A report nobody asks for arrays never pays for either
  // form.
  if (!self.residual_array.is_none()) {
    return self.residual_array;
  }
  const auto& residuals = self.report->residuals;
  // Starts at 1 so that a report without residuals still gets a text column of one character.
  std::size_t width = 1;
  for (const auto& entry : residuals) {
    // The text column has one width for all records, so the longest field decides it.
    width = std::max(width, entry.field.size());
  }
  // NumPy stores each character of a U column in 4 bytes. A longest field of 14 characters, such
  // as dynamics[3][0], gives 56 bytes.
  const std::size_t text_bytes = 4 * width;
  py::module_ numpy = py::module_::import("numpy");
  py::dict spec;
  spec["names"] = py::make_tuple("field", "violation", "scale", "tolerance", "satisfied");
  spec["formats"] = py::make_tuple("U" + std::to_string(width), "f8", "f8", "f8", "?");
  // With 56 bytes of text, violation starts at 56, scale at 64, tolerance at 72 and satisfied at
  // 80. These numbers must agree with the memcpy offsets in the loop below.
  spec["offsets"] = py::make_tuple(0, text_bytes, text_bytes + 8, text_bytes + 16, text_bytes + 24);
  // Three doubles and one flag follow the text: 3 * 8 + 1 = 25 bytes, so 56 bytes of text make
  // records of 81 bytes.
  spec["itemsize"] = text_bytes + 25;
  py::object dtype = numpy.attr("dtype")(spec);
  // Starting from zeros matters for fields shorter than the column: the loop writes just their
  // characters, and NumPy drops the trailing zero characters when it reads the text.
  py::array array = numpy.attr("zeros")(residuals.size(), dtype).cast<py::array>();
  // A byte pointer, because the records are packed and are addressed by byte offset. It is moved
  // from record to record by the loop.
  auto* out = static_cast<char*>(array.mutable_data());
  for (const auto& entry : residuals) {
    for (std::size_t c = 0; c < entry.field.size(); ++c) {
      // The cast through unsigned char keeps a byte above 127 from being sign-extended into a huge
      // code point where char is signed.
      const auto code = static_cast<char32_t>(static_cast<unsigned char>(entry.field[c]));
      // memcpy is used because the records are packed: the second record of 81 bytes starts at an
      // odd address, where a direct store of a wider type would be misaligned.
      std::memcpy(out + 4 * c, &code, 4);
    }
    std::memcpy(out + text_bytes, &entry.violation, 8);
    std::memcpy(out + text_bytes + 8, &entry.scale, 8);
    std::memcpy(out + text_bytes + 16, &entry.tolerance, 8);
    // Copied into a local bool first, so that exactly one byte holding 0 or 1 is written, as the ?
    // format expects.
    const bool satisfied = entry.satisfied;
    std::memcpy(out + text_bytes + 24, &satisfied, 1);
    // Has to equal the itemsize given above; otherwise the next record would be written at the
    // wrong place.
    out += text_bytes + 25;
  }
  // Comes after the last write. The same array is returned on each access, so a caller who could
  // write to it would change what later readers see.
  array.attr("flags").attr("writeable") = false;
  self.residual_array = std::move(array);
  return self.residual_array;
}

// Python's repr gives the shortest digits that read back as the same double: 0.1 prints as 0.1,
// where std::to_string would give 0.100000. It calls into Python and so needs the GIL.
std::string repr_double(double value) { return py::repr(py::float_(value)).cast<std::string>(); }

// By the rule for residuals, a scale of 100 with the default tolerances allows a violation of up
// to 1e-9 + 1e-9 * 100 = 1.01e-7. The signature in the first line is written by hand and has to
// follow the defaults in the module.def call for verify.
constexpr const char* kVerifyDoc =
    R"(verify(problem, states=None, controls=None, *, plan=None, objective=None, identity=None, absolute_tolerance=1e-9, relative_tolerance=1e-9, deadline=None, residual_limit=1000000, validated=False) -> Report

Checks a plan against a published problem, independently of whoever computed it.

Every constraint of the problem and its objective are recomputed from the problem's own data with checked
floating-point arithmetic: the initial state, each state's and control's set, every dynamics row, and the
objective (the stage costs, if the problem has them, plus the terminal objective at the last state). Each
evaluated quantity becomes one residual of the report, in that order.
Findings about the plan are values in the report, never exceptions.

Args:
    problem: the qel.Problem the plan is meant to solve.
    states: x0 ... xT, shape (T + 1, n): a float64 numpy.ndarray in any layout (C or Fortran order,
        strided or reversed views) and either byte order, a nested sequence, or an integer array whose
        values float64 holds exactly, as SciPy takes arrays. The numbers are copied before verification
        starts.
    controls: u0 ... u(T-1), shape (T, m), taken as states are.
    plan: a qel.Plan (read from a plan file or dict) in place of states and controls; it brings its own
        objective and claimed identity (a plan that claims none is taken to be for this problem), and is
        checked exactly as `qel verify PROBLEM PLAN` checks the file.
    objective: the value the solver claims for the problem's objective, the whole sum the solver
        minimised. When omitted, the verifier's own value stands in for the claim, so the report's objective
        status then only says that the objective could be evaluated (report.objective_claimed is False).
    identity: the problem identity the plan claims to belong to; by default the problem's own. A plan
        that names another problem is refused by the binding check.
    absolute_tolerance, relative_tolerance: a residual is satisfied when
        absolute_tolerance + relative_tolerance * scale >= violation. The defaults are those of `qel verify`.
    deadline: seconds from now after which verification stops with termination resource_limit.
    residual_limit: the most residuals recorded; reaching it stops with resource_limit.
    validated: decide every residual on the real numbers instead of in rounded arithmetic (the recorded
        violations, scales and tolerances stay the rounded ones), refute a state outside a V-polyhedron by an
        exact Farkas certificate, and decide report.validated; report.exact_decisions and
        report.rounded_disagreements then count the residuals decided exactly and those where rounding
        would have decided otherwise.

The GIL is released while the library verifies. Ctrl-C stops the verification through the library's stop
token and raises KeyboardInterrupt.

Raises:
    TypeError: states or controls is not two-dimensional, or not float64 values: float32 and every other
        dtype, and every conversion that would round a value, are refused (the message names the expected
        values and shape). An array of the wrong shape, or one holding NaN or infinity, is a finding of the
        report instead.
    ValueError: deadline is negative or not finite, or a plan is given together with states, controls,
        objective or identity.
)";

// The word unlimited in the signature stands for the largest 64-bit unsigned value, which the
// binding of check gives as the default budget.
constexpr const char* kCheckDoc =
    R"(check(problem, plan, *, stage, inner, budget=unlimited, absolute_tolerance=1e-9, relative_tolerance=1e-9, deadline=None) -> CheckResult

The reachable-plan check of one stage, exactly as `qel check PROBLEM PLAN --stage K --inner SET` runs it:
the inner set must be admitted as an inner set of stage K's state set on exact structural evidence, the
plan's state at stage K must lie in it (decided exactly), and the whole plan must verify.

Args:
    problem: the qel.Problem; its state domain at `stage` must be a set.
    plan: a qel.Plan (from a plan file, or qel.Plan(dict) for arrays); a plan that claims no problem is
        taken to be for this one.
    stage: the state stage K whose set is checked.
    inner: the inner set, a set file (str or os.PathLike) or a dict with its layout. Its dimension and
        labels must equal those of the stage's set, the same labels in the same order.
    budget: the most primitives (rows, vertices) the inner set may have.
    absolute_tolerance, relative_tolerance, deadline: as for verify().

Findings are values of the result (result.diagnostics, and result.refused_by for the rules that refused
the inner set), never exceptions. The GIL is released while the library checks; Ctrl-C stops the check.

Raises:
    ValueError: stage is not a state stage of the problem, or its domain is not a set; deadline is
        negative or not finite.
    qel.InputError: the inner set file or dict cannot be read.
)";

}  // namespace
}  // namespace qel::python

// Runs once, on import. The order matters in places: a base class must be registered before the
// classes derived from it, and the enumerations and InputError have to exist before a bound
// function can use them. An exception thrown in here makes the import fail.
PYBIND11_MODULE(_core, module) {
  using namespace qel;
  using namespace qel::python;
  module.doc() =
      "Independent verification of plans for linear discrete-time control problems: the compiled part of qel.";
  // Every docstring opens with its own Python signature; the generated ones would name C++ handle types.
  py::options options;
  // Takes effect for as long as the options object lives, which is to the end of this function, so
  // it also covers what bind_stage_costs and register_certify define.
  options.disable_function_signatures();

  // The number 4 is the count of Severity values, named in the text above it. It has to grow with
  // the C++ enumeration, because enum_value passes plain integers to this class.
  g_enums.severity =
      make_enum(module, "Severity",
                "What kind of finding a Diagnostic is: invalid (malformed or inadmissible input), unsupported (outside "
                "what can be checked independently, or stopped), mismatch (disagrees with its reference), refuted (a "
                "claim shown false).",
                4, [](int value) { return io::severity_name(static_cast<Severity>(value)); });
  // Six values: the four that verification uses and two for synthesis. All six are registered, so
  // that a conversion cannot fail on the last two.
  g_enums.termination =
      make_enum(module, "Termination",
                "How a verification ended: completed (ran to its end; its checks may still have failed), cancelled (a "
                "stop was requested), resource_limit (deadline or residual limit reached), numerical_failure "
                "(arithmetic could not be carried out reliably), and two values that only synthesis operations use.",
                6, [](int value) { return termination_name(static_cast<Termination>(value)); });
  // Five values. The order is that of the C++ enumeration, since names are looked up by number.
  g_enums.check_status =
      make_enum(module, "CheckStatus",
                "The result of one check: not_checked (did not run), numerical_pass (passed), violation (ran, and the "
                "property is violated), invalid_input (malformed input, or input not matching its reference), "
                "unsupported (not available for this input, or not completed).",
                5, [](int value) { return status_name(static_cast<CheckStatus>(value)); });

  // Properties such as Report.diagnostics return vectors of this type, which pybind11 turns into
  // lists of these objects; that conversion needs the class to be registered.
  py::class_<Diagnostic>(module, "Diagnostic", "One finding of the library: severity, field path and message.")
      .def_property_readonly(
          "severity", [](const Diagnostic& d) { return enum_value(g_enums.severity, d.severity); },
          "The kind of finding, a qel.Severity.")
      .def_readonly("field", &Diagnostic::field,
                    "Dotted path of the input, stage or operation concerned, e.g. 'witness.states[3]'.")
      .def_readonly("message", &Diagnostic::message, "The fixed English message of the finding.")
      .def("__eq__", [](const Diagnostic& a, const Diagnostic& b) { return a == b; })
      .def("__repr__", [](const Diagnostic& d) {
        // The texts go through Python's repr, so quotes and control characters in them are escaped
        // as in a Python literal.
        return "qel.Diagnostic(" + io::severity_name(d.severity) + ", " +
               py::repr(py::str(d.field)).cast<std::string>() + ", " +
               py::repr(py::str(d.message)).cast<std::string>() + ")";
      });

  // Sets the class that the raise functions use, so it has to come before any call that could
  // refuse input. Defining the constructors further down does not call them, so its place among
  // the classes is otherwise free.
  register_input_error(module);

  // Takes the Python name Residual, which is why the C++ objective type called Residual is exposed
  // as ResidualNorm below.
  py::class_<verification::ResidualEntry>(
      module, "Residual",
      "One recomputed quantity of a verification: satisfied when tolerance >= violation, where tolerance = "
      "absolute_tolerance + relative_tolerance * scale.")
      .def_property_readonly(
          "field", [](const verification::ResidualEntry& r) { return r.field.view(); },
          "Path of the quantity, e.g. 'initial[0]', 'states[4].inequalities[1]', 'dynamics[3][0]', "
          "'objective'.")
      .def_readonly("violation", &verification::ResidualEntry::violation,
                    "How far the recomputed quantity is from what is required (>= 0).")
      .def_readonly("scale", &verification::ResidualEntry::scale,
                    "The magnitude the relative tolerance is applied to (>= 0).")
      .def_readonly("tolerance", &verification::ResidualEntry::tolerance, "The tolerance the violation is held to.")
      .def_readonly("satisfied", &verification::ResidualEntry::satisfied, "Whether tolerance >= violation.")
      .def("__eq__", [](const verification::ResidualEntry& a, const verification::ResidualEntry& b) { return a == b; })
      .def("__repr__", [](const verification::ResidualEntry& r) {
        // The field is passed by pointer and length, so it does not have to end in a zero byte.
        return "qel.Residual(" + py::repr(py::str(r.field.data(), r.field.size())).cast<std::string>() +
               ", violation=" + repr_double(r.violation) + ", scale=" + repr_double(r.scale) +
               ", tolerance=" + repr_double(r.tolerance) + ", satisfied=" + (r.satisfied ? "True" : "False") + ")";
      });

  // A set that can be given for the states or the controls of a problem. Its properties return the
  // rows in the order in which they are stored.
  py::class_<Polyhedron>(module, "HPolyhedron",
                         "The convex polyhedron { x : A x <= b, E x = f }, a set of states or controls.")
      .def(py::init([](py::handle a, py::handle b, py::handle e, py::handle f, std::string id) {
             // The arguments stay untyped handles, so that make_polyhedron and not pybind11
             // decides which arrays are accepted.
             return make_polyhedron(a, b, e, f, std::move(id));
           }),
           py::arg("A"), py::arg("b"), py::arg("E") = py::none(), py::arg("f") = py::none(), py::kw_only(),
           py::arg("id") = "polyhedron",
           "HPolyhedron(A, b, E=None, f=None, *, id='polyhedron')\n\n"
           "A (r, n) and b (r,) give the inequality rows, E (s, n) and f (s,) the equality rows (both or "
           "neither). Arrays are float64 (or exactly representable integers, or nested sequences). Raises "
           "qel.InputError when the library refuses the set (for example a non-finite coefficient).")
      .def_property_readonly(
          "dimension", [](const Polyhedron& p) { return p.set->descriptor.ambient_dimension; },
          "The number of coordinates n.")
      .def_property_readonly(
          "A",
          [](const Polyhedron& p) {
            // No owner is passed, so pybind11 copies the data. Changing the returned array does
            // not change the set, and each access makes a new array.
            return py::array_t<double>({p.inequalities.rows, p.inequalities.cols}, p.inequalities.values.data());
          },
          "The inequality matrix, shape (r, n); row i reads A[i] @ x <= b[i].")
      .def_property_readonly(
          "b",
          [](const Polyhedron& p) { return py::array_t<double>(p.inequality_rhs.size(), p.inequality_rhs.data()); },
          "The inequality right-hand side, shape (r,).")
      .def_property_readonly(
          "E",
          [](const Polyhedron& p) {
            // A copy as well, with the matrix read row by row in C order.
            return py::array_t<double>({p.equalities.rows, p.equalities.cols}, p.equalities.values.data());
          },
          "The equality matrix, shape (s, n).")
      .def_property_readonly(
          "f", [](const Polyhedron& p) { return py::array_t<double>(p.equality_rhs.size(), p.equality_rhs.data()); },
          "The equality right-hand side, shape (s,).")
      .def("__repr__", [](const Polyhedron& p) {
        return "qel.HPolyhedron(dimension=" + std::to_string(p.set->descriptor.ambient_dimension) +
               ", inequalities=" + std::to_string(p.inequalities.rows) +
               ", equalities=" + std::to_string(p.equalities.rows) + ")";
      });

  // Declared with Polyhedron as its base, so a Box has A, b, E and f too and is accepted wherever
  // an HPolyhedron is. The base has to be registered before this line.
  py::class_<Box, Polyhedron>(module, "Box", "The box lower <= x <= upper, an HPolyhedron.")
      .def(py::init([](py::handle lower, py::handle upper, std::string id) {
             return make_box(lower, upper, std::move(id));
           }),
           py::arg("lower"), py::arg("upper"), py::kw_only(), py::arg("id") = "box",
           "Box(lower, upper, *, id='box')\n\n"
           "lower and upper have one entry per coordinate; -inf and +inf leave a side open. Its rows are, for "
           "each coordinate i in order, x[i] <= upper[i] when upper[i] is finite, then -x[i] <= -lower[i] when "
           "lower[i] is finite, so residual 'states[k].inequalities[r]' names row r of that list. Raises "
           "ValueError for NaN, a lower bound of +inf or an upper bound of -inf.")
      .def_property_readonly(
          "lower", [](const Box& b) { return py::array_t<double>(b.lower->size(), b.lower->data()); },
          "The lower bounds.")
      .def_property_readonly(
          "upper", [](const Box& b) { return py::array_t<double>(b.upper->size(), b.upper->data()); },
          "The upper bounds.")
      .def("__repr__", [](const Box& b) {
        // Counts the rows, not the coordinates: lower (0, -inf) and upper (1, 5) have three finite
        // sides and so print inequalities=3 with dimension=2.
        return "qel.Box(dimension=" + std::to_string(b.set->descriptor.ambient_dimension) +
               ", inequalities=" + std::to_string(b.inequalities.rows) + ")";
      });

  // Has no constructor, so Python cannot create one directly. It serves as the common base of the
  // three classes that follow and must be registered before them.
  py::class_<Objective>(module, "Objective",
                        "A terminal objective, a function of the last state xT: qel.Linear, qel.Quadratic or "
                        "qel.ResidualNorm.");
  py::class_<Linear, Objective>(module, "Linear", "The linear objective c @ xT + offset.")
      .def(py::init([](py::handle c, double offset) { return make_linear(c, offset); }), py::arg("c"),
           py::arg("offset") = 0.0, "Linear(c, offset=0.0): c has one entry per state coordinate.");
  // c is a plain handle, so None reaches make_quadratic as it is. No test of definiteness takes
  // place until the problem is published.
  py::class_<Quadratic, Objective>(module, "Quadratic", "The quadratic objective 1/2 xT @ Q @ xT + c @ xT + offset.")
      .def(py::init([](py::handle q, py::handle c, double offset) { return make_quadratic(q, c, offset); }),
           py::arg("Q"), py::arg("c") = py::none(), py::arg("offset") = 0.0,
           "Quadratic(Q, c=None, offset=0.0): Q square (n, n), symmetric and positive semidefinite within "
           "tolerance (checked when the problem is made); c None is zero.");
  // The C++ type is the residual objective, not the ResidualEntry that Python knows as Residual.
  py::class_<Residual, Objective>(module, "ResidualNorm", "The residual objective ||M @ xT - target||_2.")
      .def(py::init([](py::handle map, py::handle target) { return make_residual(map, target); }), py::arg("M"),
           py::arg("target"), "ResidualNorm(M, target): M of shape (r, n), target of shape (r,).");

  // Placed after the options object is created, so that the signature setting applies to these
  // classes as well.
  bind_stage_costs(module);

  // There are two constructors, tried in the order they are defined: one positional dict fits the
  // first, and a call with A, B and the keyword arguments falls through to the second. Either way
  // the object ends up published, with its file kept for pickling.
  py::class_<PyProblem>(module, "Problem", "A published, immutable planning problem with its canonical identity.")
      .def(py::init(&problem_from_dict), py::arg("document"),
           "Problem(document)\n\n"
           "The problem a dict with the layout of a problem file describes (format 'qel.problem/1'), read by "
           "the same reader as a file: numbers are floats or ints, or strings in C99 hexadecimal form "
           "('0x1.999999999999ap-4') for exact values; NumPy arrays may stand for arrays. Raises qel.InputError "
           "with the JSON pointer of the first offending member, or with the library's finding when it refuses "
           "to publish the problem.\n")
      .def_static("from_file", &problem_from_file, py::arg("path"),
                  "Problem.from_file(path) -> Problem\n\n"
                  "Reads and publishes a problem file (str or os.PathLike), exactly as the qel command does. "
                  "Raises qel.InputError with the message the command prints for the same file: line and column "
                  "of malformed JSON, the JSON pointer of a wrong member, or the library's finding.")
      .def(py::init([](py::handle a, py::handle b, py::handle initial_state, std::size_t horizon, py::handle offset,
                       py::handle state_set, py::handle input_set, py::handle objective, std::string name,
                       py::handle stage_cost) {
             // The braces fill ProblemArrays by position, and there stage_cost comes before name,
             // unlike in the Python signature. Keep this order when adding a member.
             return problem_from_arrays(definition_from_arrays(ProblemArrays{
                 a, b, initial_state, horizon, offset, state_set, input_set, objective, stage_cost, std::move(name)}));
           }),
           py::arg("A"), py::arg("B"), py::kw_only(), py::arg("initial_state"), py::arg("horizon"),
           py::arg("offset") = py::none(), py::arg("state_set") = py::none(), py::arg("input_set") = py::none(),
           py::arg("objective") = py::none(), py::arg("name") = "", py::arg("stage_cost") = py::none(),
           "Problem(A, B, *, initial_state, horizon, offset=None, state_set=None, input_set=None, objective=None, "
           "name='', stage_cost=None)\n\n"
           "The problem x[k+1] = A x[k] + B u[k] + offset for k < horizon, from the known initial_state (n,), "
           "with x[k] in state_set for k = 0 ... T and u[k] in input_set for k < T, and a terminal objective "
           "of xT.\n\n"
           "A is (n, n) and B (n, m), or (T, n, n) and (T, n, m) for one matrix per stage; offset (n,) or "
           "(T, n), zero when None. state_set and input_set are a qel.HPolyhedron or qel.Box for every stage, "
           "None for no constraint, or a sequence with one of those per stage (T + 1 for states, T for "
           "controls). objective is a qel.Linear, qel.Quadratic or qel.ResidualNorm (zero when None). stage_cost "
           "adds a cost of (x[k], u[k]) at every stage k < T: a qel.QuadraticStageCost or qel.LinearStageCost for "
           "every stage, a sequence of T of them, or None for none; the problem's objective is then the sum of "
           "the stage costs plus the terminal objective. State times are 0, 1, ..., T.\n\n"
           "Raises TypeError or ValueError for arguments of the wrong type or shape, and qel.InputError when "
           "the library refuses to publish the problem (for example a non-finite coefficient or a quadratic "
           "that is not positive semidefinite).")
      .def(
          "to_json", [](const PyProblem& p) { return py::reinterpret_borrow<py::bytes>(problem_state(p)[0]); },
          "to_json() -> bytes\n\nThe problem file of this problem (the qel command's format); Problem.from_json reads "
          "it back to a problem of the same identity.")
      .def_static(
          "from_json",
          [](py::handle text, std::optional<std::string> identity) {
            // Without an identity there is nothing to compare, so the text is read and published
            // as a dict would be.
            if (!identity) {
              // A C++ copy of the text; str and bytes both convert.
              const std::string bytes = text.cast<std::string>();
              return publish_file(take_input(io::read_problem_text(bytes, "problem")), "");
            }
            // Puts the two arguments into the layout of the pickled state, so that the identity is
            // checked by the same code that unpickling uses.
            return problem_from_state(py::make_tuple(text, *identity));
          },
          py::arg("text"), py::arg("identity") = py::none(),
          "Problem.from_json(text, identity=None) -> Problem\n\nReads and publishes a problem file given as str or "
          "bytes; with identity, raises qel.InputError unless the published problem has that identity.")
      .def(py::pickle(&problem_state, &problem_from_state))
      .def_property_readonly(
          "identity", [](const PyProblem& p) { return p.resolved->identity(); },
          "The canonical identity text, 'qel.problem.v1.sha256:' and 64 hexadecimal digits.")
      .def_property_readonly(
          "name", [](const PyProblem& p) { return p.resolved->name(); }, "The caller's name; not part of the identity.")
      .def_property_readonly(
          "state_dimension", [](const PyProblem& p) { return p.resolved->model().state_dimension; },
          "n, the number of state coordinates.")
      .def_property_readonly(
          "input_dimension", [](const PyProblem& p) { return p.resolved->model().input_dimension; },
          "m, the number of control coordinates.")
      .def_property_readonly(
          "horizon", [](const PyProblem& p) { return p.resolved->model().horizon(); },
          "T, the number of transitions; a plan has T + 1 states and T controls.")
      .def("__repr__", [](const PyProblem& p) {
        // Refers into the published problem, which p keeps alive for the length of the call.
        const auto& model = p.resolved->model();
        return "qel.Problem(" + py::repr(py::str(p.resolved->identity())).cast<std::string>() +
               ", n=" + std::to_string(model.state_dimension) + ", m=" + std::to_string(model.input_dimension) +
               ", horizon=" + std::to_string(model.horizon()) + ")";
      });

  // Built from a dict, a file or pickled text, each read by the library's plan reader. The
  // constructor raises just for the layout; whether the plan fits a problem is left to verify()
  // and check().
  py::class_<PyPlan>(module, "Plan", "A plan read from a plan file or dict: states, controls, claimed objective.")
      .def(py::init(
               [](py::dict document) { return PyPlan{take_input(io::read_plan(take_input(json_value(document))))}; }),
           py::arg("document"),
           "Plan(document)\n\n"
           "The plan a dict with the layout of a plan file describes (format 'qel.plan/1'), read by the same "
           "reader as a file. Raises qel.InputError with the JSON pointer of the first offending member.")
      .def(py::pickle([](const PyPlan& p) { return py::bytes(io::write_plan(p.file)); },
                      [](const py::bytes& text) {
                        // The reverse of the write_plan call above. No identity travels
                        // separately, as it does for a problem, because nothing is published on
                        // arrival.
                        return PyPlan{take_input(io::read_plan_text(text.cast<std::string>(), "plan"))};
                      }))
      .def_static("from_file", &plan_from_file, py::arg("path"),
          "Plan.from_file(path) -> Plan\n\n"
          "Reads a plan file, exactly as the qel command does; raises qel.InputError with the command's message.")
      .def_property_readonly(
          "states", [](const PyPlan& p) { return matrix_of(p.file.witness.states, "states"); },
          "x0 ... xT as a float64 array of shape (T + 1, n); ValueError when the states differ in length.")
      .def_property_readonly(
          "controls", [](const PyPlan& p) { return matrix_of(p.file.witness.controls, "controls"); },
          "u0 ... u(T-1) as a float64 array of shape (T, m); ValueError when the controls differ in length.")
      .def_property_readonly(
          "objective", [](const PyPlan& p) { return p.file.witness.original_objective; },
          "The objective value the plan claims.")
      .def_property_readonly(
          "problem", [](const PyPlan& p) { return p.file.claimed_problem; },
          "The identity of the problem the plan claims to belong to, or None.")
      .def_property_readonly(
          "multipliers",
          [](const PyPlan& p) -> py::object {
            // A plan without multipliers is normal; the getter says so with None instead of an
            // empty dict.
            if (!p.file.multipliers) return py::none();
            py::dict out;
            // Copied out of the plan. The two keys are those that certify() reads, so this dict
            // can be passed on as its multipliers argument.
            out["equality"] = py::array_t<double>(static_cast<py::ssize_t>(p.file.multipliers->equality.size()),
                                                  p.file.multipliers->equality.data());
            out["inequality"] = py::array_t<double>(static_cast<py::ssize_t>(p.file.multipliers->inequality.size()),
                                                    p.file.multipliers->inequality.data());
            return out;
          },
          "The solver's multipliers the plan carries, {'equality': array, 'inequality': array}, or None.");

  // A thin view of the shared C++ report: apart from the two cached residual forms, each getter
  // converts its value anew. Statuses go through enum_value and so appear as members of the Python
  // enumerations.
  py::class_<PyReport>(module, "Report",
                       "The verification report of one plan: statuses, termination, residuals and findings.")
      .def_property_readonly(
          "ok", [](const PyReport& r) { return r.report->verified(); },
          "True when verification completed and bindings, feasibility and objective all passed.")
      .def_property_readonly(
          "termination", [](const PyReport& r) { return enum_value(g_enums.termination, r.report->termination); },
          "How verification ended, a qel.Termination.")
      .def_property_readonly(
          "bindings", [](const PyReport& r) { return enum_value(g_enums.check_status, r.report->bindings); },
          "Whether the plan is bound to this problem (its claimed identity), a qel.CheckStatus.")
      .def_property_readonly(
          "feasibility", [](const PyReport& r) { return enum_value(g_enums.check_status, r.report->feasibility); },
          "Whether every constraint holds within tolerance, a qel.CheckStatus.")
      .def_property_readonly(
          "objective", [](const PyReport& r) { return enum_value(g_enums.check_status, r.report->objective); },
          "Whether the claimed objective value is reproduced within tolerance, a qel.CheckStatus.")
      .def_property_readonly(
          "optimality", [](const PyReport& r) { return enum_value(g_enums.check_status, r.report->optimality); },
          "Always unsupported: this verifier makes no optimality claim.")
      .def_property_readonly(
          "completeness", [](const PyReport& r) { return enum_value(g_enums.check_status, r.report->completeness); },
          "Always unsupported: this verifier makes no completeness claim.")
      .def_property_readonly(
          "validated", [](const PyReport& r) { return enum_value(g_enums.check_status, r.report->validated); },
          "Decided by verify(..., validated=True): numerical_pass when every check holds exactly, violation when "
          "one fails, unsupported when one could not be proven; otherwise always unsupported.")
      .def_property_readonly(
          "exact_decisions",
          [](const PyReport& r) -> std::optional<std::uint64_t> {
            // The counts exist just for a validated run; an empty optional becomes None, which
            // keeps "not counted" apart from a count of 0.
            if (!r.report->validated_counts) return std::nullopt;
            return r.report->validated_counts->exact_decisions;
          },
          "With validated=True, the residuals decided by exact arithmetic; else None.")
      .def_property_readonly(
          "rounded_disagreements",
          [](const PyReport& r) -> std::optional<std::uint64_t> {
            // The same test as above, because both numbers live in one optional and are present or
            // absent together.
            if (!r.report->validated_counts) return std::nullopt;
            return r.report->validated_counts->rounded_disagreements;
          },
          "With validated=True, the exact decisions that rounded arithmetic would have made otherwise; else None.")
      .def_property_readonly(
          "recomputed_objective", [](const PyReport& r) { return r.report->recomputed_objective; },
          "The problem's whole objective recomputed from the plan (the stage costs, if any, plus the terminal "
          "objective at the last state), or None when it was not reached.")
      .def_property_readonly(
          "recomputed_stage_costs", [](const PyReport& r) { return r.report->recomputed_stage_costs; },
          "The stage costs recomputed at (x[k], u[k]), stage by stage, as far as they were reached (a list; "
          "empty for a problem without stage costs).")
      .def_property_readonly(
          "recomputed_terminal_objective", [](const PyReport& r) { return r.report->recomputed_terminal_objective; },
          "The terminal objective recomputed at the last state, or None when it was not reached.")
      .def_property_readonly(
          "claimed_objective", [](const PyReport& r) { return r.report->request.witness.original_objective; },
          "The objective value the plan was checked against.")
      .def_property_readonly(
          "objective_claimed", [](const PyReport& r) { return r.is_objective_claimed; },
          "False when verify() was called without an objective and the verifier's own value stood in.")
      .def_property_readonly("residuals", &residual_list,
                             "Every residual as a qel.Residual, in evaluation order (a list, built on first use).")
      .def_property_readonly("residual_array", &residual_array,
                             "Every residual as a read-only NumPy structured array with fields field, violation, "
                             "scale, tolerance and satisfied (built on first use).")
      .def_property_readonly(
          "unsatisfied",
          [](const PyReport& r) {
            // Built anew on each access and not cached, unlike residuals, so a caller may change
            // this list freely.
            py::list list;
            for (const auto& entry : r.report->residuals) {
              if (!entry.satisfied) {
                list.append(py::cast(entry));
              }
            }
            return list;
          },
          "The residuals that are not satisfied, in evaluation order.")
      .def_property_readonly(
          "diagnostics", [](const PyReport& r) { return r.report->diagnostics; },
          "The findings, qel.Diagnostic values with their field paths, in the order they were made.")
      .def_property_readonly(
          "identity", [](const PyReport& r) { return r.report->problem_identity.str(); },
          "The identity text of the problem the plan was checked against.")
      .def_property_readonly(
          "method_identity", [](const PyReport& r) { return r.report->method_identity.str(); },
          "The verifier's identity, 'qel.trajectory.original'.")
      .def_property_readonly(
          "method_version", [](const PyReport& r) { return r.report->method_version; }, "The verifier's version.")
      .def_property_readonly(
          "absolute_tolerance", [](const PyReport& r) { return r.report->absolute_tolerance; },
          "The absolute tolerance used.")
      .def_property_readonly(
          "relative_tolerance", [](const PyReport& r) { return r.report->relative_tolerance; },
          "The relative tolerance used.")
      .def(
          "to_json", [](const PyReport& r) { return io::write_report(*r.report); },
          "to_json() -> str\n\n"
          "The report as one JSON document, the text `qel verify --json` prints for the same verification "
          "(without its closing newline).")
      .def("__repr__", [](const PyReport& r) {
        // The counts of residuals and diagnostics are printed instead of their contents, so the
        // text stays short for a plan with many rows.
        const auto& report = *r.report;
        return std::string("qel.Report(ok=") + (report.verified() ? "True" : "False") +
               ", termination=" + std::string(termination_name(report.termination)) +
               ", bindings=" + std::string(status_name(report.bindings)) +
               ", feasibility=" + std::string(status_name(report.feasibility)) +
               ", objective=" + std::string(status_name(report.objective)) +
               ", residuals=" + std::to_string(report.residuals.size()) +
               ", diagnostics=" + std::to_string(report.diagnostics.size()) + ")";
      });

  // Wraps what check() returned. The getters read the stored result and start no further work.
  py::class_<PyCheck>(module, "CheckResult",
                      "The reachable-plan check of one stage (qel.check, `qel check`): whether an inner set of the "
                      "stage's state set was admitted, whether the plan's state at that stage lies in it, and the "
                      "plan's verification.")
      .def_property_readonly(
          "ok", [](const PyCheck& c) { return cli::check_passed(c.result); },
          "True when the check completed, the stage state lies in the admitted inner set and the plan verified "
          "(the exit status 0 of `qel check`).")
      .def_property_readonly("stage", [](const PyCheck& c) { return c.stage; }, "The checked state stage.")
      .def_property_readonly(
          "approximation",
          [](const PyCheck& c) { return std::string(approximation::outcome_name(c.result.approximation)); },
          "How the inner set was answered: 'enclosed' when admitted; 'unsupported', 'rejection', 'stopped', "
          "'heuristic' otherwise, or 'none' when it was never asked for.")
      .def_property_readonly(
          "basis", [](const PyCheck& c) { return std::string(approximation::basis_name(c.result.approximation)); },
          "The structural basis on which the inclusion was proved, or 'none'.")
      .def_property_readonly(
          "membership", [](const PyCheck& c) { return enum_value(g_enums.check_status, c.result.membership); },
          "Whether the plan's state at the stage lies in the admitted inner set, a qel.CheckStatus.")
      .def_property_readonly(
          "termination", [](const PyCheck& c) { return enum_value(g_enums.termination, c.result.termination); },
          "How the check ended, a qel.Termination.")
      .def_property_readonly(
          "achievable", [](const PyCheck& c) { return c.result.achievable_value; },
          "The verified plan's recomputed objective when every check passed, else None.")
      .def_property_readonly(
          "diagnostics", [](const PyCheck& c) { return c.result.diagnostics; },
          "The check's findings, qel.Diagnostic values in the order they were made.")
      .def_property_readonly(
          "refused_by", [](const PyCheck& c) { return c.refused_by; },
          "When the inner set was not admitted, the rules that refused it (what `qel check` lists under "
          "'inner set refused by'): a dimension or labels differing from the stage set's, the approximation's "
          "own findings; empty otherwise.")
      .def_property_readonly(
          "trajectory", [](const PyCheck& c) { return c.trajectory; },
          "The plan's verification report (a qel.Report) when the stage state was a member, else None.")
      .def("__repr__", [](const PyCheck& c) {
        // check_passed decides ok here as it does for the property above, so the two cannot
        // disagree.
        return std::string("qel.CheckResult(ok=") + (cli::check_passed(c.result) ? "True" : "False") +
               ", stage=" + std::to_string(c.stage) +
               ", approximation=" + std::string(approximation::outcome_name(c.result.approximation)) +
               ", membership=" + std::string(status_name(c.result.membership)) +
               ", termination=" + std::string(termination_name(c.result.termination)) + ")";
      });

  // Arguments after plan must be named. stage and inner have no default and so are required; the
  // default budget is the largest 64-bit value, which amounts to no limit.
  module.def("check", &check, py::arg("problem"), py::arg("plan"), py::kw_only(), py::arg("stage"),
             py::arg("inner"), py::arg("budget") = std::numeric_limits<std::uint64_t>::max(),
             py::arg("absolute_tolerance") = 1e-9, py::arg("relative_tolerance") = 1e-9,
             py::arg("deadline") = py::none(), kCheckDoc);
  // Taken from the command's library, so the module and the qel command report the same version.
  module.attr("__version__") = cli::version();

  // plan is a pointer parameter: its default nullptr and a None from Python both arrive as a null
  // pointer, which verify() tests to choose between a plan and arrays.
  module.def("verify", &verify, py::arg("problem"), py::arg("states") = py::none(), py::arg("controls") = py::none(),
             py::kw_only(), py::arg("plan") = nullptr, py::arg("objective") = py::none(),
             py::arg("identity") = py::none(), py::arg("absolute_tolerance") = 1e-9,
             py::arg("relative_tolerance") = 1e-9, py::arg("deadline") = py::none(),
             py::arg("residual_limit") = std::uint64_t{1000000}, py::arg("validated") = false, kVerifyDoc);

  // workers is unsigned, hence the 1u, and a negative number is refused during argument
  // conversion. The tolerances and the residual limit have the same defaults as in verify(), so
  // that a plan gets the same answer from either function.
  module.def("verify_many", &verify_many, py::arg("problem"), py::arg("plans"), py::kw_only(),
             py::arg("workers") = 1u, py::arg("absolute_tolerance") = 1e-9, py::arg("relative_tolerance") = 1e-9,
             py::arg("deadline") = py::none(), py::arg("residual_limit") = std::uint64_t{1000000},
             R"(verify_many(problem, plans, *, workers=1, absolute_tolerance=1e-9, relative_tolerance=1e-9, deadline=None, residual_limit=1000000) -> list[Report]

Verifies many plans of one problem across `workers` threads and returns their reports in the order of
`plans`; each report is exactly the one verify() gives for that plan alone. A plan is a qel.Plan, a plan
document (a dict, or its JSON text as str or bytes: a line of a JSON Lines file), or a (states, controls,
objective) tuple of float64 arrays as verify() takes them. The
GIL is released while the plans are verified; Ctrl-C stops them all and raises KeyboardInterrupt. Raises
TypeError for a plan of another kind and qel.InputError for a dict that is not a plan document.
)");
#ifdef QEL_HAVE_CERTIFY
  // Passes access to the private classes as functions, so certify.cpp does not need their
  // definitions. The first hook returns a copy of the resolved problem, while the second returns a
  // pointer into the Python plan, valid as long as that object lives.
  register_certify(module, CertifyHooks{
                               [](py::handle p) { return p.cast<const PyProblem&>().resolved; },
                               [](py::handle p) { return &p.cast<const PyPlan&>().file; },
                               [](CheckStatus status) { return enum_value(g_enums.check_status, status); },
                               [](const verification::TrajectoryVerificationReport& report, bool claimed) {
                                 // Makes a copy, because the caller moves its own report away
                                 // afterwards and PyReport needs shared ownership.
                                 return py::cast(PyReport{
                                     std::make_shared<const verification::TrajectoryVerificationReport>(report),
                                     claimed, py::none(), py::none()});
                               },
                           });
  // Set here and not in the loop below, because these three names exist only when the certifying
  // part is built; a missing name in the loop would make the import fail.
  module.attr("Certification").attr("__module__") = "qel";
  module.attr("certify").attr("__module__") = "qel";
  module.attr("export_program").attr("__module__") = "qel";
#endif

  // Test support: a task that runs through the same interruptible runner until its stop is requested, and
  // the number of runner tasks still alive.
  module.def("_run_until_stopped", [] {
    // Occupies the worker without touching Python, so the waiting thread can run signal handlers.
    // Called on the main thread, it ends when Ctrl-C requests the stop.
    return run_interruptible([](std::stop_token stop) {
      while (!stop.stop_requested()) {
        // The sleep keeps the loop from using a full core. A stop is noticed after about 1 ms, on
        // top of the runner's 20 ms between signal checks.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      return true;
    });
  });
  // The runner lowers this count before it marks a task as finished, so once a call has returned
  // or raised, its own task is no longer included.
  module.def("_running_tasks", [] { return g_running_tasks.load(); });

  // The public names live in the package `qel`; say so where Python prints them.
  for (const char* name : {"Diagnostic", "Residual", "HPolyhedron", "Box", "Objective", "Linear", "Quadratic",
                           "ResidualNorm", "Problem", "Plan", "Report", "CheckResult"}) {
    // Pickle looks a class up by its __module__ and name, so these classes also have to be
    // available under qel. InputError and the enumerations are not listed because they were
    // created with that module name.
    module.attr(name).attr("__module__") = "qel";
  }
  // Functions carry a __module__ of their own, so the three public ones are set one by one; the
  // two test helpers above keep the name of the compiled module.
  module.attr("verify").attr("__module__") = "qel";
  module.attr("verify_many").attr("__module__") = "qel";
  module.attr("check").attr("__module__") = "qel";
}
