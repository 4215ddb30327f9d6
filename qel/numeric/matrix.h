// Immutable dense and CSR matrices and vectors.
//
// Every object is built by a validating factory that copies the caller's numbers and returns either a
// shared immutable handle or exactly one Diagnostic naming the first defect, in the order its comment lists.
// Factories never throw for bad input (running out of memory propagates). Stored coefficients are always
// finite; a stored dense matrix addresses pairwise distinct positions; a stored CSR matrix has sorted,
// unique, in-range columns in every row. Accessors check nothing: callers keep indices in range.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"

namespace qel::numeric {

static_assert(sizeof(std::size_t) == 8, "sizes and counts are unsigned 64-bit");

enum class DenseLayout : std::int32_t {
  row_major = 0,     // column stride exactly 1, row stride at least the column count
  column_major = 1,  // row stride exactly 1, column stride at least the row count
  strided = 2,       // any positive strides
};

// A borrowed description of dense coefficients: (i, j) lives at data[i * row_stride + j * col_stride].
struct DenseView {
  const double* data = nullptr;
  std::size_t size = 0;  // number of doubles readable from data
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;
  DenseLayout layout = DenseLayout::row_major;
};

// What callers author: a row-major matrix, values row after row.
struct AuthoredDenseMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<double> values;
};

// Compressed sparse rows, both authored and stored. Row r owns entries offsets[r] .. offsets[r + 1).
struct CsrMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::vector<std::size_t> offsets;  // rows + 1 entries
  std::vector<std::size_t> indices;  // column of each stored entry
  std::vector<double> values;        // one per stored entry
};

// Stored dense content: an owned copy of the addressed extent, gaps included. Empty shapes store both
// strides as 0 and no values.
struct DenseMatrix {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::ptrdiff_t row_stride = 0;
  std::ptrdiff_t col_stride = 0;
  DenseLayout layout = DenseLayout::row_major;
  std::vector<double> values;
};

struct CsrView {
  std::size_t rows = 0;
  std::size_t cols = 0;
  std::span<const std::size_t> offsets;
  std::span<const std::size_t> indices;
  std::span<const double> values;
};

// Bulk read access: the stored dense values (data, size = their count, stored shape) or the CSR arrays.
using MatrixView = std::variant<DenseView, CsrView>;

namespace detail {

// Exactly one of dense or CSR content, dense first.
using MatrixStorage = std::variant<DenseMatrix, CsrMatrix>;

struct VectorStorage {
  std::vector<double> values;
};

}  // namespace detail

namespace detail {

// The one place that wraps storage into handles, defined beside the factories and reachable only from
// them, so every handle in existence holds storage that a factory checked.
class HandleMint;

}  // namespace detail

// Shared immutable handle to validated matrix storage. Copying shares the storage. Only the factories
// below create one.
class Matrix {
 public:
  [[nodiscard]] std::size_t rows() const;
  [[nodiscard]] std::size_t cols() const;
  // Dense: values[row * row_stride + col * col_stride]. CSR: the stored value of that column, else 0.0.
  [[nodiscard]] double coefficient(std::size_t row, std::size_t col) const;
  [[nodiscard]] MatrixView view() const;
  [[nodiscard]] const detail::MatrixStorage& storage() const { return *storage_; }
  // True when both handles share one storage object.
  [[nodiscard]] bool same_storage(const Matrix& other) const { return storage_ == other.storage_; }

 private:
  friend class detail::HandleMint;
  explicit Matrix(std::shared_ptr<const detail::MatrixStorage> storage) : storage_(std::move(storage)) {}

  std::shared_ptr<const detail::MatrixStorage> storage_;
};

// Shared immutable handle to a validated vector of finite doubles. Only `make_vector` creates one.
class Vector {
 public:
  [[nodiscard]] std::size_t size() const { return storage_->values.size(); }
  [[nodiscard]] double operator[](std::size_t i) const { return storage_->values[i]; }
  [[nodiscard]] std::span<const double> values() const { return storage_->values; }
  [[nodiscard]] bool same_storage(const Vector& other) const { return storage_ == other.storage_; }

 private:
  friend class detail::HandleMint;
  explicit Vector(std::shared_ptr<const detail::VectorStorage> storage) : storage_(std::move(storage)) {}

  std::shared_ptr<const detail::VectorStorage> storage_;
};

// Row-major authored matrix. Findings in order: "numeric.dense.shape" (rows × cols overflows),
// "numeric.dense.storage" (value count ≠ rows × cols), "numeric.dense.extent" (cols > 2^63 − 1), then
// those of validate_dense_view.
[[nodiscard]] Result<Matrix> make_dense_matrix(const AuthoredDenseMatrix& authored);

// Findings in order: storage sizes, offsets count, offsets ends, then row by row offsets before
// columns, and only then finite values.
[[nodiscard]] Result<Matrix> make_csr_matrix(const CsrMatrix& authored);

// Every value must be finite: "numeric.values", "Vector values must be finite doubles.".
[[nodiscard]] Result<Vector> make_vector(std::span<const double> values);

namespace detail {

// Validates a borrowed dense view of any layout and copies its addressed extent. Findings in order:
// layout, negative strides, (empty shapes succeed here), zero strides, layout stride rules, overlapping
// addresses, extent overflow, storage too short, non-finite addressed coefficients.
[[nodiscard]] Result<DenseMatrix> validate_dense_view(const DenseView& view);

// A matrix of any dense layout: `validate_dense_view`, then the validated copy is published as a handle.
// For readers that must see column-major or strided storage; authored data goes through
// `make_dense_matrix`.
[[nodiscard]] Result<Matrix> make_dense_view_matrix(const DenseView& view);

}  // namespace detail

}  // namespace qel::numeric
