#include "qel/numeric/row_sign.h"

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <variant>

#include "qel/numeric/binary64.h"
#include "qel/numeric/internal/compensated_filter.h"
#include "qel/numeric/internal/exponent_sum.h"
#include "qel/numeric/internal/fixed_point_sum.h"
#include "qel/numeric/internal/sum_filter.h"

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

// Four binary64 lanes; every operation on them is the IEEE operation on each lane. Values of this type
// are passed by reference only, so that no function's calling convention depends on the target machine.
using Quad = double __attribute__((vector_size(32)));
using QuadBits = std::uint64_t __attribute__((vector_size(32)));

// tail += w and magnitude += |w|, lane by lane.
[[gnu::always_inline]] inline void add_to_tail(Quad& tail, Quad& magnitude, const Quad& w) {
  constexpr std::uint64_t kMagnitudeBits = ~(std::uint64_t{1} << 63);
  tail += w;
  magnitude += reinterpret_cast<Quad>(reinterpret_cast<QuadBits>(w) & kMagnitudeBits);
}

// Knuth's TwoSum on each lane: `sum` becomes fl(sum + p) and `error` the exact remainder of that addition.
template <class T>
[[gnu::always_inline]] inline void two_sum(T& sum, const T& p, T& error) {
  const T total = sum + p;
  const T z = total - sum;
  error = (sum - (total - z)) + (p - z);
  sum = total;
}

// Terms k … k + 3 of the row: coefficients, coordinates, rounded products and their exact errors (exact
// unless a product underflows), each error from one fused multiply-add.
template <class Row>
[[gnu::always_inline]] inline void split_products(const Row& row, std::size_t k, Quad& a, Quad& x, Quad& p,
                                                  Quad& e) {
  a = Quad{row.coefficient(k), row.coefficient(k + 1), row.coefficient(k + 2), row.coefficient(k + 3)};
  x = Quad{row.coordinate(k), row.coordinate(k + 1), row.coordinate(k + 2), row.coordinate(k + 3)};
  p = a * x;
  e = Quad{std::fma(a[0], x[0], -p[0]), std::fma(a[1], x[1], -p[1]), std::fma(a[2], x[2], -p[2]),
           std::fma(a[3], x[3], -p[3])};
}

// The second stage (compensated_filter.h) over n products and r: each product split by a fused
// multiply-add; four TwoSum chains, term k in chain k mod 4, the first started from −r, joined pairwise,
// then the last n mod 4 terms in one chain after them (rows of fewer than four terms only there). The
// tail is summed in four lanes beside the chains, its magnitude in the same tree.
template <class Row>
[[gnu::always_inline]] inline std::optional<RowSign> compensated_kernel(const Row& row, double rhs) {
  const std::size_t n = row.size();
  // The tail's sums start from −0, to which the first addition is exact: the compiler drops it.
  double value = -rhs;
  double t = -0.0;
  double m = -0.0;
  std::size_t k = 0;
  if (n >= 4) {
    Quad sum = {-rhs, 0.0, 0.0, 0.0};
    Quad tail = {-0.0, -0.0, -0.0, -0.0};
    Quad magnitude = {-0.0, -0.0, -0.0, -0.0};
    for (; k + 4 <= n; k += 4) {
      Quad a;
      Quad x;
      Quad p;
      Quad e;
      split_products(row, k, a, x, p, e);
      Quad q;
      two_sum(sum, p, q);
      add_to_tail(tail, magnitude, q + e);
    }
    value = sum[0];
    double high = sum[2];
    double low_error;
    double high_error;
    double error;
    two_sum(value, sum[1], low_error);
    two_sum(high, sum[3], high_error);
    two_sum(value, high, error);
    t = ((tail[0] + tail[1]) + (tail[2] + tail[3])) + ((low_error + high_error) + error);
    m = ((magnitude[0] + magnitude[1]) + (magnitude[2] + magnitude[3])) +
        ((std::fabs(low_error) + std::fabs(high_error)) + std::fabs(error));
  }
  for (; k < n; ++k) {
    const double a = row.coefficient(k);
    const double x = row.coordinate(k);
    const double p = a * x;
    const double e = std::fma(a, x, -p);
    double q;
    two_sum(value, p, q);
    const double w = q + e;
    t += w;
    m += std::fabs(w);
  }
  return detail::compensated_sign(value + t, m, n, [&row] {
    for (std::size_t j = 0; j < row.size(); ++j) {
      const double a = row.coefficient(j);
      const double x = row.coordinate(j);
      if (detail::product_underflows(a, x, a * x)) return false;
    }
    return true;
  });
}

