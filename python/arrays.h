// Reading NumPy arrays into the library's plain numbers, without going through Python objects element by
// element.
//
// Every argument is taken as SciPy takes arrays, but never with a value changed: float64 ndarrays in any
// layout (C or Fortran order, strided or reversed views) and either byte order, nested Python sequences,
// and integer arrays whose every value float64 holds exactly. float32 and every other dtype, and any
// conversion that would round a value, are refused with a TypeError that names what was passed.
//
// Plans (`read_plan_rows`) must have two dimensions (else TypeError, naming the expected shape); their row
// count and row length are not checked here: a plan of the wrong shape is a finding of the verification,
// reported in its report. Problem data (`read_matrix`, `read_vector`, `read_stack`) of a wrong number of
// dimensions or a wrong extent is a ValueError that names the argument. Nothing here checks finiteness: the
// library's factories and the verifier do.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/numeric/matrix.h"

namespace qel::python {

namespace py = pybind11;

// "a numpy.ndarray of dtype int64 and shape (3, 2)", or "a list" for any other object: what an error
// message says the caller passed.
[[nodiscard]] std::string describe_argument(py::handle object);

// The rows of a two-dimensional float64 ndarray. `expected_shape` is spelled into the TypeError, e.g.
// "(T + 1, n) = (21, 2)".
[[nodiscard]] std::vector<std::vector<double>> read_plan_rows(py::handle object, std::string_view name,
                                                              std::string_view expected_shape);

// A two-dimensional array, row-major. A present `rows` or `cols` must match.
[[nodiscard]] numeric::AuthoredDenseMatrix read_matrix(py::handle object, std::string_view name,
                                                       std::optional<std::size_t> rows = std::nullopt,
                                                       std::optional<std::size_t> cols = std::nullopt);

// A one-dimensional array. A present `size` must match.
[[nodiscard]] std::vector<double> read_vector(py::handle object, std::string_view name,
                                              std::optional<std::size_t> size = std::nullopt);

// A two-dimensional array when `stacked` is false, a three-dimensional one (one matrix per transition
// stage) otherwise; `ndim` of the given object decides which. Returns the matrices in stage order.
struct MatrixStack {
  bool is_stacked = false;
  std::vector<numeric::AuthoredDenseMatrix> matrices;
};
[[nodiscard]] MatrixStack read_stack(py::handle object, std::string_view name);

// A one- or two-dimensional array of vectors, as `read_stack` for matrices.
struct VectorStack {
  bool is_stacked = false;
  std::vector<std::vector<double>> vectors;
};
[[nodiscard]] VectorStack read_vector_stack(py::handle object, std::string_view name);

}  // namespace qel::python
