#include "qel/io/json_tree.h"

#include <sys/stat.h>

#include <bit>
#include <cerrno>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <unordered_set>
#include <utility>

#include "qel/io/internal/json_fields.h"

namespace qel::io {

using Kind = JsonValue::Kind;

// Nodes are built on a stack: a container's children are pushed as they end, and when the container ends
// they move, contiguous, into the tree, so that element i of an array (member i of an object: its name
// node, then its value node) is found by index. The stack holds at most the open containers' finished
// children.
class JsonTree::Builder {
 public:
  explicit Builder(JsonTree& tree) : tree_(tree) {}

  void null() { push({Kind::null, 0, 0}); }
  void boolean(bool value) { push({Kind::boolean, 0, value ? 1u : 0u}); }
  void unsigned_integer(std::uint64_t value) { push({Kind::unsigned_integer, 0, value}); }
  void negative_integer(std::int64_t value) {
    push({value == 0 ? Kind::negative_zero : Kind::negative_integer, 0, static_cast<std::uint64_t>(value)});
  }
  void number(double value) { push({Kind::number, 0, std::bit_cast<std::uint64_t>(value)}); }
  void string(std::string_view value) { push(text(value)); }

  void start(Kind kind) {
    levels_.push_back(Level{pending_.size(), kind == Kind::object, nullptr});
  }

  bool key(std::string_view name) {
    Level& level = levels_.back();
    const std::size_t members = (pending_.size() - level.start) / 2;
    push(text(name));
    const std::size_t added = pending_.size() - 1;
    if (level.names) return level.names->insert(added).second;
    for (std::size_t i = level.start; i < added; i += 2) {
      if (name_of(i) == name) return false;
    }
    // Past a few members, names are found through a hash set rather than compared one by one.
    if (members + 1 >= kLinearMembers) {
      level.names = std::make_unique<NameSet>(2 * kLinearMembers, NameHash{this}, NameEqual{this});
      for (std::size_t i = level.start; i <= added; i += 2) level.names->insert(i);
    }
    return true;
  }

  void end(Kind kind) {
    const std::size_t start = levels_.back().start;
    levels_.pop_back();
    const std::size_t children = pending_.size() - start;
    Node node{kind, static_cast<std::uint32_t>(kind == Kind::object ? children / 2 : children), tree_.size_};
    for (std::size_t i = start; i < pending_.size(); ++i) tree_.append(pending_[i]);
    pending_.resize(start);
    push(node);
  }

  // The JSON pointer of the value being read: every open container's current element or member.
  [[nodiscard]] std::string pointer() const {
    std::string out;
    for (std::size_t i = 0; i < levels_.size(); ++i) {
      const std::size_t next = i + 1 < levels_.size() ? levels_[i + 1].start : pending_.size();
      if (levels_[i].object) {
        out = detail::member_pointer(out, name_of(next - 1));
      } else {
        out = detail::element_pointer(out, next - levels_[i].start);
      }
    }
    return out;
  }

  void finish() {
    tree_.append(pending_.back());
    tree_.root_ = tree_.size_ - 1;
  }

 private:
  static constexpr std::size_t kLinearMembers = 16;

  struct NameHash {
    const Builder* builder;
    std::size_t operator()(std::size_t index) const { return std::hash<std::string_view>{}(builder->name_of(index)); }
  };
  struct NameEqual {
    const Builder* builder;
    bool operator()(std::size_t a, std::size_t b) const { return builder->name_of(a) == builder->name_of(b); }
  };
  using NameSet = std::unordered_set<std::size_t, NameHash, NameEqual>;

  struct Level {
    std::size_t start;  // the first pending child
    bool object;
    std::unique_ptr<NameSet> names;  // the member names' nodes, once the object has many
  };

  Node text(std::string_view value) {
    if (value.size() > UINT32_MAX) throw std::length_error("JSON text too long");
    Node node{Kind::string, static_cast<std::uint32_t>(value.size()), tree_.texts_.size()};
    tree_.texts_.append(value);
    return node;
  }
  void push(const Node& node) { pending_.push_back(node); }
  [[nodiscard]] std::string_view name_of(std::size_t pending_index) const {
    const Node& node = pending_[pending_index];
    return std::string_view(tree_.texts_).substr(node.payload, node.count);
  }

