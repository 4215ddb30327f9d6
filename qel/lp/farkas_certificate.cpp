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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "qel/numeric/binary64.h"
#include "qel/numeric/fixed_point_sum.h"
#include "qel/numeric/sum_filter.h"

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
// the chunks of a block. While the records fit in the last-level cache of a common processor, each is
// stored straight into its chunk, where the second pass finds it in the cache. Beyond that they are
// written with streaming stores, which neither read the line first nor evict the data still to be read:
// staged per block in a cache line of their own and written out a whole line at a time (a few hundred
// lines of staging stay in the first-level cache).
class BlockChains {
 public:
  BlockChains(std::size_t blocks, std::size_t products)
      : storage_(std::make_unique_for_overwrite<ProductRecord[]>((blocks + products / kChunkRecords) * kChunkRecords +
                                                                 kLineRecords)),
        records_(line_aligned(storage_.get())),
        link_(std::make_unique_for_overwrite<std::size_t[]>(blocks + products / kChunkRecords)),
        streams_(std::make_unique_for_overwrite<Stream[]>(blocks)),
        blocks_(blocks),
        free_(blocks),
        streaming_(products * sizeof(ProductRecord) > kStreamingBytes) {
    for (std::size_t b = 0; b < blocks; ++b) {
      Stream& stream = streams_[b];
      stream.next = records_ + b * kChunkRecords;
      stream.limit = stream.next + kChunkRecords;
      stream.chunk = b;
      stream.staged = 0;
    }
  }

  // Appends to block b; at most `products` records in all, then finish().
  void append(std::size_t b, const ProductRecord& record) {
    Stream& stream = streams_[b];
    if (!streaming_) {
      if (stream.next == stream.limit) next_chunk(stream);
      *stream.next++ = record;
      return;
    }
    stream.line[stream.staged] = record;
    if (++stream.staged == kLineRecords) write_out(stream);
  }

  // Writes out the partly filled lines; the records are then ready to be read.
  void finish() {
    if (!streaming_) return;
    for (std::size_t b = 0; b < blocks_; ++b) {
      if (streams_[b].staged != 0) write_out(streams_[b]);
    }
#if defined(__SSE2__)
    _mm_sfence();
#endif
  }

  // Calls visit(records) with the records of block b, chunk by chunk.
  template <class Visit>
  void each_chunk(std::size_t b, Visit&& visit) const {
    const Stream& stream = streams_[b];
    for (std::size_t c = b;; c = link_[c]) {
      const ProductRecord* first = records_ + c * kChunkRecords;
      if (c == stream.chunk) {
        visit(std::span<const ProductRecord>(first, stream.next));
        return;
      }
      visit(std::span<const ProductRecord>(first, kChunkRecords));
    }
  }

 private:
  static constexpr std::uint32_t kLineRecords = 64 / sizeof(ProductRecord);
  static constexpr std::size_t kStreamingBytes = std::size_t{8} << 20;
  static_assert(kChunkRecords % kLineRecords == 0, "chunks are made of whole lines");
  // A block's staged line, then where its records go.
  struct alignas(64) Stream {
    ProductRecord line[kLineRecords];
    std::uint32_t staged;
    ProductRecord* next;
    ProductRecord* limit;
    std::size_t chunk;
  };

  static ProductRecord* line_aligned(ProductRecord* p) {
    const auto address = reinterpret_cast<std::uintptr_t>(p);
    return p + (((64 - address % 64) % 64) / sizeof(ProductRecord));
  }

  // Chains a fresh chunk to the stream's block.
  void next_chunk(Stream& stream) {
    link_[stream.chunk] = free_;
    stream.chunk = free_++;
    stream.next = records_ + stream.chunk * kChunkRecords;
    stream.limit = stream.next + kChunkRecords;
  }

  void write_out(Stream& stream) {
    if (stream.next == stream.limit) next_chunk(stream);
#if defined(__SSE2__)
    for (std::uint32_t k = 0; k < stream.staged; ++k) {
      _mm_stream_si128(reinterpret_cast<__m128i*>(stream.next + k),
                       _mm_load_si128(reinterpret_cast<const __m128i*>(stream.line + k)));
    }
#else
    std::copy_n(stream.line, stream.staged, stream.next);
#endif
    stream.next += stream.staged;
    stream.staged = 0;
  }