// The out-of-line kernels below return their finding as RowSign's value or kUndecided: GCC returns a
// std::optional<RowSign> through a byte store and a wider load, which stall each other for about ten
// cycles, as much as the whole second stage takes on a short row.
constexpr int kUndecided = -1;

// Rows at least this long take the exact path through exponent_sum.h. Reading its chunks out costs some
// 250 ns a row, which from about a hundred terms on the faster addition of each term repays, as it does
// at once when every chunk ends zero.
constexpr std::size_t kLongRow = 128;

using QuadSigned = std::int64_t __attribute__((vector_size(32)));

// Each lane's biased exponent and signed significand (with the implicit bit of a normal value).
[[gnu::always_inline]] inline void split_lanes(const Quad& value, QuadBits& field, QuadSigned& significand) {
  const auto bits = reinterpret_cast<QuadBits>(value);
  constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;
  field = (bits >> 52) & 0x7FF;
  const auto normal = reinterpret_cast<QuadBits>(field != 0) & (std::uint64_t{1} << 52);
  const auto negative = -reinterpret_cast<QuadSigned>(bits >> 63);
  significand = (reinterpret_cast<QuadSigned>((bits & kFraction) | normal) ^ negative) - negative;
}

// The exact path of long rows (exponent_sum.h): each product split exactly into its rounded value and its
// error by a fused multiply-add, both added to the chunks of their exponents, −r as one more value. It
// gives kUndecided when a product underflows (|p| < 2^-968 with both factors nonzero) or overflows, or a
// value is not finite; the digit path then decides. Otherwise the sign as −1, 0 or 1.
template <class Row>
[[gnu::always_inline]] inline int long_exact_kernel(const Row& row, double rhs) {
  constexpr double kMax = std::numeric_limits<double>::max();
  if (!(std::fabs(rhs) <= kMax)) return kUndecided;
  detail::ExponentSum sum;
  const auto add = [&sum](double p, double e) {
    const auto bits = std::bit_cast<std::uint64_t>(p);
    sum.reach(static_cast<std::uint32_t>(bits >> 52) & 0x7FF);
    sum.add(bits);
    sum.add(std::bit_cast<std::uint64_t>(e));
  };
  add(-rhs, 0.0);
  const std::size_t n = row.size();
  std::size_t k = 0;
  for (; k + 4 <= n; k += 4) {
    Quad a;
    Quad x;
    Quad p;
    Quad e;
    split_products(row, k, a, x, p, e);
    const Quad size = reinterpret_cast<Quad>(reinterpret_cast<QuadBits>(p) & ~(std::uint64_t{1} << 63));
    const auto unsplit = ((size < detail::kUnderflowFree) & (a != 0.0) & (x != 0.0)) | ~(size <= kMax);
    if ((unsplit[0] | unsplit[1] | unsplit[2] | unsplit[3]) != 0) return kUndecided;
    // Both halves decomposed lane by lane: biased exponent and signed significand.
    QuadBits field[2];
    QuadSigned significand[2];
    split_lanes(p, field[0], significand[0]);
    split_lanes(e, field[1], significand[1]);
    for (int l = 0; l < 4; ++l) {
      sum.reach(static_cast<std::uint32_t>(field[0][l]));
      sum.add_decoded(static_cast<std::uint32_t>(field[0][l]), significand[0][l]);
      sum.add_decoded(static_cast<std::uint32_t>(field[1][l]), significand[1][l]);
    }
    sum.added(8);
  }
  for (; k < n; ++k) {
    const double a = row.coefficient(k);
    const double x = row.coordinate(k);
    const double p = a * x;
    if (detail::product_underflows(a, x, p) || !(std::fabs(p) <= kMax)) return kUndecided;
    add(p, std::fma(a, x, -p));
    sum.added(2);
  }
  return sum.sign();
}

