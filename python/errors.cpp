#include "python/errors.h"

namespace qel::python {
namespace {

// Owned for the life of the process: the class is referenced by the module and by raised exceptions.
PyObject* g_input_error = nullptr;

[[noreturn]] void raise(const std::string& message, py::object pointer, py::object diagnostic) {
  py::object error = py::reinterpret_borrow<py::object>(g_input_error)(message);
  error.attr("message") = message;
  error.attr("pointer") = std::move(pointer);
  error.attr("diagnostic") = std::move(diagnostic);
  PyErr_SetObject(g_input_error, error.ptr());
  throw py::error_already_set();
}

}  // namespace

void register_input_error(py::module_& module) {
  g_input_error = PyErr_NewExceptionWithDoc(
      "qel.InputError",
      "Input that cannot become a problem: a bad problem file or dict, or a problem or set the library refuses.\n\n"
      "Attributes:\n"
      "    message: the text of the error.\n"
      "    pointer: the JSON pointer of the offending member of a file or dict, or None.\n"
      "    diagnostic: the library's finding (a qel.Diagnostic), or None.",
      PyExc_ValueError, nullptr);
  if (g_input_error == nullptr) {
    throw py::error_already_set();
  }
  py::handle type(g_input_error);
  type.attr("message") = "";
  type.attr("pointer") = py::none();
  type.attr("diagnostic") = py::none();
  module.attr("InputError") = type;
}

void raise_finding(const Diagnostic& diagnostic) {
  raise(diagnostic.field + ": " + diagnostic.message, py::none(), py::cast(diagnostic));
}

void raise_input_error(const std::string& message, const std::optional<std::string>& pointer) {
  raise(message, pointer ? py::object(py::str(*pointer)) : py::object(py::none()), py::none());
}

void raise_arithmetic_failure(const std::string& message) {
  raise("numerical failure: " + message, py::none(), py::none());
}

}  // namespace qel::python
