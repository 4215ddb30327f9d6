/*
 * Turns NumPy arguments into C++ vectors and row-major matrices that own their values, so nothing
 * returned refers to the Python array. Most readers first bring the argument to float64, then
 * check the number of dimensions, then the extents, and copy last through the array's strides.
 * That order matters, because an axis may be queried only once it is known to exist. The plan
 * reader is stricter and converts nothing. Unsuitable element types raise a Python TypeError, and
 * wrong shapes a ValueError except in the plan reader, which uses TypeError for both. Callers must
 * hold the interpreter lock, since Python objects are used throughout.
 */
#include "python/arrays.h"

#include <cstdint>
#include <cstring>
#include <utility>

namespace qel::python {
namespace {

// 2^53: every integer of at most this magnitude is a binary64 value.
constexpr std::int64_t kExactIntegerLimit = std::int64_t{1} << 53;

// Follows Python's tuple notation: `()` for no axes, `(3,)` for one, `(2, 3)` for two.
std::string shape_text(const py::array& array) {
  std::string text = "(";
  for (py::ssize_t axis = 0; axis < array.ndim(); ++axis) {
    if (axis > 0) {
      text += ", ";
    }
    text += std::to_string(array.shape(axis));
  }
  if (array.ndim() == 1) {
    text += ",";
  }
  return text + ")";
}

// Takes the caller's original object rather than a converted array, so the message describes what
// was actually passed.
[[noreturn]] void refuse_dtype(py::handle object, std::string_view name) {
  throw py::type_error(std::string(name) +
                       " must hold float64 values (integers of magnitude at most 2^53 are taken as they are); got " +
                       describe_argument(object));
}

// The argument as a native float64 ndarray: float64 arrays as they are, exactly representable integer
// arrays converted, nested sequences through numpy.asarray and the same rules.
py::array as_float64(py::handle object, std::string_view name) {
  // Only the element type is tested. The borrowed array can have any number of dimensions and any
  // strides, which the later steps must handle.
  if (py::isinstance<py::array_t<double>>(object)) {
    return py::reinterpret_borrow<py::array>(object);
  }
  py::module_ numpy = py::module_::import("numpy");
  py::object converted = py::reinterpret_borrow<py::object>(object);
  if (!py::isinstance<py::array>(object)) {
    try {
      // A failed conversion, such as that of a ragged nested list on NumPy versions that reject
      // it, is reported as a type error about the original argument.
      converted = numpy.attr("asarray")(object);
    } catch (py::error_already_set&) {
      refuse_dtype(object, name);
    }
    if (py::isinstance<py::array_t<double>>(converted)) {
      return converted.cast<py::array>();
    }
  }
  py::array array = converted.cast<py::array>();
  const char kind = array.dtype().kind();
  // Booleans, float32 and object arrays end here; only signed and unsigned integers go on to the
  // range check.
  if (kind != 'i' && kind != 'u') {
    refuse_dtype(object, name);
  }
  // Compared against Python integers that fit the array's own type, so the comparison itself is exact.
  py::object within = numpy.attr("less_equal")(array, py::int_(kExactIntegerLimit));
  // Unsigned values need no lower bound. Signed ones get two comparisons instead of an absolute
  // value, which would overflow for the smallest int64.
  if (kind == 'i') {
    within = numpy.attr("logical_and")(within, numpy.attr("greater_equal")(array, py::int_(-kExactIntegerLimit)));
  }
  // 2^53 itself passes and 2^53 + 1 is refused, because it would round to 2^53. An empty integer
  // array passes, as `all` over nothing is true.
  if (!numpy.attr("all")(within).cast<bool>()) {
    throw py::type_error(std::string(name) +
                         " holds integers of magnitude above 2^53, which float64 cannot hold "
                         "exactly; pass float64 values");
  }
  return array.attr("astype")(numpy.attr("float64")).cast<py::array>();
}

void require_ndim(const py::array& array, py::ssize_t ndim, std::string_view name) {
  if (array.ndim() != ndim) {
    throw py::value_error(std::string(name) + " must be " + std::to_string(ndim) + "-dimensional; got shape " +
                          shape_text(array));
  }
}

// No expected extent means that any is accepted. Call this after `require_ndim`, since asking for
// the extent of an axis that does not exist throws.
void require_extent(const py::array& array, py::ssize_t axis, std::optional<std::size_t> expected,
                    std::string_view name, std::string_view what) {
  if (expected && static_cast<std::size_t>(array.shape(axis)) != *expected) {
    throw py::value_error(std::string(name) + " must have " + std::to_string(*expected) + " " + std::string(what) +
                          "; got shape " + shape_text(array));
  }
}

// Copies `rows` × `cols` doubles starting at `base`, (i, j) at base + i·row_stride + j·col_stride bytes,
// into `out` row after row. Byte copies, so that views of any alignment and sign of stride are read
// without undefined behaviour.
void copy_block(const char* base, std::size_t rows, std::size_t cols, py::ssize_t row_stride, py::ssize_t col_stride,
                double* out) {
  for (std::size_t i = 0; i < rows; ++i) {
    const char* row = base + static_cast<py::ssize_t>(i) * row_stride;
    // Entries that lie next to each other are copied a row at a time. Otherwise each entry is
    // fetched on its own: a stride of -8 reads offsets 0, -8, -16 from the row's first entry,
    // which suits reversed views.
    if (col_stride == static_cast<py::ssize_t>(sizeof(double))) {
      std::memcpy(out, row, cols * sizeof(double));
    } else {
      for (std::size_t j = 0; j < cols; ++j) {
        std::memcpy(out + j, row + static_cast<py::ssize_t>(j) * col_stride, sizeof(double));
      }
    }
    // The output is packed without gaps, whatever spacing the source has.
    out += cols;
  }
}

const char* data_of(const py::array& array) { return static_cast<const char*>(array.data()); }

// `row_axis` is 0 for a plain matrix and 1 for a stack, with the columns on the following axis;
// both axes must exist. `offset_bytes` selects the matrix within a stack.
numeric::AuthoredDenseMatrix matrix_at(const py::array& array, py::ssize_t offset_bytes, py::ssize_t row_axis) {
  numeric::AuthoredDenseMatrix matrix;
  matrix.rows = static_cast<std::size_t>(array.shape(row_axis));
  matrix.cols = static_cast<std::size_t>(array.shape(row_axis + 1));
  matrix.values.resize(matrix.rows * matrix.cols);
  // An empty vector may return a null pointer from `data()`, which must not be handed to `memcpy`
  // even for zero bytes.
  if (!matrix.values.empty()) {
    copy_block(data_of(array) + offset_bytes, matrix.rows, matrix.cols, array.strides(row_axis),
               array.strides(row_axis + 1), matrix.values.data());
  }
  return matrix;
}

}  // namespace

std::string describe_argument(py::handle object) {
  if (py::isinstance<py::array>(object)) {
    py::array array = py::reinterpret_borrow<py::array>(object);
    return "a numpy.ndarray of dtype " + py::str(array.dtype()).cast<std::string>() + " and shape " + shape_text(array);
  }
  return "a " + py::str(py::type::handle_of(object).attr("__name__")).cast<std::string>();
}

// Integer arrays and lists are refused here, even where the other readers would convert them. The
// type test comes first in the condition, so the number of dimensions is read only from a real
// array.
std::vector<std::vector<double>> read_plan_rows(py::handle object, std::string_view name,
                                                std::string_view expected_shape) {
  if (!py::isinstance<py::array_t<double>>(object) || py::reinterpret_borrow<py::array>(object).ndim() != 2) {
    throw py::type_error(std::string(name) + " must be a numpy.ndarray of dtype float64 and shape " +
                         std::string(expected_shape) + "; got " + describe_argument(object));
  }
  py::array array = py::reinterpret_borrow<py::array>(object);
  const auto rows = static_cast<std::size_t>(array.shape(0));
  const auto cols = static_cast<std::size_t>(array.shape(1));
  std::vector<std::vector<double>> result(rows, std::vector<double>(cols));
  // With zero columns the copy is skipped and the result still has one empty vector per row.
  for (std::size_t i = 0; i < rows && cols > 0; ++i) {
    // Each call copies a single row, so the row stride of 0 is never used to advance.
    copy_block(data_of(array) + static_cast<py::ssize_t>(i) * array.strides(0), 1, cols, 0, array.strides(1),
               result[i].data());
  }
  return result;
}

numeric::AuthoredDenseMatrix read_matrix(py::handle object, std::string_view name, std::optional<std::size_t> rows,
                                         std::optional<std::size_t> cols) {
  py::array array = as_float64(object, name);
  require_ndim(array, 2, name);
  require_extent(array, 0, rows, name, "rows");
  require_extent(array, 1, cols, name, "columns");
  return matrix_at(array, 0, 0);
}

// The vector is read as a block of one row, with the array's only stride used between entries.
std::vector<double> read_vector(py::handle object, std::string_view name, std::optional<std::size_t> size) {
  py::array array = as_float64(object, name);
  require_ndim(array, 1, name);
  require_extent(array, 0, size, name, "entries");
  std::vector<double> values(static_cast<std::size_t>(array.shape(0)));
  if (!values.empty()) {
    copy_block(data_of(array), 1, values.size(), 0, array.strides(0), values.data());
  }
  return values;
}

MatrixStack read_stack(py::handle object, std::string_view name) {
  py::array array = as_float64(object, name);
  MatrixStack stack;
  // A single matrix leaves `is_stacked` unset, which keeps it distinct from a stack of length one,
  // shape (1, r, c). A stack of length zero gives no matrices but is still marked as stacked.
  if (array.ndim() == 2) {
    stack.matrices.push_back(matrix_at(array, 0, 0));
    return stack;
  }
  if (array.ndim() != 3) {
    throw py::value_error(std::string(name) +
                          " must be 2-dimensional, or 3-dimensional with one matrix per stage; "
                          "got shape " +
                          shape_text(array));
  }
  stack.is_stacked = true;
  for (py::ssize_t k = 0; k < array.shape(0); ++k) {
    // The stride of the first axis is the distance in bytes between stages: a contiguous (4, 2, 3)
    // array has strides 48, 24 and 8, so stage 2 starts at byte 96.
    stack.matrices.push_back(matrix_at(array, k * array.strides(0), 1));
  }
  return stack;
}

VectorStack read_vector_stack(py::handle object, std::string_view name) {
  py::array array = as_float64(object, name);
  VectorStack stack;
  if (array.ndim() == 1) {
    // The array is float64 by now, so the second pass through `as_float64` only borrows it.
    stack.vectors.push_back(read_vector(array, name));
    return stack;
  }
  if (array.ndim() != 2) {
    throw py::value_error(std::string(name) +
                          " must be 1-dimensional, or 2-dimensional with one vector per stage; "
                          "got shape " +
                          shape_text(array));
  }
  stack.is_stacked = true;
  // Copying everything into one packed block first removes the strides, so each stage is a plain
  // slice. For shape (3, 2), stage 1 takes the values from index 2 up to, but not including, 4.
  numeric::AuthoredDenseMatrix rows = matrix_at(array, 0, 0);
  for (std::size_t k = 0; k < rows.rows; ++k) {
    stack.vectors.emplace_back(rows.values.begin() + static_cast<std::ptrdiff_t>(k * rows.cols),
                               rows.values.begin() + static_cast<std::ptrdiff_t>((k + 1) * rows.cols));
  }
  return stack;
}

}  // namespace qel::python
