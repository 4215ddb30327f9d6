/*
 * Gives a JsonTree's content as an nlohmann::json, from memory or a file; converted() passes an
 * error on unchanged, or copies the document out before the tree is destroyed on return.
 */
#include "qel/io/json_document.h"

#include <utility>
#include <variant>

namespace qel::io {
namespace {

InputResult<nlohmann::json> converted(InputResult<JsonTree> tree) {
  if (auto* error = std::get_if<InputError>(&tree)) return std::move(*error);
  return json_of(std::get<JsonTree>(tree).root());
}

}  // namespace

InputResult<nlohmann::json> parse_json(std::string_view text, std::string_view source) {
  return converted(parse_tree(text, source));
}

InputResult<nlohmann::json> read_json_file(const std::filesystem::path& path) {
  return converted(read_tree_file(path));
}

}  // namespace qel::io
