// An exact signed sum of binary64 products and values in units of 2^-2148, kept on the stack, for the
// exact paths of the row sign and the Farkas check.
//
// The sum is a window of signed 64-bit digits of radix 2^32 (digit d weighs 2^(32·d − 2148)) in four
// banks, whose digit-wise total is the sum; only the digits inside the window are ever written or read.
// The window starts empty and widens to the digits each term reaches as the term is added, clearing only
// the digits it takes in, in the manner of a small superaccumulator: a sum touches the digits in use and
// no others. Consecutive terms go to consecutive banks, so that a term does not wait for the previous
// one's stores to the same digits.
//
// Adding a product touches five digits of one bank and never branches on the data, but for the rare
// widening. A term adds less than 2^33 to any digit, so a carry pass every 2^20 terms keeps every digit far
// from overflow. The largest finite product reaches bit 4195 (digit 131), and a sum of fewer than 2^64 of
// them stays below 2^4260, far below the weight 2^4320 of the last digit, which receives the carries of
// long sums. Nothing allocates.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "qel/numeric/binary64.h"

namespace qel::numeric::detail {

__extension__ using SignedWide = __int128;

// Adds ±(high·2^64 + low)·2^shift, high below 2^42 and shift below 32, to the five radix-2^32 digits
// d[0], d[kStride], … d[4·kStride]; `negative` is 0 or all ones, and (x ^ negative) − negative is then x or
// −x. Each digit receives less than 2^33 in magnitude.
template <std::size_t kStride = 1>
inline void add_shifted(std::int64_t* d, std::uint64_t low, std::uint64_t high, unsigned shift,
                        std::int64_t negative) {
  // low·2^shift = low_high·2^64 + low_low, and likewise high; no shift by 64 is formed.
  const std::uint64_t low_low = low << shift;
  const std::uint64_t low_high = (low >> 1) >> (63 - shift);
  const std::uint64_t high_low = high << shift;
  const std::uint64_t high_high = (high >> 1) >> (63 - shift);
  const auto add = [negative](std::int64_t& digit, std::uint64_t part) {
    digit += (static_cast<std::int64_t>(part) ^ negative) - negative;
  };
  add(d[0], low_low & 0xFFFFFFFF);
  add(d[kStride], low_low >> 32);
  add(d[2 * kStride], low_high + (high_low & 0xFFFFFFFF));
  add(d[3 * kStride], high_low >> 32);
  add(d[4 * kStride], high_high);
}

class FixedPointSum {
 public:
  // Digits a product of two finite nonzero values (or a value) spans from its first one; the banks.
  static constexpr std::uint32_t kProductDigits = 5;
  static constexpr std::uint32_t kBanks = 4;

  // Adds Σ coefficient(k)·coordinate(k) over the terms of `row` (an object with size(), coefficient(k)
  // and coordinate(k)), term k to bank k mod kBanks; a zero factor (either sign) skips its term. False,
  // the sum then meaningless, when a value whose partner is nonzero is not finite.
  template <class Row>
  [[nodiscard]] bool add_products(const Row& row) {
    const std::size_t n = row.size();
    // The window's bounds and the count to the next carry pass are kept in registers in the loop.
    std::uint32_t low = low_;
    std::uint32_t high = high_;
    std::uint32_t until_carry = kTermsBetweenCarries - terms_;
    for (std::size_t k = 0; k < n; ++k) {
      const Binary64Parts a = decompose(row.coefficient(k));
      const Binary64Parts b = decompose(row.coordinate(k));
      if (a.significand == 0 || b.significand == 0) continue;
      if (!a.finite || !b.finite) return false;
      const SignificandProduct product = multiply_significands(a.significand, b.significand);
      const auto position = static_cast<std::uint32_t>(a.exponent + b.exponent + 2148);
      const std::uint32_t first = position / 32;
      if (first < low || first + kProductDigits > high) [[unlikely]] {
        widen(first, first + kProductDigits);
        low = low_;
        high = high_;
      }
      add_shifted<kBanks>(&digits_[first][k % kBanks], product.low, product.high, position % 32,
                          -static_cast<std::int64_t>(a.sign ^ b.sign));
      if (--until_carry == 0) [[unlikely]] {
        carry_pass();
        low = low_;
        high = high_;
        until_carry = kTermsBetweenCarries;
      }
    }
    terms_ = kTermsBetweenCarries - until_carry;
    return true;
  }

