// Fuzzes the plan and set readers with arbitrary bytes: a plan that reads writes back to the same plan, and
// neither reader ever crashes, hangs or throws.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string_view>
#include <variant>

#include "qel/io/json_document.h"
#include "qel/io/plan_file.h"
#include "qel/io/problem_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = qel::io::parse_json(text, "fuzz");
  const auto* json = std::get_if<nlohmann::json>(&document);
  if (json == nullptr) return 0;
  static_cast<void>(qel::io::read_set(*json));
  const auto plan = qel::io::read_plan(*json);
  const auto* read = std::get_if<qel::io::PlanFile>(&plan);
  if (read == nullptr) return 0;
  const auto again = qel::io::read_plan_text(qel::io::write_plan(*read), "written");
  const auto* written = std::get_if<qel::io::PlanFile>(&again);
  // Bit patterns compare through the written text: NaN never reads, so == on the doubles is exact here.
  if (written == nullptr || written->witness != read->witness || written->claimed_problem != read->claimed_problem) {
    std::abort();
  }
  return 0;
}
