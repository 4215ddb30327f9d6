#include "qel/lp/farkas_certificate.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "qel/numeric/binary64.h"
#include "qel/numeric/fixed_point_sum.h"

namespace qel::lp {
namespace {

std::vector<Diagnostic> refuted(const char* field, const char* message) {
  return {make_diagnostic(Severity::refuted, field, message)};
}

bool all_nonnegative(const std::vector<double>& multipliers) {
  for (const double y : multipliers) {
    // −0 compares equal to 0 and passes; NaN fails the comparison.
    if (!(std::isfinite(y) && y >= 0.0)) return false;
  }
  return true;
}

// An absent endpoint admits only a zero multiplier (−0 included).
bool absent_endpoints_unused(std::span<const Interval> intervals, const std::vector<double>& lower,
                             const std::vector<double>& upper) {
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    if (!intervals[i].lower && lower[i] != 0.0) return false;
    if (!intervals[i].upper && upper[i] != 0.0) return false;
  }
  return true;
}

using numeric::Binary64Parts;
using numeric::detail::FixedPointSum;

// The sign of the exact sum of the terms `each_term` visits (it is called twice with a visitor of
// (factor, multiplier, negate)): a first pass opens the stack sum's window over the digits the terms reach,
// the second adds them. Zero factors or multipliers contribute nothing; all values are finite here.
template <class EachTerm>
int exact_sign(EachTerm&& each_term) {
  std::uint32_t first = ~std::uint32_t{0};
  std::uint32_t end = 0;
  each_term([&](double factor, double multiplier, bool) {
    const Binary64Parts a = numeric::decompose(factor);
    const Binary64Parts b = numeric::decompose(multiplier);
    if (a.significand == 0 || b.significand == 0) return;
    const std::uint32_t digit = FixedPointSum::digit_of(a, b);
    first = std::min(first, digit);
    end = std::max(end, digit + FixedPointSum::kProductDigits);
  });
  if (end == 0) return 0;
  FixedPointSum sum;
  sum.open(first, end);
  each_term([&](double factor, double multiplier, bool negate) {
    const Binary64Parts a = numeric::decompose(factor);
    const Binary64Parts b = numeric::decompose(multiplier);
    if (a.significand == 0 || b.significand == 0) return;
    sum.add_product(a, b, negate);
  });
  return sum.sign();
}

// Stationarity of every column, Aᵀ(row_lower − row_upper) + variable_lower − variable_upper = 0, each sum
// exact. Each column's sum is a window of radix-2^32 digits (as in FixedPointSum) over just the digits its
// terms reach, one digit more for the carries of long sums. Three passes:
//  - reach: every nonzero product's first digit widens its column's window (exponents only);
//  - columns are cut into blocks whose windows, laid side by side, fit kBlockDigits (so that a block's sums
//    stay in cache), and each column gets its window's offset in its block;
//  - scatter: every product is formed once, exactly, and sorted into its block as a record that holds the
//    106-bit product, its shift, its sign and the address of its first digit in the block's sums;
// then each block adds its records (five digits each, no decomposition, no multiplication) and the variable
// endpoint terms, and decides its columns' signs. Which column fails is not observable, only whether one
// does.
constexpr std::uint32_t kBlockDigits = std::uint32_t{1} << 15;
// Records added between two carry passes over a block: a term adds less than 2^33 to a digit, and a carry
// pass leaves every digit but the top one of each window in [0, 2^32).
constexpr std::size_t kRecordsBetweenCarries = std::size_t{1} << 20;

// A window: the first digit (radix 2^32, in units of 2^-2148) and the end of the digits a column's terms
// reach, its offset in its block's sums, and the column's product count, replaced by its block once the
// blocks are cut.
struct ColumnWindow {
  std::uint32_t count_or_block = 0;
  std::uint16_t offset = 0;
  std::uint8_t first = 0xFF;
  std::uint8_t end = 0;
};
static_assert(kBlockDigits <= std::uint32_t{1} << 16, "offsets and record addresses are 16-bit");

// One product: its low 64 bits, and in `rest` its high 42 bits, the shift of its first bit within its first
// digit (5 bits), whether it is subtracted (1 bit) and the address of its first digit in the block (16 bits).
struct ProductRecord {
  std::uint64_t low;
  std::uint64_t rest;
};
constexpr unsigned kShiftBit = 42;
constexpr unsigned kNegativeBit = 47;
constexpr unsigned kAddressBit = 48;
constexpr std::uint64_t kHighMask = (std::uint64_t{1} << kShiftBit) - 1;

// The exponent of the lowest significand bit of a finite value, plus 1074 (0 for zero and subnormals).
inline std::uint32_t scaled_exponent(double value) {
  const auto biased = static_cast<std::uint32_t>(std::bit_cast<std::uint64_t>(value) >> 52) & 0x7FF;
  return biased - (biased != 0 ? 1 : 0);
}

// The first digit of the product of two nonzero finite values; its five digits lie below 137.
inline std::uint32_t product_digit(double a, double b) { return (scaled_exponent(a) + scaled_exponent(b)) / 32; }

// Adds ±(high·2^64 + low)·2^shift, high below 2^42 and shift below 32, to the five digits from d.
inline void add_shifted(std::int64_t* d, std::uint64_t low, std::uint64_t high, unsigned shift, bool negative) {
  __extension__ using Wide = unsigned __int128;
  const Wide l = static_cast<Wide>(low) << shift;
  const Wide h = static_cast<Wide>(high) << shift;
  const std::int64_t sign = negative ? -1 : 1;
  d[0] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(l));
  d[1] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(l >> 32));
  d[2] += sign * (static_cast<std::int64_t>(static_cast<std::uint32_t>(l >> 64)) +
                  static_cast<std::int64_t>(static_cast<std::uint32_t>(h)));
  d[3] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(h >> 32));
  d[4] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(h >> 64));
}

