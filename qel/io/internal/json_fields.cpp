/*
 * Converts the values of a parsed JSON document into checked C++ values, and builds compact JSON
 * text in the other direction. The reading helpers take a value with the pointer that locates it
 * and either return the converted result or leave through fail, so callers need no error branches.
 * Object tests member names while it is constructed, before a caller can fetch a member. Writer
 * keeps a single flag, need_comma_, in place of a stack of open containers; it does not check
 * nesting, so its callers must pair begin with end and put a key before each member's value.
 */
#include "qel/io/internal/json_fields.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "qel/io/problem_file.h"

namespace qel::io::detail {
namespace {

std::string joined(std::span<const std::string_view> names) {
  std::string text;
  for (const std::string_view name : names) {
    if (!text.empty()) text += ", ";
    text += name;
  }
  return text;
}

// The -1 doubles as the end-of-digits signal in hexadecimal: an exponent letter, a second point or
// a stray character all stop its digit loop this way.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A C99 hexadecimal floating-point text ([+-]0x digits [. digits] [p [+-] decimal digits]), read exactly: its
// value is an integer of hexadecimal digits times a power of two, which binary64 holds or does not. Nothing is
// rounded, so a text with more bits than binary64 has, or below its smallest subnormal, is refused.
double hexadecimal(std::string_view text, const std::string& pointer) {
  const bool negative = text.starts_with('-');
  if (negative || text.starts_with('+')) text.remove_prefix(1);
  // The prefix is mandatory, so a decimal string such as "1.5" is refused here.
  if (!(text.starts_with("0x") || text.starts_with("0X"))) fail(pointer, "expected a number");
  text.remove_prefix(2);
  std::size_t at = 0;
  // The value is significand × 2^exponent. The significand keeps at most 16 digits from the first nonzero one;
  // a nonzero digit past those makes the value wider than 60 bits, more than binary64 holds, and the digits
  // dropped from then on only scale what is kept, so that its highest bit stays the value's.
  std::uint64_t significand = 0;
  // Traced on "0x1.8p1": the digits give significand 0x18 = 24 and exponent -4, the written
  // exponent makes that -3, and 24 × 2^-3 = 3.
  std::int64_t exponent = 0;
  std::size_t kept = 0;
  std::size_t zeros = 0;  // zero digits after the last one kept, not yet in the significand
  bool digits = false;
  bool wide = false;
  bool point = false;
  for (; at < text.size(); ++at) {
    if (text[at] == '.' && !point) {
      point = true;
      continue;
    }
    const int digit = hex_digit(text[at]);
    if (digit < 0) break;
    digits = true;
    // Applies to zeros as well, kept or not: "0x0.01" reaches exponent -8 with significand 1,
    // which is 2^-8.
    if (point) exponent -= 4;
    if (wide) {
      exponent += 4;
    } else if (digit == 0) {
      // Zeros wait until a nonzero digit shows they are interior. Leading zeros are dropped, and a
      // long run of trailing zeros cannot make the value wide.
      if (kept != 0) ++zeros;
    } else if (kept + zeros + 1 > 16) {
      wide = true;
      // The waiting zeros and this digit are all dropped, so each adds four to the exponent.
      exponent += 4 * static_cast<std::int64_t>(zeros + 1);
      zeros = 0;
    } else {
      // Interior zeros now count as kept digits. The test above bounds kept at 16, so the shifts
      // never push a bit out of the 64.
      for (; zeros != 0; --zeros, ++kept) significand <<= 4;
      significand = significand << 4 | static_cast<std::uint64_t>(digit);
      ++kept;
    }
  }
  // Zeros still waiting are trailing ones: "0x100" has significand 1 and two zeros, hence 1 × 2^8
  // = 256.
  exponent += 4 * static_cast<std::int64_t>(zeros);
  if (!digits) fail(pointer, "malformed hexadecimal number");
  if (at < text.size()) {
    if (text[at] != 'p' && text[at] != 'P') fail(pointer, "malformed hexadecimal number");
    ++at;
    // The 'p' may be the last character, so the index is tested before each access. "0x1p" and
    // "0x1p+" both end in the fault below.
    const bool down = at < text.size() && text[at] == '-';
    if (at < text.size() && (text[at] == '-' || text[at] == '+')) ++at;
    if (at == text.size()) fail(pointer, "malformed hexadecimal number");
    // Saturated far beyond any exponent that can matter, whatever the digits' count.
    std::int64_t written = 0;
    for (; at < text.size(); ++at) {
      if (text[at] < '0' || text[at] > '9') fail(pointer, "malformed hexadecimal number");
      // Clamping at each step keeps the next multiplication by ten well inside 64 bits.
      written = std::min<std::int64_t>(written * 10 + (text[at] - '0'), std::int64_t{1} << 40);
    }
    exponent += down ? -written : written;
  }
  // Zero leaves before the range checks, so "0x0p99999" is a plain zero, and "-0x0" keeps its
  // sign.
  if (significand == 0) return negative ? -0.0 : 0.0;
  // Removing the low zero bits makes the significand odd. Its width is then the number of bits the
  // value needs, and 2^exponent is the weight of its lowest set bit.
  const int trailing = std::countr_zero(significand);
  significand >>= trailing;
  exponent += trailing;
  const int width = std::bit_width(significand);
  // The highest bit: from 2^1024 on, no binary64 comes near.
  if (exponent + width - 1 > 1023) {
    fail(pointer, "number is out of the binary64 range");
  }
  // With at most 53 bits and a lowest bit no smaller than 2^-1074, the value fits exactly,
  // subnormals included: "0x1p-1074" passes and "0x1p-1075" does not.
  if (wide || width > std::numeric_limits<double>::digits || exponent < -1074) {
    fail(pointer, "number is not exactly representable in binary64");
  }
  // Both steps are exact after the checks above, and the exponent now lies between -1074 and 1023,
  // so narrowing it to int loses nothing.
  const double magnitude = std::ldexp(static_cast<double>(significand), static_cast<int>(exponent));
  return negative ? -magnitude : magnitude;
}

}  // namespace

void fail(std::string pointer, std::string message) { throw Fault{std::move(pointer), std::move(message)}; }

// Escapes in one pass over the key, so the "~" it writes is not escaped again: key "a/b~c" under
// "/x" gives "/x/a~1b~0c".
std::string member_pointer(std::string_view pointer, std::string_view key) {
  std::string out(pointer);
  out += '/';
  for (const char c : key) {
    if (c == '~') {
      out += "~0";
    } else if (c == '/') {
      out += "~1";
    } else {
      out += c;
    }
  }
  return out;
}

std::string element_pointer(std::string_view pointer, std::size_t index) {
  std::string out(pointer);
  out += '/';
  out += std::to_string(index);
  return out;
}

// Copies the string views but not their characters, so the names themselves must outlive the
// object.
Object::Object(Json value, std::string pointer, std::initializer_list<std::string_view> names)
    : value_(value), pointer_(std::move(pointer)) {
  // Must come before the copy, which would otherwise run past the array. Too many names is a
  // caller's mistake, not a document's, hence logic_error rather than Fault.
  if (names.size() > kMaxMembers) throw std::logic_error("too many members for a document object");
  for (const std::string_view name : names) allowed_[allowed_count_++] = name;
  if (!value_.is_object()) fail(pointer_, "expected an object");
  for (std::size_t i = 0; i < value_.size(); ++i) {
    const std::string_view key = value_.key(i);
    bool known = false;
    for (const std::string_view name : allowed()) known = known || name == key;
    if (!known) fail(member_pointer(pointer_, key), "unknown member");
  }
}

bool Object::has(std::string_view key) const { return value_.find(key).has_value(); }

Json Object::required(std::string_view key) const {
  const std::optional<Json> found = value_.find(key);
  if (!found) fail(member_pointer(pointer_, key), "missing member");
  return *found;
}

std::optional<Json> Object::optional(std::string_view key) const { return value_.find(key); }

// Returns the matching name from the allowed list rather than the document's key, so the view does
// not depend on the document's storage.
std::string_view Object::only_member() const {
  if (value_.size() != 1) fail(pointer_, "expected exactly one of " + joined(allowed()));
  const std::string_view key = value_.key(0);
  for (const std::string_view name : allowed()) {
    if (name == key) return name;
  }
  // The constructor has already refused keys outside the list; fail does not return, so the
  // function needs no value here.
  fail(member_pointer(pointer_, key), "unknown member");
}

void check_format(Json document, std::string_view format) {
  if (!document.is_object()) fail("", "expected an object");
  const std::optional<Json> found = document.find("format");
  if (!found) fail("/format", "missing member");
  if (!found->is_string() || found->string() != format) {
    fail("/format", "expected \"" + std::string(format) + "\"");
  }
}

Json array(Json value, const std::string& pointer) {
  if (!value.is_array()) fail(pointer, "expected an array");
  return value;
}

Json array_of(Json value, const std::string& pointer, std::size_t size) {
  array(value, pointer);
  if (value.size() != size) {
    fail(pointer, "expected " + std::to_string(size) + " elements, found " + std::to_string(value.size()));
  }
  return value;
}

double number(Json value, const std::string& pointer) {
  double result = 0.0;
  if (value.is_number_float()) {
    result = value.number();
  } else if (value.is_number_unsigned()) {
    // Conversion rounds to nearest, so integers beyond 2^53 are read correctly rounded too.
    result = static_cast<double>(value.unsigned_integer());
  } else if (value.is_number_integer()) {
    result = static_cast<double>(value.integer());
  } else if (value.is_string()) {
    result = hexadecimal(value.string(), pointer);
  } else {
    fail(pointer, "expected a number");
  }
  // Converted integers and hexadecimal texts are finite by now, so only a floating-point value can
  // fail this test.
  if (!std::isfinite(result)) fail(pointer, "number must be finite");
  return result;
}

// One result per element, in order; an empty array gives an empty vector. The length is left for
// the caller to judge.
std::vector<double> numbers(Json value, const std::string& pointer) {
  array(value, pointer);
  std::vector<double> out;
  out.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i) {
    const Json element = value[i];
    // The common case, kept off the pointer-building path.
    if (element.kind() == JsonValue::Kind::number && std::isfinite(element.number())) {
      out.push_back(element.number());
    } else {
      // Only here is the element's pointer built, so a fault names the exact position, such as
      // "/q/3".
      out.push_back(number(element, element_pointer(pointer, i)));
    }
  }
  return out;
}

