// Python values with the layout of a JSON document, turned into the JSON value the file readers take, so
// that a dict is read by exactly the code that reads a file.
//
// dict (string keys) → object, list and tuple → array, bool → boolean, int → integer (beyond 64 bits: the
// correctly rounded float, as a JSON text's parser reads such a literal), float → number (NaN and infinity
// are kept, for the reader to refuse at their place), str → string, None → null; NumPy arrays and scalars
// as their `tolist()`. Anything else, a key that is not a string, or nesting deeper than the readers admit
// is an InputError at the JSON pointer of the offending value.
#pragma once

#include <pybind11/pybind11.h>

#include <nlohmann/json.hpp>

#include "qel/io/input_error.h"

namespace qel::python {

namespace py = pybind11;

[[nodiscard]] io::InputResult<nlohmann::json> json_value(py::handle value);

}  // namespace qel::python
