/*
 * Renders a certification report in two forms, as text after the ordinary verification report and
 * as JSON inside it. Both take the verification part from the printer or writer that an
 * uncertified check uses and put the optimality figures after it, so readers of the plain report
 * find the same content first. A missing bound, gap or cost stays distinct from a number: none in
 * text, null in JSON.
 */
#include "qel/cli/certification_output.h"

#include <cmath>

#include "qel/cli/command.h"
#include "qel/core/escape.h"
#include "qel/io/internal/json_fields.h"
#include "qel/io/report_json.h"

namespace qel::cli {
namespace {

std::string optional_number(const std::optional<double>& value) {
  if (!value) return "none";
  // Infinities are spelled out here, ahead of the number writer, which therefore receives no
  // infinite value from the text form.
  if (std::isinf(*value)) return *value > 0 ? "inf" : "-inf";
  std::string text;
  io::detail::append_number(text, *value);
  return text;
}

}  // namespace

void print_certification(const certify::CertificationReport& report, std::ostream& out) {
  print_report(report.verification, out);
  out << "certification\n";
  out << "  optimality   " << status_name(report.optimality) << '\n';
  out << "  lower_bound  " << optional_number(report.lower_bound) << '\n';
  out << "  gap          " << optional_number(report.gap) << '\n';
  out << "  plan_cost    " << optional_number(report.plan_cost) << '\n';
  out << "  multipliers  " << certify::to_string(report.multipliers) << '\n';
  for (const Diagnostic& diagnostic : report.diagnostics) {
    out << "  " << io::severity_name(diagnostic.severity) << ' ' << escaped(diagnostic.field) << ": "
        << escaped(diagnostic.message) << '\n';
  }
}

std::string write_certified_report(const certify::CertificationReport& report) {
  const auto number = [](io::detail::Writer& out, const std::optional<double>& value) -> io::detail::Writer& {
    return value ? out.value(*value) : out.null();
  };
  io::detail::Writer out;
  out.begin_object().key("optimality").value(status_name(report.optimality));
  number(out.key("lower_bound"), report.lower_bound);
  number(out.key("gap"), report.gap);
  number(out.key("plan_cost"), report.plan_cost);
  out.key("absolute_tolerance").value(report.absolute_tolerance);
  out.key("relative_tolerance").value(report.relative_tolerance);
  out.key("multipliers").value(certify::to_string(report.multipliers));
  out.key("diagnostics").begin_array();
  for (const Diagnostic& diagnostic : report.diagnostics) {
    out.begin_object().key("severity").value(io::severity_name(diagnostic.severity));
    out.key("field").value(diagnostic.field).key("message").value(diagnostic.message).end_object();
  }
  out.end_array().end_object();
  // The verification's own document, untouched, with the certification as its last member.
  std::string document = io::write_report(report.verification);
  // Dropping the last character reopens the object: {"a":1} becomes {"a":1 and then gains
  // ,"certification":{...}}. This relies on the document ending exactly at its brace, with no
  // trailing newline, and on at least one member standing before the added comma.
  document.pop_back();  // its closing brace
  return document + ",\"certification\":" + out.take() + "}";
}

}  // namespace qel::cli