  JsonTree& tree_;
  std::vector<Node> pending_;
  std::vector<Level> levels_;
};

JsonTree::JsonTree() { append(Node{}); }

void JsonTree::append(const Node& node) {
  if ((size_ & (kChunk - 1)) == 0) chunks_.push_back(std::make_unique_for_overwrite<Node[]>(kChunk));
  chunks_.back()[size_ & (kChunk - 1)] = node;
  ++size_;
}

Kind JsonValue::kind() const { return tree_->node(index_).kind; }

bool JsonValue::is_number_integer() const {
  const Kind k = kind();
  return k == Kind::negative_integer || k == Kind::unsigned_integer || k == Kind::negative_zero;
}

bool JsonValue::boolean() const { return tree_->node(index_).payload != 0; }

double JsonValue::number() const {
  const auto& node = tree_->node(index_);
  return node.kind == Kind::negative_zero ? -0.0 : std::bit_cast<double>(node.payload);
}

std::uint64_t JsonValue::unsigned_integer() const { return tree_->node(index_).payload; }

std::int64_t JsonValue::integer() const { return static_cast<std::int64_t>(tree_->node(index_).payload); }

std::string_view JsonValue::string() const {
  const auto& node = tree_->node(index_);
  return std::string_view(tree_->texts_).substr(node.payload, node.count);
}

std::size_t JsonValue::size() const {
  const auto& node = tree_->node(index_);
  return node.kind == Kind::array || node.kind == Kind::object ? node.count : 0;
}

JsonValue JsonValue::operator[](std::size_t i) const {
  const auto& node = tree_->node(index_);
  return {tree_, node.payload + (node.kind == Kind::object ? 2 * i + 1 : i)};
}

std::string_view JsonValue::key(std::size_t i) const {
  return JsonValue{tree_, tree_->node(index_).payload + 2 * i}.string();
}

std::optional<JsonValue> JsonValue::find(std::string_view name) const {
  if (!is_object()) return std::nullopt;
  for (std::size_t i = 0; i < size(); ++i) {
    if (key(i) == name) return (*this)[i];
  }
  return std::nullopt;
}

namespace {

struct Position {
  std::size_t line = 1;
  std::size_t column = 1;
};

// The text as the parser consumes it, from memory or from a stream read in blocks, with the position of
// the last characters consumed: nlohmann-json's events carry no position of their own, and its faults
// name a character at most one behind the last one read (it reads one character ahead at most).
class Cursor {
 public:
  explicit Cursor(std::string_view text) : next_(text.data()), end_(text.data() + text.size()) {}
  explicit Cursor(std::FILE* stream) : stream_(stream), buffer_(std::make_unique<char[]>(kBlock)) {}

  bool at_end() { return next_ == end_ && !refill(); }

  // Only line breaks, quotes and backslashes are followed character by character: positions are worked out
  // from the offsets of the last line starts when a fault or a name asks for one.
  char take() {
    const char c = *next_++;
    ++consumed_;
    if (c == '\n') {
      earlier_line_start_ = line_start_;
      line_start_ = consumed_;
      ++line_;
    } else if (c == '"' || c == '\\') {
      quote_or_escape(c);
    }
    return c;
  }

  // The position of the character at `offset` (one past the last consumed is allowed). Faults name one of the
  // last two characters consumed, and a name's opening quote is on the line of its closing one, so two line
  // starts are enough.
  [[nodiscard]] Position at(std::size_t offset) const {
    if (offset >= line_start_) return {line_, offset - line_start_ + 1};
    if (offset >= earlier_line_start_) return {line_ - 1, offset - earlier_line_start_ + 1};
    return {line_ > 1 ? line_ - 2 : 1, 1};
  }
  [[nodiscard]] Position string_start() const { return at(string_start_); }
  [[nodiscard]] std::size_t consumed() const { return consumed_; }
  [[nodiscard]] bool too_large() const { return too_large_; }
  [[nodiscard]] int read_error() const { return read_error_; }

 private:
  static constexpr std::size_t kBlock = std::size_t{1} << 16;

  bool refill() {
    if (stream_ == nullptr || too_large_ || read_error_ != 0) return false;
    if (total_ > kMaxFileBytes) {
      too_large_ = true;
      return false;
    }
    const std::size_t got = std::fread(buffer_.get(), 1, kBlock, stream_);
    if (got == 0) {
      if (std::ferror(stream_)) read_error_ = errno == 0 ? EIO : errno;
      return false;
    }
    total_ += got;
    next_ = buffer_.get();
    end_ = next_ + got;
    return true;
  }

