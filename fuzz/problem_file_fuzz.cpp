// Fuzzes the problem file reader with arbitrary bytes. A document that reads and publishes must write back to
// a text that reads to the same identity; anything else must come back as an InputError, a Diagnostic or an
// ArithmeticFailure, never as a crash, a hang or an exception.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <variant>

#include "qel/io/problem_file.h"
#include "qel/problem/publication.h"

namespace {

// The identity of a published file, or empty when publication refused it.
std::string identity(const qel::io::ProblemFile& file) {
  const qel::problem::PublicationResult result = qel::problem::publish(file.definition, file.request());
  if (const auto* problem = std::get_if<qel::problem::ResolvedProblem>(&result)) return (*problem)->identity();
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto read = qel::io::read_problem_text(text, "fuzz");
  const auto* file = std::get_if<qel::io::ProblemFile>(&read);
  if (file == nullptr) return 0;
  const std::string first = identity(*file);
  if (first.empty()) return 0;
  const auto again = qel::io::read_problem_text(qel::io::write_problem(*file), "written");
  const auto* written = std::get_if<qel::io::ProblemFile>(&again);
  if (written == nullptr || identity(*written) != first) std::abort();
  return 0;
}
