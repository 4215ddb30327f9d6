#include "qel/lp/dyadic_accumulator.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

namespace qel::lp {
namespace {

// The 53-bit significand of a finite value (hidden bit included for normal numbers) and the exponent of
// its least significant bit. False for ±0, which contributes nothing.
bool decompose(double value, std::uint64_t& significand, int& exponent) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  const auto biased = static_cast<int>((bits >> 52) & 0x7ff);
  significand = bits & ((std::uint64_t{1} << 52) - 1);
  if (biased == 0) {
    exponent = -1074;
  } else {
    significand |= std::uint64_t{1} << 52;
    exponent = biased - 1075;
  }
  return significand != 0;
}

// The exact product of two significands below 2^53 as four 32-bit limbs, least significant first, formed
// from 32-bit pieces so that no partial sum exceeds 64 bits.
std::array<std::uint32_t, 4> multiply(std::uint64_t a, std::uint64_t b) {
  const std::uint64_t a0 = a & 0xffffffffu;
  const std::uint64_t a1 = a >> 32;
  const std::uint64_t b0 = b & 0xffffffffu;
  const std::uint64_t b1 = b >> 32;
  const std::uint64_t p00 = a0 * b0;
  const std::uint64_t p01 = a0 * b1;  // below 2^53
  const std::uint64_t p10 = a1 * b0;  // below 2^53
  const std::uint64_t p11 = a1 * b1;  // below 2^42
  const std::uint64_t middle = (p00 >> 32) + (p01 & 0xffffffffu) + (p10 & 0xffffffffu);
  const std::uint64_t high = (middle >> 32) + (p01 >> 32) + (p10 >> 32) + p11;
  return {static_cast<std::uint32_t>(p00), static_cast<std::uint32_t>(middle), static_cast<std::uint32_t>(high),
          static_cast<std::uint32_t>(high >> 32)};
}

// Number of limbs up to the highest nonzero one; 0 for an empty or all-zero value.
std::size_t significant_length(std::span<const std::uint32_t> limbs) {
  std::size_t length = limbs.size();
  while (length > 0 && limbs[length - 1] == 0) --length;
  return length;
}

}  // namespace

// Keeps high zero limbs as given; comparison and the zero test skip them.
DyadicAccumulator DyadicAccumulator::from_limbs(std::vector<std::uint32_t> limbs) {
  DyadicAccumulator accumulator;
  accumulator.limbs_ = std::move(limbs);
  return accumulator;
}

void DyadicAccumulator::add_product_magnitude(double a, double b) {
  if (!std::isfinite(a) || !std::isfinite(b)) {
    throw std::invalid_argument("dyadic products need finite factors");
  }
  std::uint64_t significand_a = 0;
  std::uint64_t significand_b = 0;
  int exponent_a = 0;
  int exponent_b = 0;
  if (!decompose(a, significand_a, exponent_a) || !decompose(b, significand_b, exponent_b)) return;
  // Both exponents are at least −1074, so the position is at least 0; it is at most 4090, and the
  // product's top bit at most 4195.
  const auto position = static_cast<std::size_t>(exponent_a + exponent_b + kUnitExponent);
  const std::size_t first = position / 32;
  const unsigned shift = position % 32;
  const std::array<std::uint32_t, 4> product = multiply(significand_a, significand_b);

  std::array<std::uint32_t, 5> shifted{};
  for (std::size_t i = 0; i < shifted.size(); ++i) {
    const std::uint64_t upper = i < product.size() ? product[i] : 0;
    const std::uint64_t lower = i > 0 ? product[i - 1] : 0;
    shifted[i] = static_cast<std::uint32_t>(((upper << 32) | lower) >> (32 - shift));
  }
  std::size_t count = shifted.size();
  while (shifted[count - 1] == 0) --count;  // the product is nonzero, so this stops at 1

  if (limbs_.size() < first + count) limbs_.resize(first + count, 0);
  std::uint64_t carry = 0;
  std::size_t i = first;
  for (std::size_t k = 0; k < count; ++k, ++i) {
    const std::uint64_t sum = std::uint64_t{limbs_[i]} + shifted[k] + carry;
    limbs_[i] = static_cast<std::uint32_t>(sum);
    carry = sum >> 32;
  }
  for (; carry != 0 && i < limbs_.size(); ++i) {
    const std::uint64_t sum = std::uint64_t{limbs_[i]} + carry;
    limbs_[i] = static_cast<std::uint32_t>(sum);
    carry = sum >> 32;
  }
  if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
}

bool DyadicAccumulator::is_zero() const { return significant_length(limbs_) == 0; }

std::strong_ordering operator<=>(const DyadicAccumulator& a, const DyadicAccumulator& b) {
  const std::size_t length_a = significant_length(a.limbs_);
  const std::size_t length_b = significant_length(b.limbs_);
  // Both top limbs are nonzero here, so the longer value is larger.
  if (length_a != length_b) return length_a <=> length_b;
  for (std::size_t i = length_a; i > 0; --i) {
    if (a.limbs_[i - 1] != b.limbs_[i - 1]) return a.limbs_[i - 1] <=> b.limbs_[i - 1];
  }
  return std::strong_ordering::equal;
}

void SignedDyadic::add_product(double a, double b, bool negate) {
  // With a = -2, b = 3 and `negate` set, the two signs cancel and 6 goes to `positive`.
  const bool negative_product = std::signbit(a) != std::signbit(b);
  (negative_product != negate ? negative : positive).add_product_magnitude(a, b);
}

}  // namespace qel::lp