  std::unique_ptr<ProductRecord[]> storage_;  // every record is written before it is read
  ProductRecord* records_;                    // the first line of `storage_`
  std::unique_ptr<std::size_t[]> link_;
  std::unique_ptr<Stream[]> streams_;
  std::size_t blocks_;
  std::size_t free_;
  bool streaming_;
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

bool stationary(const numeric::CsrMatrix& csr, std::size_t n, const evidence::FarkasCertificate& certificate,
                std::size_t products) {
  const std::size_t blocks = (n + kBlockColumns - 1) / kBlockColumns;
  const std::size_t m = csr.offsets.size() - 1;
  BlockChains chains(blocks, products);
  // Each column's window: the [first, end) digits its terms reach, widened by every product as it is
  // formed (and by the variable terms, block by block).
  const auto windows = std::make_unique_for_overwrite<Window[]>(n);
  std::fill_n(windows.get(), n, Window{});
  const auto append = [&](std::size_t column, const ProductRecord& record) {
    windows[column].widen(digit_of(record));
    chains.append(column / kBlockColumns, record);
  };
  const std::size_t* offsets = csr.offsets.data();
  const std::size_t* indices = csr.indices.data();
  const double* values = csr.values.data();
  const double* row_lower = certificate.row_lower.data();
  const double* row_upper = certificate.row_upper.data();
  for (std::size_t i = 0; i < m; ++i) {
    const double lower = row_lower[i];
    const double upper = row_upper[i];
    if (lower == 0.0 && upper == 0.0) continue;
    // Each factor's significand and its part of a record's `rest`: the place of its lowest bit plus 1074
    // (never negative), a coefficient's column, and its sign, that of a subtracted product flipped. The
    // two parts add up to the product's: the places add, and the top bits to the product's sign (the
    // carry out of the top is dropped). One loop for each case of the multipliers, most rows having one.
    const auto factor = [](double y, bool subtract) {
      const Binary64Parts parts = numeric::decompose(y);
      return std::pair{parts.significand, static_cast<std::uint64_t>(parts.exponent + 1074) << kShiftBit |
                                              std::uint64_t{(parts.sign ^ (subtract ? 1U : 0U)) & 1U} << kNegativeBit};
    };
    // Named variables: the lambdas below capture them, which clang 14 does not allow for structured bindings.
    const auto lower_factor = factor(lower, false);
    const auto upper_factor = factor(upper, true);
    const std::uint64_t y_lower = lower_factor.first;
    const std::uint64_t rest_lower = lower_factor.second;
    const std::uint64_t y_upper = upper_factor.first;
    const std::uint64_t rest_upper = upper_factor.second;
    const std::size_t row_end = offsets[i + 1];
    // The row's nonzero coefficients, visited as (significand, part of `rest`, column).
    const auto each_coefficient = [&](auto&& visit) {
      for (std::size_t k = offsets[i]; k < row_end; ++k) {
        const double coefficient = values[k];
        if (coefficient == 0.0) continue;
        const std::size_t column = indices[k];
        const Binary64Parts a = numeric::decompose(coefficient);
        visit(a.significand,
              static_cast<std::uint64_t>(a.exponent + 1074) << kShiftBit |
                  std::uint64_t{column % kBlockColumns} << kColumnBit | std::uint64_t{a.sign} << kNegativeBit,
              column);
      }
    };
    const auto product_record = [](std::uint64_t a, std::uint64_t a_rest, std::uint64_t y, std::uint64_t y_rest) {
      const numeric::SignificandProduct product = numeric::multiply_significands(a, y);
      return ProductRecord{product.low, product.high | (a_rest + y_rest)};
    };
    if (upper == 0.0) {
      each_coefficient([&](std::uint64_t a, std::uint64_t a_rest, std::size_t column) {
        append(column, product_record(a, a_rest, y_lower, rest_lower));
      });
    } else if (lower == 0.0) {
      each_coefficient([&](std::uint64_t a, std::uint64_t a_rest, std::size_t column) {
        append(column, product_record(a, a_rest, y_upper, rest_upper));
      });
    } else {
      each_coefficient([&](std::uint64_t a, std::uint64_t a_rest, std::size_t column) {
        append(column, product_record(a, a_rest, y_lower, rest_lower));
        append(column, product_record(a, a_rest, y_upper, rest_upper));
      });
    }
  }
  chains.finish();

  const auto sums = std::make_unique_for_overwrite<std::int64_t[]>(kBlockColumns * kWindowDigits);
  const Binary64Parts one = numeric::decompose(1.0);
  std::uint32_t first[kBlockColumns];
  std::uint32_t end[kBlockColumns];
  std::int32_t base[kBlockColumns];  // sum index of digit 0 of each column (before its window)
  ProductRecord variable_terms[2 * kBlockColumns];
  for (std::size_t b = 0; b < blocks; ++b) {
    const std::size_t columns = std::min(kBlockColumns, n - b * kBlockColumns);
    std::size_t variable_count = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      const double lower = certificate.variable_lower[b * kBlockColumns + c];
      const double upper = certificate.variable_upper[b * kBlockColumns + c];
      if (lower != 0.0) variable_terms[variable_count++] = record_of(one, numeric::decompose(lower), false, c);
      if (upper != 0.0) variable_terms[variable_count++] = record_of(one, numeric::decompose(upper), true, c);
    }
    const std::span<const ProductRecord> variables(variable_terms, variable_count);
    // The windows, laid out one after another.
    Window* const window = windows.get() + b * kBlockColumns;
    for (const ProductRecord& record : variables) window[column_of(record)].widen(digit_of(record));
    std::int32_t used = 0;
    for (std::size_t c = 0; c < columns; ++c) {
      first[c] = window[c].end == 0 ? 0 : window[c].first;
      end[c] = window[c].end;
      base[c] = used - static_cast<std::int32_t>(first[c]);
      used += static_cast<std::int32_t>(end[c] - first[c]);
    }
    std::fill_n(sums.get(), used, 0);
    std::size_t since_carry = 0;
    const auto add = [&](std::span<const ProductRecord> records) {
      for (const ProductRecord& record : records) {
        add_record(sums.get() + base[column_of(record)] + digit_of(record), record);
      }
      since_carry += records.size();
      if (since_carry > kRecordsBetweenCarries - kChunkRecords) {
        since_carry = 0;
        for (std::size_t c = 0; c < columns; ++c) {
          if (end[c] != 0) carry(sums.get() + base[c] + first[c], end[c] - first[c]);
        }
      }
    };
    add(variables);
    chains.each_chunk(b, add);
    for (std::size_t c = 0; c < columns; ++c) {
      if (end[c] != 0 && !is_zero(sums.get() + base[c] + first[c], end[c] - first[c])) return false;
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
