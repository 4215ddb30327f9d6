#include "qel/solvers/internal/glpk_lp_method.h"

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cmath>
#include <cstddef>
#include <iterator>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/lp/farkas_certificate.h"
#include "qel/solvers/internal/certificate_search.h"
#include "qel/solvers/internal/exact_basis.h"
#include "qel/solvers/internal/glpk_problem.h"
#include "qel/solvers/internal/glpk_proposal.h"

namespace qel::solvers {
namespace {

using detail::BasisStatus;
using detail::BinaryScales;
using detail::ExactWork;
using detail::GlpkProblem;
using detail::LinearForm;
using detail::Proposal;
using detail::SolveEnd;
using detail::SolveOutcome;

// GLPK indexes from 1 with int; index 0 is unused.
constexpr std::size_t kLargestGlpkCount = static_cast<std::size_t>(INT_MAX) - 1;

bool fits_glpk(const lp::LinearProgram& program) {
  const auto* csr = std::get_if<numeric::CsrMatrix>(&program.constraints().storage());
  if (csr == nullptr) return false;
  // The Farkas system has one column per present endpoint (two per row and variable at most) and one row
  // per variable plus the normalisation; its matrix holds at most twice the entries plus the endpoints.
  const std::size_t rows = program.rows().size();
  const std::size_t cols = program.variables().size();
  const std::size_t entries = csr->values.size();
  const std::size_t limit = kLargestGlpkCount / 4;
  return rows <= limit && cols <= limit && entries <= limit && rows + cols <= limit;
}

LinearForm primal_form(const lp::LinearProgram& program) {
  const auto& csr = std::get<numeric::CsrMatrix>(program.constraints().storage());
  LinearForm form;
  form.rows = csr.rows;
  form.cols = csr.cols;
  form.offsets = csr.offsets;
  form.indices = csr.indices;
  form.values = csr.values;
  form.row_bounds.assign(program.rows().begin(), program.rows().end());
  form.col_bounds.assign(program.variables().begin(), program.variables().end());
  form.objective.assign(program.objective().values().begin(), program.objective().values().end());
  return form;
}

// Which endpoint a column of the Farkas system multiplies.
enum class Endpoint { row_lower, row_upper, variable_lower, variable_upper };

struct FarkasColumn {
  Endpoint endpoint;
  std::size_t index;  // the row or variable of the program
};

// The Farkas system of a program with m rows and n variables: nonnegative multipliers of every present
// endpoint with Aᵀ(row_lower − row_upper) + variable_lower − variable_upper = 0 (n rows) and
// l_rᵀ row_lower − u_rᵀ row_upper + l_vᵀ variable_lower − u_vᵀ variable_upper = 1 (the last row). It is
// feasible exactly when the program is infeasible.
struct FarkasSystem {
  LinearForm form;
  std::vector<FarkasColumn> columns;
};

FarkasSystem farkas_system(const lp::LinearProgram& program) {
  const auto& csr = std::get<numeric::CsrMatrix>(program.constraints().storage());
  const std::size_t n = csr.cols;
  FarkasSystem system;
  // (row, column, value) triplets, sorted into rows afterwards.
  std::vector<std::tuple<std::size_t, std::size_t, double>> entries;
  const auto add_column = [&](Endpoint endpoint, std::size_t index) {
    system.columns.push_back({endpoint, index});
    return system.columns.size() - 1;
  };
  for (std::size_t i = 0; i < csr.rows; ++i) {
    const Interval& bounds = program.rows()[i];
    for (const bool upper : {false, true}) {
      const std::optional<double>& endpoint = upper ? bounds.upper : bounds.lower;
      if (!endpoint) continue;
      const std::size_t column = add_column(upper ? Endpoint::row_upper : Endpoint::row_lower, i);
      for (std::size_t k = csr.offsets[i]; k < csr.offsets[i + 1]; ++k) {
        entries.emplace_back(csr.indices[k], column, upper ? -csr.values[k] : csr.values[k]);
      }
      if (*endpoint != 0.0) entries.emplace_back(n, column, upper ? -*endpoint : *endpoint);
    }
  }
  for (std::size_t j = 0; j < n; ++j) {
    const Interval& bounds = program.variables()[j];
    for (const bool upper : {false, true}) {
      const std::optional<double>& endpoint = upper ? bounds.upper : bounds.lower;
      if (!endpoint) continue;
      const std::size_t column = add_column(upper ? Endpoint::variable_upper : Endpoint::variable_lower, j);
      entries.emplace_back(j, column, upper ? -1.0 : 1.0);
      if (*endpoint != 0.0) entries.emplace_back(n, column, upper ? -*endpoint : *endpoint);
    }
  }
  std::sort(entries.begin(), entries.end());
  LinearForm& form = system.form;
  form.rows = n + 1;
  form.cols = system.columns.size();
  form.offsets.assign(form.rows + 1, 0);
  for (const auto& [row, column, value] : entries) {
    ++form.offsets[row + 1];
    form.indices.push_back(column);
    form.values.push_back(value);
  }
  for (std::size_t r = 0; r < form.rows; ++r) form.offsets[r + 1] += form.offsets[r];
  form.row_bounds.assign(n, Interval{0.0, 0.0});
  form.row_bounds.push_back(Interval{1.0, 1.0});
  form.col_bounds.assign(form.cols, Interval{0.0, std::nullopt});
  form.objective.assign(form.cols, 0.0);
  return system;
}

lp::LPResult result_for(const lp::LinearProgram& program, lp::LPOutcome outcome, std::string message) {
  lp::LPResult result;
  result.termination = Termination::completed;
  result.claim = lp::OutcomeClaim{program.problem_id(), program.program_id(), outcome, evidence::Unestablished{}, {}};
  result.message = std::move(message);
  return result;
}

lp::LPResult stopped_result(const lp::LinearProgram& program, Termination termination) {
  lp::LPResult result = result_for(program, lp::LPOutcome::undetermined,
                                   termination == Termination::cancelled ? "cancelled during the LP solve"
                                                                         : "deadline reached during the LP solve");
  result.termination = termination;
  return result;
}

lp::LPResult solved_result(const lp::LinearProgram& program, const std::vector<mpq_class>& exact) {
  lp::LPResult result =
      result_for(program, lp::LPOutcome::solved, "feasible: the basic solution holds in exact rational arithmetic");
  std::vector<double> candidate(exact.size());
  // Truncation toward zero keeps a nonnegative exact value nonnegative.
  for (std::size_t j = 0; j < exact.size(); ++j) {
    candidate[j] = exact[j].get_d();
    if (!std::isfinite(candidate[j])) {
      result.message = "feasible in exact rational arithmetic; the point lies beyond binary64 range";
      return result;
    }
  }
  result.candidate = std::move(candidate);
  return result;
}

// GLPK's vertex of the Farkas system that minimises the sum of the row multipliers, when its basis holds
// exactly.
std::optional<std::vector<mpq_class>> propose_least_rows(const FarkasSystem& system, ExactWork& work) {
  LinearForm form = system.form;
  for (std::size_t k = 0; k < system.columns.size(); ++k) {
    const Endpoint endpoint = system.columns[k].endpoint;
    if (endpoint == Endpoint::row_lower || endpoint == Endpoint::row_upper) form.objective[k] = 1.0;
  }
  Proposal proposal = detail::propose(form, work);
  if (proposal.end != SolveEnd::optimal || !proposal.holds) return std::nullopt;
  return std::move(proposal.values->cols);
}

// Exact Farkas multipliers laid out as the certificate's four sequences one after the other: row_lower,
// row_upper (m each), variable_lower, variable_upper (n each).
using Multipliers = std::vector<mpq_class>;
// The same as integers, a positive multiple of the exact multipliers.
using IntegerMultipliers = std::vector<mpz_class>;

// The multipliers of a Farkas system solution, one value per system column.
Multipliers laid_out(const lp::LinearProgram& program, const FarkasSystem& system,
                     const std::vector<mpq_class>& solution) {
  const std::size_t m = program.rows().size();
  const std::size_t n = program.variables().size();
  Multipliers multipliers(2 * m + 2 * n);
  for (std::size_t k = 0; k < system.columns.size(); ++k) {
    const FarkasColumn& column = system.columns[k];
    switch (column.endpoint) {
      case Endpoint::row_lower: multipliers[column.index] = solution[k]; break;
      case Endpoint::row_upper: multipliers[m + column.index] = solution[k]; break;
      case Endpoint::variable_lower: multipliers[2 * m + column.index] = solution[k]; break;
      case Endpoint::variable_upper: multipliers[2 * m + n + column.index] = solution[k]; break;
    }
  }
  return multipliers;
}

}  // namespace

namespace detail {

__extension__ using SignedWide = __int128;
__extension__ using UnsignedWide = unsigned __int128;

bool small_combination(const numeric::CsrMatrix& csr, std::span<const mpz_class> y, long lowest,
                       std::vector<mpz_class>& s) {
  thread_local std::vector<SignedWide> sums;
  sums.assign(csr.cols, 0);
  for (std::size_t i = 0; i < csr.rows; ++i) {
    if (sgn(y[i]) == 0) continue;
    if (!mpz_fits_slong_p(y[i].get_mpz_t())) return false;
    const SignedWide yi = mpz_get_si(y[i].get_mpz_t());
    for (std::size_t k = csr.offsets[i]; k < csr.offsets[i + 1]; ++k) {
      const detail::Binary64Parts a = detail::binary64_parts(csr.values[k]);
      if (a.significand == 0) continue;
      const long scale = a.exponent - lowest;
      const auto bits = static_cast<long>(std::bit_width(static_cast<std::uint64_t>(std::abs(a.significand))));
      if (scale + bits > 62) return false;
      // Both factors are below 2^63 in magnitude, so the product fits.
      const SignedWide term = SignedWide{a.significand * (std::int64_t{1} << scale)} * yi;
      SignedWide& sum = sums[csr.indices[k]];
      if (__builtin_sub_overflow(sum, term, &sum)) return false;
    }
  }
  for (std::size_t j = 0; j < csr.cols; ++j) {
    const SignedWide v = sums[j];
    if (v == 0) continue;
    // |v| ≤ 2^127, taken in unsigned arithmetic (a sum may end at exactly −2^127, which has no signed
    // negation); the magnitude is then read in two 64-bit halves.
    const auto bits = static_cast<UnsignedWide>(v);
    const UnsignedWide magnitude = v < 0 ? UnsignedWide{0} - bits : bits;
    mpz_set_ui(s[j].get_mpz_t(), static_cast<unsigned long>(magnitude >> 64));
    mpz_mul_2exp(s[j].get_mpz_t(), s[j].get_mpz_t(), 64);
    mpz_add_ui(s[j].get_mpz_t(), s[j].get_mpz_t(), static_cast<unsigned long>(magnitude));
    if (v < 0) mpz_neg(s[j].get_mpz_t(), s[j].get_mpz_t());
  }
  return true;
}

}  // namespace detail

namespace {

// The multipliers of a row combination y, given as integers (a positive multiple of y): the lower endpoint
// of a row where y > 0 and its upper endpoint where y < 0, then each variable's endpoint by the sign of
// s = −Aᵀy in the same way, so that stationarity holds by construction. They come back as integers, a
// positive multiple of those values (a certificate is one up to positive scale), with each binary64
// coefficient an integer odd significand at the matrix's lowest exponent, in 128-bit integers when they
// fit. Nullopt when an endpoint so named is absent.
std::optional<IntegerMultipliers> farkas_multipliers(const lp::LinearProgram& program, std::span<const mpz_class> y) {
  const auto& csr = std::get<numeric::CsrMatrix>(program.constraints().storage());
  const std::size_t m = csr.rows;
  const std::size_t n = csr.cols;
  long lowest = 0;  // the least exponent of a coefficient's odd significand, capped at 0
  for (const double a : csr.values) {
    if (a != 0.0) lowest = std::min(lowest, detail::binary64_parts(a).exponent);
  }
  const auto shift = static_cast<mp_bitcnt_t>(-lowest);
  // Y = y · 2^shift, and S = −Aᵀ y · 2^shift; each coefficient a · 2^shift is an integer below 2^2200.
  std::vector<mpz_class> rows(m);
  std::vector<mpz_class> s(n);
  if (!detail::small_combination(csr, y, lowest, s)) {
    mpz_class coefficient;
    for (std::size_t i = 0; i < m; ++i) {
      if (sgn(y[i]) == 0) continue;
      for (std::size_t k = csr.offsets[i]; k < csr.offsets[i + 1]; ++k) {
        const detail::Binary64Parts a = detail::binary64_parts(csr.values[k]);
        if (a.significand == 0) continue;
        mpz_set_si(coefficient.get_mpz_t(), a.significand);
        mpz_mul_2exp(coefficient.get_mpz_t(), coefficient.get_mpz_t(), static_cast<mp_bitcnt_t>(a.exponent - lowest));
        mpz_submul(s[csr.indices[k]].get_mpz_t(), coefficient.get_mpz_t(), y[i].get_mpz_t());
      }
    }
  }
  for (std::size_t i = 0; i < m; ++i) {
    if (sgn(y[i]) != 0) mpz_mul_2exp(rows[i].get_mpz_t(), y[i].get_mpz_t(), shift);
  }
  // A positive combination multiplies the lower endpoint, a negative one the upper; false when that endpoint
  // is absent.
  IntegerMultipliers multipliers(2 * m + 2 * n);
  const auto place = [&](mpz_class& value, const Interval& bounds, std::size_t lower_slot, std::size_t upper_slot) {
    const int sign = sgn(value);
    if (sign == 0) return true;
    if (!(sign > 0 ? bounds.lower : bounds.upper)) return false;
    if (sign < 0) mpz_neg(value.get_mpz_t(), value.get_mpz_t());
    swap(multipliers[sign > 0 ? lower_slot : upper_slot], value);
    return true;
  };
  for (std::size_t i = 0; i < m; ++i) {
    if (!place(rows[i], program.rows()[i], i, m + i)) return std::nullopt;
  }
  for (std::size_t j = 0; j < n; ++j) {
    if (!place(s[j], program.variables()[j], 2 * m + j, 2 * m + n + j)) return std::nullopt;
  }
  return multipliers;
}

// Whether a row combination y certainly names an absent endpoint, so that `farkas_multipliers` would
// refuse it: a row whose sign asks for an absent bound (exact), or a variable whose s_j = −A_jᵀy, summed in
// binary64 from y rounded, has a sign beyond the sum's error bound that asks for an absent bound. An
// uncertain sign is never a refusal; the exact construction decides those.
bool surely_misplaced(const lp::LinearProgram& program, std::span<const mpz_class> y) {
  const auto& csr = std::get<numeric::CsrMatrix>(program.constraints().storage());
  const auto asks_absent = [](int sign, const Interval& bounds) {
    return (sign > 0 && !bounds.lower) || (sign < 0 && !bounds.upper);
  };
  thread_local std::vector<double> sums;
  thread_local std::vector<double> magnitudes;
  sums.assign(csr.cols, 0.0);
  magnitudes.assign(csr.cols, 0.0);
  for (std::size_t i = 0; i < csr.rows; ++i) {
    const int sign = sgn(y[i]);
    if (sign == 0) continue;
    if (asks_absent(sign, program.rows()[i])) return true;
    const double yi = mpz_get_d(y[i].get_mpz_t());
    for (std::size_t k = csr.offsets[i]; k < csr.offsets[i + 1]; ++k) {
      const double term = csr.values[k] * yi;
      sums[csr.indices[k]] -= term;
      magnitudes[csr.indices[k]] += std::abs(term);
    }
  }
  // Each rounded term and each addition errs by at most 2^-53 of the magnitudes summed so far; a margin of
  // (rows + 4) · 2^-52 of the total covers them. Sums near the underflow range are left to the exact test.
  const double margin = (static_cast<double>(csr.rows) + 4.0) * 0x1p-52;
  for (std::size_t j = 0; j < csr.cols; ++j) {
    if (!(magnitudes[j] > 0x1p-900 && magnitudes[j] < 0x1p900)) continue;
    if (std::abs(sums[j]) <= margin * magnitudes[j]) continue;
    if (asks_absent(sums[j] > 0 ? 1 : -1, program.variables()[j])) return true;
  }
  return false;
}

// The binary64 multiple of exact multipliers as a certificate, when there is one and the library's own exact
// check accepts it; a certificate it refuses is never handed out.
template <typename Exact>
std::optional<evidence::FarkasCertificate> accepted_certificate(const lp::LinearProgram& program,
                                                            const std::vector<Exact>& multipliers) {
  const auto m = static_cast<std::ptrdiff_t>(program.rows().size());
  const auto n = static_cast<std::ptrdiff_t>(program.variables().size());
  if (const std::optional<std::vector<double>> scaled =
          detail::binary64_multiples(std::span<const Exact>(multipliers))) {
    const auto begin = scaled->begin();
    evidence::FarkasCertificate certificate;
    certificate.problem_id = program.problem_id();
    certificate.program_id = program.program_id();
    certificate.row_lower.assign(begin, begin + m);
    certificate.row_upper.assign(begin + m, begin + 2 * m);
    certificate.variable_lower.assign(begin + 2 * m, begin + 2 * m + n);
    certificate.variable_upper.assign(begin + 2 * m + n, begin + 2 * m + 2 * n);
    if (std::holds_alternative<evidence::FarkasCertificate>(lp::check_farkas_certificate(program, certificate))) {
      return certificate;
    }
  }
  // No multiple of the combination is a certificate: the absorbing row may take the rounding.
  std::vector<mpq_class> y(static_cast<std::size_t>(m));
  for (std::size_t i = 0; i < y.size(); ++i) {
    y[i] = mpq_class(multipliers[i]) - mpq_class(multipliers[i + static_cast<std::size_t>(m)]);
  }
  return detail::absorbed_certificate(program, y);
}

lp::LPResult certified_result(const lp::LinearProgram& program, evidence::FarkasCertificate certificate) {
  lp::LPResult result = result_for(program, lp::LPOutcome::infeasible,
                                   "infeasible: exact Farkas certificate with binary64 multipliers");
  result.claim.support = std::move(certificate);
  return result;
}

// The infeasible answer for exact Farkas multipliers. When they have no accepted binary64 multiple, GLPK's
// vertex of the Farkas system is tried when it holds exactly (unless it gave the multipliers), then the one
// of least total row multiplier: sparser rows tend to need fewer bits. Past that bounded effort the claim
// stays unestablished.
// The Farkas system is built here when the caller has none.
template <typename Exact>
lp::LPResult infeasible_result(const lp::LinearProgram& program, const std::vector<Exact>& multipliers,
                               ExactWork& work, const FarkasSystem* given = nullptr,
                               bool from_glpk_vertex = false) {
  if (std::optional<evidence::FarkasCertificate> certificate = accepted_certificate(program, multipliers)) {
    return certified_result(program, std::move(*certificate));
  }
  std::optional<FarkasSystem> built;
  const FarkasSystem& system = given != nullptr ? *given : built.emplace(farkas_system(program));
  if (!from_glpk_vertex) {
    const Proposal vertex = detail::propose(system.form, work);
    if (vertex.holds && vertex.end == SolveEnd::optimal) {
      if (std::optional<evidence::FarkasCertificate> certificate =
              accepted_certificate(program, laid_out(program, system, vertex.values->cols))) {
        return certified_result(program, std::move(*certificate));
      }
    }
  }
  if (const std::optional<std::vector<mpq_class>> sparse = propose_least_rows(system, work)) {
    if (std::optional<evidence::FarkasCertificate> certificate =
            accepted_certificate(program, laid_out(program, system, *sparse))) {
      return certified_result(program, std::move(*certificate));
    }
  }
  return result_for(program, lp::LPOutcome::infeasible,
                    "infeasible in exact rational arithmetic; no binary64 Farkas certificate was found");
}

bool is_feasibility_program(const lp::LinearProgram& program) {
  const std::span<const double> c = program.objective().values();
  return std::all_of(c.begin(), c.end(), [](double v) { return v == 0.0; });
}

// A point found exactly without GLPK's optimal basis: solved for a feasibility program, else `other`.
lp::LPResult point_result(const lp::LinearProgram& program, const std::vector<mpq_class>& point) {
  lp::LPResult result = solved_result(program, point);
  if (!is_feasibility_program(program)) {
    result.claim.outcome = lp::LPOutcome::other;
    result.message = "feasible in exact rational arithmetic; optimality not established";
  }
  return result;
}

// The answer for a proposal whose exact basic solution keeps every bound.
lp::LPResult holding_result(const lp::LinearProgram& program, const Proposal& proposal) {
  if (proposal.end == SolveEnd::optimal) return solved_result(program, proposal.values->cols);
  if (proposal.end == SolveEnd::unbounded) {
    return result_for(program, lp::LPOutcome::unbounded, "unbounded by GLPK's simplex on an exactly feasible basis");
  }
  return point_result(program, proposal.values->cols);
}

// A final basis whose exact solution breaks a bound may be phase-1 optimal in exact arithmetic (GLPK ends
// there when it finds no point), or have a tableau row of one broken bound that no nonbasic variable can
// mend: the phase-1 row multipliers of the full cost, or of each broken bound alone, are then a Farkas
// combination. All of them come from one exact elimination of the basis's size; each is accepted only
// through the certificate check.
std::optional<evidence::FarkasCertificate> phase_one_certificate(const lp::LinearProgram& program,
                                                                 const LinearForm& form, const Proposal& proposal,
                                                                 ExactWork& work) {
  if (!proposal.values) return std::nullopt;
  for (const std::vector<mpz_class>& y :
       detail::phase_one_candidates(form, proposal.row_status, proposal.col_status, *proposal.values, work)) {
    if (surely_misplaced(program, y)) continue;
    const std::optional<IntegerMultipliers> multipliers = farkas_multipliers(program, y);
    if (!multipliers) continue;
    if (auto certificate = accepted_certificate(program, *multipliers)) return certificate;
  }
  return std::nullopt;
}

}  // namespace

namespace detail {

LPQueryResult solve_program(const lp::LinearProgram& program, const RunControl& control, MethodSteps steps) {
  ExactWork work;
  work.control = control;
  return solve_program(program, work, steps);
}

namespace {

LPQueryResult solve_as_given(const lp::LinearProgram& program, ExactWork& work, MethodSteps steps);

// Programs whose binary scales all lie within 2^±kNearScale are not solved again scaled.
constexpr int kNearScale = 32;

int largest_scale(const BinaryScales& scales) {
  int largest = 0;
  for (const int v : scales.rows) largest = std::max(largest, std::abs(v));
  for (const int v : scales.cols) largest = std::max(largest, std::abs(v));
  return largest;
}

}  // namespace

LPQueryResult solve_program(const lp::LinearProgram& program, ExactWork& work, MethodSteps steps) {
  LPQueryResult answer = solve_as_given(program, work, steps);
  auto* result = std::get_if<lp::LPResult>(&answer);
  if (result == nullptr || result->termination != Termination::completed ||
      result->claim.outcome != lp::LPOutcome::infeasible ||
      std::holds_alternative<evidence::FarkasCertificate>(result->claim.support)) {
    return answer;
  }
  // Infeasible, yet no certificate: the same program with its rows and columns scaled by powers of two,
  // exactly, may be one on which GLPK and the exact phases find one; it maps back exactly.
  // Only data far from 1 gains from it (GLPK's tolerances are absolute); a program within 2^±32 is solved
  // once: its scaled form decides about 1 % more of the nonmembers of full-mantissa data, at twice the time
  // of those it leaves undecided.
  const std::optional<BinaryScales> scales = equilibrating_scales(program);
  if (!scales || largest_scale(*scales) <= kNearScale) return answer;
  const std::optional<lp::LinearProgram> scaled = scaled_program(program, *scales);
  if (!scaled) return answer;
  LPQueryResult scaled_answer = solve_as_given(*scaled, work, steps);
  if (work.ended()) return scaled_answer;
  if (const auto* scaled_result = std::get_if<lp::LPResult>(&scaled_answer)) {
    if (const auto* certificate = std::get_if<evidence::FarkasCertificate>(&scaled_result->claim.support)) {
      if (std::optional<evidence::FarkasCertificate> mapped = unscaled_certificate(program, *scales, *certificate)) {
        return certified_result(program, std::move(*mapped));
      }
    }
  }
  return answer;
}

namespace {

LPQueryResult solve_as_given(const lp::LinearProgram& program, ExactWork& work, MethodSteps steps) {
  if (!fits_glpk(program)) {
    return std::vector<Diagnostic>{
        make_diagnostic(Severity::unsupported, "lp.size", "program exceeds the solver's index range")};
  }
  if (const std::optional<Termination> stop = observe(work.control)) return stopped_result(program, *stop);
  const LinearForm form = primal_form(program);
  // Every exact phase observes the run control through `work`; one that halted ends the query.
  const auto halted = [&]() -> LPQueryResult {
    if (work.stop) return stopped_result(program, *work.stop);
    return std::vector<Diagnostic>{
        make_diagnostic(Severity::unsupported, "lp.exact_work", std::string(kExactWorkMessage))};
  };
  // An infeasible answer without a certificate from work that halted is the halt's answer.
  const auto finished = [&](lp::LPResult result) -> LPQueryResult {
    if (work.ended() && !std::holds_alternative<evidence::FarkasCertificate>(result.claim.support)) return halted();
    return result;
  };

  // GLPK proposes; a proposal counts only when its basis holds in exact rational arithmetic.
  const Proposal primal = propose(form, work);
  if (primal.end == SolveEnd::stopped) return stopped_result(program, primal.termination);
  if (work.ended()) return halted();
  if (primal.holds) return holding_result(program, primal);
  // The final basis's own Farkas candidates come first: one exact elimination, no further solve. When they
  // fail, GLPK stopped on a point feasible only within its tolerance, and the correction form, where the
  // violation is of order one, is solved from that basis.
  if (auto certificate = phase_one_certificate(program, form, primal, work)) {
    return certified_result(program, std::move(*certificate));
  }
  if (work.ended()) return halted();
  if (steps.refinement && primal.values) {
    Proposal last = primal;
    for (int round = 0; round < kRefinementRounds; ++round) {
      Proposal next = refine(form, last, work);
      if (next.end == SolveEnd::stopped) return stopped_result(program, next.termination);
      if (work.ended()) return halted();
      if (!next.values) break;
      if (next.holds) return holding_result(program, next);
      // The same basis again has the same candidates and the same correction form.
      if (next.row_status == last.row_status && next.col_status == last.col_status) break;
      if (auto certificate = phase_one_certificate(program, form, next, work)) {
        return certified_result(program, std::move(*certificate));
      }
      if (work.ended()) return halted();
      last = std::move(next);
    }
  }
  if (!steps.exact_search) {
    return result_for(program, lp::LPOutcome::other,
                      "GLPK's proposals did not decide and the exact search was not run");
  }
  // GLPK's proposal did not decide the program: decide exactly. The program is searched first; when it has
  // no point, the search's own multipliers give the Farkas solution where the program's form allows.
  const detail::ExactSearch point = detail::exact_feasible_point(form, work);
  if (work.ended()) return halted();
  if (point.point) return point_result(program, *point.point);
  if (point.attempted && point.row_multipliers) {
    if (const std::optional<IntegerMultipliers> multipliers =
            farkas_multipliers(program, detail::integer_multiple(*point.row_multipliers))) {
      return finished(infeasible_result(program, *multipliers, work));
    }
  }
  const FarkasSystem system = farkas_system(program);
  // Otherwise GLPK's proposal for the Farkas system may hold, and failing that the Farkas system is
  // searched, which has a point exactly when the program has none.
  const Proposal dual = detail::propose(system.form, work);
  if (dual.end == SolveEnd::stopped) return stopped_result(program, dual.termination);
  if (work.ended()) return halted();
  if (dual.holds && dual.end == SolveEnd::optimal) {
    return finished(infeasible_result(program, laid_out(program, system, dual.values->cols), work, &system, true));
  }
  const detail::ExactSearch multipliers = detail::exact_feasible_point(system.form, work);
  if (work.ended()) return halted();
  if (multipliers.point) {
    return finished(infeasible_result(program, laid_out(program, system, *multipliers.point), work, &system));
  }
  return result_for(program, lp::LPOutcome::other,
                    "GLPK's proposal did not hold and the program is too large to settle exactly");
}

}  // namespace

}  // namespace detail

registry::OutputSpec lp_result_output() {
  return registry::OutputSpec{"qel.lp.result", 0, std::nullopt, std::nullopt, std::nullopt};
}

registry::Registration<registry::LPPort> glpk_lp_registration() {
  registry::Registration<registry::LPPort> registration;
  registration.method_id = std::string(kGlpkMethodId);
  registration.version = std::string(kGlpkMethodVersion);
  registration.capability = [](const lp::LinearProgram& program,
                               const registry::Requirements&) -> registry::CapabilityAnswer {
    if (!fits_glpk(program)) {
      return std::vector<Diagnostic>{
          make_diagnostic(Severity::unsupported, "lp.size", "program exceeds the solver's index range")};
    }
    return registry::Offer{lp_result_output()};
  };
  registration.factory = [](const lp::LinearProgram&) -> std::unique_ptr<LPWorkspace> {
    return std::make_unique<GlpkLPWorkspace>();
  };
  return registration;
}

registry::AdmissionResult admit_glpk_lp_method() {
  registry::MethodSubject subject{std::string(kLPPortName), std::string(kGlpkMethodId), std::nullopt,
                                  std::pair{std::string(kGlpkMethodId), std::string(kGlpkMethodVersion)}};
  return registry::admit_lp_method(glpk_lp_registration(), registry::Requirements{0, lp_result_output(), false},
                                   std::move(subject));
}

GlpkLPWorkspace::~GlpkLPWorkspace() = default;

LPQueryResult GlpkLPWorkspace::run(const std::shared_ptr<const lp::LinearProgram>& program,
                                   const RunControl& control) {
  return detail::solve_program(*program, control, detail::MethodSteps{});
}

}  // namespace qel::solvers
