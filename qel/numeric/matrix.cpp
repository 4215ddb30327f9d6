/*
 * Checks dense, CSR and vector numbers from callers and wraps them in shared immutable handles, or
 * returns the first rule that fails. Authored dense input is first described as a borrowed
 * row-major view, so both dense routes end in the same validator, which makes the owned copy. CSR
 * and vector input is checked in its own factory and copied only after the last check. The
 * accessors at the end pick the stored alternative and index it unchecked, relying on what the
 * factories established.
 */
#include "qel/numeric/matrix.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>

#include "qel/core/result.h"

namespace qel::numeric {
namespace {

constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();
constexpr std::size_t kPtrdiffMax = static_cast<std::size_t>(std::numeric_limits<std::ptrdiff_t>::max());

// True for an empty range, so an empty vector and a CSR matrix without entries pass.
bool all_finite(std::span<const double> values) {
  return std::all_of(values.begin(), values.end(), [](double v) { return std::isfinite(v); });
}

}  // namespace

namespace detail {

// Every caller has validated the storage it hands over.
class HandleMint {
 public:
  static Matrix matrix(MatrixStorage storage) {
    return Matrix(std::make_shared<const MatrixStorage>(std::move(storage)));
  }
  static Vector vector(VectorStorage storage) {
    return Vector(std::make_shared<const VectorStorage>(std::move(storage)));
  }
};

Result<DenseMatrix> validate_dense_view(const DenseView& view) {
  // The enum has a fixed underlying type, so a cast can produce values outside the three
  // enumerators.
  if (view.layout != DenseLayout::row_major && view.layout != DenseLayout::column_major &&
      view.layout != DenseLayout::strided) {
    return unsupported("numeric.dense.layout", "Unknown dense layout.");
  }
  // Must precede the casts to size_t below, which would turn −1 into 2^64 − 1. Empty shapes are
  // held to this rule too.
  if (view.row_stride < 0 || view.col_stride < 0) {
    return unsupported("numeric.dense.stride", "Negative strides are unsupported.");
  }
  // Returning here keeps `rows - 1` and `cols - 1` below from wrapping; data is not read, so it
  // may be null.
  if (view.rows == 0 || view.cols == 0) {
    return DenseMatrix{view.rows, view.cols, 0, 0, view.layout, {}};
  }
  // Also keeps the divisions by a stride below from dividing by zero.
  if (view.row_stride == 0 || view.col_stride == 0) {
    return unsupported("numeric.dense.stride", "Nonempty shapes require positive strides.");
  }
  const auto row_stride = static_cast<std::size_t>(view.row_stride);
  const auto col_stride = static_cast<std::size_t>(view.col_stride);
  if ((view.layout == DenseLayout::row_major && (col_stride != 1 || row_stride < view.cols)) ||
      (view.layout == DenseLayout::column_major && (row_stride != 1 || col_stride < view.rows))) {
    return unsupported("numeric.dense.stride", "Strides are inconsistent with the declared layout.");
  }
  // (i, j) and (i', j') share an address exactly when (i − i') · row_stride = (j' − j) · col_stride, which
  // has a solution with both differences in range exactly when col_stride / g < rows and row_stride / g < cols.
  const std::size_t g = std::gcd(row_stride, col_stride);
  // The closest collision is col_stride / g rows and row_stride / g columns apart. For 3 × 2 with
  // strides 2 and 4, g = 2 gives 2 < 3 and 1 < 2, so (2, 0) and (0, 1) meet at 4. With strides 2
  // and 3, 3 < 3 fails and the view passes.
  if (col_stride / g < view.rows && row_stride / g < view.cols) {
    return unsupported("numeric.dense.stride", "Overlapping coefficient addresses are unsupported.");
  }
  const std::size_t last_row = view.rows - 1;
  const std::size_t last_col = view.cols - 1;
  // Dividing tests the products without computing them: 4 rows at stride 2^63 − 1 give 3 > 2 and
  // are refused.
  if (last_row > kSizeMax / row_stride || last_col > kSizeMax / col_stride) {
    return invalid("numeric.dense.extent", "Dense addressed extent overflows size_t.");
  }
  const std::size_t row_span = last_row * row_stride;
  const std::size_t col_span = last_col * col_stride;
  // The second test leaves room for the + 1 below; its sum cannot wrap, because the first test has
  // already ruled that out.
  if (row_span > kSizeMax - col_span || row_span + col_span == kSizeMax) {
    return invalid("numeric.dense.extent", "Dense addressed extent overflows size_t.");
  }
  const std::size_t extent = row_span + col_span + 1;
  if (view.size < extent) {
    return invalid("numeric.dense.storage", "Dense storage does not cover the addressed extent.");
  }
  // Visits addressed positions only, so a gap may hold NaN or infinity and is still copied.
  for (std::size_t i = 0; i < view.rows; ++i) {
    for (std::size_t j = 0; j < view.cols; ++j) {
      if (!std::isfinite(view.data[i * row_stride + j * col_stride])) {
        return invalid("numeric.values", "Numeric coefficients must be finite doubles.");
      }
    }
  }
  return DenseMatrix{view.rows, view.cols, view.row_stride, view.col_stride, view.layout,
                     std::vector<double>(view.data, view.data + extent)};
}

}  // namespace detail

Result<Matrix> make_dense_matrix(const AuthoredDenseMatrix& authored) {
  // The zero test guards the division. With 2 columns the limit is 2^63 − 1 rows, so 2^63 rows are
  // refused.
  if (authored.cols != 0 && authored.rows > kSizeMax / authored.cols) {
    return invalid("numeric.dense.shape", "Dense shape product overflows size_t.");
  }
  const std::size_t count = authored.rows * authored.cols;
  if (count != authored.values.size()) {
    return invalid("numeric.dense.storage", "Authored dense storage must equal rows times columns.");
  }
  // For an empty shape this view stays as it is: the validator accepts empty shapes before it
  // rejects zero strides.
  DenseView view{nullptr, 0, authored.rows, authored.cols, 0, 0, DenseLayout::row_major};
  if (count != 0) {
    if (authored.cols > kPtrdiffMax) {
      return invalid("numeric.dense.extent", "Row-major stride cannot be represented by ptrdiff_t.");
    }
    view.data = authored.values.data();
    view.size = authored.values.size();
    view.row_stride = static_cast<std::ptrdiff_t>(authored.cols);
    view.col_stride = 1;
  }
  return detail::make_dense_view_matrix(view);
}

Result<Matrix> make_csr_matrix(const CsrMatrix& authored) {
  const std::size_t nnz = authored.values.size();
  if (nnz != authored.indices.size()) {
    return invalid("numeric.csr.storage", "CSR values and column indices must have equal sizes.");
  }
  // The maximum is tested first because `rows + 1` would wrap to 0 and match an empty offsets
  // array, whose first element is read next.
  if (authored.rows == kSizeMax || authored.offsets.size() != authored.rows + 1) {
    return invalid("numeric.csr.offsets", "CSR requires rows plus one offsets without overflow.");
  }
  const auto& offsets = authored.offsets;
  const auto& indices = authored.indices;
  // With no rows both tests read the same single offset, so nnz must be 0.
  if (offsets[0] != 0 || offsets[authored.rows] != nnz) {
    return invalid("numeric.csr.offsets", "CSR offsets must start at zero and end at nnz.");
  }
  // Row r's offsets are checked before its columns, so every entry read below lies within nnz.
  for (std::size_t r = 0; r < authored.rows; ++r) {
    // The bound is needed although the last offset equals nnz: offsets 0, 3, 1 with nnz 1
    // overshoot in the middle.
    if (offsets[r + 1] > nnz || (r > 0 && offsets[r] > offsets[r + 1])) {
      return invalid("numeric.csr.offsets", "CSR offsets must be nondecreasing and within nnz.");
    }
    for (std::size_t k = offsets[r]; k < offsets[r + 1]; ++k) {
      // The first entry of a row has no predecessor to compare with; skipping it also keeps `k -
      // 1` from reaching into the previous row or below 0.
      if (indices[k] >= authored.cols || (k != offsets[r] && indices[k] <= indices[k - 1])) {
        return invalid("numeric.csr.indices", "CSR columns must be in range, sorted and unique within each row.");
      }
    }
  }
  if (!all_finite(authored.values)) {
    return invalid("numeric.values", "CSR values must be finite doubles.");
  }
  return detail::HandleMint::matrix(authored);
}

Result<Vector> make_vector(std::span<const double> values) {
  if (!all_finite(values)) {
    return invalid("numeric.values", "Vector values must be finite doubles.");
  }
  return detail::HandleMint::vector(detail::VectorStorage{std::vector<double>(values.begin(), values.end())});
}

namespace detail {

Result<Matrix> make_dense_view_matrix(const DenseView& view) {
  QEL_ASSIGN_OR_RETURN(DenseMatrix validated, validate_dense_view(view));
  // Moved, so the coefficients are copied only once, in the validator.
  return HandleMint::matrix(std::move(validated));
}

}  // namespace detail

std::size_t Matrix::rows() const {
  return std::visit([](const auto& m) { return m.rows; }, *storage_);
}

std::size_t Matrix::cols() const {
  return std::visit([](const auto& m) { return m.cols; }, *storage_);
}

double Matrix::coefficient(std::size_t row, std::size_t col) const {
  if (const auto* dense = std::get_if<DenseMatrix>(storage_.get())) {
    return dense->values[row * static_cast<std::size_t>(dense->row_stride) +
                         col * static_cast<std::size_t>(dense->col_stride)];
  }
  const auto& csr = std::get<CsrMatrix>(*storage_);
  const auto first = csr.indices.begin() + static_cast<std::ptrdiff_t>(csr.offsets[row]);
  const auto last = csr.indices.begin() + static_cast<std::ptrdiff_t>(csr.offsets[row + 1]);
  const auto found = std::lower_bound(first, last, col);
  // `last` may be the next row's first entry or the end of the array, so it is tested before the
  // dereference. In a row with columns 0, 2, 4, looking up 3 lands on 4 and yields 0.0.
  if (found == last || *found != col) {
    return 0.0;
  }
  // Indices and values run in parallel, so the position counts from the start of the whole array,
  // not of the row.
  return csr.values[static_cast<std::size_t>(found - csr.indices.begin())];
}

// The view borrows the stored arrays, so it is valid only while some handle still shares this
// storage.
MatrixView Matrix::view() const {
  if (const auto* dense = std::get_if<DenseMatrix>(storage_.get())) {
    return DenseView{dense->values.data(), dense->values.size(), dense->rows,  dense->cols,
                     dense->row_stride,    dense->col_stride,    dense->layout};
  }
  const auto& csr = std::get<CsrMatrix>(*storage_);
  return CsrView{csr.rows, csr.cols, csr.offsets, csr.indices, csr.values};
}

}  // namespace qel::numeric
