/*
 * Sums exact products of doubles as multi-limb integers, keeping positive and negative
 * contributions apart so that no subtraction is needed. Each product becomes a 128-bit integer, is
 * shifted to its bit position and is added into the limb vector with carry. The sign of a signed
 * sum comes from comparing its two accumulators. Zero limbs at the top may be present, so the zero
 * test and the comparison first measure the significant length.
 */
#include "qel/reference/dyadic_accumulator.h"

#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "qel/numeric/binary64.h"

namespace qel::lp {
namespace {

// Counts limbs up to the highest nonzero one: {5, 0, 0} gives 1, and an empty or all-zero sequence
// gives 0.
std::size_t significant_length(std::span<const std::uint32_t> limbs) {
  std::size_t length = limbs.size();
  while (length > 0 && limbs[length - 1] == 0) --length;
  return length;
}

}  // namespace

DyadicAccumulator DyadicAccumulator::from_limbs(std::vector<std::uint32_t> limbs) {
  DyadicAccumulator accumulator;
  accumulator.limbs_ = std::move(limbs);
  return accumulator;
}

void DyadicAccumulator::add_product_magnitude(double a, double b) {
  // Checked before any limb changes, so a rejected factor leaves the sum as it was.
  if (!std::isfinite(a) || !std::isfinite(b)) {
    throw std::invalid_argument("dyadic products need finite factors");
  }
  const numeric::Binary64Parts parts_a = numeric::decompose(a);
  const numeric::Binary64Parts parts_b = numeric::decompose(b);
  if (parts_a.significand == 0 || parts_b.significand == 0) return;  // ±0 contributes nothing
  // Both exponents are at least −1074, so the position is at least 0; it is at most 4090, and the
  // product's top bit at most 4195.
  const auto position = static_cast<std::size_t>(parts_a.exponent + parts_b.exponent + kUnitExponent);
  // 1.0 × 1.0 sets bit 2148, which is bit 4 of limb 67.
  const std::size_t first = position / 32;
  const unsigned shift = position % 32;
  const numeric::SignificandProduct wide = numeric::multiply_significands(parts_a.significand, parts_b.significand);
  const std::array<std::uint32_t, 4> product = {
      static_cast<std::uint32_t>(wide.low), static_cast<std::uint32_t>(wide.low >> 32),
      static_cast<std::uint32_t>(wide.high), static_cast<std::uint32_t>(wide.high >> 32)};

  std::array<std::uint32_t, 5> shifted{};
  for (std::size_t i = 0; i < shifted.size(); ++i) {
    const std::uint64_t upper = i < product.size() ? product[i] : 0;
    const std::uint64_t lower = i > 0 ? product[i - 1] : 0;
    // Working in 64 bits keeps a shift of 0 defined: the pair moves right by 32 and yields `upper`
    // unchanged.
    shifted[i] = static_cast<std::uint32_t>(((upper << 32) | lower) >> (32 - shift));
  }
  // Trimming keeps the resize below from leaving a zero limb on top.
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
  // A carry left here means `i` has reached the end, so the new limb lands in the right place.
  if (carry != 0) limbs_.push_back(static_cast<std::uint32_t>(carry));
}

bool DyadicAccumulator::is_zero() const { return significant_length(limbs_) == 0; }

std::strong_ordering operator<=>(const DyadicAccumulator& a, const DyadicAccumulator& b) {
  const std::size_t length_a = significant_length(a.limbs_);
  const std::size_t length_b = significant_length(b.limbs_);
  if (length_a != length_b) return length_a <=> length_b;
  for (std::size_t i = length_a; i > 0; --i) {
    if (a.limbs_[i - 1] != b.limbs_[i - 1]) return a.limbs_[i - 1] <=> b.limbs_[i - 1];
  }
  return std::strong_ordering::equal;
}

void SignedDyadic::add_product(double a, double b, bool negate) {
  // A zero factor may pick either side, since it adds nothing there.
  const bool negative_product = std::signbit(a) != std::signbit(b);
  (negative_product != negate ? negative : positive).add_product_magnitude(a, b);
}

}  // namespace qel::lp
