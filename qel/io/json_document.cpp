/*
 * Turns JSON text or a file into a DOM value, or into one InputError that says where reading
 * stopped. read_json_file loads the whole file and hands it to parse_json, which runs the SAX
 * parser over CountingIterators with BoundedBuilder receiving the events. Iterators and builder
 * share one counter owned by parse_json: the iterators advance it, and the builder reads it when a
 * bracket goes too deep. A failed parse leaves a message and a byte offset in the builder, and
 * locate turns the offset into line and column.
 */
#include "qel/io/json_document.h"

#include <cstddef>
#include <fstream>
#include <iterator>
#include <string>
#include <system_error>

namespace qel::io {
namespace {

using Json = nlohmann::json;

// A character iterator that counts how many characters the parser has consumed, so that an event can be
// located in the text: nlohmann-json's events carry no position of their own.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // Copies carry the same counter pointer, so the count stays right when the parser copies its
  // iterators; the counter must outlive them.
  CountingIterator(const char* position, std::size_t* consumed) : position_(position), consumed_(consumed) {}
  reference operator*() const { return *position_; }
  CountingIterator& operator++() {
    ++position_;
    ++*consumed_;
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  friend bool operator==(const CountingIterator& a, const CountingIterator& b) { return a.position_ == b.position_; }

 private:
  const char* position_;
  std::size_t* consumed_;
};

// The 1-based line and byte column of the character at `offset` (one past the end is allowed).
void locate(std::string_view text, std::size_t offset, InputError& error) {
  if (offset > text.size()) offset = text.size();
  const std::string_view before = text.substr(0, offset);
  std::size_t line = 1;
  std::size_t line_start = 0;
  for (std::size_t i = 0; i < before.size(); ++i) {
    if (before[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  error.line = line;
  error.column = offset - line_start + 1;
}

// nlohmann-json's description without its exception tag and its own position prefix, which this reader
// replaces with "SOURCE:LINE:COLUMN".
std::string syntax_message(const char* what) {
  std::string_view text = what;
  if (const auto tag = text.find("] "); tag != std::string_view::npos) text.remove_prefix(tag + 2);
  if (text.starts_with("parse error")) {
    if (const auto colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  return std::string(text);
}

// Builds the document as nlohmann-json's own DOM builder does, refusing nesting past the limit.
class BoundedBuilder {
 public:
  // false keeps the DOM builder from throwing on a parse error; faults end the parse through a
  // false return instead.
  BoundedBuilder(Json& result, const std::size_t* consumed) : builder_(result, false), consumed_(consumed) {}

  bool null() { return builder_.null(); }
  bool boolean(bool value) { return builder_.boolean(value); }
  bool number_integer(Json::number_integer_t value) { return builder_.number_integer(value); }
  bool number_unsigned(Json::number_unsigned_t value) { return builder_.number_unsigned(value); }
  bool number_float(Json::number_float_t value, const Json::string_t& text) {
    return builder_.number_float(value, text);
  }
  bool string(Json::string_t& value) { return builder_.string(value); }
  bool binary(Json::binary_t& value) { return builder_.binary(value); }
  bool start_object(std::size_t elements) { return enter() && builder_.start_object(elements); }
  bool key(Json::string_t& value) { return builder_.key(value); }
  bool end_object() {
    --depth_;
    return builder_.end_object();
  }
  bool start_array(std::size_t elements) { return enter() && builder_.start_array(elements); }
  bool end_array() {
    --depth_;
    return builder_.end_array();
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    // The position counts the offending character itself.
    failure_offset_ = position == 0 ? 0 : position - 1;
    failure_ = syntax_message(ex.what());
    return false;
  }

  [[nodiscard]] const std::string& failure() const { return failure_; }
  [[nodiscard]] std::size_t failure_offset() const { return failure_offset_; }

 private:
  bool enter() {
    // Counts before comparing: the 64th open bracket passes and the 65th is refused. Callers test
    // this first, so the refused bracket adds nothing to the DOM.
    if (++depth_ <= kMaxNestingDepth) return true;
    // The bracket just consumed is the one that passes the limit.
    failure_offset_ = *consumed_ - 1;
    failure_ = "nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels";
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<Json> builder_;
  const std::size_t* consumed_;
  std::size_t depth_ = 0;
  std::string failure_;
  std::size_t failure_offset_ = 0;
};

}  // namespace

InputResult<Json> parse_json(std::string_view text, std::string_view source) {
  Json result;
  std::size_t consumed = 0;
  BoundedBuilder builder(result, &consumed);
  const CountingIterator first(text.data(), &consumed);
  const CountingIterator last(text.data() + text.size(), &consumed);
  // sax_parse also refuses text after the top value; on failure the partly built result is
  // dropped.
  if (Json::sax_parse(first, last, &builder)) return result;
  InputError error{std::string(source), 0, 0, "", builder.failure()};
  if (error.message.empty()) error.message = "malformed JSON";
  locate(text, builder.failure_offset(), error);
  return error;
}

InputResult<Json> read_json_file(const std::filesystem::path& path) {
  const std::string source = path.string();
  std::error_code code;
  // The error_code overload does not throw, so a missing path falls through to the open below,
  // which reports the reason.
  if (std::filesystem::is_directory(path, code)) {
    return InputError{source, 0, 0, "", "is a directory, not a file"};
  }
  std::ifstream file(path, std::ios::binary);
  if (!file) {
    // errno is read at once, before a later call can overwrite it.
    const std::error_code reason(errno, std::generic_category());
    return InputError{source, 0, 0, "", "cannot open file: " + reason.message()};
  }
  file.seekg(0, std::ios::end);
  const std::streamoff size = file.tellg();
  if (size < 0) return InputError{source, 0, 0, "", "cannot read file"};
  // Checked before the buffer is allocated; a file of exactly kMaxFileBytes is accepted. A
  // negative size has already been turned away, so the cast keeps the value.
  if (static_cast<std::uintmax_t>(size) > kMaxFileBytes) {
    return InputError{source, 0, 0, "", "file is larger than " + std::to_string(kMaxFileBytes) + " bytes"};
  }
  std::string text(static_cast<std::size_t>(size), '\0');
  file.seekg(0, std::ios::beg);
  file.read(text.data(), size);
  // A short read, as when the file shrank after it was measured, is a fault rather than a text
  // padded with zero bytes.
  if (file.gcount() != size) return InputError{source, 0, 0, "", "cannot read file"};
  return parse_json(text, source);
}

}  // namespace qel::io
