#include "qel/plan/stage_membership.h"

#include <cmath>
#include <cstddef>
#include <variant>

#include "qel/numeric/rows_verdict.h"

namespace qel::plan {
namespace {

using numeric::RowClass;
using numeric::RowsVerdict;

constexpr const char* kMembership = "reachable_plan.membership";

CheckStatus refuse(ReachablePlanResult& result, Severity severity, const char* field, const char* message,
                   CheckStatus status) {
  result.diagnostics.push_back(make_diagnostic(severity, field, message));
  return status;
}

// Inequality rows first, then equality rows; a stop is reported where it is observed, the membership
// findings after the verdict. A stop leaves `membership` as it is.
CheckStatus check_h_membership(const sets::HPolyhedron& h, std::span<const double> state, ReachablePlanResult& result,
                               const RunControl& control) {
  const auto stop_requested = [&result, &control] { return !observe_run_control(result, control); };
  RowsVerdict verdict =
      numeric::rows_verdict(h.inequality_matrix, h.inequality_rhs, state, RowClass::inequality, stop_requested);
  if (verdict == RowsVerdict::hold) {
    verdict = numeric::rows_verdict(h.equality_matrix, h.equality_rhs, state, RowClass::equality, stop_requested);
  }
  switch (verdict) {
    case RowsVerdict::hold:
      return CheckStatus::numerical_pass;
    case RowsVerdict::violated:
      result.membership = refuse(result, Severity::refuted, kMembership,
                                 "selected stage state is outside the admitted inner set", CheckStatus::violation);
      break;
    case RowsVerdict::out_of_range:
      result.membership = refuse(result, Severity::unsupported, kMembership,
                                 "exact native H membership arithmetic exceeded its checked range",
                                 CheckStatus::unsupported);
      break;
    case RowsVerdict::stopped:
      break;
  }
  return result.membership;
}

}  // namespace

CheckStatus check_stage_membership(const sets::SetHandle& output, std::span<const double> state,
                                   ReachablePlanResult& result, const RunControl& control) {
  for (const double v : state) {
    if (!std::isfinite(v)) {
      return refuse(result, Severity::invalid, "reachable_plan.state", "stage state has nonfinite coordinates",
                    CheckStatus::invalid_input);
    }
  }
  // Read in place: the caller's handle keeps the set alive for the whole check.
  const sets::detail::Storage* const set = sets::native_storage(output);
  if (set == nullptr) {
    // The set's own finding is dropped: to this check a foreign or edited set is simply not native data.
    return refuse(result, Severity::unsupported, kMembership, "inner output is not native set data",
                  CheckStatus::unsupported);
  }
  // Every native matrix has as many columns, and a point as many coordinates, as the set's dimension: a state
  // of another length would be read past its end or past the set's data.
  if (state.size() != output.ambient_dimension) {
    return refuse(result, Severity::invalid, "reachable_plan.state", "missing or malformed selected stage state",
                  CheckStatus::invalid_input);
  }
  const sets::SetContent& content = set->content;
  if (std::holds_alternative<sets::WholeSpace>(content)) {
    return CheckStatus::numerical_pass;
  }
  const auto* v_set = std::get_if<sets::VPolyhedron>(&content);
  if (std::holds_alternative<sets::EmptySet>(content) || (v_set != nullptr && v_set->vertices.rows() == 0)) {
    return refuse(result, Severity::refuted, kMembership, "empty inner set has no member", CheckStatus::violation);
  }
  if (const auto* singleton = std::get_if<sets::Singleton>(&content)) {
    for (std::size_t i = 0; i < state.size(); ++i) {
      if (!(state[i] == singleton->point[i])) {
        return refuse(result, Severity::refuted, kMembership, "selected stage state differs from inner singleton",
                      CheckStatus::violation);
      }
    }
    return CheckStatus::numerical_pass;
  }
  if (v_set != nullptr) {
    return refuse(result, Severity::unsupported, kMembership,
                  "no independent native membership check for the inner representation", CheckStatus::unsupported);
  }
  return check_h_membership(std::get<sets::HPolyhedron>(content), state, result, control);
}

}  // namespace qel::plan
