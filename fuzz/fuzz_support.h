// Shared pieces of the fuzz harnesses: a reader that turns fuzz bytes into mostly valid sizes, numbers and
// numeric handles, and the check that stops the run when the library breaks a promise.
//
// Numbers are drawn from a palette of values that decide branches (zeros of both signs, ±1, powers of two
// at the ends of the binary64 range, subnormals, infinities, NaN) or, now and then, from raw bit patterns,
// so inputs stay small while reaching the edge cases. Sizes stay small so that every input runs in well under
// a millisecond; the harnesses that test size limits ask for large sizes explicitly.
#pragma once

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/core/interval.h"
#include "qel/numeric/matrix.h"

namespace qel::fuzz {

// A broken promise of the library: report it and stop with a crash that libFuzzer records.
#define QEL_FUZZ_REQUIRE(condition)                                                          \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "broken promise: %s (%s:%d)\n", #condition, __FILE__, __LINE__);  \
      __builtin_trap();                                                                      \
    }                                                                                        \
  } while (false)

// Every finding the library reports names a field and says something.
inline bool well_formed(const Diagnostic& d) {
  return !d.field.empty() && !d.message.empty() && static_cast<std::int32_t>(d.severity) >= 0 &&
         static_cast<std::int32_t>(d.severity) <= 3;
}

class Reader {
 public:
  Reader(const std::uint8_t* data, std::size_t size) : in_(data, size) {}

  [[nodiscard]] bool empty() { return in_.remaining_bytes() == 0; }
  [[nodiscard]] bool flag() { return in_.ConsumeBool(); }
  // True with probability about 1/n: for the rare mutations that break an otherwise valid structure.
  [[nodiscard]] bool rarely(unsigned n = 8) { return in_.ConsumeIntegralInRange<unsigned>(0, n - 1) == 0; }
  [[nodiscard]] std::size_t size(std::size_t max) { return in_.ConsumeIntegralInRange<std::size_t>(0, max); }
  [[nodiscard]] std::uint64_t u64() { return in_.ConsumeIntegral<std::uint64_t>(); }
  [[nodiscard]] std::int32_t i32() { return in_.ConsumeIntegral<std::int32_t>(); }
  // An enumeration value: mostly one of the first `count` declared values, sometimes any 32-bit value.
  template <class E>
  [[nodiscard]] E enumeration(std::int32_t count) {
    if (rarely(16)) return static_cast<E>(i32());
    return static_cast<E>(in_.ConsumeIntegralInRange<std::int32_t>(0, count - 1));
  }
  [[nodiscard]] std::string text(std::size_t max = 8) { return in_.ConsumeRandomLengthString(max); }
  [[nodiscard]] std::string remaining_text() { return in_.ConsumeRemainingBytesAsString(); }

  // A number, finite unless `finite_only` is false and the input asks for a non-finite one.
  [[nodiscard]] double number(bool finite_only = false) {
    static constexpr double kPalette[] = {0.0,     -0.0,   1.0,    -1.0,  2.0,    0.5,      3.0,
                                          -2.0,    0.1,    1e300,  -1e300, 1e-300, 0x1p-1074, 0x1p1023,
                                          0x1.fffffffffffffp1023, -0x1p-1022, 4.0,  0.25, 1.0 + 0x1p-52, 7.0};
    const std::uint8_t choice = in_.ConsumeIntegral<std::uint8_t>();
    double value;
    if (choice < 200) {
      value = kPalette[choice % std::size(kPalette)];
    } else if (choice < 240) {
      value = static_cast<double>(in_.ConsumeIntegralInRange<std::int32_t>(-1000, 1000)) /
              static_cast<double>(1u << in_.ConsumeIntegralInRange<unsigned>(0, 10));
    } else if (choice < 252) {
      value = std::bit_cast<double>(in_.ConsumeIntegral<std::uint64_t>());
    } else if (choice < 254) {
      value = std::numeric_limits<double>::infinity() * (choice == 252 ? 1.0 : -1.0);
    } else {
      value = std::numeric_limits<double>::quiet_NaN();
    }
    if (finite_only && !std::isfinite(value)) return 1.0;
    return value;
  }