// Leaves every digit of the window [d, d + width) but the top one in [0, 2^32), the top one holding the
// carries.
inline void carry(std::int64_t* d, std::uint32_t width) {
  std::int64_t c = 0;
  for (std::uint32_t i = 0; i + 1 < width; ++i) {
    const std::int64_t value = d[i] + c;
    d[i] = value & 0xFFFFFFFF;
    c = value >> 32;  // arithmetic: the floor of value / 2^32
  }
  d[width - 1] += c;
}

// Whether the sum in the window [d, d + width) is zero: at once when every digit is, else by carrying.
inline bool is_zero(const std::int64_t* d, std::uint32_t width) {
  std::int64_t any = 0;
  for (std::uint32_t i = 0; i < width; ++i) any |= d[i];
  if (any == 0) return true;
  std::int64_t c = 0;
  any = 0;
  for (std::uint32_t i = 0; i < width; ++i) {
    const std::int64_t value = d[i] + c;
    any |= value & 0xFFFFFFFF;
    c = value >> 32;
  }
  return c == 0 && any == 0;
}

bool stationary(const numeric::CsrMatrix& csr, std::size_t n, const sets::FarkasCertificate& certificate) {
  const std::size_t m = csr.offsets.size() - 1;
  // Each row's nonzero products with a nonzero multiplier, visited as (column, coefficient, multiplier,
  // subtracted).
  const auto each_product = [&](auto&& visit) {
    for (std::size_t i = 0; i < m; ++i) {
      const double lower = certificate.row_lower[i];
      const double upper = certificate.row_upper[i];
      if (lower == 0.0 && upper == 0.0) continue;
      for (std::size_t k = csr.offsets[i]; k < csr.offsets[i + 1]; ++k) {
        const double coefficient = csr.values[k];
        if (coefficient == 0.0) continue;
        if (lower != 0.0) visit(csr.indices[k], coefficient, lower, false);
        if (upper != 0.0) visit(csr.indices[k], coefficient, upper, true);
      }
    }
  };
  const auto columns = std::make_unique<ColumnWindow[]>(n);
  const auto widen = [](ColumnWindow& window, std::uint32_t digit) {
    window.first = static_cast<std::uint8_t>(std::min<std::uint32_t>(window.first, digit));
    window.end = static_cast<std::uint8_t>(std::max<std::uint32_t>(window.end, digit + 6));
  };
  each_product([&](std::size_t column, double coefficient, double multiplier, bool) {
    ColumnWindow& window = columns[column];
    ++window.count_or_block;
    widen(window, product_digit(coefficient, multiplier));
  });
  for (std::size_t j = 0; j < n; ++j) {
    for (const double y : {certificate.variable_lower[j], certificate.variable_upper[j]}) {
      if (y != 0.0) widen(columns[j], product_digit(1.0, y));
    }
  }

  // Blocks, cut greedily; start[b] is the first record of block b, sums_end[b] the end of its sums.
  const auto width_of = [](const ColumnWindow& window) -> std::uint32_t {
    return window.end == 0 ? 0 : window.end - window.first;
  };
  std::size_t blocks = 0;
  {
    std::uint32_t used = 0;
    for (std::size_t j = 0; j < n; ++j) {
      const std::uint32_t width = width_of(columns[j]);
      if (blocks == 0 || used + width > kBlockDigits) {
        ++blocks;
        used = 0;
      }
      used += width;
    }
  }
  const auto start = std::make_unique<std::size_t[]>(blocks + 1);
  const auto block_end = std::make_unique<std::size_t[]>(blocks + 1);  // column after each block
  {
    std::uint32_t used = 0;
    std::size_t block = 0;
    for (std::size_t j = 0; j < n; ++j) {
      ColumnWindow& window = columns[j];
      const std::uint32_t width = width_of(window);
      if (j != 0 && used + width > kBlockDigits) {
        ++block;
        used = 0;
      }
      start[block + 1] += window.count_or_block;
      block_end[block] = j + 1;
      window.count_or_block = static_cast<std::uint32_t>(block);
      window.offset = static_cast<std::uint16_t>(used);
      used += width;
    }
  }
  for (std::size_t b = 0; b < blocks; ++b) start[b + 1] += start[b];

  // Every record is written before it is read. Each block's next free place is kept in start[b] while
  // filling, and restored afterwards.
  const auto records = std::make_unique_for_overwrite<ProductRecord[]>(start[blocks]);
  each_product([&](std::size_t column, double coefficient, double multiplier, bool subtract) {
    const ColumnWindow& window = columns[column];
    const Binary64Parts x = numeric::decompose(coefficient);
    const Binary64Parts y = numeric::decompose(multiplier);
    const numeric::SignificandProduct product = numeric::multiply_significands(x.significand, y.significand);
    const auto position = static_cast<std::uint32_t>(x.exponent + y.exponent + 2148);
    const std::uint64_t address = window.offset + position / 32 - window.first;
    const std::uint64_t negative = (x.sign ^ y.sign ^ (subtract ? 1 : 0)) & 1;
    records[start[window.count_or_block]++] = {
        product.low, product.high | std::uint64_t{position % 32} << kShiftBit | negative << kNegativeBit |
                         address << kAddressBit};
  });
  for (std::size_t b = blocks; b > 0; --b) start[b] = start[b - 1];
  start[0] = 0;

  const auto sums = std::make_unique_for_overwrite<std::int64_t[]>(kBlockDigits);
  std::size_t first_column = 0;
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t last_column = block_end[b];
    const ColumnWindow& last = columns[last_column - 1];
    const std::uint32_t used = last.offset + width_of(last);
    std::fill_n(sums.get(), used, 0);
    for (std::size_t j = first_column; j < last_column; ++j) {
      const ColumnWindow& window = columns[j];
      for (const auto& [y, negative] : {std::pair{certificate.variable_lower[j], false},
                                        std::pair{certificate.variable_upper[j], true}}) {
        if (y == 0.0) continue;
        const Binary64Parts x = numeric::decompose(y);
        // 1 = 2^52 · 2^-52: the significand of y shifted by 52 bits.
        const auto position = static_cast<std::uint32_t>(x.exponent - 52 + 2148);
        const numeric::SignificandProduct product = numeric::multiply_significands(x.significand, std::uint64_t{1} << 52);
        add_shifted(sums.get() + window.offset + position / 32 - window.first, product.low, product.high,
                    position % 32, negative);
      }
    }
    std::size_t k = start[b];
    while (k < start[b + 1]) {
      const std::size_t chunk_end = std::min(start[b + 1], k + kRecordsBetweenCarries);
      for (; k < chunk_end; ++k) {
        const ProductRecord& record = records[k];
        add_shifted(sums.get() + (record.rest >> kAddressBit), record.low, record.rest & kHighMask,
                    static_cast<unsigned>(record.rest >> kShiftBit) & 31, ((record.rest >> kNegativeBit) & 1) != 0);
      }
      if (k < start[b + 1]) {
        for (std::size_t j = first_column; j < last_column; ++j) {
          if (width_of(columns[j]) != 0) carry(sums.get() + columns[j].offset, width_of(columns[j]));
        }
      }
    }
    for (std::size_t j = first_column; j < last_column; ++j) {
      const std::uint32_t width = width_of(columns[j]);
      if (width != 0 && !is_zero(sums.get() + columns[j].offset, width)) return false;
    }
    first_column = last_column;
  }
  return true;
}

}  // namespace

