// Fuzzes what the qel command takes from its command line and prints back: the strict readers of counts
// and tolerances against plain oracles, and the escaping of outside text (never a control byte, never
// malformed UTF-8 in what it prints).
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "qel/cli/options.h"
#include "qel/core/escape.h"

namespace {

void check_count(std::string_view text) {
  const auto value = qel::cli::parse_count(text);
  // The oracle: a nonempty run of digits whose value fits 64 bits.
  bool digits = !text.empty();
  unsigned __int128 expected = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      digits = false;
      break;
    }
    expected = expected * 10 + static_cast<unsigned>(c - '0');
    if (expected > UINT64_MAX) {
      digits = false;
      break;
    }
  }
  if (value.has_value() != digits || (value && *value != static_cast<std::uint64_t>(expected))) std::abort();
}

void check_tolerance(std::string_view text) {
  const auto value = qel::cli::parse_tolerance(text);
  if (!value) return;
  // What is accepted is finite, at least 0, and what strtod reads from the same whole text.
  const std::string copy(text);
  char* end = nullptr;
  const double read = std::strtod(copy.c_str(), &end);
  if (!std::isfinite(*value) || !(*value >= 0.0) || end != copy.c_str() + copy.size() || read != *value) {
    std::abort();
  }
}

// Well-formed UTF-8 with no control character, no DEL and no C1 control.
void check_printable(const std::string& text) {
  for (std::size_t i = 0; i < text.size();) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte < 0x20 || byte == 0x7f) std::abort();
    if (byte < 0x80) {
      ++i;
      continue;
    }
    const std::size_t length = byte >= 0xf0 ? 4 : byte >= 0xe0 ? 3 : byte >= 0xc2 ? 2 : 0;
    if (length == 0 || i + length > text.size()) std::abort();
    for (std::size_t k = 1; k < length; ++k) {
      if ((static_cast<unsigned char>(text[i + k]) & 0xc0) != 0x80) std::abort();
    }
    if (byte == 0xc2 && static_cast<unsigned char>(text[i + 1]) < 0xa0) std::abort();  // C1 control
    i += length;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  check_count(text);
  check_tolerance(text);
  check_printable(qel::escaped(text));
  return 0;
}