  // A finite number that is a raw bit pattern half of the time: for exact-arithmetic oracles, which must
  // hold over the whole binary64 range.
  [[nodiscard]] double wide_number() {
    if (flag()) return number(true);
    const double value = std::bit_cast<double>(in_.ConsumeIntegral<std::uint64_t>());
    return std::isfinite(value) ? value : 0.0;
  }

  [[nodiscard]] std::vector<double> numbers(std::size_t count, bool finite_only = false) {
    std::vector<double> values(count);
    for (double& v : values) v = number(finite_only);
    return values;
  }

  // Authored dense content of the given shape; rarely the value count is off by one.
  [[nodiscard]] numeric::AuthoredDenseMatrix authored(std::size_t rows, std::size_t cols, bool finite_only = false) {
    numeric::AuthoredDenseMatrix m{rows, cols, numbers(rows * cols, finite_only)};
    if (rarely(32)) {
      if (!m.values.empty() && flag()) {
        m.values.pop_back();
      } else {
        m.values.push_back(1.0);
      }
    }
    return m;
  }

  // Authored CSR content of the given shape with sorted unique columns; rarely one array is damaged.
  [[nodiscard]] numeric::CsrMatrix csr(std::size_t rows, std::size_t cols, bool finite_only = false) {
    numeric::CsrMatrix m{rows, cols, {0}, {}, {}};
    for (std::size_t r = 0; r < rows; ++r) {
      // A few stored entries per row at increasing columns, whatever the width: wide rows stay cheap.
      std::size_t next = 0;
      for (std::size_t k = size(4); k > 0 && next < cols; --k) {
        const std::size_t gap = rarely(8) ? size(cols - next - 1) : size(std::min<std::size_t>(2, cols - next - 1));
        next += gap;
        m.indices.push_back(next);
        m.values.push_back(number(finite_only));
        ++next;
      }
      m.offsets.push_back(m.indices.size());
    }
    if (rarely(32)) damage(m);
    return m;
  }

  [[nodiscard]] std::vector<Interval> intervals(std::size_t count) {
    std::vector<Interval> bounds(count);
    for (Interval& b : bounds) {
      if (flag()) b.lower = number();
      if (flag()) b.upper = number();
      if (b.lower && b.upper && *b.lower > *b.upper && !rarely(8)) std::swap(*b.lower, *b.upper);
    }
    return bounds;
  }

 private:
  void damage(numeric::CsrMatrix& m) {
    switch (in_.ConsumeIntegralInRange<int>(0, 4)) {
      case 0:
        if (!m.offsets.empty()) m.offsets[size(m.offsets.size() - 1)] = size(m.indices.size() + 2);
        break;
      case 1:
        if (!m.indices.empty()) m.indices[size(m.indices.size() - 1)] = size(m.cols + 2);
        break;
      case 2:
        m.values.push_back(0.0);
        break;
      case 3:
        m.offsets.pop_back();
        break;
      default:
        m.rows = size(m.rows + 2);
        break;
    }
  }

  FuzzedDataProvider in_;
};

// A matrix handle of the given shape with finite coefficients, stored densely or as CSR as the input picks.
[[nodiscard]] inline numeric::Matrix matrix(Reader& in, std::size_t rows, std::size_t cols) {
  if (in.flag()) {
    numeric::CsrMatrix m{rows, cols, {0}, {}, {}};
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < cols; ++c) {
        if (in.flag()) {
          m.indices.push_back(c);
          m.values.push_back(in.number(true));
        }
      }
      m.offsets.push_back(m.indices.size());
    }
    return std::get<numeric::Matrix>(numeric::make_csr_matrix(m));
  }
  return std::get<numeric::Matrix>(numeric::make_dense_matrix({rows, cols, in.numbers(rows * cols, true)}));
}

[[nodiscard]] inline numeric::Vector vector(Reader& in, std::size_t count) {
  return std::get<numeric::Vector>(numeric::make_vector(in.numbers(count, true)));
}

// The value of a result the harness built to be valid, or nothing when the library refused it.
template <class T>
[[nodiscard]] std::optional<T> accepted(Result<T> result) {
  if (auto* d = std::get_if<Diagnostic>(&result)) {
    QEL_FUZZ_REQUIRE(well_formed(*d));
    return std::nullopt;
  }
  return std::get<T>(std::move(result));
}

}  // namespace qel::fuzz
