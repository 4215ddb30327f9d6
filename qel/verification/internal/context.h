// Checked arithmetic and residual bookkeeping of trajectory verification.
//
// One `VerificationContext` lives for one verification call. Every recomputed quantity goes through the
// operations below: the stop check (stop request first, then the deadline; a deadline equal to the clock
// reading has passed), products and sums that refuse non-finite values and nonzero products that round to
// exactly zero, and `record_residual`, which turns a violation and a scale into a `ResidualEntry` under the
// tolerance absolute + relative × scale and enforces the residual count limit.
//
// Verification never repairs arithmetic. Every stop goes through `stop_verification`: it writes the
// termination into the report, appends the severity-1 diagnostic on "verification" and throws `Stopped`,
// which unwinds to the verification entry, the only place that catches it. None of the operations returns an
// error value, and the arithmetic ones allocate nothing unless they stop. The checks, the row sums and
// `record_residual` are defined inline here: every recomputed quantity passes through them, and a call would
// cost as much as they do.
#pragma once

#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/core/run_control.h"
#include "qel/core/status.h"
#include "qel/numeric/matrix.h"
#include "qel/verification/trajectory_report.h"

namespace qel::problem::detail {
class ResolvedStorage;
}  // namespace qel::problem::detail

namespace qel::registry {
class RegisteredLPQueryRunner;
}  // namespace qel::registry

namespace qel::verification {

// The exact side of a validated verification (validated.h); absent in a numerical one.
struct ValidatedState;

// The parts of the report that checked arithmetic and membership read and write. The verification entry
// points them at its report (the limits come from the report's copy of the request), so this layer works
// without knowing the rest of the report.
struct ReportFields {
  const std::string& problem_identity;  // identity text of the original problem
  std::uint64_t residual_limit;         // at most this many residual entries are recorded
  std::uint64_t membership_query_limit; // at most this many V-membership programs are submitted
  Termination& termination;
  std::vector<ResidualEntry>& residuals;
  std::vector<Diagnostic>& diagnostics;
};

// The per-call state of one verification. Never shared between calls or threads.
struct VerificationContext {
  // The original problem the trajectory is checked against; set by the verification entry (this layer's
  // own operations never read it).
  const problem::detail::ResolvedStorage* problem = nullptr;
  const RunControl& run_control;
  // The whole report, for the entry and the binding checks; this layer writes only through `fields`.
  TrajectoryVerificationReport* report = nullptr;
  ReportFields fields;
  // The call's LP query runner, owned by the verification entry; null when no LP method was admitted.
  registry::RegisteredLPQueryRunner* lp_runner = nullptr;
  // Whether the stop check can ever stop this call: the token could request a stop, or a deadline is set. A
  // token that cannot request a stop never becomes able to, and the deadline is fixed, so this is read once:
  // the compiler lifts it out of every loop, and a call that cannot stop pays nothing for its checks.
  bool stop_possible = run_control.stop.stop_possible() || run_control.deadline.has_value();
  bool violation_seen = false;      // a strict residual failed, or a point lies in an empty domain
  bool unestablished_seen = false;  // a check was unsupported or could not be established
  std::uint64_t membership_queries = 0;
  // The monotonic clock read for deadlines; replaceable so that a reading can be fixed.
  Clock::time_point (*clock)() = &Clock::now;
  // Present in a validated verification: every residual is then decided on the real numbers, and rounded
  // arithmetic that overflows or underflows no longer stops verification (the exact decision has neither).
  ValidatedState* validated = nullptr;
  // What the stop check has to look at, as bits: kStopRequested once the token's stop was requested,
  // kReadEveryCheck while the clock (a deadline) or the token must be read on every check. A token that can
  // request a stop (the Python module's, for Ctrl-C) raises kStopRequested through a stop callback, so that
  // its checks are one relaxed load of this byte, made once per block of a row's terms (`add_terms`), instead
  // of a read of the token's shared state on every term.
  std::atomic<unsigned char> attention{initial_attention(run_control)};
#if defined(__cpp_lib_jthread)
  struct RaiseAttention {
    std::atomic<unsigned char>* attention;
    void operator()() const noexcept { attention->fetch_or(kStopRequested, std::memory_order_relaxed); }
  };
  // Declared after `attention`, which it writes; a stop requested before the call raises it here at once.
  std::stop_callback<RaiseAttention> on_stop{run_control.stop, RaiseAttention{&attention}};
#endif

