/*
 * Turns Python arguments into row-major doubles that the caller owns, so a result no longer
 * depends on the Python object once it is returned. Each reader passes its argument through
 * as_float64, which yields a native float64 array or throws a TypeError, then looks at the
 * dimensions, and only then copies through copy_block by the array's own strides. No state is kept
 * between calls. The code calls into Python throughout, so the caller must hold the interpreter
 * lock.
 */
#include "python/arrays.h"

#include <cstdint>
#include <cstring>
#include <type_traits>
#include <utility>

namespace qel::python {
namespace {

// Spells a shape as Python spells a tuple: (3, 2) for two axes, (3,) with its trailing comma for
// one, and () for none.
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

[[noreturn]] void refuse_dtype(py::handle object, std::string_view name) {
  throw py::type_error(std::string(name) + " must hold float64 values (or integers that float64 holds exactly); got " +
                       describe_argument(object));
}

[[noreturn]] void refuse_inexact(std::string_view name) {
  throw py::type_error(std::string(name) +
                       " holds integers that float64 cannot hold exactly; pass float64 values");
}

// Whether every value of a native int64 or uint64 array converts to float64 and back unchanged. The
// conversion rounds to nearest; 2^63 and 2^64 are where a rounded value leaves the integer type's range.
template <class Integer>
bool integers_exact(const py::array& array) {
  // Indexes the data directly, so the array must be contiguous as well as native; as_float64
  // arranges both. An empty array counts as exact.
  const auto* values = static_cast<const Integer*>(array.data());
  constexpr double kBeyond = std::is_signed_v<Integer> ? 9223372036854775808.0 : 18446744073709551616.0;
  for (py::ssize_t i = 0; i < array.size(); ++i) {
    const double rounded = static_cast<double>(values[i]);
    // The comparison with kBeyond must come first, because casting an out-of-range double to an
    // integer is undefined. The int64 maximum 2^63 - 1 rounds up to 2^63 and stops there, while
    // 2^53 + 1 rounds to 2^53 and fails the cast back. The lower end needs no test, as -2^63 is
    // exact.
    if (rounded == kBeyond || static_cast<Integer>(rounded) != values[i]) return false;
  }
  return true;
}

// The argument as a native float64 ndarray, refusing every conversion that could change a value:
//  - float64 ndarrays in either byte order, as they are (byte-swapped when not native);
//  - integer ndarrays whose every value float64 holds exactly, converted;
//  - nested sequences through numpy.asarray and the same rules, and when numpy made float64 of a mix of
//    floats and integers, every integer compared with its float64 value exactly (as Python compares them);
//  - anything else (float16, float32, long double, complex, bool, text, objects) is a TypeError.
py::array as_float64(py::handle object, std::string_view name) {
  // Native float64 arrays are borrowed, not copied, and may have any strides, so callers must
  // never assume a contiguous result.
  if (py::isinstance<py::array_t<double>>(object)) {
    return py::reinterpret_borrow<py::array>(object);
  }
  py::module_ numpy = py::module_::import("numpy");
  py::object converted = py::reinterpret_borrow<py::object>(object);
  // True for every object that is not an ndarray, a plain number included.
  const bool is_sequence = !py::isinstance<py::array>(object);
  if (is_sequence) {
    try {
      converted = numpy.attr("asarray")(object);
    } catch (py::error_already_set&) {
      // Whatever asarray raises is replaced by the TypeError that names the argument.
      refuse_dtype(object, name);
    }
  }
  py::array array = converted.cast<py::array>();
  const char kind = array.dtype().kind();
  // Reached by byte-swapped arrays, which ascontiguousarray turns into native order, and by
  // sequences. Other float widths fail this test and are refused below, since their kind is not an
  // integer one.
  if (kind == 'f' && array.dtype().itemsize() == 8) {
    py::array native = numpy.attr("ascontiguousarray")(array, py::arg("dtype") = numpy.attr("float64"));
    // For [0.5, 2^53 + 1] numpy silently picks float64 and rounds the integer to 2^53. Reading the
    // sequence again as objects keeps the original Python integer, and its comparison with the
    // float is exact, so the loss shows. An ndarray that already held float64 has nothing to lose.
    if (is_sequence) {
      py::object as_given = numpy.attr("asarray")(object, py::arg("dtype") = numpy.attr("object_"));
      py::object as_read = native.attr("astype")(numpy.attr("object_"));
      // NaN is unequal to itself; it is no conversion loss, and the library's own checks refuse it.
      py::object same = numpy.attr("logical_or")(numpy.attr("equal")(as_given, as_read),
                                                 numpy.attr("not_equal")(as_given, as_given));
      if (!numpy.attr("all")(same).cast<bool>()) refuse_inexact(name);
    }
    return native;
  }
  // Python integers too large for 64 bits come out of numpy as an object array, so they are
  // refused here as well.
  if (kind != 'i' && kind != 'u') {
    refuse_dtype(object, name);
  }
  // Widening to 64 bits of the same signedness loses nothing, so two instantiations of
  // integers_exact cover every integer width. It also gives the contiguous native layout that
  // function needs.
  py::array integers = numpy.attr("ascontiguousarray")(
      array, py::arg("dtype") = numpy.attr(kind == 'i' ? "int64" : "uint64"));
  const bool exact = kind == 'i' ? integers_exact<std::int64_t>(integers) : integers_exact<std::uint64_t>(integers);
  if (!exact) refuse_inexact(name);
  return integers.attr("astype")(numpy.attr("float64")).cast<py::array>();
}

void require_ndim(const py::array& array, py::ssize_t ndim, std::string_view name) {
  if (array.ndim() != ndim) {
    throw py::value_error(std::string(name) + " must be " + std::to_string(ndim) + "-dimensional; got shape " +
                          shape_text(array));
  }
}

// The axis must exist, so the number of dimensions has to be checked before this call. Without an
// expected extent any length passes.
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
    // Neighbours 8 bytes apart let a whole row go in one copy. A Fortran-ordered 2 × 3 array has
    // row stride 8 and column stride 16, so it is copied value by value, as is a view reversed
    // along its columns, with column stride -8.
    if (col_stride == static_cast<py::ssize_t>(sizeof(double))) {
      std::memcpy(out, row, cols * sizeof(double));
    } else {
      for (std::size_t j = 0; j < cols; ++j) {
        std::memcpy(out + j, row + static_cast<py::ssize_t>(j) * col_stride, sizeof(double));
      }
    }
    out += cols;
  }
}

