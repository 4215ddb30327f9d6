// An exact signed sum of binary64 products and values in units of 2^-2148, kept on the stack, for the
// exact paths of the row sign and the Farkas check.
//
// The sum is a window of signed 64-bit digits of radix 2^32 (digit d weighs 2^(32·d − 2148)); only the
// digits inside the window are ever written or read, and the caller opens the window once, before adding,
// over the digits its terms reach (`digit_of` tells where a term starts). Adding a product touches five
// digits and never branches on the data. A term adds less than 2^33 to any digit, so a carry pass every
// 2^20 terms keeps every digit far from overflow. The largest finite product reaches bit 4195 (digit 131),
// and a sum of fewer than 2^64 of them stays below 2^4260, far below the weight 2^4320 of the last digit,
// which receives the carries of long sums. Nothing allocates.
#pragma once

#include <cstdint>

#include "qel/numeric/binary64.h"

namespace qel::numeric::detail {

class FixedPointSum {
 public:
  // Digits a product of two finite nonzero values spans from its first one, and a value.
  static constexpr std::uint32_t kProductDigits = 5;
  static constexpr std::uint32_t kValueDigits = 3;

  // The first digit of the product a·b, or of the value a (b = 1 in units of 2^0, exponent 0).
  [[nodiscard]] static constexpr std::uint32_t digit_of(const Binary64Parts& a, const Binary64Parts& b) {
    return static_cast<std::uint32_t>(a.exponent + b.exponent + 2148) / 32;
  }
  [[nodiscard]] static constexpr std::uint32_t digit_of(const Binary64Parts& value) {
    return static_cast<std::uint32_t>(value.exponent + 2148) / 32;
  }

  // Opens the window [first, end) (joined with the one already open), all new digits zero. `end` is at
  // most 133.
  void open(std::uint32_t first, std::uint32_t end) {
    if (low_ == high_) {
      low_ = first;
      high_ = first;
    }
    while (low_ > first) digits_[--low_] = 0;
    while (high_ < end) digits_[high_++] = 0;
  }

  // Empties the sum, so that it can be opened anew.
  void reset() {
    low_ = 0;
    high_ = 0;
    terms_ = 0;
  }

  // Adds a·b (subtracts it when `negate`) for finite nonzero a and b inside the open window.
  void add_product(const Binary64Parts& a, const Binary64Parts& b, bool negate) {
    const SignificandProduct product = multiply_significands(a.significand, b.significand);
    const auto position = static_cast<std::uint32_t>(a.exponent + b.exponent + 2148);
    std::int64_t* d = digits_ + position / 32;
    const unsigned shift = position % 32;
    // (high·2^64 + low) << shift, split into 32-bit digits; the two halves overlap in one digit.
    const Wide low = static_cast<Wide>(product.low) << shift;
    const Wide high = static_cast<Wide>(product.high) << shift;
    const std::int64_t sign = ((a.sign ^ b.sign) != 0) != negate ? -1 : 1;
    d[0] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(low));
    d[1] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(low >> 32));
    d[2] += sign * (static_cast<std::int64_t>(static_cast<std::uint32_t>(low >> 64)) +
                    static_cast<std::int64_t>(static_cast<std::uint32_t>(high)));
    d[3] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(high >> 32));
    d[4] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(high >> 64));
    count_term();
  }

  // Adds the finite nonzero value r (subtracts it when `negate`) inside the open window.
  void add_value(const Binary64Parts& r, bool negate) {
    const auto position = static_cast<std::uint32_t>(r.exponent + 2148);
    std::int64_t* d = digits_ + position / 32;
    const Wide shifted = static_cast<Wide>(r.significand) << (position % 32);  // below 2^85
    const std::int64_t sign = (r.sign != 0) != negate ? -1 : 1;
    d[0] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(shifted));
    d[1] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(shifted >> 32));
    d[2] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(shifted >> 64));
    count_term();
  }

  // −1, 0 or 1. After a carry pass every digit lies in [0, 2^32) and the signed carry out of the top one
  // decides; without one, any nonzero digit makes the sum positive.
  [[nodiscard]] int sign() {
    std::int64_t carry = 0;
    std::int64_t any = 0;
    for (std::uint32_t i = low_; i < high_; ++i) {
      const std::int64_t value = digits_[i] + carry;
      any |= value & 0xFFFFFFFF;
      carry = value >> 32;  // arithmetic: the floor of value / 2^32
    }
    if (carry != 0) return carry > 0 ? 1 : -1;
    return any != 0 ? 1 : 0;
  }

 private:
  __extension__ using Wide = unsigned __int128;
  static constexpr std::uint32_t kDigits = 136;
  static constexpr std::uint32_t kTermsBetweenCarries = std::uint32_t{1} << 20;

  // Sums of more than 2^20 terms: a carry pass over the window, widened to the last digit, which then holds
  // the pass's carry (−1 or 0, since the sum is below 2^4320 in magnitude).
  void count_term() {
    if (++terms_ == kTermsBetweenCarries) {
      terms_ = 0;
      open(low_, kDigits);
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

}  // namespace qel::numeric::detail