  static constexpr unsigned char kNothing = 0;
  static constexpr unsigned char kStopRequested = 1;
  static constexpr unsigned char kReadEveryCheck = 2;

  static unsigned char initial_attention(const RunControl& control) noexcept {
#if defined(__cpp_lib_jthread)
    return control.deadline ? kReadEveryCheck : kNothing;
#else
    // No stop callbacks in this standard library: a token that can request a stop is read on every check.
    return control.deadline || control.stop.stop_possible() ? kReadEveryCheck : kNothing;
#endif
  }
};

// Thrown only by `stop_verification` and caught only by the verification entry. It carries nothing: the
// reason is already in the report when it is thrown.
struct Stopped {};

// A running row evaluation: the signed sum of its terms and the sum of their magnitudes (the row's scale).
struct RowSums {
  double sum = 0.0;
  double abs_sum = 0.0;
};

// Writes `termination` into the report, appends {unsupported, "verification", message} and throws
// `Stopped`. Never returns.
[[noreturn]] void stop_verification(VerificationContext& context, Termination termination,
                                    std::string_view message);

namespace detail {
// The stop check proper, for a context whose token can request a stop or that has a deadline.
void observe_stop_or_deadline(VerificationContext& context);
}  // namespace detail

// Stops with cancelled ("cancellation observed") when a stop was requested; else, when a deadline is set
// and the clock reading is at or past it, with resource_limit ("deadline observed"). Never waits. It runs
// once per residual and, through `add_terms`, per term or per block of terms, so the common case (no stop
// requested, no deadline) is decided inline from `attention`, without reading the token or the clock.
inline void observe_stop(VerificationContext& context) {
  if (!context.stop_possible || context.attention.load(std::memory_order_relaxed) == VerificationContext::kNothing) {
    return;
  }
  detail::observe_stop_or_deadline(context);
}

// Returns x; stops with numerical_failure ("nonfinite verification arithmetic") when x is infinite or NaN.
[[nodiscard]] inline double checked_finite(VerificationContext& context, double x) {
  if (!std::isfinite(x)) {
    stop_verification(context, Termination::numerical_failure, "nonfinite verification arithmetic");
  }
  return x;
}

// A rounded row value or difference that is only recorded: `checked_finite` in a numerical verification;
// in a validated one returned as it is, since the decision is made on the real numbers.
[[nodiscard]] inline double rounded_value(VerificationContext& context, double x) {
  return context.validated != nullptr ? x : checked_finite(context, x);
}

// Returns a × b. Stops with "nonfinite verification arithmetic" when it is not finite (tested first), and
// with "nonzero product underflow" when both factors are nonzero and the product is exactly zero; a
// subnormal product passes.
[[nodiscard]] inline double checked_product(VerificationContext& context, double a, double b) {
  const double p = checked_finite(context, a * b);
  // Only an exact zero is refused: a subnormal product still carries the sign and size of the term. The
  // product is tested first: it is rarely zero, and then one comparison decides.
  if (p == 0 && a != 0 && b != 0) {
    stop_verification(context, Termination::numerical_failure, "nonzero product underflow");
  }
  return p;
}

namespace detail {

// `add_term` without its stop check.
inline void add_product(VerificationContext& context, RowSums& sums, double left, double right) {
  const double p = checked_product(context, left, right);
  sums.sum = checked_finite(context, p + sums.sum);
  sums.abs_sum = checked_finite(context, std::fabs(p) + sums.abs_sum);
}

}  // namespace detail

// Adds one term `left` × `right` to a row: stop check, checked product, then the checked signed sum
// (term + sum) and the checked absolute sum (|term| + abs_sum), in that order.
inline void add_term(VerificationContext& context, RowSums& sums, double left, double right) {
  observe_stop(context);
  detail::add_product(context, sums, left, right);
}

// The most terms of a row added after one look at `attention` found nothing to check: at about a
// nanosecond a term, a stop requested meanwhile is observed within a microsecond.
inline constexpr std::size_t kTermsPerStopLook = 256;

// Calls add(t) for t = 0 … count − 1 in order, where add(t) adds one term through `detail::add_product`.
// The stop check of every term is made as `add_term` makes it while `attention` asks for it (a deadline,
// or a stop already requested); otherwise `attention` is read once per kTermsPerStopLook terms, so that the
// loop of a row has no load in it that the compiler cannot lift out.
template <class AddTerm>
inline void add_terms(VerificationContext& context, std::size_t count, const AddTerm& add) {
  for (std::size_t first = 0; first < count; first += kTermsPerStopLook) {
    const std::size_t last = count - first < kTermsPerStopLook ? count : first + kTermsPerStopLook;
    if (!context.stop_possible ||
        context.attention.load(std::memory_order_relaxed) == VerificationContext::kNothing) {
      for (std::size_t t = first; t < last; ++t) add(t);
    } else {
      for (std::size_t t = first; t < last; ++t) {
        observe_stop(context);
        add(t);
      }
    }
  }
}

namespace detail {

// The terms y[j] × 0.0 of the columns first … last − 1 that a CSR row does not store. Each is a zero of the
// sign of y[j] (y is finite), which leaves the signed sum as it is, except that +0 turns a sum of −0 into +0;
// its magnitude +0 leaves the absolute sum as it is. So only a sum of −0 looks at them.
inline void add_unstored_terms(RowSums& sums, std::span<const double> y, std::size_t first, std::size_t last) {
  if (sums.sum != 0 || !std::signbit(sums.sum)) return;
  for (std::size_t j = first; j < last; ++j) {
    if (!std::signbit(y[j])) {
      sums.sum = 0.0;
      return;
    }
  }
}

}  // namespace detail

// The same rounded term unchecked, for a validated verification: overflow and underflow there only send
// the decision to the exact path. The caller makes the stop check.
inline void add_rounded_term(RowSums& sums, double left, double right) {
  const double p = left * right;
  sums.sum = p + sums.sum;
  sums.abs_sum = std::fabs(p) + sums.abs_sum;
}

// `add_term` in a numerical verification, the stop check and `add_rounded_term` in a validated one.
inline void add_row_term(VerificationContext& context, RowSums& sums, double left, double right) {
  if (context.validated == nullptr) {
    add_term(context, sums, left, right);
    return;
  }
  observe_stop(context);
  add_rounded_term(sums, left, right);
}

namespace detail {
// `accumulate_products` of a validated verification: the same rounded sums, term by term in the same order,
// unchecked (`add_rounded_term` after each stop check). Out of line, so that the numerical check's inline row
// loop below stays as small as it was: inlined beside it, the validated loop slowed the numerical check by a
// fifth.
[[nodiscard]] RowSums accumulate_rounded(VerificationContext& context, const numeric::Matrix& matrix,
                                         std::size_t row, std::span<const double> y, RowSums sums);
}  // namespace detail

// Adds y[j] × M(row, j) for j = 0 … length(y) − 1 in order, through `add_terms`, with the vector entry as
// the left factor. The caller keeps `row` within M's rows and length(y) equal to its columns.
//
// A dense row is read in place through its strides. A CSR row multiplies only its stored entries (explicit
// zeros included), in column order; the columns it does not store are accounted for by
// `add_unstored_terms`, so the sums are bit for bit those of the term-by-term loop over every column. Their
// stop checks are not made: the next stored term or residual makes one. A validated verification reads its
// mode once per row and forms the same sums unchecked (`detail::accumulate_rounded`).
[[nodiscard]] inline RowSums accumulate_products(VerificationContext& context, const numeric::Matrix& matrix,
                                                 std::size_t row, std::span<const double> y, RowSums sums) {
  if (context.validated != nullptr) return detail::accumulate_rounded(context, matrix, row, y, sums);
  const numeric::detail::MatrixStorage& storage = matrix.storage();
  if (const auto* dense = std::get_if<numeric::DenseMatrix>(&storage)) {
    const double* coefficients = dense->values.data();
    const auto row_stride = static_cast<std::size_t>(dense->row_stride);
    const auto col_stride = static_cast<std::size_t>(dense->col_stride);
    add_terms(context, y.size(), [&](std::size_t j) {
      detail::add_product(context, sums, y[j], coefficients[row * row_stride + j * col_stride]);
    });
    return sums;
  }
  const auto& csr = std::get<numeric::CsrMatrix>(storage);
  const std::size_t begin = csr.offsets[row];
  std::size_t next = 0;
  add_terms(context, csr.offsets[row + 1] - begin, [&](std::size_t t) {
    const std::size_t col = csr.indices[begin + t];
    detail::add_unstored_terms(sums, y, next, col);
    detail::add_product(context, sums, y[col], csr.values[begin + t]);
    next = col + 1;
  });
  detail::add_unstored_terms(sums, y, next, y.size());
  return sums;
}

// Records one residual and returns whether it is satisfied. In order: stop check; stops with
// resource_limit ("residual count limit reached") when the report already holds `residual_limit` entries;
// checks the scale, forms tolerance = relative_tolerance × scale + absolute_tolerance (relative tolerance as
// the left factor), checks the violation; appends the entry; a strict unsatisfied residual sets
// `violation_seen`.
inline bool record_residual(VerificationContext& context, FieldText&& field, double violation, double scale,
                            bool strict) {
  observe_stop(context);
  // The limit is enforced before anything is recorded, so a limit of 0 records nothing.
  if (context.fields.residuals.size() >= context.fields.residual_limit) {
    stop_verification(context, Termination::resource_limit, "residual count limit reached");
  }
  const double s = checked_finite(context, scale);
  const RunControl& control = context.run_control;
  const double tolerance =
      checked_finite(context, checked_product(context, control.relative_tolerance, s) + control.absolute_tolerance);
  const double v = checked_finite(context, violation);
  const bool satisfied = tolerance >= v;
  context.fields.residuals.emplace_back(std::move(field), violation, scale, tolerance, satisfied);
  if (strict && !satisfied) {
    context.violation_seen = true;
  }
  return satisfied;
}

// `record_residual` with violation |a − b| (the difference checked first) and scale max(|a|, |b|); in a
// validated verification decided on the real numbers (`record_row`).
bool record_difference(VerificationContext& context, FieldText&& field, double a, double b, bool strict);

// Appends {severity, field, message} to the report's diagnostics.
void add_diagnostic(VerificationContext& context, Severity severity, std::string field, std::string message);

// Sets `unestablished_seen`, then appends {unsupported, field, message}.
void note_unestablished(VerificationContext& context, std::string field, std::string message);

// `base` followed by "[", the decimal digits of `index` without leading zeros, and "]".
[[nodiscard]] std::string indexed_path(std::string_view base, std::uint64_t index);

// `base` and `member` run together, then the index as above: one text built in place, so that a residual's
// field is made once, without an intermediate path.
[[nodiscard]] std::string indexed_path(std::string_view base, std::string_view member, std::uint64_t index);

// `indexed_path(base, member, index)` as a residual's field, made in place without a heap block for any path of
// up to FieldText::kInlineCapacity characters.
[[nodiscard]] inline FieldText indexed_field(std::string_view base, std::string_view member, std::uint64_t index) {
  return FieldText::indexed(base, member, index);
}

// Appends the IEEE-754 bit pattern of x as 16 lower-case hexadecimal digits, most significant first.
void append_hex_bits(std::string& text, double x);

// x is finite and x ≥ 0 (−0.0 passes).
[[nodiscard]] inline bool is_finite_nonnegative(double x) { return std::isfinite(x) && x >= 0; }

// No value is infinite or NaN; an empty span passes.
[[nodiscard]] inline bool all_finite(std::span<const double> values) {
  for (const double v : values) {
    if (!std::isfinite(v)) return false;
  }
  return true;
}

// max(r, 0) written so that it is never −0.0: r when r > 0, else +0.0 (also for NaN, which callers have
// already refused).
[[nodiscard]] constexpr double positive_part(double r) { return r > 0 ? r : 0.0; }

}  // namespace qel::verification
