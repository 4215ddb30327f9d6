#include "qel/lp/farkas_certificate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <utility>

#include "qel/numeric/binary64.h"
#include "qel/numeric/internal/fixed_point_sum.h"
#include "qel/numeric/internal/sum_filter.h"

namespace qel::lp {
namespace {

using numeric::Binary64Parts;
using numeric::detail::absolute;
using numeric::detail::add_shifted;
using numeric::detail::FixedPointSum;
using numeric::detail::Pair;

std::vector<Diagnostic> refuted(const char* field, const char* message) {
  return {make_diagnostic(Severity::refuted, field, message)};
}

// Stationarity of every column, Aᵀ(row_lower − row_upper) + variable_lower − variable_upper = 0, each sum
// exact. The columns are taken in blocks of kBlockColumns. One pass over the matrix forms every nonzero
// product exactly, once, and appends it as a record to its block's chain of chunks (a few hundred sequential
// streams, where sorting into single columns would scatter every write). Then each block lays its columns'
// sums side by side, each a window of radix-2^32 digits (as in FixedPointSum) over just the digits its terms
// reach and one more for the carries of long sums, adds its records (five digits each, no decomposition and
// no multiplication left) and its variable endpoint terms, and decides its columns. Which column fails is
// not observable, only whether one does.
constexpr std::size_t kBlockColumns = 256;
constexpr std::size_t kChunkRecords = 1024;
// Records added between two carry passes over a block's sums: a term adds less than 2^33 to a digit, and a
// carry pass leaves every digit but the top one of each window in [0, 2^32).
constexpr std::size_t kRecordsBetweenCarries = std::size_t{1} << 20;
// The digits a product spans from its first one, and its column's window: its first digit is below 128.
constexpr std::uint32_t kProductDigits = FixedPointSum::kProductDigits;
constexpr std::uint32_t kWindowDigits = 128 + kProductDigits + 1;

// One product: its magnitude's low 64 bits, and in `rest` its high 42 bits (a product is below 2^106),
// the place of its lowest bit in units of 2^-2148 (13 bits: the shift within its first digit, then the
// digit), its column in the block (8 bits) and whether it is subtracted (the top bit). Sign and
// magnitude, not two's complement: a product and its exact opposite then cancel digit by digit, and most
// zero sums are seen at once.
struct ProductRecord {
  std::uint64_t low;
  std::uint64_t rest;
};
constexpr unsigned kShiftBit = 42;
constexpr unsigned kDigitBit = 47;
constexpr unsigned kColumnBit = 55;
constexpr unsigned kNegativeBit = 63;
constexpr std::uint64_t kHighMask = (std::uint64_t{1} << kShiftBit) - 1;
static_assert(kBlockColumns <= 256, "a record holds its column in the block in 8 bits");

// The record of ±a·y for nonzero finite a and y in column `column` of its block.
inline ProductRecord record_of(const Binary64Parts& a, const Binary64Parts& y, bool subtract, std::size_t column) {
  const numeric::SignificandProduct product = numeric::multiply_significands(a.significand, y.significand);
  const auto position = static_cast<std::uint64_t>(a.exponent + y.exponent + 2148);
  const std::uint64_t negative = (a.sign ^ y.sign ^ (subtract ? 1 : 0)) & 1;
  return {product.low,
          product.high | position << kShiftBit | negative << kNegativeBit | std::uint64_t{column} << kColumnBit};
}

inline std::uint32_t digit_of(const ProductRecord& record) {
  return static_cast<std::uint32_t>(record.rest >> kDigitBit) & 0xFF;
}
inline std::uint32_t column_of(const ProductRecord& record) {
  return static_cast<std::uint32_t>(record.rest >> kColumnBit) & 0xFF;
}

// The digits [first, end) a column's terms reach, one more at the top for the carries of long sums; end 0
// when there are none.
struct Window {
  std::uint8_t first = 0xFF;
  std::uint8_t end = 0;

