/*
 * Creates the exception class for refused input and raises it with its details as attributes.
 * register_input_error has to run first, because it sets g_input_error, which raise() uses
 * unchecked. The public raisers turn their fault into a text and a Details, and raise() does the
 * rest; all of them need the GIL.
 */
#include "python/errors.h"

#include <utility>

#include "qel/core/escape.h"
#include "qel/core/status.h"
#include "qel/io/report_json.h"

namespace qel::python {
namespace {

// Owned for the life of the process: the class is referenced by the module and by raised exceptions.
PyObject* g_input_error = nullptr;

py::object optional_text(const std::string& text) { return text.empty() ? py::object(py::none()) : py::str(text); }

// Positions count from 1, so 0 is free to mean that there is none.
py::object optional_position(std::size_t value) { return value == 0 ? py::object(py::none()) : py::int_(value); }

// Members start as None, so a raiser fills in just what it knows.
struct Details {
  py::object pointer = py::none();
  py::object line = py::none();
  py::object column = py::none();
  py::object diagnostic = py::none();
};

[[noreturn]] void raise(const std::string& message, Details details) {
  py::object error = py::reinterpret_borrow<py::object>(g_input_error)(message);
  error.attr("message") = message;
  error.attr("pointer") = std::move(details.pointer);
  error.attr("line") = std::move(details.line);
  error.attr("column") = std::move(details.column);
  error.attr("diagnostic") = std::move(details.diagnostic);
  // The error must be pending before the throw, because error_already_set picks it up from
  // Python's error state.
  PyErr_SetObject(g_input_error, error.ptr());
  throw py::error_already_set();
}

}  // namespace

void register_input_error(py::module_& module) {
  g_input_error = PyErr_NewExceptionWithDoc(
      "qel.InputError",
      "Input that cannot become a problem, a plan or a set: a bad problem or plan file or dict, or a problem "
      "or set the library refuses.\n\n"
      "Attributes:\n"
      "    message: the text of the error, the line the qel command prints for the same fault.\n"
      "    pointer: the JSON pointer of the offending member of a file or dict, or None.\n"
      "    line, column: where malformed JSON breaks off in a file (1-based), or None.\n"
      "    diagnostic: the library's finding (a qel.Diagnostic) when it refused, or None.",
      PyExc_ValueError, nullptr);
  if (g_input_error == nullptr) {
    throw py::error_already_set();
  }
  // A borrowed handle: the global keeps its own reference, and the module attribute adds another.
  py::handle type(g_input_error);
  type.attr("message") = "";
  // Defaults on the class, so an InputError created directly in Python has these attributes too.
  for (const char* name : {"pointer", "line", "column", "diagnostic"}) {
    type.attr(name) = py::none();
  }
  module.attr("InputError") = type;
}

void raise_input_error(const io::InputError& error) {
  // The fourth member, diagnostic, is left out and stays None.
  raise(io::describe(error),
        Details{optional_text(error.pointer), optional_position(error.line), optional_position(error.column)});
}

void raise_refusal(const std::string& prefix, const Diagnostic& diagnostic) {
  Details details;
  details.diagnostic = py::cast(diagnostic);
  raise(prefix + io::describe(diagnostic), std::move(details));
}

void raise_refusal(const std::string& prefix, const evidence::ArithmeticFailure& failure) {
  raise(prefix + std::string(termination_name(failure.termination)) + ": " + escaped(failure.message), Details{});
}

}  // namespace qel::python
