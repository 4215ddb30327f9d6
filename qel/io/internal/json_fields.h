// Shared pieces of the file readers and writers: typed access to the members of a JSON document with
// located faults, the number rules, and a small writer of compact JSON text.
//
// Readers call these while walking a document (a JsonTree); the first fault throws `Fault` (pointer and message), which
// never leaves the reader: its public entry turns it into an InputError.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/io/input_error.h"
#include "qel/io/json_tree.h"

namespace qel::io::detail {

using Json = JsonValue;

// A located fault of a document's content.
struct Fault {
  std::string pointer;
  std::string message;
};

[[noreturn]] void fail(std::string pointer, std::string message);

// `pointer` followed by one reference token, "~" and "/" escaped as a JSON pointer requires.
[[nodiscard]] std::string member_pointer(std::string_view pointer, std::string_view key);
[[nodiscard]] std::string element_pointer(std::string_view pointer, std::size_t index);

// A JSON object whose members are all known: construction fails "expected an object" for any other value
// and "unknown member" on the first member not in `names` (at most 16).
class Object {
 public:
  Object(Json value, std::string pointer, std::initializer_list<std::string_view> names);

  [[nodiscard]] bool has(std::string_view key) const;
  // The member, or a "missing member" fault at the pointer it would have.
  [[nodiscard]] Json required(std::string_view key) const;
  // The member, or none when absent.
  [[nodiscard]] std::optional<Json> optional(std::string_view key) const;
  [[nodiscard]] std::string pointer(std::string_view key) const { return member_pointer(pointer_, key); }
  [[nodiscard]] const std::string& pointer() const { return pointer_; }
  // The one member of a tagged alternative: "expected exactly one of A, B, …" unless exactly one is present.
  [[nodiscard]] std::string_view only_member() const;

 private:
  // The list a caller passes lives only as long as the full-expression that constructs the object, so the
  // names are copied.
  static constexpr std::size_t kMaxMembers = 16;

  Json value_;
  std::string pointer_;
  std::array<std::string_view, kMaxMembers> allowed_{};
  std::size_t allowed_count_ = 0;

  [[nodiscard]] std::span<const std::string_view> allowed() const { return {allowed_.data(), allowed_count_}; }
};

// The document's "format" member, checked before any other so that a file of the wrong kind says so: "expected
// an object", then "/format: missing member", then "/format: expected \"FORMAT\"".
void check_format(Json document, std::string_view format);

// An array, or "expected an array".
Json array(Json value, const std::string& pointer);
// The array, which must hold exactly `size` elements: "expected N elements, found M".
Json array_of(Json value, const std::string& pointer, std::size_t size);

// A finite binary64: a JSON number, or a C99 hexadecimal floating-point string read exactly. Faults: "expected
// a number" (another type), "malformed hexadecimal number", "number is out of the binary64 range" (a
// hexadecimal text from 2^1024 on), "number is not exactly representable in binary64" (a hexadecimal text with
// more significant bits than binary64 holds, or below its smallest subnormal), "number must be finite" (a
// non-finite number in a document built in memory).
[[nodiscard]] double number(Json value, const std::string& pointer);
[[nodiscard]] std::vector<double> numbers(Json value, const std::string& pointer);
// A JSON non-negative integer: "expected a non-negative integer".
[[nodiscard]] std::uint64_t unsigned_integer(Json value, const std::string& pointer);
// A non-negative integer at most kMaxDeclaredSize: "exceeds the size limit of 16777216".
[[nodiscard]] std::size_t declared_size(Json value, const std::string& pointer);
[[nodiscard]] std::string text(Json value, const std::string& pointer);
[[nodiscard]] bool boolean(Json value, const std::string& pointer);
// One of `names`, returned as its position: "expected one of A, B, …".
[[nodiscard]] std::size_t name(Json value, const std::string& pointer,
                               std::initializer_list<std::string_view> names);

// The shortest text that reads back as `value` (std::to_chars), with a sign and a point kept on −0.0 so that
// a reader sees the negative zero, not the integer 0.
void append_number(std::string& out, double value);
// The JSON string literal of `value`, escaped.
void append_string(std::string& out, std::string_view value);

// Compact JSON text, built member by member. Commas are placed by the writer.
class Writer {
 public:
  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  Writer& key(std::string_view name);
  Writer& value(double number);  // null when not finite
  Writer& value(std::uint64_t number);
  Writer& value(std::string_view text);
  Writer& value(const char* text) { return value(std::string_view(text)); }
  Writer& value(bool flag);
  Writer& null();
  Writer& numbers(std::span<const double> values);
  [[nodiscard]] std::string take() { return std::move(out_); }

 private:
  void separate();

  std::string out_;
  bool need_comma_ = false;
};

}  // namespace qel::io::detail
