// Dense, CSR and vector factories and borrowed dense views: whatever is refused gives one well-formed
// finding; whatever is accepted keeps the stored invariants and the caller's numbers bit for bit.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "qel/numeric/matrix.h"

namespace {

using namespace qel;
using qel::fuzz::Reader;

bool same_bits(double a, double b) { return std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b); }

void check_csr(const numeric::CsrMatrix& authored) {
  const auto matrix = fuzz::accepted(numeric::make_csr_matrix(authored));
  if (!matrix) return;
  const auto* stored = std::get_if<numeric::CsrMatrix>(&matrix->storage());
  QEL_FUZZ_REQUIRE(stored != nullptr);
  QEL_FUZZ_REQUIRE(stored->rows == authored.rows && stored->cols == authored.cols);
  // The size test comes first because front() needs a non-empty vector. Two rows holding one and
  // two entries have offsets {0, 1, 3}.
  QEL_FUZZ_REQUIRE(stored->offsets.size() == stored->rows + 1 && stored->offsets.front() == 0);
  QEL_FUZZ_REQUIRE(stored->offsets.back() == stored->indices.size());
  QEL_FUZZ_REQUIRE(stored->indices.size() == stored->values.size());
  for (std::size_t r = 0; r < stored->rows; ++r) {
    QEL_FUZZ_REQUIRE(stored->offsets[r] <= stored->offsets[r + 1]);
    for (std::size_t k = stored->offsets[r]; k < stored->offsets[r + 1]; ++k) {
      QEL_FUZZ_REQUIRE(stored->indices[k] < stored->cols);
      // Columns must strictly increase within a row, which rules out duplicates. The first entry
      // is exempt: its predecessor belongs to an earlier row, or does not exist when k is 0.
      QEL_FUZZ_REQUIRE(k == stored->offsets[r] || stored->indices[k - 1] < stored->indices[k]);
      QEL_FUZZ_REQUIRE(std::isfinite(stored->values[k]));
      // k indexes the authored values too, so entries must keep their position in storage as well
      // as their bits.
      QEL_FUZZ_REQUIRE(same_bits(matrix->coefficient(r, stored->indices[k]), authored.values[k]));
    }
  }
}

void check_dense(const numeric::AuthoredDenseMatrix& authored) {
  const auto matrix = fuzz::accepted(numeric::make_dense_matrix(authored));
  if (!matrix) return;
  QEL_FUZZ_REQUIRE(matrix->rows() == authored.rows && matrix->cols() == authored.cols);
  QEL_FUZZ_REQUIRE(authored.values.size() == authored.rows * authored.cols);
  // Without this return, zero columns and 2^60 declared rows would keep the outer loop counting
  // with nothing to compare.
  if (authored.values.empty()) return;  // a shape with no coefficients may declare any number of rows
  for (std::size_t i = 0; i < authored.rows; ++i) {
    for (std::size_t j = 0; j < authored.cols; ++j) {
      const double value = matrix->coefficient(i, j);
      QEL_FUZZ_REQUIRE(std::isfinite(value) && same_bits(value, authored.values[i * authored.cols + j]));
    }
  }
}

// A view into a buffer the harness owns: the view never claims more doubles than the buffer holds, so any
// read outside it is the library's fault.
void check_view(Reader& in) {
  std::vector<double> buffer = in.numbers(in.size(40));
  numeric::DenseView view;
  view.data = buffer.data();
  view.size = in.size(buffer.size());
  view.rows = in.rarely(16) ? in.u64() : in.size(6);
  view.cols = in.rarely(16) ? in.u64() : in.size(6);
  // The cast comes before the subtraction so that a drawn 0 becomes a stride of -1 instead of
  // wrapping. Ordinary draws thus span -1 to 7.
  view.row_stride = in.rarely(16) ? static_cast<std::ptrdiff_t>(in.u64()) : static_cast<std::ptrdiff_t>(in.size(8)) - 1;
  view.col_stride = in.rarely(16) ? static_cast<std::ptrdiff_t>(in.u64()) : static_cast<std::ptrdiff_t>(in.size(8)) - 1;
  view.layout = in.enumeration<numeric::DenseLayout>(3);
  const auto stored = fuzz::accepted(numeric::detail::validate_dense_view(view));
  if (!stored) return;
  QEL_FUZZ_REQUIRE(stored->rows == view.rows && stored->cols == view.cols);
  if (view.rows == 0 || view.cols == 0) {
    QEL_FUZZ_REQUIRE(stored->values.empty());
    return;
  }
  for (std::size_t i = 0; i < view.rows; ++i) {
    for (std::size_t j = 0; j < view.cols; ++j) {
      // With strides 3 and 1, element (1, 2) sits at 5. A row stride of -1 puts (1, 0) at -1, so
      // such a view with two rows must have been refused.
      const std::ptrdiff_t from = static_cast<std::ptrdiff_t>(i) * view.row_stride +
                                  static_cast<std::ptrdiff_t>(j) * view.col_stride;
      const std::ptrdiff_t to = static_cast<std::ptrdiff_t>(i) * stored->row_stride +
                                static_cast<std::ptrdiff_t>(j) * stored->col_stride;
      QEL_FUZZ_REQUIRE(from >= 0 && static_cast<std::size_t>(from) < view.size);
      QEL_FUZZ_REQUIRE(to >= 0 && static_cast<std::size_t>(to) < stored->values.size());
      QEL_FUZZ_REQUIRE(std::isfinite(stored->values[to]) && same_bits(stored->values[to], buffer[from]));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  switch (in.size(3)) {
    case 0: {
      const std::size_t rows = in.size(5);
      check_csr(in.csr(rows, in.rarely(16) ? in.u64() : in.size(6)));
      break;
    }
    case 1: {
      const std::size_t rows = in.size(5);
      numeric::AuthoredDenseMatrix authored = in.authored(rows, in.size(6));
      // Replacing the row count after the values are drawn lets the shape and the number of values
      // disagree.
      if (in.rarely(16)) authored.rows = in.u64();
      check_dense(authored);
      break;
    }
    case 2: {
      const std::vector<double> values = in.numbers(in.size(8));
      const auto vector = fuzz::accepted(numeric::make_vector(values));
      if (vector) {
        QEL_FUZZ_REQUIRE(vector->size() == values.size());
        for (std::size_t i = 0; i < values.size(); ++i) {
          QEL_FUZZ_REQUIRE(std::isfinite((*vector)[i]) && same_bits((*vector)[i], values[i]));
        }
      } else {
        // A non-finite value is the sole ground for refusal. An empty vector leaves the flag true,
        // so it has to be accepted.
        bool finite = true;
        for (const double v : values) finite = finite && std::isfinite(v);
        QEL_FUZZ_REQUIRE(!finite);
      }
      break;
    }
    default:
      check_view(in);
      break;
  }
  return 0;
}
