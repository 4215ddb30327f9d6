// An exact sum of binary64 values with one signed 64-bit chunk per binary exponent, in the manner of
// Neal's large superaccumulator, for the exact path of long rows: each product a·b enters as its rounded
// value p and its exact error e (a·b = p + e whenever the product does not underflow), and each value is
// added by one integer addition, its signed significand into the chunk of its exponent, without shifts.
//
// Chunk i (biased exponent i ≥ 1) holds integer multiples of 2^(i − 1075); chunk 0 (zeros and
// subnormals) multiples of 2^-1074, like chunk 1. Only the chunks of a window are ever written or read;
// the window widens as values arrive, clearing only the chunks it takes in, and chunk 0 is always in it.
// A significand is below 2^53, so after at most kValuesBetweenPasses values a pass brings each chunk of
// an exponent below 2047 into [0, 2^53) by carrying its excess to the chunk 53 above, whose weight is
// 2^53 times its own; the chunks from 2047 up take only carries (each below 2^11 in magnitude a pass).
// The sign is read by adding the chunks, 32 at a time in two 64-bit sums, into a FixedPointSum.
// Nothing allocates; the chunks (some 17 KiB) live on the stack.
#pragma once

#include <algorithm>
#include <bit>
#include <cstdint>

#include "qel/numeric/internal/fixed_point_sum.h"

namespace qel::numeric::detail {

class ExponentSum {
 public:
  // A product's error, when not zero, lies at most this many exponents below the product's rounded value
  // (the exact product has at most 106 significant bits).
  static constexpr std::uint32_t kErrorReach = 108;
  // Values added between two passes: each chunk then stays below 2^53 + 1000·2^53 < 2^63 in magnitude.
  static constexpr std::uint32_t kValuesBetweenPasses = 1000;

  ExponentSum() { chunks_[0] = 0; }

  // Makes the window hold the chunks of a value of biased exponent `field` (below 2047) and of the
  // kErrorReach exponents below it; chunk 0, of zeros and subnormals, is always held.
  void reach(std::uint32_t field) {
    // One unsigned comparison: the window holds what `field` needs exactly when field lies in
    // [floor_, high_).
    if (field - floor_ >= high_ - floor_) [[unlikely]] {
      reach_slowly(field);
    }
  }

  // Adds the finite value with bits `bits`, whose exponent the window holds.
  void add(std::uint64_t bits) {
    const auto field = static_cast<std::uint32_t>(bits >> 52) & 0x7FF;
    const std::uint64_t significand = (bits & kFraction) | (std::uint64_t{field != 0} << 52);
    const auto negative = -static_cast<std::int64_t>(bits >> 63);
    add_decoded(field, (static_cast<std::int64_t>(significand) ^ negative) - negative);
  }

  // The same for a value already decomposed: its biased exponent and its signed significand (with the
  // implicit bit of a normal value).
  void add_decoded(std::uint32_t field, std::int64_t significand) { chunks_[field] += significand; }

  // To be called after adding `values` values (at most kValuesBetweenPasses since the last call).
  void added(std::uint32_t values) {
    since_pass_ += values;
    if (since_pass_ > kValuesBetweenPasses - 16) [[unlikely]] {
      pass();
    }
  }

  // −1, 0 or 1.
  [[nodiscard]] int sign() {
    std::int64_t any = chunks_[0];
    for (std::uint32_t i = low_; i < high_; ++i) any |= chunks_[i];
    if (any == 0) return 0;  // every chunk zero, as when terms cancel pairwise
    FixedPointSum digits;
    // Chunk i weighs 2^(i + 1073) units of 2^-2148, chunk 0 as chunk 1. The chunks of one 32-bit digit,
    // c·2^j with j their place within it, are gathered in two 64-bit sums: of their low 32 bits, below
    // 2^64 for 32 chunks, and of their signed high 32 bits, one digit up, below 2^63 in magnitude.
    const auto place = [](std::uint32_t i) { return i + 1073; };
    digits.add_wide(place(1) / 32, static_cast<SignedWide>(chunks_[0]) * (std::int64_t{1} << (place(1) % 32)));
    for (std::uint32_t i = low_; i < high_;) {
      const std::uint32_t digit = place(i) / 32;
      const std::uint32_t end = std::min(high_, (digit + 1) * 32 - 1073);
      std::uint64_t low_bits = 0;
      std::uint64_t high_bits = 0;  // two's complement
      for (; i < end; ++i) {
        const unsigned j = place(i) % 32;
        low_bits += (static_cast<std::uint64_t>(chunks_[i]) & 0xFFFFFFFF) << j;
        high_bits += static_cast<std::uint64_t>(chunks_[i] >> 32) << j;  // arithmetic: the floor of c / 2^32
      }
      digits.add_wide(digit, low_bits);
      digits.add_wide(digit + 1, static_cast<std::int64_t>(high_bits));
    }
    return digits.sign();
  }

 private:
  static constexpr std::uint64_t kFraction = (std::uint64_t{1} << 52) - 1;
  static constexpr std::uint32_t kNormalized = 2047;            // chunks below this are brought into [0, 2^53)
  static constexpr std::uint32_t kChunks = kNormalized + 53;     // the last takes the carries of chunk 2046

  [[gnu::noinline]] void reach_slowly(std::uint32_t field) {
    if (field == 0) return;  // chunk 0 is always held
    widen(field > kErrorReach ? field - kErrorReach : 1, field + 1);
  }

  void widen(std::uint32_t first, std::uint32_t end) {
    if (low_ == high_) {
      low_ = first;
      high_ = first;
    }
    for (std::uint32_t i = first; i < low_; ++i) chunks_[i] = 0;
    for (std::uint32_t i = high_; i < end; ++i) chunks_[i] = 0;
    low_ = std::min(low_, first);
    high_ = std::max(high_, end);
    // The least field whose kErrorReach chunks below the window holds (any, down to 0, once it starts at
    // chunk 1); a window made for one field is kErrorReach + 1 chunks wide, so floor_ < high_.
    floor_ = low_ <= 1 ? 0 : low_ + kErrorReach;
  }

  [[gnu::noinline]] void pass() {
    since_pass_ = 0;
    if (chunks_[0] != 0) {  // subnormals: moved to chunk 1, of the same weight (both below 2^63 in magnitude
      widen(1, 2);          // together), which the window then holds
      chunks_[1] += chunks_[0];
      chunks_[0] = 0;
    }
    // Nothing but zeros so far: no chunk to carry, and a window widened from here would take in chunk 0,
    // which sign() reads on its own.
    if (low_ == high_) return;
    const std::uint32_t top = std::min(high_, kNormalized);
    widen(low_, std::min(top + 53, kChunks));
    constexpr std::int64_t kMask = (std::int64_t{1} << 53) - 1;
    for (std::uint32_t i = low_; i < top; ++i) {
      const std::int64_t c = chunks_[i];
      chunks_[i] = c & kMask;
      chunks_[i + 53] += c >> 53;  // arithmetic: the floor of c / 2^53
    }
  }

  std::int64_t chunks_[kChunks];  // only chunk 0 and [low_, high_) (never below 1) are ever read
  std::uint32_t low_ = 0;
  std::uint32_t high_ = 0;
  std::uint32_t floor_ = 0;
  std::uint32_t since_pass_ = 0;
};

}  // namespace qel::numeric::detail