  void widen(std::uint32_t digit) {
    first = static_cast<std::uint8_t>(std::min<std::uint32_t>(first, digit));
    end = static_cast<std::uint8_t>(std::max<std::uint32_t>(end, digit + kProductDigits + 1));
  }
};
static_assert(kWindowDigits <= 0xFF, "windows are kept in bytes");

// Adds the record's product to the five digits from d.
inline void add_record(std::int64_t* d, const ProductRecord& record) {
  add_shifted(d, record.low, record.rest & kHighMask, static_cast<unsigned>(record.rest >> kShiftBit) & 31,
              -static_cast<std::int64_t>((record.rest >> kNegativeBit) & 1));
}

// Leaves every digit of the window [d, d + width) but the top one in [0, 2^32), the top one taking the
// carry.
void carry(std::int64_t* d, std::uint32_t width) {
  std::int64_t c = 0;
  for (std::uint32_t i = 0; i + 1 < width; ++i) {
    const std::int64_t value = d[i] + c;
    d[i] = value & 0xFFFFFFFF;
    c = value >> 32;  // arithmetic: the floor of value / 2^32
  }
  d[width - 1] += c;
}

// Whether the sum in the window [d, d + width) is zero: at once when every digit is, else by carrying two
// digits at a time (the sum is zero exactly when every carried 64-bit word is).
bool is_zero(const std::int64_t* d, std::uint32_t width) {
  std::int64_t any = 0;
  for (std::uint32_t i = 0; i < width; ++i) any |= d[i];
  if (any == 0) return true;
  __extension__ using Wide = __int128;
  Wide c = 0;
  std::uint32_t i = 0;
  for (; i + 1 < width; i += 2) {
    const Wide value = c + d[i] + static_cast<Wide>(d[i + 1]) * (Wide{1} << 32);
    if (static_cast<std::uint64_t>(value) != 0) return false;
    c = value >> 64;  // arithmetic: the floor of value / 2^64
  }
  return i < width ? c + d[i] == 0 : c == 0;
}

// The products of each block, appended chunk by chunk: chunk b is the first of block b and `link` chains
// the chunks of a block. Every record is written before it is read, so the storage is not cleared.
class BlockChains {
 public:
  // Room for at most `products` records in all: every chunk past a block's first follows a full one.
  BlockChains(std::size_t blocks, std::size_t products)
      : records_(std::make_unique_for_overwrite<ProductRecord[]>((blocks + products / kChunkRecords) * kChunkRecords)),
        link_(std::make_unique_for_overwrite<std::size_t[]>(blocks + products / kChunkRecords)),
        tails_(std::make_unique_for_overwrite<Tail[]>(blocks)),
        free_(blocks) {
    for (std::size_t b = 0; b < blocks; ++b) {
      ProductRecord* first = records_.get() + b * kChunkRecords;
      tails_[b] = Tail{first, first + kChunkRecords, b};
    }
  }

  void append(std::size_t b, const ProductRecord& record) {
    Tail& tail = tails_[b];
    if (tail.next == tail.limit) next_chunk(tail);
    *tail.next++ = record;
  }

  // Calls visit(records) with the records of block b, chunk by chunk.
  template <class Visit>
  void each_chunk(std::size_t b, Visit&& visit) const {
    const Tail& tail = tails_[b];
    for (std::size_t c = b;; c = link_[c]) {
      const ProductRecord* first = records_.get() + c * kChunkRecords;
      if (c == tail.chunk) {
        visit(std::span<const ProductRecord>(first, tail.next));
        return;
      }
      visit(std::span<const ProductRecord>(first, kChunkRecords));
    }
  }

 private:
  // Where a block's next record goes, in its last chunk.
  struct Tail {
    ProductRecord* next;
    ProductRecord* limit;
    std::size_t chunk;
  };

  // Chains a fresh chunk to the tail's block.
  void next_chunk(Tail& tail) {
    link_[tail.chunk] = free_;
    tail.chunk = free_++;
    tail.next = records_.get() + tail.chunk * kChunkRecords;
    tail.limit = tail.next + kChunkRecords;
  }

  std::unique_ptr<ProductRecord[]> records_;
  std::unique_ptr<std::size_t[]> link_;
  std::unique_ptr<Tail[]> tails_;
  std::size_t free_;
};

// The contradiction constant evaluated in binary64 for the filter (qel/numeric/sum_filter.h): four lanes,
// each endpoint's term added to one of them, the lanes then added pairwise. An absent endpoint enters as
// the exact product 0 × its multiplier.
class ConstantEstimate {
 public:
  // Adds lower·y_lower and −upper·y_upper of one row or variable to the two lanes of half `half`.
  void add(std::size_t half, double lower, double y_lower, double upper, double y_upper) {
    const Pair term = Pair{lower, -upper} * Pair{y_lower, y_upper};
    sum_[half] += term;
    magnitude_[half] += absolute(term);
    products_ += 2;
  }

