/*
 * Holds the slower or rarer paths behind the inline checks of the header, all working on one
 * `VerificationContext`. A stop check that finds something to look at lands here, and either
 * returns or records the reason and unwinds by exception. Row sums of a validated verification are
 * formed without finiteness checks, and differences pass through rounding to `record_row` together
 * with the exact operands. The remaining helpers append findings to the report and build the text
 * of paths and bit patterns.
 */
#include "qel/verification/internal/context.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <utility>

#include "qel/verification/internal/validated.h"

namespace qel::verification {

void stop_verification(VerificationContext& context, Termination termination, std::string_view message) {
  context.fields.termination = termination;
  // The message is copied, so the view need not outlive the unwinding that follows.
  context.fields.diagnostics.push_back(
      Diagnostic{Severity::unsupported, std::string("verification"), std::string(message)});
  throw Stopped{};
}

// Arriving here does not mean that a stop is due: with a deadline set, `attention` is nonzero
// throughout, so most calls simply return.
void detail::observe_stop_or_deadline(VerificationContext& context) {
  const RunControl& control = context.run_control;
  // A requested stop wins over a passed deadline, so the flag is read first.
  const bool stop_seen =
      (context.attention.load(std::memory_order_relaxed) & VerificationContext::kStopRequested) != 0;
  // The token is read as well because without stop callbacks nothing raises `kStopRequested`.
  if (stop_seen || control.stop.stop_requested()) {
    stop_verification(context, Termination::cancelled, "cancellation observed");
  }
  if (control.deadline && deadline_reached(*control.deadline, context.clock())) {
    stop_verification(context, Termination::resource_limit, "deadline observed");
  }
}

RowSums detail::accumulate_rounded(VerificationContext& context, const numeric::Matrix& matrix, std::size_t row,
                                   std::span<const double> y, RowSums sums) {
  const numeric::detail::MatrixStorage& storage = matrix.storage();
  if (const auto* dense = std::get_if<numeric::DenseMatrix>(&storage)) {
    const double* coefficients = dense->values.data();
    // The strides cover both layouts: a column-major matrix of 2 rows has strides 1 and 2, so
    // entry (1, 2) lies at 1 × 1 + 2 × 2 = 5.
    const auto row_stride = static_cast<std::size_t>(dense->row_stride);
    const auto col_stride = static_cast<std::size_t>(dense->col_stride);
    for (std::size_t j = 0; j < y.size(); ++j) {
      observe_stop(context);
      add_rounded_term(sums, y[j], coefficients[row * row_stride + j * col_stride]);
    }
    return sums;
  }
  const auto& csr = std::get<numeric::CsrMatrix>(storage);
  // `next` is the first column not yet accounted for, which relies on ascending indices within a
  // row. With columns 1 and 3 of 5 stored, the gaps visited are 0, 2 and, after the loop, 4.
  std::size_t next = 0;
  for (std::size_t k = csr.offsets[row]; k < csr.offsets[row + 1]; ++k) {
    const std::size_t col = csr.indices[k];
    add_unstored_terms(sums, y, next, col);
    observe_stop(context);
    add_rounded_term(sums, y[col], csr.values[k]);
    next = col + 1;
  }
  add_unstored_terms(sums, y, next, y.size());
  return sums;
}

bool record_difference(VerificationContext& context, FieldText&& field, double a, double b, bool strict) {
  // In a numerical verification an overflowing difference stops here, before any entry is
  // recorded.
  const double d = rounded_value(context, a - b);
  return record_row(context, std::move(field), std::fabs(d), std::max(std::fabs(a), std::fabs(b)), strict, {},
                    [&](ExactRow& row) {
                      // The exact row receives a and b rather than d, which may have lost digits:
                      // 1e16 − (−1) rounds to 1e16.
                      row.add_value(a);
                      return row.within(b, ViolationForm::absolute);
                    });
}

void add_diagnostic(VerificationContext& context, Severity severity, std::string field, std::string message) {
  context.fields.diagnostics.push_back(Diagnostic{severity, std::move(field), std::move(message)});
}

void note_unestablished(VerificationContext& context, std::string field, std::string message) {
  context.unestablished_seen = true;
  // Only the first finding is kept. The field is copied here because the call below moves it away.
  if (context.validated != nullptr && context.validated->first_unproven.empty()) {
    context.validated->first_unproven = field;
  }
  add_diagnostic(context, Severity::unsupported, std::move(field), std::move(message));
}

std::string indexed_path(std::string_view base, std::uint64_t index) { return indexed_path(base, {}, index); }

std::string indexed_path(std::string_view base, std::string_view member, std::uint64_t index) {
  // "[digits]" is written backwards into its own buffer.
  char bracketed[22];
  // 22 characters fit the largest index: 20 digits and two brackets.
  char* const end = bracketed + sizeof bracketed;
  char* first = end;
  *--first = ']';
  // The body runs before the test, so index 0 still yields "[0]"; 907 is written as 7, 0, 9 from
  // the right.
  do {
    *--first = static_cast<char>('0' + index % 10);
    index /= 10;
  } while (index != 0);
  *--first = '[';
  const auto tail = static_cast<std::size_t>(end - first);
  const std::size_t size = base.size() + member.size() + tail;
  // Most paths fit the string's inline buffer: they are assembled byte by byte on the stack and made in one
  // piece, so that no library copy is called for a handful of characters.
  constexpr std::size_t kShort = 15;
  if (size <= kShort) {
    char text[kShort];
    std::size_t n = 0;
    for (const char c : base) text[n++] = c;
    for (const char c : member) text[n++] = c;
    for (const char* c = first; c != end; ++c) text[n++] = *c;
    // The length is passed explicitly, so `text` needs no room for a terminator.
    return std::string(text, n);
  }
  std::string path(size, '\0');
  // std::copy, not memcpy: an empty view may carry a null pointer.
  char* out = std::copy(base.begin(), base.end(), path.data());
  out = std::copy(member.begin(), member.end(), out);
  std::copy(first, end, out);
  return path;
}

void append_hex_bits(std::string& text, double x) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto bits = std::bit_cast<std::uint64_t>(x);
  // Sixteen steps of four bits keep leading zeros; 1.0 gives 3, f, f, then thirteen zeros.
  for (int shift = 60; shift >= 0; shift -= 4) {
    text.push_back(kDigits[(bits >> shift) & 0xF]);
  }
}

}  // namespace qel::verification