std::uint64_t unsigned_integer(Json value, const std::string& pointer) {
  if (value.is_number_unsigned()) return value.unsigned_integer();
  // "-0" is an integer, zero.
  if (value.kind() == JsonValue::Kind::negative_zero) return 0;
  fail(pointer, "expected a non-negative integer");
}

std::size_t declared_size(Json value, const std::string& pointer) {
  const std::uint64_t size = unsigned_integer(value, pointer);
  // The limit is tested on the 64-bit value, before the conversion to size_t could shorten it.
  if (size > kMaxDeclaredSize) fail(pointer, "exceeds the size limit of " + std::to_string(kMaxDeclaredSize));
  return size;
}

std::string text(Json value, const std::string& pointer) {
  if (!value.is_string()) fail(pointer, "expected a string");
  return std::string(value.string());
}

bool boolean(Json value, const std::string& pointer) {
  if (!value.is_boolean()) fail(pointer, "expected true or false");
  return value.boolean();
}

// The result depends on the order of the list: "b" among {"a", "b"} gives 1. A value that is not a
// string gets the same fault as an unknown name.
std::size_t name(Json value, const std::string& pointer, std::initializer_list<std::string_view> names) {
  if (value.is_string()) {
    std::size_t position = 0;
    for (const std::string_view candidate : names) {
      if (candidate == value.string()) return position;
      ++position;
    }
  }
  fail(pointer, "expected one of " + joined(std::span<const std::string_view>(names.begin(), names.size())));
}