  // The sign of the exact constant when this evaluation decides it.
  [[nodiscard]] std::optional<numeric::RowSign> sign() const {
    const double value = (sum_[0][0] + sum_[0][1]) + (sum_[1][0] + sum_[1][1]);
    const double magnitude = (magnitude_[0][0] + magnitude_[0][1]) + (magnitude_[1][0] + magnitude_[1][1]);
    return numeric::detail::filtered_sign(value, magnitude, products_);
  }

 private:
  Pair sum_[2] = {};
  Pair magnitude_[2] = {};
  std::size_t products_ = 0;
};

// One pass over the endpoints of the rows or of the variables and their multipliers: whether every
// multiplier is finite and nonnegative (−0 passes, NaN fails), whether every absent endpoint has a zero
// multiplier (−0 included), and the binary64 evaluation of their part of the contradiction constant. The
// estimate is only read once both checks have passed.
struct EndpointScan {
  bool signs = true;
  bool absent_unused = true;
  std::size_t products = 0;  // the rows' products with a nonzero multiplier, when `row_entries` is given
};

EndpointScan scan_endpoints(std::span<const Interval> intervals, const std::vector<double>& lower,
                            const std::vector<double>& upper, ConstantEstimate& estimate,
                            const std::vector<std::size_t>* row_entries = nullptr) {
  // Each row or variable's two endpoints side by side: lane 0 the lower one, lane 1 the upper one. Every
  // comparison gives all ones or zero in each lane.
  using Mask = std::int64_t __attribute__((vector_size(16)));
  constexpr double kMax = std::numeric_limits<double>::max();
  Mask signs = {-1, -1};
  Mask absent_unused = {-1, -1};
  std::size_t products = 0;
  ConstantEstimate lanes = estimate;  // a local copy stays in registers
  const double* y_lower = lower.data();
  const double* y_upper = upper.data();
  const std::size_t* offsets = row_entries != nullptr ? row_entries->data() : nullptr;
  const auto endpoints = [&](std::size_t i, std::size_t half) {
    const Pair y = {y_lower[i], y_upper[i]};
    const Interval& interval = intervals[i];
    signs &= (y >= 0.0) & (y <= kMax);  // NaN fails both comparisons
    const Mask present = {-std::int64_t{interval.lower.has_value()}, -std::int64_t{interval.upper.has_value()}};
    absent_unused &= present | (y == 0.0);
    lanes.add(half, interval.lower.value_or(0.0), y[0], interval.upper.value_or(0.0), y[1]);
    if (offsets != nullptr) {
      const Mask used = y != 0.0;
      products += (offsets[i + 1] - offsets[i]) * static_cast<std::size_t>(-(used[0] + used[1]));
    }
  };
  // Consecutive endpoints go to alternate halves, so that their sums do not wait on each other.
  std::size_t i = 0;
  for (; i + 2 <= intervals.size(); i += 2) {
    endpoints(i, 0);
    endpoints(i + 1, 1);
  }
  if (i < intervals.size()) endpoints(i, 0);
  estimate = lanes;
  return {(signs[0] & signs[1]) != 0, (absent_unused[0] & absent_unused[1]) != 0, products};
}

// The sign of the exact contradiction constant, for certificates that passed the endpoint checks (every
// multiplier finite and nonnegative, none on an absent endpoint).
int exact_constant_sign(std::span<const Interval> rows, const evidence::FarkasCertificate& certificate,
                        std::span<const Interval> variables) {
  // The digits the products reach, widened as they are added, in four banks taken in turn.
  FixedPointSum constant;
  const auto add = [&constant](std::span<const Interval> intervals, const std::vector<double>& lower,
                               const std::vector<double>& upper) {
    for (std::size_t i = 0; i < intervals.size(); ++i) {
      const Interval& interval = intervals[i];
      if (lower[i] != 0.0 && *interval.lower != 0.0) {
        constant.add_product(numeric::decompose(*interval.lower), numeric::decompose(lower[i]), false);
      }
      if (upper[i] != 0.0 && *interval.upper != 0.0) {
        constant.add_product(numeric::decompose(*interval.upper), numeric::decompose(upper[i]), true);
      }
    }
  };
  add(rows, certificate.row_lower, certificate.row_upper);
  add(variables, certificate.variable_lower, certificate.variable_upper);
  return constant.sign();
}

// A factor's significand and its part of a record's `rest`: the place of its lowest bit plus 1074 (never
// negative), a coefficient's column in its block, and its sign, that of a subtracted product flipped. The
// parts of two factors add up to their product's: the places add, and the top bits to the product's sign
// (the carry out of the top is dropped).
struct Factor {
  std::uint64_t significand;
  std::uint64_t rest;
};

inline Factor multiplier_factor(double y, bool subtract) {
  const Binary64Parts parts = numeric::decompose(y);
  return {parts.significand, static_cast<std::uint64_t>(parts.exponent + 1074) << kShiftBit |
                                 std::uint64_t{(parts.sign ^ (subtract ? 1U : 0U)) & 1U} << kNegativeBit};
}

inline Factor coefficient_factor(double a, std::size_t column) {
  const Binary64Parts parts = numeric::decompose(a);
  return {parts.significand, static_cast<std::uint64_t>(parts.exponent + 1074) << kShiftBit |
                                 std::uint64_t{column % kBlockColumns} << kColumnBit |
                                 std::uint64_t{parts.sign} << kNegativeBit};
}

inline ProductRecord product_record(const Factor& a, const Factor& y) {
  const numeric::SignificandProduct product = numeric::multiply_significands(a.significand, y.significand);
  return {product.low, product.high | (a.rest + y.rest)};
}

// The first pass: every nonzero product of a coefficient and its row's multiplier, appended to its block's
// chain, each column's window widened by it. A row with both multipliers nonzero is read once for each.
void form_products(const numeric::CsrMatrix& csr, const evidence::FarkasCertificate& certificate,
                   BlockChains& chains, Window* windows) {
  const std::size_t m = csr.offsets.size() - 1;
  const auto append_row = [&](std::size_t i, const Factor& y) {
    for (std::size_t k = csr.offsets[i]; k < csr.offsets[i + 1]; ++k) {
      if (csr.values[k] == 0.0) continue;
      const std::size_t column = csr.indices[k];
      const ProductRecord record = product_record(coefficient_factor(csr.values[k], column), y);
      windows[column].widen(digit_of(record));
      chains.append(column / kBlockColumns, record);
    }
  };
  for (std::size_t i = 0; i < m; ++i) {
    if (certificate.row_lower[i] != 0.0) append_row(i, multiplier_factor(certificate.row_lower[i], false));
    if (certificate.row_upper[i] != 0.0) append_row(i, multiplier_factor(certificate.row_upper[i], true));
  }
}

// The sums of one block's columns, side by side in `digits`, each a window over just the digits its terms
// reach (and one more for the carries).
class BlockSums {
 public:
  // The windows of `columns` columns laid out one after another, every digit zero; `digits` holds room for
  // kBlockColumns full windows.
  BlockSums(std::int64_t* digits, const Window* window, std::size_t columns) : digits_(digits), columns_(columns) {
    std::int32_t used = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      first_[c] = window[c].end == 0 ? 0 : window[c].first;
      end_[c] = window[c].end;
      base_[c] = used - static_cast<std::int32_t>(first_[c]);
      used += static_cast<std::int32_t>(end_[c] - first_[c]);
    }
    std::fill_n(digits_, used, 0);
  }

