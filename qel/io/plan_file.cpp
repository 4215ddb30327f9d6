/*
 * Converts between JSON plan documents and PlanFile values. The text, stream and file readers each
 * parse into a tree first and pass its root to read_plan, which runs read_document. Helpers below
 * that point report a bad member by throwing a Fault, and read_plan turns it into an InputError,
 * so callers get a result value either way.
 */
#include "qel/io/plan_file.h"

#include <utility>
#include <variant>

#include "qel/io/internal/json_fields.h"

namespace qel::io {
namespace {

using detail::Json;
using detail::Object;

// Reads an array of number arrays. Each row gets its own pointer, so a fault in the second row is
// reported under /states/1. Rows may differ in length, since no width is compared here.
std::vector<std::vector<double>> vectors(Json value, const std::string& pointer) {
  detail::array(value, pointer);
  std::vector<std::vector<double>> rows;
  rows.reserve(value.size());
  for (std::size_t i = 0; i < value.size(); ++i)
    rows.push_back(detail::numbers(value[i], detail::element_pointer(pointer, i)));
  return rows;
}

// The format is checked before the member list, so a document of another kind is reported by its
// format and not by the members it lacks.
PlanFile read_document(Json document) {
  detail::check_format(document, kPlanFormat);
  const Object object(document, "", {"format", "problem", "states", "controls", "objective", "multipliers"});
  PlanFile plan;
  if (const std::optional<Json> problem = object.optional("problem")) {
    plan.claimed_problem = detail::text(*problem, object.pointer("problem"));
    // The claim is kept twice: the witness carries the text, and claimed_problem also records
    // whether the member was there.
    plan.witness.problem = *plan.claimed_problem;
  }
  plan.witness.states = vectors(object.required("states"), object.pointer("states"));
  plan.witness.controls = vectors(object.required("controls"), object.pointer("controls"));
  plan.witness.original_objective = detail::number(object.required("objective"), object.pointer("objective"));
  if (const std::optional<Json> multipliers = object.optional("multipliers")) {
    // Once "multipliers" is present both parts are required; a program without rows of one kind
    // gives an empty array.
    const Object parts(*multipliers, object.pointer("multipliers"), {"equality", "inequality"});
    plan.multipliers = PlanMultipliers{detail::numbers(parts.required("equality"), parts.pointer("equality")),
                                       detail::numbers(parts.required("inequality"), parts.pointer("inequality"))};
  }
  return plan;
}

}  // namespace

InputResult<PlanFile> read_plan(JsonValue document) {
  try {
    return read_document(document);
  } catch (const detail::Fault& fault) {
    // Only the pointer is known here, so source, line and column stay unset. Exceptions other than
    // Fault pass through.
    return InputError{"", 0, 0, fault.pointer, fault.message};
  }
}

InputResult<PlanFile> read_plan(const nlohmann::json& document) { return read_plan(tree_of(document).root()); }

InputResult<PlanFile> read_plan_text(std::string_view text, std::string_view source) {
  return read_located<PlanFile>(parse_tree(text, source), source, [](JsonValue root) { return read_plan(root); });
}

InputResult<PlanFile> read_plan_stream(std::FILE* stream, std::string_view source) {
  return read_located<PlanFile>(read_tree_stream(stream, source), source,
                                [](JsonValue root) { return read_plan(root); });
}

InputResult<PlanFile> read_plan_file(const std::filesystem::path& path) {
  return read_located<PlanFile>(read_tree_file(path), path.string(), [](JsonValue root) { return read_plan(root); });
}

std::string write_plan(const PlanFile& plan) {
  detail::Writer out;
  out.begin_object().key("format").value(kPlanFormat);
  // The claim is taken from claimed_problem; a text set only in witness.problem is not written.
  if (plan.claimed_problem) out.key("problem").value(*plan.claimed_problem);
  out.key("states").begin_array();
  for (const auto& state : plan.witness.states) out.numbers(state);
  out.end_array().key("controls").begin_array();
  for (const auto& control : plan.witness.controls) out.numbers(control);
  out.end_array().key("objective").value(plan.witness.original_objective);
  if (plan.multipliers) {
    out.key("multipliers").begin_object().key("equality").numbers(plan.multipliers->equality);
    out.key("inequality").numbers(plan.multipliers->inequality).end_object();
  }
  out.end_object();
  return out.take();
}

}  // namespace qel::io