void append_number(std::string& out, double value) {
  if (value == 0.0 && std::signbit(value)) {
    out += "-0.0";
    return;
  }
  // The shortest form of a binary64 takes at most 24 characters, so the conversion cannot run out
  // of room. The value must be finite, since infinities and NaN would come out as words JSON does
  // not have.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : value) {
    // Compared as unsigned, bytes from 0x80 up are not mistaken for control characters where char
    // is signed, so UTF-8 sequences pass through whole.
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (byte < 0x20) {
          out += "\\u00";
          out += kHex[byte >> 4];
          out += kHex[byte & 0xf];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

// Runs before each value, key or opening bracket. In [1,2] the bracket clears the flag, 1 sets it,
// and 2 therefore writes the comma first.
void Writer::separate() {
  if (need_comma_) out_ += ',';
  need_comma_ = true;
}

Writer& Writer::begin_object() {
  separate();
  out_ += '{';
  need_comma_ = false;
  return *this;
}

// A closed container is a finished item of the one around it, so the flag is set even if it was
// empty.
Writer& Writer::end_object() {
  out_ += '}';
  need_comma_ = true;
  return *this;
}

Writer& Writer::begin_array() {
  separate();
  out_ += '[';
  need_comma_ = false;
  return *this;
}

Writer& Writer::end_array() {
  out_ += ']';
  need_comma_ = true;
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  append_string(out_, name);
  out_ += ':';
  // The value after the colon belongs to this key and must not get a comma.
  need_comma_ = false;
  return *this;
}

Writer& Writer::value(double number) {
  separate();
  // JSON has no infinity or NaN; a number is never written as a string, so a reader that expects a number
  // finds one or null.
  if (std::isfinite(number)) {
    append_number(out_, number);
  } else {
    out_ += "null";
  }
  return *this;
}

Writer& Writer::value(std::uint64_t number) {
  separate();
  out_ += std::to_string(number);
  return *this;
}

Writer& Writer::value(std::string_view text) {
  separate();
  append_string(out_, text);
  return *this;
}

// A string literal converts to bool more readily than to string_view; the const char* overload
// keeps literals away from here.
Writer& Writer::value(bool flag) {
  separate();
  out_ += flag ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  separate();
  out_ += "null";
  return *this;
}

Writer& Writer::numbers(std::span<const double> values) {
  begin_array();
  for (const double x : values) value(x);
  return end_array();
}

}  // namespace qel::io::detail
