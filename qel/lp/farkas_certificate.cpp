#include "qel/lp/farkas_certificate.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>

#include "qel/numeric/binary64.h"

namespace qel::lp {
namespace {

std::vector<Diagnostic> refuted(const char* field, const char* message) {
  return {make_diagnostic(Severity::refuted, field, message)};
}

bool all_nonnegative(const std::vector<double>& multipliers) {
  for (const double y : multipliers) {
    // −0 compares equal to 0 and passes; NaN fails the comparison.
    if (!(std::isfinite(y) && y >= 0.0)) return false;
  }
  return true;
}

// An absent endpoint admits only a zero multiplier (−0 included).
bool absent_endpoints_unused(std::span<const Interval> intervals, const std::vector<double>& lower,
                             const std::vector<double>& upper) {
  for (std::size_t i = 0; i < intervals.size(); ++i) {
    if (!intervals[i].lower && lower[i] != 0.0) return false;
    if (!intervals[i].upper && upper[i] != 0.0) return false;
  }
  return true;
}

// Exact signed sums of binary64 products, one per slot (a column, or the contradiction constant), all in
// one buffer allocated before the first product is added. Each slot is a window of signed 64-bit digits of
// radix 2^32 (least significant first, digit d weighing 2^(32·d − 2148)) that spans exactly the digits its
// products reach plus one more for carries, found by a first pass over the same products. Adding a product
// touches five digits and never allocates; every 2^20 products a carry pass brings each digit but the top
// one of every window back into [0, 2^32), so no digit can overflow.
class WindowedSums {
 public:
  explicit WindowedSums(std::size_t slots) : windows_(slots) {}

  // First pass: slot `slot` will receive a × b.
  void reserve(std::size_t slot, double a, double b) {
    const auto digit = first_digit(a, b);
    if (!digit) return;
    Window& w = windows_[slot];
    if (w.low > w.high) {
      w.low = *digit;
      w.high = *digit + kProductDigits;
    } else {
      w.low = std::min(w.low, *digit);
      w.high = std::max(w.high, *digit + kProductDigits);
    }
  }

  // Between the passes: lays the windows out in one buffer, all digits zero.
  void allocate() {
    std::size_t total = 0;
    for (Window& w : windows_) {
      w.offset = total;
      if (w.low <= w.high) {
        w.high += 1;  // the carry digit
        total += w.high - w.low;
      }
    }
    digits_.assign(total, 0);
  }

  // Second pass: adds a × b to the slot (its negation when `negate`); the product must have been reserved.
  void add(std::size_t slot, double a, double b, bool negate) {
    const numeric::Binary64Parts pa = numeric::decompose(a);
    const numeric::Binary64Parts pb = numeric::decompose(b);
    if (pa.significand == 0 || pb.significand == 0) return;
    const auto position = static_cast<std::uint32_t>(pa.exponent + pb.exponent + 2148);
    const Window& w = windows_[slot];
    std::int64_t* d = digits_.data() + w.offset + (position / 32 - w.low);
    const numeric::SignificandProduct product = numeric::multiply_significands(pa.significand, pb.significand);
    const unsigned shift = position % 32;
    const Wide low = static_cast<Wide>(product.low) << shift;
    const Wide high = static_cast<Wide>(product.high) << shift;
    const std::int64_t sign = ((pa.sign ^ pb.sign) != 0) != negate ? -1 : 1;
    d[0] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(low));
    d[1] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(low >> 32));
    d[2] += sign * (static_cast<std::int64_t>(static_cast<std::uint32_t>(low >> 64)) +
                    static_cast<std::int64_t>(static_cast<std::uint32_t>(high)));
    d[3] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(high >> 32));
    d[4] += sign * static_cast<std::int64_t>(static_cast<std::uint32_t>(high >> 64));
    if (++added_ == kProductsBetweenCarries) {
      added_ = 0;
      for (std::size_t slot_index = 0; slot_index < windows_.size(); ++slot_index) carry(slot_index);
    }
  }

  // The sign of the slot's exact sum: −1, 0 or 1.
  [[nodiscard]] int sign(std::size_t slot) {
    const Window& w = windows_[slot];
    if (w.low > w.high) return 0;
    carry(slot);
    const std::int64_t* d = digits_.data() + w.offset;
    const std::size_t size = w.high - w.low;
    // The value is top·2^(32·(size − 1)) plus lower digits in [0, 2^32).
    if (d[size - 1] != 0) return d[size - 1] > 0 ? 1 : -1;
    for (std::size_t i = 0; i + 1 < size; ++i) {
      if (d[i] != 0) return 1;
    }
    return 0;
  }

 private:
  __extension__ using Wide = unsigned __int128;
  // A 106-bit product shifted by up to 31 bits spans five digits.
  static constexpr std::uint32_t kProductDigits = 5;
  // Each product adds less than 2^33 to a digit, so 2^20 of them stay far below 2^63.
  static constexpr std::uint32_t kProductsBetweenCarries = std::uint32_t{1} << 20;

  struct Window {
    std::uint32_t low = 1;  // first digit; low > high while the slot receives nothing
    std::uint32_t high = 0;
    std::size_t offset = 0;
  };

  static std::optional<std::uint32_t> first_digit(double a, double b) {
    const numeric::Binary64Parts pa = numeric::decompose(a);
    const numeric::Binary64Parts pb = numeric::decompose(b);
    if (pa.significand == 0 || pb.significand == 0) return std::nullopt;
    return static_cast<std::uint32_t>(pa.exponent + pb.exponent + 2148) / 32;
  }

  // Every digit but the top one into [0, 2^32); the top one keeps the signed carry.
  void carry(std::size_t slot) {
    const Window& w = windows_[slot];
    if (w.low > w.high) return;
    std::int64_t* d = digits_.data() + w.offset;
    const std::size_t size = w.high - w.low;
    std::int64_t carry = 0;
    for (std::size_t i = 0; i + 1 < size; ++i) {
      const std::int64_t value = d[i] + carry;
      d[i] = value & 0xFFFFFFFF;
      carry = value >> 32;  // arithmetic: the floor of value / 2^32
    }
    d[size - 1] += carry;
  }

  std::vector<Window> windows_;
  std::vector<std::int64_t> digits_;
  std::uint32_t added_ = 0;
};

