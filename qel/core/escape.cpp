/*
 * Escapes text in one pass from left to right. append_escaped handles ASCII itself and passes any
 * other byte to utf8_sequence, whose length decides how far to advance; moves_text then picks the
 * well-formed characters that still need an escape.
 */
#include "qel/core/escape.h"

#include <cstddef>
#include <cstdint>

namespace qel {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void append_byte(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHex[byte >> 4];
  out += kHex[byte & 0xf];
}

// The length of the well-formed UTF-8 sequence that starts `text` (2 to 4) and its code point, or 0 when
// the sequence is malformed.
std::size_t utf8_sequence(std::string_view text, char32_t& code) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  char32_t min = 0;
  // Bytes 0xc0 and 0xc1 could only start overlong forms, 0xf5 and up would pass U+10FFFF, and 0x80
  // to 0xbf are continuation bytes, so none of them is a lead.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, code = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, code = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, code = lead & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  // Checked before the loop so that text[i] stays inside the view.
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xc0) != 0x80) return 0;
    // Each continuation byte adds six bits: e2 82 ac goes 0x2, 0x82, 0x20ac.
    code = (code << 6) | (byte & 0x3f);
  }
  // `min` rejects overlong forms: e0 80 af decodes to 0x2f, below 0x800.
  if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff)) return 0;
  return length;
}

bool moves_text(char32_t code) {
  return (code >= 0x80 && code <= 0x9f) || code == 0x2028 || code == 0x2029 || (code >= 0x202a && code <= 0x202e) ||
         (code >= 0x2066 && code <= 0x2069);
}

}  // namespace

void append_escaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x20 && byte < 0x7f) {
      // Doubling keeps a backslash followed by "n" in the input distinct from an escaped newline.
      if (byte == '\\') out += '\\';
      out += static_cast<char>(byte);
      ++i;
      continue;
    }
    if (byte < 0x80) {
      if (byte == '\n') {
        out += "\\n";
      } else if (byte == '\r') {
        out += "\\r";
      } else if (byte == '\t') {
        out += "\\t";
      } else {
        append_byte(out, byte);
      }
      ++i;
      continue;
    }
    char32_t code = 0;
    const std::size_t length = utf8_sequence(text.substr(i), code);
    // Only one byte is consumed, so decoding resumes at the very next one; `code` may hold a
    // partial value here and is not used.
    if (length == 0) {
      append_byte(out, byte);
      ++i;
    } else if (moves_text(code)) {
      out += "\\u{";
      // Four digits are enough because moves_text accepts nothing above 0x2069; 0x9b prints as
      // 009b.
      for (int shift = 12; shift >= 0; shift -= 4) out += kHex[(code >> shift) & 0xf];
      out += '}';
      i += length;
    } else {
      out.append(text.substr(i, length));
      i += length;
    }
  }
}

std::string escaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_escaped(out, text);
  return out;
}

}  // namespace qel