  const char* next_ = nullptr;
  const char* end_ = nullptr;
  std::FILE* stream_ = nullptr;
  std::unique_ptr<char[]> buffer_;
  std::uintmax_t total_ = 0;
  bool too_large_ = false;
  int read_error_ = 0;

  // Strings are followed as the lexer follows them, so the opening quote of the last name is known: a quote
  // opens or closes one unless the backslash just before it escapes it.
  void quote_or_escape(char c) {
    const std::size_t offset = consumed_ - 1;
    const bool escaped = in_string_ && escape_ + 1 == offset;
    if (c == '\\') {
      if (in_string_ && !escaped) escape_ = offset;
    } else if (!in_string_) {
      in_string_ = true;
      string_start_ = offset;
    } else if (!escaped) {
      in_string_ = false;
    }
  }

  std::size_t consumed_ = 0;
  std::size_t line_ = 1;
  std::size_t line_start_ = 0;
  std::size_t earlier_line_start_ = 0;
  bool in_string_ = false;
  std::size_t escape_ = SIZE_MAX - 1;  // the offset of the last escaping backslash
  std::size_t string_start_ = 0;
};

class CursorIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = char;

  explicit CursorIterator(Cursor* cursor) : cursor_(cursor) {}
  // Reading a character consumes it; the parser reads each once, just before it advances.
  char operator*() const { return cursor_->take(); }
  CursorIterator& operator++() { return *this; }
  CursorIterator operator++(int) { return *this; }
  friend bool operator==(const CursorIterator& a, const CursorIterator& b) {
    return a.at_end() == b.at_end();
  }

 private:
  [[nodiscard]] bool at_end() const { return cursor_ == nullptr || cursor_->at_end(); }
  Cursor* cursor_;
};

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

using Json = nlohmann::json;

// The parser's events, checked and given to the builder.
class Handler {
 public:
  Handler(JsonTree::Builder& builder, const Cursor& cursor) : builder_(builder), cursor_(cursor) {}

  bool null() {
    builder_.null();
    return true;
  }
  bool boolean(bool value) {
    builder_.boolean(value);
    return true;
  }
  // Raised for negative literals only, "-0" among them.
  bool number_integer(Json::number_integer_t value) {
    builder_.negative_integer(value);
    return true;
  }
  bool number_unsigned(Json::number_unsigned_t value) {
    builder_.unsigned_integer(value);
    return true;
  }
  bool number_float(Json::number_float_t value, const Json::string_t& /*text*/) {
    builder_.number(value);
    return true;
  }
  bool string(Json::string_t& value) {
    builder_.string(value);
    return true;
  }
  bool binary(Json::binary_t& /*value*/) { return false; }  // never raised for JSON text
  bool start_object(std::size_t /*elements*/) { return enter(Kind::object); }
  bool key(Json::string_t& name) {
    if (builder_.key(name)) return true;
    failure_ = InputError{"", 0, 0, builder_.pointer(), "duplicate member"};
    position_ = cursor_.string_start();
    return false;
  }
  bool end_object() {
    --depth_;
    builder_.end(Kind::object);
    return true;
  }
  bool start_array(std::size_t /*elements*/) { return enter(Kind::array); }
  bool end_array() {
    --depth_;
    builder_.end(Kind::array);
    return true;
  }
  bool parse_error(std::size_t position, const std::string& /*last_token*/, const nlohmann::detail::exception& ex) {
    // The position counts the offending character itself.
    position_ = cursor_.at(position == 0 ? 0 : position - 1);
    failure_ = InputError{"", 0, 0, "", syntax_message(ex.what())};
    return false;
  }

  [[nodiscard]] InputError failure(std::string_view source) const {
    InputError error = failure_;
    error.source = std::string(source);
    error.line = position_.line;
    error.column = position_.column;
    if (error.message.empty()) error.message = "malformed JSON";
    return error;
  }

 private:
  bool enter(Kind kind) {
    if (++depth_ > kMaxNestingDepth) {
      // The bracket just consumed is the one that passes the limit.
      position_ = cursor_.at(cursor_.consumed() - 1);
      failure_ = InputError{"", 0, 0, "", "nesting deeper than " + std::to_string(kMaxNestingDepth) + " levels"};
      return false;
    }
    builder_.start(kind);
    return true;
  }

