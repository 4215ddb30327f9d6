/*
 * Turns a stream of plan lines into result lines and a tally, using a pool of worker threads. The
 * reading loop numbers the lines, drops blank ones and submits the rest; `work` turns one line
 * into finished text plus an Outcome, and `deliver` writes that text and counts the outcome. Both
 * lambdas capture by reference, so what they use has to outlive the pool, which is local to the
 * call.
 */
#include "qel/cli/plan_stream.h"

#include <cstddef>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <variant>

#include "qel/io/internal/json_fields.h"
#include "qel/io/plan_file.h"
#include "qel/io/report_json.h"
#include "qel/verification/batch.h"
#include "qel/verification/trajectory.h"

namespace qel::cli {
namespace {

struct Line {
  std::uint64_t number = 0;
  std::string text;
};

enum class Outcome { verified, not_verified, bad_line };

struct Written {
  std::string text;  // the result line, without its newline
  Outcome outcome = Outcome::bad_line;
};

bool is_blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

// The reader's fault, placed at the line in the stream: malformed JSON keeps its column on line N, a content
// fault is named as being on line N.
std::string located_message(io::InputError error, const std::string& source, std::uint64_t line) {
  // The reader saw a single line of text, so its own line number is replaced by the one in the
  // stream.
  if (error.line != 0) {
    error.source = source;
    error.line = line;
  } else {
    error.source = source + ":" + std::to_string(line);
  }
  return io::describe(error);
}

}  // namespace

PlanStreamCounts verify_plan_stream(const problem::ResolvedProblem& problem, std::istream& in,
                                    const std::string& source, std::ostream& out, const RunControl& run_control,
                                    std::shared_ptr<const registry::AdmittedMethod> lp_method, unsigned workers) {
  const auto work = [&](Line& line) -> Written {
    io::InputResult<io::PlanFile> read = io::read_plan_text(line.text, source);
    if (auto* error = std::get_if<io::InputError>(&read)) {
      io::detail::Writer writer;
      writer.begin_object().key("line").value(line.number).key("error");
      writer.value(located_message(std::move(*error), source, line.number)).end_object();
      return {writer.take(), Outcome::bad_line};
    }
    io::PlanFile& plan = std::get<io::PlanFile>(read);
    // This has to happen before the witness is moved into the request below.
    if (!plan.claimed_problem) plan.witness.problem = problem->identity();
    verification::TrajectoryVerificationRequest request;
    request.witness = std::move(plan.witness);
    // Each worker thread fills one report plan after plan, reusing its storage.
    thread_local verification::TrajectoryVerificationReport report;
    verification::verify_trajectory_into(report, problem, std::move(request), run_control, lp_method);
    // The report is turned into text here because the next plan on this thread overwrites it.
    return {io::write_report(report), report.verified() ? Outcome::verified : Outcome::not_verified};
  };
  PlanStreamCounts counts;
  const auto deliver = [&](Written& written) {
    out << written.text << '\n';
    if (!out) throw std::runtime_error("the output could not be written");
    switch (written.outcome) {
      case Outcome::verified:
        ++counts.verified;
        break;
      case Outcome::not_verified:
        ++counts.not_verified;
        break;
      case Outcome::bad_line:
        ++counts.bad_lines;
        break;
    }
  };
  // Widening to size_t before multiplying keeps the window from overflowing unsigned; 3 workers
  // give a window of 12 lines.
  const unsigned threads = workers == 0 ? 1 : workers;
  verification::OrderedPool<Line, Written> pool(threads, 4 * std::size_t{threads}, work, deliver);
  std::string text;
  for (std::uint64_t number = 1; std::getline(in, text); ++number) {
    if (is_blank(text)) continue;
    pool.submit(Line{number, std::move(text)});
    // A moved-from string has an unspecified value, so it is put back into a known state before
    // reuse.
    text.clear();
  }
  // The loop ends alike at the end of input and on a read error; bad() tells the error apart.
  if (in.bad()) throw std::runtime_error(source + ": the plans could not be read");
  pool.finish();
  return counts;
}

}  // namespace qel::cli
