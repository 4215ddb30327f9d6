// `qel.InputError`: the one exception for input the module cannot turn into a problem, a plan or a set —
// bad problem and plan files and dicts, and problems or sets the library refuses.
//
// The exception is a ValueError carrying `message` (its text, the line the `qel` command prints for the
// same fault), `pointer` (the JSON pointer of the offending member of a file or dict, else None), `line`
// and `column` (of malformed JSON in a file, else None) and `diagnostic` (the library's finding when it
// refused, else None).
#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "qel/core/diagnostic.h"
#include "qel/io/input_error.h"
#include "qel/optimization/objective.h"

namespace qel::python {

namespace py = pybind11;

// Creates the exception class as `InputError` of `module`.
void register_input_error(py::module_& module);

// A reader's fault: the message as io::describe writes it, with its pointer and position.
[[noreturn]] void raise_input_error(const io::InputError& error);

// A refusal of the library: `prefix` (e.g. "problem refused: ") followed by the severity's name, the field
// and the message, as the command prints it.
[[noreturn]] void raise_refusal(const std::string& prefix, const Diagnostic& diagnostic);

// Arithmetic that failed while a problem was validated: `prefix`, the termination's name and the message.
[[noreturn]] void raise_refusal(const std::string& prefix, const evidence::ArithmeticFailure& failure);

}  // namespace qel::python
