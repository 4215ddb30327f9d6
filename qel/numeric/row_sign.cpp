#include "qel/numeric/row_sign.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <variant>

#include "qel/numeric/binary64.h"
#include "qel/numeric/fixed_point_sum.h"
#include "qel/numeric/sum_filter.h"

namespace qel::numeric {
namespace {

// A row as the kernels see it: `size()` candidate terms, term k being coefficient(k) × coordinate(k).
template <bool kContiguous>
struct DenseRow {
  const double* coefficients;
  std::ptrdiff_t stride;
  const double* x;
  std::size_t count;

  [[nodiscard]] std::size_t size() const { return count; }
  [[nodiscard]] double coefficient(std::size_t k) const {
    if constexpr (kContiguous) {
      return coefficients[k];
    } else {
      return coefficients[static_cast<std::ptrdiff_t>(k) * stride];
    }
  }
  [[nodiscard]] double coordinate(std::size_t k) const { return x[k]; }
};

// The stored entries of one CSR row; missing columns are zero and contribute nothing.
struct SparseRow {
  const double* values;
  const std::size_t* indices;
  const double* x;
  std::size_t count;

  [[nodiscard]] std::size_t size() const { return count; }
  [[nodiscard]] double coefficient(std::size_t k) const { return values[k]; }
  [[nodiscard]] double coordinate(std::size_t k) const { return x[indices[k]]; }
};

using detail::absolute;
using detail::Pair;

// The floating-point filter (sum_filter.h) over n products and r: four lanes, the first started from −r,
// each summed in order and then added pairwise, n + 3 additions in all.
template <class Row>
std::optional<RowSign> filtered_sign(const Row& row, double rhs) {
  const std::size_t n = row.size();
  if (n > detail::kFilterTerms) {  // not to be decided by the filter: spare its loop
    return std::nullopt;
  }
  // Lane l sums the terms k ≡ l (mod 4), each lane in order, and the lanes are then added pairwise. The
  // lanes are held as two pairs so that they stay in registers; each lane's arithmetic is that of scalars.
  Pair sum_low = {-rhs, 0.0};
  Pair sum_high = {0.0, 0.0};
  Pair magnitude_low = {std::fabs(rhs), 0.0};
  Pair magnitude_high = {0.0, 0.0};
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    const Pair low = Pair{row.coefficient(k), row.coefficient(k + 1)} * Pair{row.coordinate(k), row.coordinate(k + 1)};
    const Pair high =
        Pair{row.coefficient(k + 2), row.coefficient(k + 3)} * Pair{row.coordinate(k + 2), row.coordinate(k + 3)};
    sum_low += low;
    sum_high += high;
    magnitude_low += absolute(low);
    magnitude_high += absolute(high);
  }
  for (; k < n; ++k) {
    const double p = row.coefficient(k) * row.coordinate(k);
    sum_low[0] += p;
    magnitude_low[0] += std::fabs(p);
  }
  const double value = (sum_low[0] + sum_low[1]) + (sum_high[0] + sum_high[1]);
  const double magnitude = (magnitude_low[0] + magnitude_low[1]) + (magnitude_high[0] + magnitude_high[1]);
  return detail::filtered_sign(value, magnitude, n);
}

// The exact path: a first pass finds the digits the terms reach (and any term that cannot be formed), a
// second adds them into a stack sum whose window covers exactly those digits, r as one term.
template <class Row>
RowSign exact_sign(const Row& row, double rhs) {
  const std::size_t n = row.size();
  std::uint32_t first = ~std::uint32_t{0};
  std::uint32_t end = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const Binary64Parts a = decompose(row.coefficient(k));
    const Binary64Parts v = decompose(row.coordinate(k));
    if (a.significand == 0 || v.significand == 0) continue;  // a zero (either sign) skips the column
    if (!a.finite || !v.finite) return RowSign::out_of_range;
    const std::uint32_t digit = detail::FixedPointSum::digit_of(a, v);
    first = std::min(first, digit);
    end = std::max(end, digit + detail::FixedPointSum::kProductDigits);
  }
  const Binary64Parts r = decompose(rhs);
  if (!r.finite) return RowSign::out_of_range;
  if (r.significand != 0) {
    const std::uint32_t digit = detail::FixedPointSum::digit_of(r);
    first = std::min(first, digit);
    end = std::max(end, digit + detail::FixedPointSum::kValueDigits);
  }
  if (end == 0) return RowSign::zero;  // no term at all

  detail::FixedPointSum sum;
  sum.open(first, end);
  for (std::size_t k = 0; k < n; ++k) {
    const Binary64Parts a = decompose(row.coefficient(k));
    const Binary64Parts v = decompose(row.coordinate(k));
    if (a.significand == 0 || v.significand == 0) continue;
    sum.add_product(a, v, false);
  }
  if (r.significand != 0) sum.add_value(r, true);
  const int sign = sum.sign();
  return sign > 0 ? RowSign::positive : (sign < 0 ? RowSign::negative : RowSign::zero);
}

template <class Row>
RowSign decide(const Row& row, double rhs) {
  if (const std::optional<RowSign> sign = filtered_sign(row, rhs)) {
    return *sign;
  }
  return exact_sign(row, rhs);
}

}  // namespace

RowSign row_sign(const Matrix& matrix, std::size_t row, std::span<const double> x, double rhs) {
  const detail::MatrixStorage& storage = matrix.storage();
  if (const auto* dense = std::get_if<DenseMatrix>(&storage)) {
    const double* start = dense->values.data() + static_cast<std::ptrdiff_t>(row) * dense->row_stride;
    if (dense->col_stride == 1) {
      return decide(DenseRow<true>{start, 1, x.data(), x.size()}, rhs);
    }
    return decide(DenseRow<false>{start, dense->col_stride, x.data(), x.size()}, rhs);
  }
  const auto& csr = std::get<CsrMatrix>(storage);
  const std::size_t first = csr.offsets[row];
  return decide(SparseRow{csr.values.data() + first, csr.indices.data() + first, x.data(), csr.offsets[row + 1] - first},
                rhs);
}

RowSign dot_sign(std::span<const double> a, std::span<const double> x, double rhs) {
  return decide(DenseRow<true>{a.data(), 1, x.data(), x.size()}, rhs);
}

namespace detail {

RowSign exact_dot_sign(std::span<const double> a, std::span<const double> x, double rhs) {
  return exact_sign(DenseRow<true>{a.data(), 1, x.data(), x.size()}, rhs);
}

}  // namespace detail

}  // namespace qel::numeric
