// Fuzzes the file readers' JSON parser with arbitrary bytes against nlohmann-json's own document parser: a
// text one of them accepts the other accepts too, with the same values, except where the readers are
// stricter on purpose (a member name repeated in an object, nesting past the limit); the literal "-0" is the
// integer 0 in nlohmann-json and −0.0 here. The same bytes read from a stream give the same outcome, fault
// and location included, as from memory.
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "qel/io/json_tree.h"

namespace {

using qel::io::JsonValue;
using Json = nlohmann::json;

void check(bool promise) {
  if (!promise) std::abort();
}

bool same(JsonValue tree, const Json& json) {
  switch (tree.kind()) {
    case JsonValue::Kind::null:
      return json.is_null();
    case JsonValue::Kind::boolean:
      return json.is_boolean() && json.get<bool>() == tree.boolean();
    case JsonValue::Kind::negative_integer:
      return json.is_number_integer() && !json.is_number_unsigned() && json.get<std::int64_t>() == tree.integer();
    case JsonValue::Kind::unsigned_integer:
      return json.is_number_unsigned() && json.get<std::uint64_t>() == tree.unsigned_integer();
    case JsonValue::Kind::negative_zero:
      return json.is_number_integer() && json.get<std::int64_t>() == 0 && std::signbit(tree.number());
    case JsonValue::Kind::number:
      // Both round the decimal correctly, so the bits agree.
      return json.is_number_float() && std::bit_cast<std::uint64_t>(json.get<double>()) ==
                                           std::bit_cast<std::uint64_t>(tree.number());
    case JsonValue::Kind::string:
      return json.is_string() && json.get_ref<const std::string&>() == tree.string();
    case JsonValue::Kind::array:
      if (!json.is_array() || json.size() != tree.size()) return false;
      for (std::size_t i = 0; i < tree.size(); ++i) {
        if (!same(tree[i], json[i])) return false;
      }
      return true;
    case JsonValue::Kind::object:
      if (!json.is_object() || json.size() != tree.size()) return false;
      for (std::size_t i = 0; i < tree.size(); ++i) {
        const auto found = json.find(std::string(tree.key(i)));
        if (found == json.end() || !same(tree[i], *found)) return false;
        if (!tree.find(tree.key(i)) || !same(*tree.find(tree.key(i)), *found)) return false;
      }
      return true;
  }
  return false;
}

std::string outcome(const qel::io::InputResult<qel::io::JsonTree>& result) {
  if (const auto* error = std::get_if<qel::io::InputError>(&result)) return qel::io::describe(*error);
  return "ok";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto tree = qel::io::parse_tree(text, "fuzz");
  const Json json = Json::parse(text, nullptr, false);
  if (const auto* parsed = std::get_if<qel::io::JsonTree>(&tree)) {
    check(!json.is_discarded());
    check(same(parsed->root(), json));
  } else {
    const auto& error = std::get<qel::io::InputError>(tree);
    check(error.line != 0 && error.column != 0);
    // A stricter refusal may come before a syntax fault further on, which nlohmann-json then meets.
    const bool stricter = error.message == "duplicate member" || error.message.starts_with("nesting deeper");
    if (!stricter) check(json.is_discarded());
    if (error.message == "duplicate member") check(!error.pointer.empty());
  }
  if (size != 0) {
    std::FILE* stream = ::fmemopen(const_cast<std::uint8_t*>(data), size, "rb");
    check(stream != nullptr);
    check(outcome(qel::io::read_tree_stream(stream, "fuzz")) == outcome(tree));
    std::fclose(stream);
  }
  return 0;
}