  // Adds the records, carrying often enough that no digit overflows.
  void add(std::span<const ProductRecord> records) {
    for (const ProductRecord& record : records) {
      add_record(digits_ + base_[column_of(record)] + digit_of(record), record);
    }
    since_carry_ += records.size();
    if (since_carry_ > kRecordsBetweenCarries - kChunkRecords) {
      since_carry_ = 0;
      for (std::size_t c = 0; c < columns_; ++c) {
        if (end_[c] != 0) carry(digits_ + base_[c] + first_[c], end_[c] - first_[c]);
      }
    }
  }

  [[nodiscard]] bool all_zero() const {
    for (std::size_t c = 0; c < columns_; ++c) {
      if (end_[c] != 0 && !is_zero(digits_ + base_[c] + first_[c], end_[c] - first_[c])) return false;
    }
    return true;
  }

 private:
  std::int64_t* digits_;
  std::size_t columns_;
  std::size_t since_carry_ = 0;
  std::uint32_t first_[kBlockColumns];
  std::uint32_t end_[kBlockColumns];
  std::int32_t base_[kBlockColumns];  // index in `digits` of digit 0 of each column (before its window)
};

// The second pass for block b of `columns` columns: its variables' terms, ±1·y, widen its windows and are
// added with its products; whether every column's sum is zero.
bool block_stationary(const BlockChains& chains, std::size_t b, std::size_t columns, Window* window,
                      const evidence::FarkasCertificate& certificate, std::int64_t* digits) {
  const Binary64Parts one = numeric::decompose(1.0);
  ProductRecord variable_terms[2 * kBlockColumns];
  std::size_t count = 0;
  for (std::size_t c = 0; c < columns; ++c) {
    const double lower = certificate.variable_lower[b * kBlockColumns + c];
    const double upper = certificate.variable_upper[b * kBlockColumns + c];
    if (lower != 0.0) variable_terms[count++] = record_of(one, numeric::decompose(lower), false, c);
    if (upper != 0.0) variable_terms[count++] = record_of(one, numeric::decompose(upper), true, c);
  }
  const std::span<const ProductRecord> variables(variable_terms, count);
  for (const ProductRecord& record : variables) window[column_of(record)].widen(digit_of(record));
  BlockSums sums(digits, window, columns);
  sums.add(variables);
  chains.each_chunk(b, [&sums](std::span<const ProductRecord> records) { sums.add(records); });
  return sums.all_zero();
}

// Stationarity of every column, Aᵀ(row_lower − row_upper) + variable_lower − variable_upper = 0, each sum
// exact, for at most `products` nonzero products of the matrix.
bool stationary(const numeric::CsrMatrix& csr, std::size_t n, const evidence::FarkasCertificate& certificate,
                std::size_t products) {
  const std::size_t blocks = (n + kBlockColumns - 1) / kBlockColumns;
  BlockChains chains(blocks, products);
  const auto windows = std::make_unique<Window[]>(n);
  form_products(csr, certificate, chains, windows.get());
  const auto digits = std::make_unique_for_overwrite<std::int64_t[]>(kBlockColumns * kWindowDigits);
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t columns = std::min(kBlockColumns, n - b * kBlockColumns);
    if (!block_stationary(chains, b, columns, windows.get() + b * kBlockColumns, certificate, digits.get())) {
      return false;
    }
  }
  return true;
}

}  // namespace

