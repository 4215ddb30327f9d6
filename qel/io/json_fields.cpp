/*
 * Checks values of a parsed JSON tree against the shape a reader expects, and writes JSON text.
 * The reading helpers take a value together with the JSON pointer of its place; a mismatch throws
 * a Fault carrying that pointer, so a check that returns has passed. Object vets member names
 * once, on construction, and its lookups then work by name. Writer appends to one string and keeps
 * a single comma flag, so its calls must come in document order, with key() before a member's
 * value and begin and end calls paired by the caller.
 */
#include "qel/io/json_fields.h"

#include <charconv>
#include <cmath>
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

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// Does not return, which is why functions such as unsigned_integer() and name() can end in a call
// to it instead of a return statement.
void fail(std::string pointer, std::string message) { throw Fault{std::move(pointer), std::move(message)}; }

// Escapes the two characters that JSON Pointer reserves: key "a/b~c" under "/x" gives
// "/x/a~1b~0c". Unescaped, the slash would read as one more level.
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

// Keeps views of `names`, not copies, so their characters must outlive the Object. The first
// unknown member in document order is the one reported.
Object::Object(Json value, std::string pointer, std::initializer_list<std::string_view> names)
    : value_(value), pointer_(std::move(pointer)) {
  // A logic_error rather than a Fault, because the list comes from the calling code and not from
  // the document; tested before anything is copied into allowed_.
  if (names.size() > kMaxMembers) throw std::logic_error("too many members for a document object");
  for (const std::string_view name : names) allowed_[allowed_count_++] = name;
  // Must precede the loop: a number has size() 0 and would pass as an empty object, and key(i) on
  // an array would take elements for names.
  if (!value_.is_object()) fail(pointer_, "expected an object");
  for (std::size_t i = 0; i < value_.size(); ++i) {
    const std::string_view key = value_.key(i);
    bool known = false;
    for (const std::string_view name : allowed()) known = known || name == key;
    if (!known) fail(member_pointer(pointer_, key), "unknown member");
  }
}

bool Object::has(std::string_view key) const { return value_.find(key).has_value(); }

// A member whose value is null counts as present. For a missing one the pointer names the place
// where it would have been.
Json Object::required(std::string_view key) const {
  const std::optional<Json> found = value_.find(key);
  if (!found) fail(member_pointer(pointer_, key), "missing member");
  return *found;
}

std::optional<Json> Object::optional(std::string_view key) const { return value_.find(key); }

// Returns the view from the allowed list, not the equal key in the document, so the result does
// not depend on the tree staying alive.
std::string_view Object::only_member() const {
  if (value_.size() != 1) fail(pointer_, "expected exactly one of " + joined(allowed()));
  const std::string_view key = value_.key(0);
  for (const std::string_view name : allowed()) {
    if (name == key) return name;
  }
  fail(member_pointer(pointer_, key), "unknown member");
}

// Looks at "format" alone and ignores other members. The empty pointer stands for the whole
// document.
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
  // Tested first because "-0" also counts as an integer, and that branch would lose its sign.
  // Unsigned comes before signed for a similar reason: 2^64 - 1 read through integer() would be
  // -1.
  if (value.is_number_float()) {
    result = value.number();
  } else if (value.is_number_unsigned()) {
    // Conversion rounds to nearest, so integers beyond 2^53 are read correctly rounded too.
    result = static_cast<double>(value.unsigned_integer());
  } else if (value.is_number_integer()) {
    result = static_cast<double>(value.integer());
  } else if (value.is_string()) {
    std::string_view text = value.string();
    const bool negative = text.starts_with('-');
    // At most one sign is removed, and the prefix must follow it. "-0x1.8p1" leaves "1.8p1", read
    // as 3.0 and negated to -3.0 at the end, so "-0x0" gives -0.0.
    if (negative || text.starts_with('+')) text.remove_prefix(1);
    if (!(text.starts_with("0x") || text.starts_with("0X"))) fail(pointer, "expected a number");
    text.remove_prefix(2);
    // from_chars takes no sign or prefix of its own here, and would read "inf" or "nan" without a digit.
    if (text.empty() || !(is_hex_digit(text.front()) || text.front() == '.')) {
      fail(pointer, "malformed hexadecimal number");
    }
    const auto [end, code] = std::from_chars(text.data(), text.data() + text.size(), result, std::chars_format::hex);
    if (code == std::errc::result_out_of_range) fail(pointer, "number is out of the binary64 range");
    // Parsing stops at the first character that does not fit, so the end is compared too;
    // otherwise "0x1z" would pass as 1.
    if (code != std::errc() || end != text.data() + text.size()) fail(pointer, "malformed hexadecimal number");
    if (negative) result = -result;
  } else {
    fail(pointer, "expected a number");
  }
  // A tree made by tree_of from a document built in memory can hold an infinity or NaN.
  if (!std::isfinite(result)) fail(pointer, "number must be finite");
  return result;
}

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
      // Integers and hexadecimal strings are valid here too; they only take the slower path, as
      // does anything that will fault.
      out.push_back(number(element, element_pointer(pointer, i)));
    }
  }
  return out;
}

// Goes by how the number is written: 3.0 is refused although its value is whole.
std::uint64_t unsigned_integer(Json value, const std::string& pointer) {
  if (value.is_number_unsigned()) return value.unsigned_integer();
  // "-0" is an integer, zero.
  if (value.kind() == JsonValue::Kind::negative_zero) return 0;
  fail(pointer, "expected a non-negative integer");
}

// The limit itself is accepted.
std::size_t declared_size(Json value, const std::string& pointer) {
  const std::uint64_t size = unsigned_integer(value, pointer);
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

// Returns the position in `names`, so the order of that list matters to the caller: with {"a",
// "b"}, "b" gives 1. A value that is not a string gets the same fault as an unknown name.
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

// Expects a finite value; Writer::value(double) sees to that. to_chars writes the shortest digits
// that read back to the same double, at most 24 characters. Negative zero is spelled out because
// to_chars would give "-0", an integer literal.
void append_number(std::string& out, double value) {
  if (value == 0.0 && std::signbit(value)) {
    out += "-0.0";
    return;
  }
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

void append_string(std::string& out, std::string_view value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (const char c : value) {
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

// Runs before each value, key or opening bracket. The flag is clear just after an opening bracket
// or a key, so an array of 1 and 2 comes out as [1,2].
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

Writer& Writer::end_object() {
  out_ += '}';
  // The closed container is itself a finished value of its parent, so the next sibling needs a
  // comma. This is why one flag serves at every depth without a stack.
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
  // The value after the colon must not get a comma; writing that value sets the flag again for the
  // next key.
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

// Elements go through value(double), so a NaN or infinity becomes null in its place and the
// positions of the others hold. An empty span gives [].
Writer& Writer::numbers(std::span<const double> values) {
  begin_array();
  for (const double x : values) value(x);
  return end_array();
}

}  // namespace qel::io::detail
