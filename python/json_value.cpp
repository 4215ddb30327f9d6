/*
 * Walks a Python value recursively and builds the matching JSON value, carrying the JSON pointer
 * and the nesting depth down with it. The first value that does not fit throws a Fault, which
 * unwinds the whole recursion; json_value catches it and returns it as an InputError, so callers
 * see a result and not this exception. Python errors raised along the way are not caught here.
 */
#include "python/json_value.h"

#include <cstdint>
#include <string>
#include <utility>

#include "qel/io/json_document.h"

namespace qel::python {
namespace {

struct Fault {
  std::string pointer;
  std::string message;
};

// A JSON pointer reference token: "~" and "/" escaped.
std::string token(std::string_view key) {
  // One pass over the key, so the "~" written for a "/" is not escaped again: "a/b~c" becomes
  // "a~1b~0c".
  std::string escaped;
  for (char c : key) {
    if (c == '~') {
      escaped += "~0";
    } else if (c == '/') {
      escaped += "~1";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

class Converter {
 public:
  Converter() : numpy_(py::module_::import("numpy")) {}

  nlohmann::json convert(py::handle value, const std::string& pointer, std::size_t depth) {
    if (value.is_none()) {
      return nullptr;
    }
    // bool is a subclass of int in Python, so it is tested first; otherwise True would become 1.
    if (py::isinstance<py::bool_>(value)) {
      return value.cast<bool>();
    }
    if (py::isinstance<py::int_>(value)) {
      pointer_ = pointer;
      return integer(value);
    }
    if (py::isinstance<py::float_>(value)) {
      return value.cast<double>();
    }
    if (py::isinstance<py::str>(value)) {
      return value.cast<std::string>();
    }
    if (py::isinstance(value, numpy_.attr("ndarray")) || py::isinstance(value, numpy_.attr("generic"))) {
      return convert(value.attr("tolist")(), pointer, depth);
    }
    const bool is_object = py::isinstance<py::dict>(value);
    if (!is_object && !py::isinstance<py::list>(value) && !py::isinstance<py::tuple>(value)) {
      throw Fault{pointer,
                  "not a JSON value: " + py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>()};
    }
    // The document's top value is at depth 1, as for a file.
    if (depth + 1 > io::kMaxNestingDepth) {
      // Scalars have returned by now, so only containers are held to the limit.
      throw Fault{pointer, "nesting deeper than " + std::to_string(io::kMaxNestingDepth) + " levels"};
    }
    if (is_object) {
      nlohmann::json object = nlohmann::json::object();
      for (auto [key, member] : py::reinterpret_borrow<py::dict>(value)) {
        if (!py::isinstance<py::str>(key)) {
          throw Fault{pointer, "object keys must be strings"};
        }
        const std::string name = key.cast<std::string>();
        object[name] = convert(member, pointer + "/" + token(name), depth + 1);
      }
      return object;
    }
    nlohmann::json array = nlohmann::json::array();
    std::size_t index = 0;
    for (py::handle element : value) {
      array.push_back(convert(element, pointer + "/" + std::to_string(index), depth + 1));
      ++index;
    }
    return array;
  }

 private:
  nlohmann::json integer(py::handle value) {
    const py::int_ number = py::reinterpret_borrow<py::int_>(value);
    int overflow = 0;
    // Overflow is reported through the flag, without a Python error: 2^63 goes on to the unsigned
    // attempt, -2^63 - 1 straight to the double.
    const long long signed_value = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    if (overflow == 0) {
      return static_cast<std::int64_t>(signed_value);
    }
    if (overflow > 0) {
      const unsigned long long unsigned_value = PyLong_AsUnsignedLongLong(number.ptr());
      if (!PyErr_Occurred()) {
        return static_cast<std::uint64_t>(unsigned_value);
      }
      // For 2^64 the unsigned attempt leaves an OverflowError pending, which the later
      // PyErr_Occurred would mistake for a failed conversion to double.
      PyErr_Clear();
    }
    // Python's int-to-float conversion rounds correctly, like the parse of a long integer literal.
    const double rounded = PyLong_AsDouble(number.ptr());
    if (PyErr_Occurred()) {
      PyErr_Clear();
      throw Fault{pointer_, "number is out of the binary64 range"};
    }
    return rounded;
  }

  // Set by convert just before it calls integer, which needs it for its fault.
  std::string pointer_;

  py::module_ numpy_;
};

}  // namespace

io::InputResult<nlohmann::json> json_value(py::handle value) {
  try {
    return Converter().convert(value, "", 0);
  } catch (Fault& fault) {
    return io::InputError{"", 0, 0, std::move(fault.pointer), std::move(fault.message)};
  }
}

}  // namespace qel::python