// Calls visit(slot, a, b, negate) for every product of the check: stationarity terms into the column
// slots 0 … n − 1, then the contradiction constant's terms into slot n, each in its documented order.
template <class Visit>
void for_each_product(const numeric::CsrMatrix& csr, std::span<const Interval> rows, std::span<const Interval> variables,
                      const sets::FarkasCertificate& certificate, Visit&& visit) {
  for (std::size_t i = 0; i < rows.size(); ++i) {
    for (std::size_t k = csr.offsets[i]; k < csr.offsets[i + 1]; ++k) {
      visit(csr.indices[k], csr.values[k], certificate.row_lower[i], false);
      visit(csr.indices[k], csr.values[k], certificate.row_upper[i], true);
    }
  }
  for (std::size_t j = 0; j < variables.size(); ++j) {
    visit(j, 1.0, certificate.variable_lower[j], false);
    visit(j, 1.0, certificate.variable_upper[j], true);
  }
  const std::size_t constant = variables.size();
  const auto endpoints = [&](std::span<const Interval> intervals, const std::vector<double>& lower,
                             const std::vector<double>& upper) {
    for (std::size_t i = 0; i < intervals.size(); ++i) {
      if (intervals[i].lower) visit(constant, *intervals[i].lower, lower[i], false);
      if (intervals[i].upper) visit(constant, *intervals[i].upper, upper[i], true);
    }
  };
  endpoints(rows, certificate.row_lower, certificate.row_upper);
  endpoints(variables, certificate.variable_lower, certificate.variable_upper);
}

}  // namespace

FarkasCheckResult check_farkas_certificate(const LinearProgram& program, const sets::FarkasCertificate& certificate) {
  if (!same_identity(certificate.problem_id, certificate.program_id, program)) {
    return std::vector<Diagnostic>{make_diagnostic(Severity::mismatch, "lp.infeasibility.subject",
                                                   "Certificate belongs to a different immutable linear program.")};
  }
  const auto rows = program.rows();
  const auto variables = program.variables();
  const std::size_t m = rows.size();
  const std::size_t n = variables.size();
  if (certificate.row_lower.size() != m || certificate.row_upper.size() != m ||
      certificate.variable_lower.size() != n || certificate.variable_upper.size() != n) {
    return refuted("lp.infeasibility.shape",
                   "Farkas multiplier dimensions must match every row and variable endpoint.");
  }
  if (!all_nonnegative(certificate.row_lower) || !all_nonnegative(certificate.row_upper) ||
      !all_nonnegative(certificate.variable_lower) || !all_nonnegative(certificate.variable_upper)) {
    return refuted("lp.infeasibility.signs", "Farkas multipliers must be finite and nonnegative.");
  }
  if (!absent_endpoints_unused(rows, certificate.row_lower, certificate.row_upper)) {
    return refuted("lp.infeasibility.absent_row_bound", "An absent row endpoint must have zero multiplier.");
  }
  if (!absent_endpoints_unused(variables, certificate.variable_lower, certificate.variable_upper)) {
    return refuted("lp.infeasibility.absent_variable_bound",
                   "An absent variable endpoint must have zero multiplier.");
  }

  const auto* csr = std::get_if<numeric::CsrMatrix>(&program.constraints().storage());
  if (csr == nullptr) {
    throw std::logic_error("linear program constraints are not CSR");
  }
  // Every column's stationarity sum and the contradiction constant, exactly; the buffer is sized by a
  // first pass over the same products, so the second pass allocates nothing.
  WindowedSums sums(n + 1);
  for_each_product(*csr, rows, variables, certificate,
                   [&](std::size_t slot, double a, double b, bool) { sums.reserve(slot, a, b); });
  sums.allocate();
  for_each_product(*csr, rows, variables, certificate,
                   [&](std::size_t slot, double a, double b, bool negate) { sums.add(slot, a, b, negate); });
  for (std::size_t j = 0; j < n; ++j) {
    if (sums.sign(j) != 0) {
      return refuted("lp.infeasibility.stationarity", "Exact dyadic Farkas stationarity is nonzero.");
    }
  }
  if (sums.sign(n) <= 0) {
    return refuted("lp.infeasibility.contradiction", "Exact dyadic contradiction constant must be strictly positive.");
  }
  return certificate;
}

}  // namespace qel::lp