  // Adds a·b (subtracts it when `negate`) for finite nonzero a and b, consecutive calls to consecutive
  // banks; for sums formed one term at a time.
  void add_product(const Binary64Parts& a, const Binary64Parts& b, bool negate) {
    const SignificandProduct product = multiply_significands(a.significand, b.significand);
    const auto position = static_cast<std::uint32_t>(a.exponent + b.exponent + 2148);
    const std::uint32_t first = position / 32;
    if (first < low_ || first + kProductDigits > high_) widen(first, first + kProductDigits);
    add_shifted<kBanks>(&digits_[first][terms_ % kBanks], product.low, product.high, position % 32,
                        -static_cast<std::int64_t>(((a.sign ^ b.sign) != 0) != negate));
    if (++terms_ == kTermsBetweenCarries) carry_pass();
  }

  // Adds the finite nonzero value r (subtracts it when `negate`) to bank 0.
  void add_value(const Binary64Parts& r, bool negate) {
    const auto position = static_cast<std::uint32_t>(r.exponent + 2148);
    const std::uint32_t first = position / 32;
    if (first < low_ || first + kProductDigits > high_) widen(first, first + kProductDigits);
    add_shifted<kBanks>(&digits_[first][0], r.significand, 0, position % 32,
                        -static_cast<std::int64_t>((r.sign != 0) != negate));
    if (++terms_ == kTermsBetweenCarries) carry_pass();
  }

  // Adds v·2^(32·digit) for a signed v below 2^100 in magnitude, digit + 5 at most kDigits, to bank 0.
  void add_wide(std::uint32_t digit, SignedWide v) {
    if (digit < low_ || digit + kProductDigits > high_) widen(digit, digit + kProductDigits);
    __extension__ using Unsigned = unsigned __int128;
    const Unsigned magnitude = v < 0 ? -static_cast<Unsigned>(v) : static_cast<Unsigned>(v);
    add_shifted<kBanks>(&digits_[digit][0], static_cast<std::uint64_t>(magnitude),
                        static_cast<std::uint64_t>(magnitude >> 64), 0, v < 0 ? -1 : 0);
    if (++terms_ == kTermsBetweenCarries) carry_pass();
  }

  // −1, 0 or 1. The banks are added digit by digit while carrying; after the carries every digit lies in
  // [0, 2^32) and the signed carry out of the top one decides; without one, any nonzero digit makes the
  // sum positive.
  [[nodiscard]] int sign() const {
    std::int64_t carry = 0;
    std::int64_t any = 0;
    for (std::uint32_t i = low_; i < high_; ++i) {
      // Each bank's digit is below 2^54 in magnitude: the total and the carry stay far from overflow.
      const std::int64_t* d = digits_[i];
      const std::int64_t value = ((d[0] + d[1]) + (d[2] + d[3])) + carry;
      any |= value & 0xFFFFFFFF;
      carry = value >> 32;  // arithmetic: the floor of value / 2^32
    }
    if (carry != 0) return carry > 0 ? 1 : -1;
    return any != 0 ? 1 : 0;
  }

 private:
  static constexpr std::uint32_t kDigits = 136;
  static constexpr std::uint32_t kTermsBetweenCarries = std::uint32_t{1} << 20;

  // Joins [first, end) (end at most kDigits) to the window, the new digits zero in every bank.
  [[gnu::noinline]] void widen(std::uint32_t first, std::uint32_t end) {
    if (low_ == high_) {
      low_ = first;
      high_ = first;
    }
    for (std::uint32_t i = first; i < low_; ++i) std::fill_n(digits_[i], kBanks, 0);
    for (std::uint32_t i = high_; i < end; ++i) std::fill_n(digits_[i], kBanks, 0);
    if (first < low_) low_ = first;
    if (end > high_) high_ = end;
  }

  // After 2^20 terms: a carry pass over each bank, the window widened to the last digit, which takes the
  // carry out of the one below it (each bank's sum is one of fewer than 2^64 terms as well).
  [[gnu::noinline]] void carry_pass() {
    terms_ = 0;
    widen(low_, kDigits);
    for (std::uint32_t bank = 0; bank < kBanks; ++bank) {
      std::int64_t carry = 0;
      for (std::uint32_t i = low_; i + 1 < high_; ++i) {
        const std::int64_t value = digits_[i][bank] + carry;
        digits_[i][bank] = value & 0xFFFFFFFF;
        carry = value >> 32;  // arithmetic: the floor of value / 2^32
      }
      digits_[kDigits - 1][bank] += carry;
    }
  }

  // Digit i of bank b at [i][b]: the digits a term touches lie apart, as scalars, and the banks of one digit
  // side by side. Only the digits [low_, high_) are ever read.
  std::int64_t digits_[kDigits][kBanks];
  std::uint32_t low_ = 0;
  std::uint32_t high_ = 0;
  std::uint32_t terms_ = 0;
};

}  // namespace qel::numeric::detail
