#include "qel/verification/exact_residual.h"

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <variant>

#include "qel/core/overloaded.h"
#include "qel/numeric/binary64.h"

namespace qel::verification {
namespace {

// Units of the exact sums: 2^-2148 holds every binary64 product of two values; 2^-3223 every objective term
// (half of a product of three values). Scaling by a further 2^1074 makes relative × scale an integer.
constexpr long kRowUnit = 2148;
constexpr long kObjectiveUnit = 3223;
constexpr long kToleranceShift = 1074;

// RAII for the temporaries of one decision.
struct Integer {
  Integer() { mpz_init(value); }
  ~Integer() { mpz_clear(value); }
  Integer(const Integer&) = delete;
  Integer& operator=(const Integer&) = delete;
  mpz_t value;
};

void set_significand(mpz_t out, std::uint64_t significand) {
  // mpz_set_ui takes an unsigned long, which is 64 bits on the platforms the library supports.
  static_assert(sizeof(unsigned long) == sizeof(std::uint64_t));
  mpz_set_ui(out, static_cast<unsigned long>(significand));
}

// out ← x in units of 2^-unit (x finite; the unit at least 1074, so the shift is never negative).
void set_value(mpz_t out, double x, long unit) {
  const numeric::Binary64Parts parts = numeric::decompose(x);
  set_significand(out, parts.significand);
  mpz_mul_2exp(out, out, static_cast<mp_bitcnt_t>(parts.exponent + unit));
  if (parts.sign != 0) mpz_neg(out, out);
}

// out ← a × b in units of 2^-unit (unit at least 2148).
void set_product(mpz_t out, double a, double b, long unit) {
  const numeric::Binary64Parts pa = numeric::decompose(a);
  const numeric::Binary64Parts pb = numeric::decompose(b);
  const numeric::SignificandProduct product = numeric::multiply_significands(pa.significand, pb.significand);
  set_significand(out, product.high);
  mpz_mul_2exp(out, out, 64);
  mpz_add_ui(out, out, static_cast<unsigned long>(product.low));
  mpz_mul_2exp(out, out, static_cast<mp_bitcnt_t>(pa.exponent + pb.exponent + unit));
  if ((pa.sign ^ pb.sign) != 0) mpz_neg(out, out);
}

// Whether |difference| ≤ absolute + relative × scale, all in units of 2^-unit (scale ≥ 0). Both sides are
// scaled by 2^1074 so that relative × scale is an integer: relative = M × 2^e with e ≥ −1074.
bool tolerance_holds(const mpz_t difference, const mpz_t scale, double absolute, double relative, long unit) {
  Integer left;
  Integer right;
  Integer term;
  mpz_abs(left.value, difference);
  mpz_mul_2exp(left.value, left.value, kToleranceShift);
  set_value(right.value, absolute, unit + kToleranceShift);
  const numeric::Binary64Parts t = numeric::decompose(relative);
  set_significand(term.value, t.significand);
  mpz_mul(term.value, term.value, scale);
  mpz_mul_2exp(term.value, term.value, static_cast<mp_bitcnt_t>(t.exponent + kToleranceShift));
  mpz_add(right.value, right.value, term.value);
  return mpz_cmp(left.value, right.value) <= 0;
}

double rounded_toward_zero(const mpz_t value, long unit) {
  long exponent = 0;
  const double fraction = mpz_get_d_2exp(&exponent, value);
  return std::ldexp(fraction, static_cast<int>(std::clamp(exponent - unit, -4000L, 4000L)));
}

// The sign of α × √q − β for q ≥ 0, from the signs and then by comparing squares.
int sqrt_compare(const mpz_t alpha, const mpz_t q, const mpz_t beta) {
  const int sa = mpz_sgn(q) == 0 ? 0 : mpz_sgn(alpha);
  const int sb = mpz_sgn(beta);
  if (sa == 0) return -sb;
  if (sa > 0 && sb <= 0) return 1;
  if (sa < 0 && sb >= 0) return -1;
  Integer left;
  Integer right;
  mpz_mul(left.value, alpha, alpha);
  mpz_mul(left.value, left.value, q);
  mpz_mul(right.value, beta, beta);
  // Both sides of one sign: |α|√q against |β|, reversed when both are negative.
  const int magnitudes = mpz_cmp(left.value, right.value);
  return sa > 0 ? (magnitudes > 0) - (magnitudes < 0) : (magnitudes < 0) - (magnitudes > 0);
}

// Coordinate i of the point x followed by u.
double coordinate(std::span<const double> x, std::span<const double> u, std::size_t i) {
  return i < x.size() ? x[i] : u[i - x.size()];
}

}  // namespace

ExactRow::ExactRow(double absolute, double relative) : absolute_(absolute), relative_(relative) {
  mpz_init(sum_);
  mpz_init(abs_sum_);
  mpz_init(scratch_);
  mpz_init(scale_);
}

ExactRow::~ExactRow() {
  mpz_clear(sum_);
  mpz_clear(abs_sum_);
  mpz_clear(scratch_);
  mpz_clear(scale_);
}

void ExactRow::clear() {
  mpz_set_ui(sum_, 0);
  mpz_set_ui(abs_sum_, 0);
}

void ExactRow::add_product(double a, double b) {
  if (a == 0 || b == 0) return;
  set_product(scratch_, a, b, kRowUnit);
  mpz_add(sum_, sum_, scratch_);
  mpz_abs(scratch_, scratch_);
  mpz_add(abs_sum_, abs_sum_, scratch_);
}

void ExactRow::add_value(double v) {
  if (v == 0) return;
  set_value(scratch_, v, kRowUnit);
  mpz_add(sum_, sum_, scratch_);
  mpz_abs(scratch_, scratch_);
  mpz_add(abs_sum_, abs_sum_, scratch_);
}

bool ExactRow::within(double anchor, ViolationForm form) {
  set_value(scratch_, anchor, kRowUnit);
  // scale = max(|anchor|, Σ|terms|)
  mpz_abs(scale_, scratch_);
  if (mpz_cmp(abs_sum_, scale_) > 0) mpz_set(scale_, abs_sum_);
  // D = S − anchor, into the scratch integer.
  mpz_sub(scratch_, sum_, scratch_);
  const int sign = mpz_sgn(scratch_);
  if ((form == ViolationForm::above && sign <= 0) || (form == ViolationForm::below && sign >= 0)) {
    // A violation of exactly zero is within every nonnegative tolerance.
    return true;
  }
  return tolerance_holds(scratch_, scale_, absolute_, relative_, kRowUnit);
}

ExactObjective::ExactObjective() {
  mpz_init(polynomial_);
  mpz_init(norm_square_);
}

ExactObjective::~ExactObjective() {
  mpz_clear(polynomial_);
  mpz_clear(norm_square_);
}

void ExactObjective::add(const optimization::detail::ObjectiveStorage& objective, std::span<const double> x,
                         std::span<const double> u) {
  Integer term;
  const std::size_t n = x.size() + u.size();
  const auto add_product = [&](double a, double b) {
    if (a == 0 || b == 0) return;
    set_product(term.value, a, b, kObjectiveUnit);
    mpz_add(polynomial_, polynomial_, term.value);
  };
  const auto add_value = [&](double v) {
    set_value(term.value, v, kObjectiveUnit);
    mpz_add(polynomial_, polynomial_, term.value);
  };
  std::visit(Overloaded{
                 [&](const optimization::detail::LinearContent& linear) {
                   add_value(linear.offset);
                   for (std::size_t i = 0; i < n; ++i) add_product(linear.c[i], coordinate(x, u, i));
                 },
                 [&](const optimization::detail::QuadraticContent& quadratic) {
                   add_value(quadratic.offset);
                   Integer inner;
                   for (std::size_t i = 0; i < n; ++i) {
                     const double xi = coordinate(x, u, i);
                     add_product(quadratic.c[i], xi);
                     if (xi == 0) continue;
                     // ½ x_i Σ_j Q(i, j) x_j: the inner sum in units of 2^-2148, then times x_i / 2.
                     mpz_set_ui(inner.value, 0);
                     for (std::size_t j = 0; j < n; ++j) {
                       const double q = quadratic.q.coefficient(i, j);
                       const double xj = coordinate(x, u, j);
                       if (q == 0 || xj == 0) continue;
                       set_product(term.value, q, xj, kRowUnit);
                       mpz_add(inner.value, inner.value, term.value);
                     }
                     const numeric::Binary64Parts parts = numeric::decompose(xi);
                     set_significand(term.value, parts.significand);
                     mpz_mul(inner.value, inner.value, term.value);
                     // 2^-2148 × 2^e / 2 in units of 2^-3223: a shift by e + 1074 ≥ 0.
                     mpz_mul_2exp(inner.value, inner.value,
                                  static_cast<mp_bitcnt_t>(parts.exponent + kObjectiveUnit - kRowUnit - 1));
                     if (parts.sign != 0) mpz_neg(inner.value, inner.value);
                     mpz_add(polynomial_, polynomial_, inner.value);
                   }
                 },
                 [&](const optimization::detail::ResidualContent& norm) {
                   if (has_norm_) throw std::logic_error("an objective sum holds at most one residual norm");
                   has_norm_ = true;
                   // q = Σ_i r_i², r_i = Σ_j M(i, j) p_j − target_i in units of 2^-3223.
                   Integer r;
                   for (std::size_t i = 0; i < norm.map.rows(); ++i) {
                     set_value(r.value, -norm.target[i], kObjectiveUnit);
                     for (std::size_t j = 0; j < n; ++j) {
                       const double m = norm.map.coefficient(i, j);
                       const double pj = coordinate(x, u, j);
                       if (m == 0 || pj == 0) continue;
                       set_product(term.value, m, pj, kObjectiveUnit);
                       mpz_add(r.value, r.value, term.value);
                     }
                     mpz_addmul(norm_square_, r.value, r.value);
                   }
                 },
             },
             objective.content);
}

bool ExactObjective::within(double claimed, double absolute, double relative) const {
  if (!has_norm_) {
    Integer difference;
    Integer scale;
    set_value(difference.value, claimed, kObjectiveUnit);
    mpz_abs(scale.value, difference.value);
    mpz_sub(difference.value, polynomial_, difference.value);
    if (mpz_cmpabs(polynomial_, scale.value) > 0) mpz_abs(scale.value, polynomial_);
    return tolerance_holds(difference.value, scale.value, absolute, relative, kObjectiveUnit);
  }
  // The value V = P + s with s = √q. With t = M × 2^e every quantity is multiplied by 2^L, L = max(0, −e),
  // so that t 2^L is an integer. The test |V − c| ≤ a + t max(|c|, |V|) holds when |V − c| ≤ K = a + t|c|,
  // that is c − K − P ≤ s ≤ c + K − P, or when |V − c| ≤ a + t|V|, which for V ≥ 0 reads
  // (1 − t) s ≤ a + c − (1 − t) P and (1 + t) s ≥ c − a − (1 + t) P, and for V < 0 the same with 1 − t and
  // 1 + t exchanged.
  const numeric::Binary64Parts t = numeric::decompose(relative);
  const long shift = t.exponent < 0 ? -t.exponent : 0;
  Integer one;   // 2^L
  Integer tm;    // t × 2^L
  Integer c;     // c × 2^L
  Integer a;     // a × 2^L
  Integer p;     // P × 2^L
  Integer k;     // K × 2^L
  Integer beta;
  Integer product;
  mpz_set_ui(one.value, 1);
  mpz_mul_2exp(one.value, one.value, static_cast<mp_bitcnt_t>(shift));
  set_significand(tm.value, t.significand);
  mpz_mul_2exp(tm.value, tm.value, static_cast<mp_bitcnt_t>(t.exponent + shift));
  set_value(c.value, claimed, kObjectiveUnit + shift);
  set_value(a.value, absolute, kObjectiveUnit + shift);
  mpz_mul_2exp(p.value, polynomial_, static_cast<mp_bitcnt_t>(shift));
  set_value(k.value, claimed, kObjectiveUnit);
  mpz_abs(k.value, k.value);
  mpz_mul(k.value, k.value, tm.value);
  mpz_add(k.value, k.value, a.value);

  mpz_sub(beta.value, c.value, k.value);
  mpz_sub(beta.value, beta.value, p.value);
  bool holds = sqrt_compare(one.value, norm_square_, beta.value) >= 0;
  if (holds) {
    mpz_add(beta.value, c.value, k.value);
    mpz_sub(beta.value, beta.value, p.value);
    holds = sqrt_compare(one.value, norm_square_, beta.value) <= 0;
  }
  if (holds) return true;
  // The sign of V: s ≥ −P.
  mpz_neg(beta.value, p.value);
  const bool nonnegative = sqrt_compare(one.value, norm_square_, beta.value) >= 0;
  Integer minus;  // 2^L − t 2^L
  Integer plus;   // 2^L + t 2^L
  mpz_sub(minus.value, one.value, tm.value);
  mpz_add(plus.value, one.value, tm.value);
  mpz_srcptr upper_factor = nonnegative ? minus.value : plus.value;
  mpz_srcptr lower_factor = nonnegative ? plus.value : minus.value;
  // upper_factor × s ≤ a + c − upper_factor × P
  mpz_add(beta.value, a.value, c.value);
  mpz_mul(product.value, upper_factor, polynomial_);
  mpz_sub(beta.value, beta.value, product.value);
  if (sqrt_compare(upper_factor, norm_square_, beta.value) > 0) return false;
  // lower_factor × s ≥ c − a − lower_factor × P
  mpz_sub(beta.value, c.value, a.value);
  mpz_mul(product.value, lower_factor, polynomial_);
  mpz_sub(beta.value, beta.value, product.value);
  return sqrt_compare(lower_factor, norm_square_, beta.value) >= 0;
}

double ExactObjective::rounded() const {
  Integer value;
  mpz_sqrt(value.value, norm_square_);
  mpz_add(value.value, value.value, polynomial_);
  return rounded_toward_zero(value.value, kObjectiveUnit);
}

}  // namespace qel::verification