  JsonTree::Builder& builder_;
  const Cursor& cursor_;
  std::size_t depth_ = 0;
  InputError failure_;
  Position position_;
};

InputResult<JsonTree> parse(Cursor& cursor, std::string_view source) {
  JsonTree tree;
  JsonTree::Builder builder(tree);
  Handler handler(builder, cursor);
  const bool parsed = Json::sax_parse(CursorIterator(&cursor), CursorIterator(nullptr), &handler);
  if (cursor.too_large()) {
    return InputError{std::string(source), 0, 0, "", "file is larger than " + std::to_string(kMaxFileBytes) + " bytes"};
  }
  if (cursor.read_error() != 0) {
    return InputError{std::string(source), 0, 0, "",
                      "cannot read file: " + std::generic_category().message(cursor.read_error())};
  }
  if (!parsed) return handler.failure(source);
  builder.finish();
  return tree;
}

void build(JsonTree::Builder& builder, const Json& value) {
  switch (value.type()) {
    case Json::value_t::boolean:
      return builder.boolean(value.get<bool>());
    case Json::value_t::number_unsigned:
      return builder.unsigned_integer(value.get<std::uint64_t>());
    case Json::value_t::number_integer: {
      const auto integer = value.get<std::int64_t>();
      // A document built in memory may hold a non-negative count as a signed integer.
      if (integer >= 0) return builder.unsigned_integer(static_cast<std::uint64_t>(integer));
      return builder.negative_integer(integer);
    }
    case Json::value_t::number_float:
      return builder.number(value.get<double>());
    case Json::value_t::string:
      return builder.string(value.get_ref<const std::string&>());
    case Json::value_t::array:
      builder.start(Kind::array);
      for (const Json& element : value) build(builder, element);
      return builder.end(Kind::array);
    case Json::value_t::object:
      builder.start(Kind::object);
      for (const auto& [name, member] : value.items()) {
        static_cast<void>(builder.key(name));
        build(builder, member);
      }
      return builder.end(Kind::object);
    default:
      return builder.null();
  }
}

}  // namespace

InputResult<JsonTree> parse_tree(std::string_view text, std::string_view source) {
  Cursor cursor(text);
  return parse(cursor, source);
}

InputResult<JsonTree> read_tree_stream(std::FILE* stream, std::string_view source) {
  Cursor cursor(stream);
  return parse(cursor, source);
}

InputResult<JsonTree> read_tree_file(const std::filesystem::path& path) {
  const std::string source = path.string();
  std::error_code code;
  if (std::filesystem::is_directory(path, code)) return InputError{source, 0, 0, "", "is a directory, not a file"};
  const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!file) {
    const std::error_code reason(errno, std::generic_category());
    return InputError{source, 0, 0, "", "cannot open file: " + reason.message()};
  }
  // A regular file says its size; a pipe or a device is counted as it is read.
  struct stat status {};
  if (::fstat(::fileno(file.get()), &status) == 0 && S_ISREG(status.st_mode) &&
      static_cast<std::uintmax_t>(status.st_size) > kMaxFileBytes) {
    return InputError{source, 0, 0, "", "file is larger than " + std::to_string(kMaxFileBytes) + " bytes"};
  }
  return read_tree_stream(file.get(), source);
}

JsonTree tree_of(const nlohmann::json& document) {
  JsonTree tree;
  JsonTree::Builder builder(tree);
  build(builder, document);
  builder.finish();
  return tree;
}

nlohmann::json json_of(JsonValue value) {
  switch (value.kind()) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return value.boolean();
    case Kind::negative_integer:
      return value.integer();
    case Kind::unsigned_integer:
      return value.unsigned_integer();
    case Kind::negative_zero:
    case Kind::number:
      return value.number();
    case Kind::string:
      return std::string(value.string());
    case Kind::array: {
      Json array = Json::array();
      for (std::size_t i = 0; i < value.size(); ++i) array.push_back(json_of(value[i]));
      return array;
    }
    case Kind::object: {
      Json object = Json::object();
      for (std::size_t i = 0; i < value.size(); ++i) object[std::string(value.key(i))] = json_of(value[i]);
      return object;
    }
  }
  return nullptr;
}

}  // namespace qel::io
