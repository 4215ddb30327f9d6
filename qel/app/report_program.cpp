#include "qel/app/report_program.h"

#include <cstdint>
#include <exception>
#include <stdexcept>

#include "qel/app/count.h"

namespace qel::app {
namespace {

int run(int argc, const char* const* argv, std::ostream& /*out*/) {
  if (argc != 4) {
    throw std::invalid_argument("usage: qel_app01_plan_report BATCH WARMUPS REPETITIONS");
  }
  // Separate statements, so that the first bad argument is the one reported.
  const std::uint64_t batch = parse_count(argv[1]);
  const std::uint64_t warmups = parse_count(argv[2]);
  const std::uint64_t repetitions = parse_count(argv[3]);
  (void)batch;
  (void)warmups;
  (void)repetitions;
  // The fixtures and the plan check are not part of this build yet; no record is printed that was not
  // computed.
  throw std::runtime_error("the reachable-plan check is not available in this build");
}

}  // namespace

int run_program(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  try {
    return run(argc, argv, out);
  } catch (const std::exception& e) {
    err << e.what() << '\n';
    return 1;
  }
}

}  // namespace qel::app
