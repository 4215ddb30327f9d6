/*
 * Writes JSON lines by streaming fixed fragments and values in turn, with no buffer or JSON
 * library in between. A fragment often closes the previous string and opens the next key, so
 * quotes and commas are shared between neighbouring writes and moving one write breaks the line.
 * Small helpers cover booleans, statuses, numbers and residual entries. The floating-point format
 * is state of the stream, so it must be set on the same stream before trials are written.
 */
#include "qel/app/event_stream.h"

#include <cmath>
#include <ios>

namespace qel::app {
namespace {

// Spelling the words out keeps the output independent of the stream's boolalpha flag.
void write_bool(std::ostream& out, bool value) { out << (value ? "true" : "false"); }

// A report status, or "not_checked" when the result holds no report.
void write_report_status(std::ostream& out, const plan::ReachablePlanResult& latest,
                         CheckStatus verification::TrajectoryVerificationReport::*status) {
  // The member pointer selects which status to read, so the six calls in write_trial share one
  // test for a missing report. The quotes come from the caller's fragments.
  out << status_name(latest.trajectory ? (*latest.trajectory).*status : CheckStatus::not_checked);
}

// The satisfied flag is written as stored, not worked out again from violation and tolerance.
void write_residual(std::ostream& out, const verification::ResidualEntry& entry) {
  out << "{\"field\":";
  write_escaped(out, entry.field);
  out << ",\"violation\":";
  write_number(out, entry.violation);
  out << ",\"scale\":";
  write_number(out, entry.scale);
  out << ",\"tolerance\":";
  write_number(out, entry.tolerance);
  out << ",\"satisfied\":";
  write_bool(out, entry.satisfied);
  out << '}';
}

}  // namespace

void configure_number_format(std::ostream& out) {
  // With fixed and scientific cleared, precision counts significant digits rather than decimals;
  // 17 of them are enough to read a binary64 value back exactly.
  out.unsetf(std::ios_base::floatfield);
  out.precision(17);
}

void write_escaped(std::ostream& out, std::string_view text) {
  out << '"';
  for (const char c : text) {
    // For example, a"b\c is written as "a\"b\\c".
    if (c == '"' || c == '\\') {
      out << '\\';
    }
    out << c;
  }
  out << '"';
}

void write_number(std::ostream& out, double value) {
  // JSON has no token for NaN or infinity.
  if (std::isfinite(value)) {
    out << value;
  } else {
    out << "null";
  }
}

void write_header(std::ostream& out, std::uint64_t batch, std::uint64_t warmups, std::uint64_t repetitions) {
  out << "{\"event\":\"header\",\"schema\":\"qel.app01-plan-raw/2\",\"provider_id\":\"app01.literal-provider\","
         "\"provider_version\":\"1\",\"batch\":"
      << batch << ",\"warmups\":" << warmups << ",\"repetitions\":" << repetitions << "}\n";
}

void write_trial(std::ostream& out, std::string_view case_name, std::uint64_t round, std::uint64_t warmups,
                 std::uint64_t batch, std::int64_t elapsed_ns, std::uint64_t checked_calls, std::uint64_t failures,
                 const plan::ReachablePlanResult& latest, std::uint64_t observation_token) {
  using Report = verification::TrajectoryVerificationReport;
  // Null when there is no report; it points into the result and is used only during this call.
  const Report* report = latest.trajectory ? &*latest.trajectory : nullptr;
  // Each name is looked up only once the pieces before it are written: a value outside its table leaves
  // exactly that partial line.
  out << "{\"event\":\"trial\",\"fixture\":\"" << case_name;
  out << "\",\"round\":" << round;
  out << ",\"warmup\":";
  // Rounds count from zero: with one warmup, round 0 is true and round 1 is false.
  write_bool(out, round < warmups);
  out << ",\"batch\":" << batch;
  out << ",\"elapsed_ns\":" << elapsed_ns;
  out << ",\"checked_calls\":" << checked_calls;
  out << ",\"failures\":" << failures;
  out << ",\"termination\":\"";
  out << termination_name(latest.termination);
  out << "\",\"approximation_outcome\":\"";
  out << approximation::outcome_name(latest.approximation);
  out << "\",\"basis\":\"";
  out << approximation::basis_name(latest.approximation);
  out << "\",\"membership\":\"";
  out << status_name(latest.membership);
  out << "\",\"bindings\":\"";
  write_report_status(out, latest, &Report::bindings);
  out << "\",\"feasibility\":\"";
  write_report_status(out, latest, &Report::feasibility);
  out << "\",\"objective\":\"";
  write_report_status(out, latest, &Report::objective);
  out << "\",\"optimality\":\"";
  write_report_status(out, latest, &Report::optimality);
  out << "\",\"completeness\":\"";
  write_report_status(out, latest, &Report::completeness);
  out << "\",\"validated\":\"";
  write_report_status(out, latest, &Report::validated);
  out << "\",\"trajectory_termination\":";
  if (report != nullptr) {
    // The quotes belong to this branch because null must stand bare.
    out << '"';
    out << termination_name(report->termination);
    out << '"';
  } else {
    out << "null";
  }
  out << ",\"recomputed_objective\":";
  if (report != nullptr && report->recomputed_objective) {
    write_number(out, *report->recomputed_objective);
  } else {
    out << "null";
  }
  out << ",\"numerical_achievable_value\":";
  // This value comes from the result itself, so it can be present without a report.
  if (latest.achievable_value) {
    write_number(out, *latest.achievable_value);
  } else {
    out << "null";
  }
  out << ",\"residual_count\":" << (report != nullptr ? report->residuals.size() : 0);
  out << ",\"residuals\":[";
  if (report != nullptr) {
    bool first = true;
    for (const verification::ResidualEntry& entry : report->residuals) {
      if (!first) {
        out << ',';
      }
      first = false;
      write_residual(out, entry);
    }
  }
  out << "],\"observation_token\":" << observation_token;
  out << "}\n";
  // A name lookup that throws leaves the function before this flush.
  out.flush();
}

}  // namespace qel::app
