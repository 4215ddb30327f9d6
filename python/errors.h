// `qel.InputError`: the one exception for input the module cannot turn into a problem — a problem the
// library refuses to publish, a set it refuses to make, and bad problem files and dicts.
//
// The exception is a ValueError carrying `message` (its text), `pointer` (the JSON pointer of the offending
// member of a file or dict, else None) and `diagnostic` (the library's finding, else None).
#pragma once

#include <optional>
#include <string>

#include <pybind11/pybind11.h>

#include "qel/core/diagnostic.h"

namespace qel::python {

namespace py = pybind11;

// Creates the exception class as `InputError` of `module`.
void register_input_error(py::module_& module);

// Raises InputError for a library finding: message "field: message", no pointer.
[[noreturn]] void raise_finding(const Diagnostic& diagnostic);

// Raises InputError with the given message and pointer, no diagnostic.
[[noreturn]] void raise_input_error(const std::string& message, const std::optional<std::string>& pointer);

// Raises InputError for a failure of arithmetic while a problem was validated: message "numerical failure:
// …".
[[noreturn]] void raise_arithmetic_failure(const std::string& message);

}  // namespace qel::python
