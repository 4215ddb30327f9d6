// The report program's argument handling: `parse_count` against a direct reading of its contract for any
// text, and `run_program` on fuzzed argument vectors (run to the end only when the counts are tiny). A
// refusal is one message line on the error stream and status 1; nothing escapes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.h"
#include "qel/app/count.h"
#include "qel/app/report_program.h"

namespace {

using namespace qel;

// The count the contract gives for `text`, or the message of the exception it names.
std::variant<std::uint64_t, std::string> expected_count(std::string_view text) {
  if (text.empty()) return std::string("positive decimal count required");
  unsigned __int128 value = 0;
  bool overflow = false;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::string("positive decimal count required");
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > UINT64_MAX) {
      overflow = true;
      value = UINT64_MAX + static_cast<unsigned __int128>(1);
    }
  }
  if (overflow) return std::string("stoull argument out of range");
  if (value < 1 || value > 1000000) return std::string("count outside 1..1000000");
  return static_cast<std::uint64_t>(value);
}

std::variant<std::uint64_t, std::string> actual_count(std::string_view text) {
  try {
    return app::parse_count(text);
  } catch (const std::invalid_argument& e) {
    return std::string(e.what());
  } catch (const std::out_of_range& e) {
    return std::string(e.what());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Reader in(data, size);
  std::vector<std::string> arguments{"qel_app01_plan_report"};
  for (std::size_t k = in.size(4); k > 0; --k) {
    switch (in.size(3)) {
      case 0: arguments.push_back(in.text(24)); break;
      case 1: arguments.push_back(std::to_string(in.size(3))); break;
      case 2: arguments.push_back(std::to_string(in.u64())); break;
      default: arguments.push_back(std::string(in.size(3), '0') + std::to_string(in.size(1000002))); break;
    }
  }

  // The program sees each argument up to its first NUL byte, as a C string.
  for (std::string& a : arguments) a = a.c_str();

  bool tiny = arguments.size() == 4;
  for (std::size_t i = 1; i < arguments.size(); ++i) {
    const auto expected = expected_count(arguments[i]);
    QEL_FUZZ_REQUIRE(actual_count(arguments[i]) == expected);
    if (const auto* count = std::get_if<std::uint64_t>(&expected)) {
      if (*count > 2) tiny = false;
    }
  }
  // A refused count ends the program before any round; only tiny accepted counts are run to the end.
  bool refused = arguments.size() != 4;
  for (std::size_t i = 1; i < arguments.size() && !refused; ++i) {
    refused = !std::holds_alternative<std::uint64_t>(expected_count(arguments[i]));
  }
  if (!refused && !tiny) return 0;

  std::vector<const char*> argv;
  for (const std::string& a : arguments) argv.push_back(a.c_str());
  std::ostringstream out, err;
  const int status = app::run_program(static_cast<int>(argv.size()), argv.data(), out, err);
  if (refused) {
    QEL_FUZZ_REQUIRE(status == 1 && out.str().empty());
    const std::string message = err.str();
    QEL_FUZZ_REQUIRE(!message.empty() && message.back() == '\n' && message.find('\n') == message.size() - 1);
  } else {
    QEL_FUZZ_REQUIRE(status == 0 && err.str().empty() && !out.str().empty());
  }
  return 0;
}
