#include "qel/app/count.h"

#include <limits>
#include <stdexcept>

namespace qel::app {

std::uint64_t parse_count(std::string_view text) {
  if (text.empty()) {
    throw std::invalid_argument("positive decimal count required");
  }
  // Digits are tested as ASCII bytes, not with std::isdigit, whose answer depends on the locale.
  for (const char c : text) {
    if (c < '0' || c > '9') {
      throw std::invalid_argument("positive decimal count required");
    }
  }
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (const char c : text) {
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (kMax - digit) / 10) {
      throw std::out_of_range("stoull argument out of range");
    }
    value = value * 10 + digit;
  }
  if (value < 1 || value > 1000000) {
    throw std::invalid_argument("count outside 1..1000000");
  }
  return value;
}

}  // namespace qel::app