FarkasCheckResult check_farkas_certificate(const LinearProgram& program,
                                           const evidence::FarkasCertificate& certificate) {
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
  const auto* csr = std::get_if<numeric::CsrMatrix>(&program.constraints().storage());
  if (csr == nullptr) {
    throw std::logic_error("linear program constraints are not CSR");
  }

  // The endpoint checks and the binary64 evaluation of the contradiction constant in one pass over the
  // endpoints; the steps are still reported in their order. The constant is formed exactly only when that
  // evaluation does not decide its sign.
  ConstantEstimate estimate;
  const EndpointScan row_scan =
      scan_endpoints(rows, certificate.row_lower, certificate.row_upper, estimate, &csr->offsets);
  const EndpointScan variable_scan =
      scan_endpoints(variables, certificate.variable_lower, certificate.variable_upper, estimate);
  if (!row_scan.signs || !variable_scan.signs) {
    return refuted("lp.infeasibility.signs", "Farkas multipliers must be finite and nonnegative.");
  }
  if (!row_scan.absent_unused) {
    return refuted("lp.infeasibility.absent_row_bound", "An absent row endpoint must have zero multiplier.");
  }
  if (!variable_scan.absent_unused) {
    return refuted("lp.infeasibility.absent_variable_bound",
                   "An absent variable endpoint must have zero multiplier.");
  }
  if (!stationary(*csr, n, certificate, row_scan.products)) {
    return refuted("lp.infeasibility.stationarity", "Exact dyadic Farkas stationarity is nonzero.");
  }
  const std::optional<numeric::RowSign> estimated = estimate.sign();
  const bool positive =
      estimated ? *estimated == numeric::RowSign::positive : exact_constant_sign(rows, certificate, variables) > 0;
  if (!positive) {
    return refuted("lp.infeasibility.contradiction", "Exact dyadic contradiction constant must be strictly positive.");
  }
  return certificate;
}

}  // namespace qel::lp
