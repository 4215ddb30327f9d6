#include "qel/reference/exact_accumulator.h"

#include <bit>
#include <cstddef>

#include "qel/numeric/binary64.h"

namespace qel::numeric {
namespace {

static_assert(sizeof(std::size_t) == 8, "word indices are computed in unsigned 64-bit arithmetic");

// ORs a 32-bit limb into the magnitude at bit `position`; false when a set bit would land at 8192 or above.
// The limb reaches into the next word only when position mod 64 exceeds 32, and a shift by 64 is never
// formed.
bool place_limb(ExactAccumulator& term, std::int64_t position, std::uint32_t limb) {
  if (limb == 0) {
    return true;
  }
  const std::int64_t top = position + (31 - std::countl_zero(limb));
  if (position < 0 || top >= ExactAccumulator::kBits) {
    return false;
  }
  const auto word = static_cast<std::size_t>(position / 64);
  const auto shift = static_cast<unsigned>(position % 64);
  term.magnitude[word] |= std::uint64_t{limb} << shift;
  if (shift > 32) {
    const std::uint64_t spill = std::uint64_t{limb} >> (64 - shift);
    if (spill != 0) {
      // The range check above keeps word + 1 inside the buffer whenever spill is nonzero.
      term.magnitude[word + 1] |= spill;
    }
  }
  return true;
}

}  // namespace

void clear(ExactAccumulator& accumulator) {
  accumulator.magnitude.fill(0);
  accumulator.sign = 0;
}

bool product_term(double a, double b, ExactAccumulator& term) {
  clear(term);
  const Binary64Parts da = decompose(a);
  const Binary64Parts db = decompose(b);
  if (!da.finite || !db.finite) {
    return false;
  }
  const std::int64_t offset = (std::int64_t{da.exponent} + ExactAccumulator::kUnitExponent) + db.exponent;
  if (offset < 0) {
    return false;
  }

  // The exact product of the two significands (at most 106 bits) as four 32-bit limbs.
  const SignificandProduct product = multiply_significands(da.significand, db.significand);
  const std::uint32_t limbs[4] = {static_cast<std::uint32_t>(product.low), static_cast<std::uint32_t>(product.low >> 32),
                                  static_cast<std::uint32_t>(product.high),
                                  static_cast<std::uint32_t>(product.high >> 32)};

  bool nonzero = false;
  for (int i = 0; i < 4; ++i) {
    if (!place_limb(term, offset + 32 * i, limbs[i])) {
      clear(term);
      return false;
    }
    nonzero = nonzero || limbs[i] != 0;
  }
  // A zero factor gives the zero term, which keeps sign 0 like every stored zero.
  term.sign = nonzero ? static_cast<std::uint8_t>(da.sign ^ db.sign) : std::uint8_t{0};
  return true;
}

bool bit_term(std::int64_t position, std::uint8_t sign, ExactAccumulator& term) {
  clear(term);
  if (position < 0 || position >= ExactAccumulator::kBits || sign > 1) {
    return false;
  }
  term.magnitude[static_cast<std::size_t>(position / 64)] = std::uint64_t{1} << (position % 64);
  term.sign = sign;
  return true;
}

bool add_exact(ExactAccumulator& accumulator, const ExactAccumulator& term) {
  constexpr std::size_t n = ExactAccumulator::kWords;
  if (is_zero(term)) {
    return true;
  }
  if (is_zero(accumulator)) {
    accumulator = term;
    return true;
  }
  auto& acc = accumulator.magnitude;
  const auto& t = term.magnitude;

  if (accumulator.sign == term.sign) {
    std::uint64_t carry = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t partial = acc[i] + t[i];
      const std::uint64_t sum = partial + carry;
      carry = static_cast<std::uint64_t>(partial < acc[i]) | static_cast<std::uint64_t>(sum < partial);
      acc[i] = sum;
    }
    return carry == 0;
  }

  int order = 0;  // sign of |A| − |t|
  for (std::size_t i = n; i-- > 0;) {
    if (acc[i] != t[i]) {
      order = acc[i] > t[i] ? 1 : -1;
      break;
    }
  }
  if (order == 0) {
    clear(accumulator);
    return true;
  }

  // Subtract the smaller magnitude from the larger one; the result keeps the sign of the larger.
  std::uint64_t borrow = 0;
  if (order > 0) {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t difference = acc[i] - t[i] - borrow;
      borrow = static_cast<std::uint64_t>(acc[i] < t[i]) | static_cast<std::uint64_t>(acc[i] - t[i] < borrow);
      acc[i] = difference;
    }
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const std::uint64_t difference = t[i] - acc[i] - borrow;
      borrow = static_cast<std::uint64_t>(t[i] < acc[i]) | static_cast<std::uint64_t>(t[i] - acc[i] < borrow);
      acc[i] = difference;
    }
    accumulator.sign = term.sign;
  }
  // A strict difference of magnitudes is never zero, so the sign needs no reset here.
  return true;
}

bool is_zero(const ExactAccumulator& accumulator) {
  for (const std::uint64_t word : accumulator.magnitude) {
    if (word != 0) {
      return false;
    }
  }
  return true;
}

bool is_positive(const ExactAccumulator& accumulator) {
  return accumulator.sign == 0 && !is_zero(accumulator);
}

bool add_value(ExactAccumulator& accumulator, double r, bool subtract, ExactAccumulator& term) {
  const Binary64Parts d = decompose(r);
  if (!d.finite) {
    return false;
  }
  const auto sign = static_cast<std::uint8_t>(d.sign ^ static_cast<std::uint8_t>(subtract));
  const std::int64_t base = std::int64_t{d.exponent} + ExactAccumulator::kUnitExponent;
  for (std::int64_t k = 0; k <= 52; ++k) {
    if (((d.significand >> k) & 1U) == 0) {
      continue;
    }
    if (!bit_term(base + k, sign, term) || !add_exact(accumulator, term)) {
      return false;
    }
  }
  return true;
}

}  // namespace qel::numeric