#if defined(__x86_64__)
// The same kernels compiled for processors with 256-bit vectors and fused multiply-add, chosen at run
// time: the portable build calls the C library for each std::fma, which costs several times the whole
// kernel. Both compute the same operations on the same lanes, so their results are the same bit for bit.
template <class Row>
[[gnu::target("avx2,fma")]] int compensated_kernel_fused(const Row& row, double rhs) {
  const std::optional<RowSign> sign = compensated_kernel(row, rhs);
  return sign ? static_cast<int>(*sign) : kUndecided;
}

template <class Row>
[[gnu::target("avx2,fma")]] int long_exact_kernel_fused(const Row& row, double rhs) {
  return long_exact_kernel(row, rhs);
}

// Read once at start-up; a row decided before that (from another start-up function) takes the portable
// build, which gives the same answer.
const bool kFused = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}();

bool fused_available() { return kFused; }
#else
bool fused_available() { return false; }
#endif

template <class Row>
[[gnu::always_inline]] inline std::optional<RowSign> compensated_sign(const Row& row, double rhs) {
#if defined(__x86_64__)
  if (fused_available()) {
    const int sign = compensated_kernel_fused(row, rhs);
    return sign == kUndecided ? std::nullopt : std::optional<RowSign>(static_cast<RowSign>(sign));
  }
#endif
  return compensated_kernel(row, rhs);
}

// The exact path: one pass adds the terms into a stack sum that widens to the digits they reach, r as one
// term; a term that cannot be formed ends it. Out of line, so that the rows the filters decide do not pay
// for setting up its stack frame of some 20 KiB.
// `fused` tells whether the vector build of the long rows' kernel runs.
template <class Row>
[[gnu::noinline]] RowSign exact_sign(const Row& row, double rhs, bool fused = fused_available()) {
  if (row.size() >= kLongRow) {
#if defined(__x86_64__)
    const int sign = fused ? long_exact_kernel_fused(row, rhs) : long_exact_kernel(row, rhs);
#else
    static_cast<void>(fused);
    const int sign = long_exact_kernel(row, rhs);
#endif
    if (sign != kUndecided) {
      return sign > 0 ? RowSign::positive : (sign < 0 ? RowSign::negative : RowSign::zero);
    }
  }
  const Binary64Parts r = decompose(rhs);
  if (!r.finite) return RowSign::out_of_range;
  detail::FixedPointSum sum;
  if (r.significand != 0) sum.add_value(r, true);
  if (!sum.add_products(row)) return RowSign::out_of_range;
  const int sign = sum.sign();
  return sign > 0 ? RowSign::positive : (sign < 0 ? RowSign::negative : RowSign::zero);
}

template <class Row>
RowSign decide(const Row& row, double rhs) {
  if (const std::optional<RowSign> sign = filtered_sign(row, rhs)) {
    return *sign;
  }
  if (const std::optional<RowSign> sign = compensated_sign(row, rhs)) {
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

std::optional<RowSign> compensated_dot_sign(std::span<const double> a, std::span<const double> x, double rhs) {
  return compensated_sign(DenseRow<true>{a.data(), 1, x.data(), x.size()}, rhs);
}

std::optional<RowSign> portable_compensated_dot_sign(std::span<const double> a, std::span<const double> x,
                                                     double rhs) {
  return compensated_kernel(DenseRow<true>{a.data(), 1, x.data(), x.size()}, rhs);
}

RowSign portable_exact_dot_sign(std::span<const double> a, std::span<const double> x, double rhs) {
  return exact_sign(DenseRow<true>{a.data(), 1, x.data(), x.size()}, rhs, false);
}

}  // namespace detail

}  // namespace qel::numeric
