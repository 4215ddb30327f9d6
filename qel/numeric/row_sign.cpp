#include "qel/numeric/row_sign.h"

#include <cmath>
#include <cstdint>
#include <optional>
#include <variant>

#include "qel/numeric/binary64.h"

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

// Two binary64 lanes of the filter; every operation on them is the IEEE operation on each lane.
using Pair = double __attribute__((vector_size(16)));
using PairBits = std::uint64_t __attribute__((vector_size(16)));

Pair absolute(Pair value) {
  constexpr std::uint64_t kMagnitudeBits = ~(std::uint64_t{1} << 63);
  return reinterpret_cast<Pair>(reinterpret_cast<PairBits>(value) & PairBits{kMagnitudeBits, kMagnitudeBits});
}

// Rows longer than this go straight to the exact path, which keeps the filter's error bound simple
// (its term count times 2^-53 stays far below 1).
constexpr std::size_t kFilterTerms = std::size_t{1} << 26;

// The floating-point filter. With u = 2^-53 and η = 2^-1075 (half the smallest subnormal), every rounded
// product p = fl(a·x) satisfies |p − a·x| ≤ u·|p| + η, and every rounded sum in a summation tree of A
// additions errs by at most u times its computed value. With M the computed sum of |r| and all |p| in the
// same tree, every partial sum of S = fl(Σ p − r) is at most M in magnitude, so
//   |S − (a·x − r)| ≤ A·u·M + u·(1 + A·u)·M + n·η ≤ K·u·M + n·η,   K = A + 2.
// Four lanes give A = n + 3. The filter decides when |S| > B = fl(2·K·u·M) and |S| ≥ 2^-1040. B may have
// underflowed, so B ≥ 2·K·u·M·(1 − u) − η and K·u·M < (|S| + η) / (2·(1 − u)); with n ≤ 2^26, n·η ≤ 2^-1049,
// and the error is below 0.51·|S|: S has the sign of the exact value. The absolute threshold keeps the
// underflow terms out of the bound's own arithmetic, which therefore stays in normal numbers (subnormal
// operands are slow on common processors). Non-finite products or sums leave M infinite or NaN, and the
// comparison then fails.
template <class Row>
std::optional<RowSign> filtered_sign(const Row& row, double rhs) {
  const std::size_t n = row.size();
  if (n > kFilterTerms) {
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
  const auto weight = static_cast<double>(n + 5);  // K = A + 2, exact below 2^53
  const double bound = weight * 0x1p-52 * magnitude;  // 2·K·u exactly, times M
  const double size = std::fabs(value);
  if (!(magnitude <= 0x1.fffffffffffffp+1023) || !(size > bound) || !(size >= 0x1p-1040)) {
    return std::nullopt;
  }
  return value > 0.0 ? RowSign::positive : RowSign::negative;
}

// An exact signed integer in units of 2^-2148 as signed 64-bit digits of radix 2^32, least significant
// first. Digits outside the window [low, high) are zero and never touched: a term clears only the digits
// it newly brings into the window. A term adds less than 2^33 to any digit, so no digit overflows between
// two carry passes 2^20 terms apart. The largest finite product reaches bit 4195 (digit 131), and a sum of
// fewer than 2^64 of them stays below 2^4260, far below the weight 2^4320 of the last digit.
class ExactSum {
 public:
  // Adds a·v for finite nonzero a and v.
  void add_product(const Binary64Parts& a, const Binary64Parts& v) {
    const SignificandProduct product = multiply_significands(a.significand, v.significand);
    const auto position = static_cast<std::uint32_t>(a.exponent + v.exponent + 2148);
    const std::uint32_t digit = position / 32;
    const unsigned shift = position % 32;
    widen(digit, digit + 5);
    // (high·2^64 + low) << shift, split into 32-bit digits; the two halves overlap in one digit.
    const Wide low = static_cast<Wide>(product.low) << shift;
    const Wide high = static_cast<Wide>(product.high) << shift;
    const std::int64_t sign = (a.sign ^ v.sign) != 0 ? -1 : 1;
    digits_[digit] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(low));
    digits_[digit + 1] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(low >> 32));
    digits_[digit + 2] += sign * (static_cast<std::int64_t>(static_cast<std::uint32_t>(low >> 64)) +
                                  static_cast<std::int64_t>(static_cast<std::uint32_t>(high)));
    digits_[digit + 3] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(high >> 32));
    digits_[digit + 4] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(high >> 64));
    count_terms();
  }

  // Subtracts the finite nonzero value r, as one term.
  void subtract_value(const Binary64Parts& r) {
    const auto position = static_cast<std::uint32_t>(r.exponent + 2148);
    const std::uint32_t digit = position / 32;
    const Wide shifted = static_cast<Wide>(r.significand) << (position % 32);  // below 2^85
    widen(digit, digit + 3);
    const std::int64_t sign = r.sign != 0 ? 1 : -1;
    digits_[digit] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(shifted));
    digits_[digit + 1] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(shifted >> 32));
    digits_[digit + 2] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(shifted >> 64));
    count_terms();
  }

  // After a carry pass every digit lies in [0, 2^32) and the signed carry out of the top one decides.
  [[nodiscard]] RowSign sign() {
    const std::int64_t carry = carry_pass();
    if (carry != 0) {
      return carry > 0 ? RowSign::positive : RowSign::negative;
    }
    for (std::uint32_t i = low_; i < high_; ++i) {
      if (digits_[i] != 0) {
        return RowSign::positive;
      }
    }
    return RowSign::zero;
  }

 private:
  __extension__ using Wide = unsigned __int128;
  static constexpr std::uint32_t kDigits = 136;
  static constexpr std::uint32_t kTermsBetweenCarries = std::uint32_t{1} << 20;

  void widen(std::uint32_t first, std::uint32_t end) {
    if (low_ == high_) {
      low_ = first;
      high_ = first;
    }
    for (; low_ > first;) {
      digits_[--low_] = 0;
    }
    for (; high_ < end;) {
      digits_[high_++] = 0;
    }
  }

  // Rows of more than 2^20 terms: a carry pass over the window, widened to the last digit, which then
  // holds the pass's carry (−1 or 0, since the sum is below 2^4320 in magnitude).
  void count_terms() {
    if (++terms_ == kTermsBetweenCarries) {
      terms_ = 0;
      widen(low_, kDigits);
      digits_[kDigits - 1] += carry_pass() * (std::int64_t{1} << 32);
    }
  }

  // Leaves every digit of the window in [0, 2^32) and returns the signed carry out of the top digit.
  std::int64_t carry_pass() {
    std::int64_t carry = 0;
    for (std::uint32_t i = low_; i < high_; ++i) {
      const std::int64_t value = digits_[i] + carry;
      digits_[i] = value & 0xFFFFFFFF;
      carry = value >> 32;  // arithmetic: the floor of value / 2^32
    }
    return carry;
  }

  std::int64_t digits_[kDigits];  // only [low_, high_) is ever read
  std::uint32_t low_ = 0;
  std::uint32_t high_ = 0;
  std::uint32_t terms_ = 0;
};

template <class Row>
RowSign exact_sign(const Row& row, double rhs) {
  ExactSum sum;
  const std::size_t n = row.size();
  for (std::size_t k = 0; k < n; ++k) {
    const double a = row.coefficient(k);
    const double v = row.coordinate(k);
    if (a == 0.0 || v == 0.0) {
      continue;
    }
    const Binary64Parts pa = decompose(a);
    const Binary64Parts pv = decompose(v);
    if (!pa.finite || !pv.finite) {
      return RowSign::out_of_range;
    }
    sum.add_product(pa, pv);
  }
  const Binary64Parts pr = decompose(rhs);
  if (!pr.finite) {
    return RowSign::out_of_range;
  }
  if (pr.significand != 0) {
    sum.subtract_value(pr);
  }
  return sum.sign();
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
