/*
 * Turns a trajectory verification report into one JSON string, and a diagnostic into one line of
 * text. write_report makes a single forward pass over the report and sends keys and values to a
 * detail::Writer local to the call, so the order of the statements is the order of the members in
 * the document. The text line and the JSON both take the severity from severity_name, which keeps
 * their wording the same.
 */
#include "qel/io/report_json.h"

#include <cstdint>
#include <variant>

#include "qel/core/escape.h"
#include "qel/core/status.h"
#include "qel/io/internal/json_fields.h"

namespace qel::io {
namespace {

// Indexed by the numeric value of registry::attempt_kind, so the order here must follow that
// enumeration: value 3 gives "completed".
constexpr std::string_view kAttemptKinds[] = {"stopped_before_execution", "selection_refused", "provider_refused",
                                              "completed", "provider_stopped"};

}  // namespace

std::string severity_name(Severity severity) {
  switch (severity) {
    case Severity::invalid:
      return "invalid";
    case Severity::unsupported:
      return "unsupported";
    case Severity::mismatch:
      return "mismatch";
    case Severity::refuted:
      return "refuted";
  }
  // A value cast from outside the enumeration gets here and still prints: 7 becomes "severity 7".
  return "severity " + std::to_string(static_cast<std::int32_t>(severity));
}

std::string describe(const Diagnostic& diagnostic) {
  std::string text = severity_name(diagnostic.severity);
  text += ' ';
  append_escaped(text, diagnostic.field);
  text += ": ";
  append_escaped(text, diagnostic.message);
  return text;
}

std::string write_report(const verification::TrajectoryVerificationReport& report) {
  detail::Writer out;
  out.begin_object().key("verified").value(report.verified());
  out.key("problem_identity").value(report.problem_identity);
  out.key("method_identity").value(report.method_identity).key("method_version").value(report.method_version);
  out.key("absolute_tolerance").value(report.absolute_tolerance);
  out.key("relative_tolerance").value(report.relative_tolerance);
  out.key("termination").value(termination_name(report.termination));
  out.key("bindings").value(status_name(report.bindings));
  out.key("feasibility").value(status_name(report.feasibility));
  out.key("objective").value(status_name(report.objective));
  out.key("optimality").value(status_name(report.optimality));
  out.key("completeness").value(status_name(report.completeness));
  out.key("validated").value(status_name(report.validated));
  if (const auto& counts = report.validated_counts) {
    // Only a validated verification counts its exact decisions.
    out.key("exact_decisions").value(counts->exact_decisions);
    out.key("rounded_disagreements").value(counts->rounded_disagreements);
  }
  // The key goes out before the value is known to exist, so both branches must write exactly one
  // value to keep keys and values paired.
  out.key("recomputed_objective");
  if (report.recomputed_objective) {
    out.value(*report.recomputed_objective);
  } else {
    out.null();
  }
  // The stage costs decide for both members: while they are empty, the terminal objective is left
  // out too, even as null.
  if (!report.recomputed_stage_costs.empty()) {
    out.key("recomputed_stage_costs").numbers(report.recomputed_stage_costs);
    out.key("recomputed_terminal_objective");
    if (report.recomputed_terminal_objective) {
      out.value(*report.recomputed_terminal_objective);
    } else {
      out.null();
    }
  }
  out.key("residuals").begin_array();
  for (const verification::ResidualEntry& entry : report.residuals) {
    out.begin_object().key("field").value(entry.field).key("violation").value(entry.violation);
    out.key("scale").value(entry.scale).key("tolerance").value(entry.tolerance);
    out.key("satisfied").value(entry.satisfied).end_object();
  }
  out.end_array().key("lp_attempts").begin_array();
  for (const registry::LPAttemptRecord& attempt : report.lp_attempts) {
    out.begin_object().key("kind").value(kAttemptKinds[static_cast<std::size_t>(registry::attempt_kind(attempt))]);
    // Each alternative of the attempt must have a program_id for this visit to compile; the stated
    // return type passes a reference into the attempt instead of a copy of the string.
    out.key("program_id")
        .value(std::visit([](const auto& record) -> const std::string& { return record.program_id; }, attempt));
    out.end_object();
  }
  out.end_array().key("diagnostics").begin_array();
  for (const Diagnostic& diagnostic : report.diagnostics) {
    out.begin_object().key("severity").value(severity_name(diagnostic.severity));
    out.key("field").value(diagnostic.field).key("message").value(diagnostic.message).end_object();
  }
  out.end_array().end_object();
  return out.take();
}

}  // namespace qel::io
