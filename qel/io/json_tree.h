// A JSON document as the file readers walk it: parsed from text or any readable stream into one flat array
// of 16-byte nodes and one buffer of texts.
//
// Parsing is nlohmann-json's lexer and parser, driven through its event interface straight into the flat
// tree, without an nlohmann::json document: the tree takes a fraction of that document's memory, and freeing
// it never allocates, so running out of memory anywhere while reading is an ordinary std::bad_alloc. The text
// is read once, front to back, and never held whole. Faults, each located at a line and byte column (1-based):
//  - malformed JSON: nlohmann-json's description ("SOURCE:L:C: ..."),
//  - nesting deeper than kMaxNestingDepth: "nesting deeper than 64 levels", at the bracket that passes it,
//  - a member name repeated within one object: "duplicate member", at the repeated name, with its JSON pointer
//    (JSON readers differ on which of two equal names wins, so a document that has them means two things),
//  - (streams) more than kMaxFileBytes bytes: "file is larger than 1073741824 bytes", not located.
// Decimal numbers are the correctly rounded binary64 value (a decimal beyond the binary64 range is a syntax
// error; one that underflows rounds to a subnormal or to a zero of its sign). The integer "-0" is read as the
// number −0.0, which it denotes, and is still taken wherever an integer is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/io/input_error.h"

namespace qel::io {

// Arrays and objects may nest this deep; the document's top value is at depth 1.
inline constexpr std::size_t kMaxNestingDepth = 64;
// Files and streams larger than this are refused.
inline constexpr std::uintmax_t kMaxFileBytes = std::uintmax_t{1} << 30;

class JsonTree;

// One value of a tree, by view; the tree must outlive it.
class JsonValue {
 public:
  enum class Kind : std::uint8_t {
    null,
    boolean,
    negative_integer,
    unsigned_integer,
    negative_zero,  // the integer literal "-0": a number and an integer both
    number,
    string,
    array,
    object,
  };

  [[nodiscard]] Kind kind() const;
  [[nodiscard]] bool is_null() const { return kind() == Kind::null; }
  [[nodiscard]] bool is_boolean() const { return kind() == Kind::boolean; }
  [[nodiscard]] bool is_string() const { return kind() == Kind::string; }
  [[nodiscard]] bool is_array() const { return kind() == Kind::array; }
  [[nodiscard]] bool is_object() const { return kind() == Kind::object; }
  // A number that is read as a binary64 as it stands (a decimal with a fraction or exponent, or "-0").
  [[nodiscard]] bool is_number_float() const { return kind() == Kind::number || kind() == Kind::negative_zero; }
  [[nodiscard]] bool is_number_unsigned() const { return kind() == Kind::unsigned_integer; }
  // Any integer literal, signed or not.
  [[nodiscard]] bool is_number_integer() const;

  // The payload of the kind the value has; asking for another is a programming error.
  [[nodiscard]] bool boolean() const;
  [[nodiscard]] double number() const;                // is_number_float
  [[nodiscard]] std::uint64_t unsigned_integer() const;  // is_number_unsigned
  [[nodiscard]] std::int64_t integer() const;            // negative integers and "-0"
  [[nodiscard]] std::string_view string() const;

  // Elements of an array, members of an object, 0 otherwise.
  [[nodiscard]] std::size_t size() const;
  // Element `i` of an array, or the value of member `i` of an object (in document order).
  [[nodiscard]] JsonValue operator[](std::size_t i) const;
  // The name of member `i` of an object.
  [[nodiscard]] std::string_view key(std::size_t i) const;
  // The member named `key` of an object; none for another value.
  [[nodiscard]] std::optional<JsonValue> find(std::string_view key) const;

 private:
  friend class JsonTree;
  JsonValue(const JsonTree* tree, std::size_t index) : tree_(tree), index_(index) {}

  const JsonTree* tree_;
  std::size_t index_;
};

class JsonTree {
 public:
  JsonTree();
  [[nodiscard]] JsonValue root() const { return {this, root_}; }

  // Building, event by event (used by the parser and by `tree_of`). Member names are checked for repetition
  // by `key`, which returns false, and adds nothing, when the open object already has the name.
  class Builder;

 private:
  friend class JsonValue;
  struct Node {
    JsonValue::Kind kind = JsonValue::Kind::null;
    std::uint32_t count = 0;     // elements, members, or the length of a text
    std::uint64_t payload = 0;   // the value's bits, the first child's index, or a text's offset
  };

  // Nodes live in fixed-size chunks, so that the tree grows without copying what it holds: a vector that
  // doubled would hold both copies at once, twice the memory of the tree, when it moved to its last block.
  static constexpr std::size_t kChunkBits = 12;
  static constexpr std::size_t kChunk = std::size_t{1} << kChunkBits;
  [[nodiscard]] const Node& node(std::size_t index) const { return chunks_[index >> kChunkBits][index & (kChunk - 1)]; }
  void append(const Node& node);

  std::vector<std::unique_ptr<Node[]>> chunks_;
  std::size_t size_ = 0;
  std::string texts_;
  std::size_t root_ = 0;
};

// Parses `text`; `source` names it in errors.
[[nodiscard]] InputResult<JsonTree> parse_tree(std::string_view text, std::string_view source);
// Reads and parses everything `stream` holds (a file, a pipe, a terminal) up to its end.
[[nodiscard]] InputResult<JsonTree> read_tree_stream(std::FILE* stream, std::string_view source);
// Opens and reads the file, or anything readable under that path (a FIFO, /dev/stdin). Beyond the faults of
// reading a stream: "cannot open file: <reason>", "is a directory, not a file", "cannot read file: <reason>";
// a regular file past the size limit is refused before it is read. The error's source is the path as given.
[[nodiscard]] InputResult<JsonTree> read_tree_file(const std::filesystem::path& path);

// The same document in the other form. nlohmann::json objects cannot hold a name twice, so `tree_of` never
// meets a duplicate; "-0" becomes the number −0.0.
[[nodiscard]] JsonTree tree_of(const nlohmann::json& document);
[[nodiscard]] nlohmann::json json_of(JsonValue value);

// What every reader does with its tree: the first fault of the document's content, or the value, with the
// error's source set to `source`.
template <class T, class Read>
InputResult<T> read_located(InputResult<JsonTree> tree, std::string_view source, Read read) {
  if (auto* error = std::get_if<InputError>(&tree)) return std::move(*error);
  InputResult<T> result = [&] {
    // The tree is dropped as soon as it is read, before the caller uses the value.
    const JsonTree taken = std::move(std::get<JsonTree>(tree));
    return read(taken.root());
  }();
  if (auto* error = std::get_if<InputError>(&result)) error->source = std::string(source);
  return result;
}

}  // namespace qel::io