const char* data_of(const py::array& array) { return static_cast<const char*>(array.data()); }

// Reads the matrix spanned by row_axis and the axis after it, starting offset_bytes into the data.
// A plain matrix uses offset 0 and axis 0; a stage of a stack uses that stage's offset and axis 1.
numeric::AuthoredDenseMatrix matrix_at(const py::array& array, py::ssize_t offset_bytes, py::ssize_t row_axis) {
  numeric::AuthoredDenseMatrix matrix;
  matrix.rows = static_cast<std::size_t>(array.shape(row_axis));
  matrix.cols = static_cast<std::size_t>(array.shape(row_axis + 1));
  matrix.values.resize(matrix.rows * matrix.cols);
  // With no rows or no columns there is nothing to copy, but the shape, such as 0 × 3, is kept.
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

std::vector<std::vector<double>> read_plan_rows(py::handle object, std::string_view name,
                                                std::string_view expected_shape) {
  const auto refuse = [&] {
    throw py::type_error(std::string(name) + " must be a two-dimensional array of float64 values (or integers that " +
                         "float64 holds exactly) of shape " + std::string(expected_shape) + "; got " +
                         describe_argument(object));
  };
  py::array array;
  // Replaces either TypeError of as_float64, wrong dtype or inexact integers, by one that also
  // states the expected shape. Other exceptions pass through.
  try {
    array = as_float64(object, name);
  } catch (py::type_error&) {
    refuse();
  }
  if (array.ndim() != 2) refuse();
  const auto rows = static_cast<std::size_t>(array.shape(0));
  const auto cols = static_cast<std::size_t>(array.shape(1));
  // Rows of length zero still appear as empty vectors, so the row count survives for the
  // verification to judge.
  std::vector<std::vector<double>> result(rows, std::vector<double>(cols));
  for (std::size_t i = 0; i < rows && cols > 0; ++i) {
    // Copies one row per call, so the row stride is never used and 0 will do.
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

std::vector<double> read_vector(py::handle object, std::string_view name, std::optional<std::size_t> size) {
  py::array array = as_float64(object, name);
  require_ndim(array, 1, name);
  require_extent(array, 0, size, name, "entries");
  std::vector<double> values(static_cast<std::size_t>(array.shape(0)));
  if (!values.empty()) {
    // The vector is read as a single row whose column stride is the array's only stride, which
    // covers reversed and stepped views.
    copy_block(data_of(array), 1, values.size(), 0, array.strides(0), values.data());
  }
  return values;
}

MatrixStack read_stack(py::handle object, std::string_view name) {
  py::array array = as_float64(object, name);
  MatrixStack stack;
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
  // The flag tells a stack of one stage, shape (1, n, m), from a plain n × m matrix, as both give
  // one matrix. A stack with no stages is stacked and empty.
  stack.is_stacked = true;
  for (py::ssize_t k = 0; k < array.shape(0); ++k) {
    stack.matrices.push_back(matrix_at(array, k * array.strides(0), 1));
  }
  return stack;
}

VectorStack read_vector_stack(py::handle object, std::string_view name) {
  py::array array = as_float64(object, name);
  VectorStack stack;
  if (array.ndim() == 1) {
    // The array is native float64 by now, so the second pass through as_float64 only borrows it.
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
  // Reads all vectors as one matrix, then cuts it into rows: for shape (4, 2), vector 1 takes
  // values 2 and 3.
  numeric::AuthoredDenseMatrix rows = matrix_at(array, 0, 0);
  for (std::size_t k = 0; k < rows.rows; ++k) {
    stack.vectors.emplace_back(rows.values.begin() + static_cast<std::ptrdiff_t>(k * rows.cols),
                               rows.values.begin() + static_cast<std::ptrdiff_t>((k + 1) * rows.cols));
  }
  return stack;
}

}  // namespace qel::python