FarkasCheckResult check_farkas_certificate(const LinearProgram& program, const sets::FarkasCertificate& certificate) {
  if (!same_identity(certificate.problem_id, certificate.program_id, program)) {
    return std::vector<Diagnostic>{make_diagnostic(Severity::mismatch, "lp.infeasibility.subject",
                                                   "Certificate belongs to a different immutable linear program.")};
  }
  const auto rows = program.rows();
  const auto variables = program.variables();
  const std::size_t m = rows.size();
  const std::size_t n = variables.size();
  if (certificate.row_lower.size() != m || certificate.row_upper.size() != m ||
      certificate.variable_lower.size() != n || certificate.variable_upper.size() != n) {
    return refuted("lp.infeasibility.shape",
                   "Farkas multiplier dimensions must match every row and variable endpoint.");
  }
  if (!all_nonnegative(certificate.row_lower) || !all_nonnegative(certificate.row_upper) ||
      !all_nonnegative(certificate.variable_lower) || !all_nonnegative(certificate.variable_upper)) {
    return refuted("lp.infeasibility.signs", "Farkas multipliers must be finite and nonnegative.");
  }
  if (!absent_endpoints_unused(rows, certificate.row_lower, certificate.row_upper)) {
    return refuted("lp.infeasibility.absent_row_bound", "An absent row endpoint must have zero multiplier.");
  }
  if (!absent_endpoints_unused(variables, certificate.variable_lower, certificate.variable_upper)) {
    return refuted("lp.infeasibility.absent_variable_bound",
                   "An absent variable endpoint must have zero multiplier.");
  }

  const auto* csr = std::get_if<numeric::CsrMatrix>(&program.constraints().storage());
  if (csr == nullptr) {
    throw std::logic_error("linear program constraints are not CSR");
  }
  if (!stationary(*csr, n, certificate)) {
    return refuted("lp.infeasibility.stationarity", "Exact dyadic Farkas stationarity is nonzero.");
  }
  const int constant = exact_sign([&](auto&& term) {
    const auto endpoints = [&](std::span<const Interval> intervals, const std::vector<double>& lower,
                               const std::vector<double>& upper) {
      for (std::size_t i = 0; i < intervals.size(); ++i) {
        if (intervals[i].lower) term(*intervals[i].lower, lower[i], false);
        if (intervals[i].upper) term(*intervals[i].upper, upper[i], true);
      }
    };
    endpoints(rows, certificate.row_lower, certificate.row_upper);
    endpoints(variables, certificate.variable_lower, certificate.variable_upper);
  });
  if (constant <= 0) {
    return refuted("lp.infeasibility.contradiction", "Exact dyadic contradiction constant must be strictly positive.");
  }
  return certificate;
}

}  // namespace qel::lp
