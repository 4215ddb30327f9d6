/*
 * Lays a trajectory verification report out as aligned plain text. print_report gathers label and
 * value pairs, hands them to print_summary for alignment, then prints the residual table and the
 * findings. Both aligned layouts take two passes, one to measure finished strings and one to pad
 * them, so escaping and number formatting have to come before measuring.
 */
#include "qel/cli/text_report.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>

#include "qel/core/escape.h"
#include "qel/io/internal/json_fields.h"
#include "qel/io/report_json.h"

namespace qel::cli {
namespace {

// Row 0 holds the headings and is measured with the data, so a column is never narrower than its
// heading.
void print_residuals(const verification::TrajectoryVerificationReport& report, bool all, std::ostream& out) {
  std::vector<std::array<std::string, 5>> rows;
  rows.push_back({"field", "violation", "scale", "tolerance", "satisfied"});
  for (const verification::ResidualEntry& entry : report.residuals) {
    if (!all && entry.satisfied) continue;
    rows.push_back({escaped(entry.field), number_text(entry.violation), number_text(entry.scale),
                    number_text(entry.tolerance), entry.satisfied ? "yes" : "NO"});
  }
  // Only the heading row is there: the report has no residuals or, without `all`, no unsatisfied
  // ones.
  if (rows.size() == 1) return;
  std::array<std::size_t, 5> widths{};
  for (const auto& row : rows) {
    for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
  }
  out << (all ? "residuals\n" : "unsatisfied residuals\n");
  for (const auto& row : rows) {
    std::string line = "  ";
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // The last column gets no padding, so lines have no trailing spaces. In a column 9 wide, the
      // 7 characters of "2.2e-09" are followed by 9 - 7 + 2 = 4 spaces.
      if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
    }
    out << line << '\n';
  }
}

}  // namespace

void print_summary(const SummaryLines& lines, std::ostream& out) {
  std::size_t width = 0;
  for (const auto& [label, value] : lines) width = std::max(width, label.size());
  for (const auto& [label, value] : lines) {
    // The subtraction cannot wrap, because width is the maximum over these same labels. With
    // "termination" (11) as the longest label, "verified" (8) is followed by 5 spaces.
    out << label << std::string(width - label.size() + 2, ' ') << value << '\n';
  }
}

void print_findings(const char* title, std::span<const Diagnostic> diagnostics, std::ostream& out) {
  if (diagnostics.empty()) return;
  out << title << '\n';
  for (const Diagnostic& diagnostic : diagnostics) out << "  " << io::describe(diagnostic) << '\n';
}

std::string number_text(double value) {
  std::string text;
  if (std::isfinite(value)) {
    io::detail::append_number(text, value);
  } else {
    // NaN is tested first because `value > 0` is false for it, which would print it as "-inf".
    text = std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
  }
  return text;
}

void print_report(const verification::TrajectoryVerificationReport& report, std::ostream& out,
                  const TextReportOptions& options) {
  // Counted over the whole list, whatever the options say, so the summary line is the same whether
  // or not the table shows every residual.
  const auto unsatisfied = static_cast<std::size_t>(
      std::count_if(report.residuals.begin(), report.residuals.end(), [](const auto& e) { return !e.satisfied; }));
  // Entries print in the order they are listed here; the optional ones below are appended after
  // them.
  SummaryLines lines = {
      {"verified", report.verified() ? "yes" : "no"},
      {"residuals",
       std::to_string(report.residuals.size()) + " checked, " + std::to_string(unsatisfied) + " unsatisfied"},
      {"findings", std::to_string(report.diagnostics.size())},
      {"problem", escaped(report.problem_identity.str())},
      {"termination", std::string(termination_name(report.termination))},
      {"bindings", std::string(status_name(report.bindings))},
      {"feasibility", std::string(status_name(report.feasibility))},
      {"objective", std::string(status_name(report.objective))},
      {"recomputed", report.recomputed_objective ? number_text(*report.recomputed_objective) : "none"},
  };
  // This line appears only when the report carries validation counts.
  if (const auto& counts = report.validated_counts) {
    lines.emplace_back("validated", std::string(status_name(report.validated)) + " (" +
                                        std::to_string(counts->exact_decisions) + " decided exactly, " +
                                        std::to_string(counts->rounded_disagreements) +
                                        " where rounding disagreed)");
  }
  if (!report.recomputed_stage_costs.empty()) {
    // The total's two parts: the stage costs summed in stage order, as the total adds them, and the terminal
    // objective.
    double stage_sum = 0.0;
    for (std::size_t k = 0; k < report.recomputed_stage_costs.size(); ++k) {
      // Floating-point addition depends on order, so the loop must keep stage order to reproduce
      // the total's rounding. Taking the first cost as it is, rather than adding it to 0.0,
      // preserves a negative zero, since 0.0 + -0.0 is 0.0.
      stage_sum = k == 0 ? report.recomputed_stage_costs[0] : stage_sum + report.recomputed_stage_costs[k];
    }
    lines.emplace_back("stage costs", number_text(stage_sum) + " (" +
                                          std::to_string(report.recomputed_stage_costs.size()) + " stages)");
    // Shown only beside stage costs; a report without them has no "terminal" line, even if it
    // holds a terminal objective.
    lines.emplace_back("terminal", report.recomputed_terminal_objective
                                       ? number_text(*report.recomputed_terminal_objective)
                                       : "none");
  }
  print_summary(lines, out);
  print_residuals(report, options.all_residuals, out);
  print_findings("findings", report.diagnostics, out);
}

}  // namespace qel::cli
