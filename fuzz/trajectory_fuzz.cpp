// Trajectory verification of fuzzed plans on fuzzed published problems. The plan mostly follows the
// dynamics (so that the deep checks run) with a few coordinates mutated. Whatever comes in, the report
// names the problem it checked, keeps within its residual limit, records every residual consistently and
// carries only well-formed findings; nothing is thrown.
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "problem_builder.h"
#include "qel/verification/trajectory.h"

namespace {

using namespace qel;
using qel::fuzz::Reader;

// The stored point of a fixed-point domain, else a fuzzed one.
std::vector<double> pick(Reader& in, const problem::StageDomain* domain, std::size_t dimension) {
  // The reader is asked only when the domain really is a fixed point, since the type test comes
  // first in the condition. Even then it sometimes refuses the stored point, so plans that leave a
  // fixed stage are tried too.
  if (domain != nullptr) {
    if (const auto* fixed = std::get_if<problem::FixedPoint>(domain); fixed != nullptr && !in.rarely(8)) {
      return fixed->point;
    }
  }
  return in.numbers(dimension, !in.rarely(16));
}

// Rolls the state forward from an initial point, each next state being offset + A x + B u plus the
// known external term, so the plan obeys the dynamics up to rounding. Mutations come only after
// the whole roll-out, and x keeps the unmutated final state for the objective.
verification::TrajectoryWitness plan(Reader& in, const problem::PublishedProblem& p) {
  const model::SystemStorage& system = p.model();
  const std::size_t n = system.state_dimension, m = system.input_dimension, t = system.horizon();
  const problem::ProblemDefinition& d = p.definition();
  verification::TrajectoryWitness w;
  w.problem = in.rarely(16) ? in.text(4) : p.identity();

  std::vector<double> x;
  if (const auto* known = std::get_if<problem::KnownInitial>(&d.initial)) {
    x = known->state;
  } else {
    x = pick(in, &d.states.front(), n);
  }
  const auto* continuous = std::get_if<problem::ContinuousControls>(&d.controls);
  // Stays null both when the problem has no external input and when that input is of another kind;
  // the external term is then left out of the roll-out.
  const auto* known_external = d.external ? std::get_if<problem::KnownExternal>(&*d.external) : nullptr;
  std::vector<std::vector<double>> states, controls;
  for (std::size_t k = 0; k < t; ++k) {
    // Copies x before it is replaced below. With the push after the loop this gives t + 1 states
    // for t controls.
    states.push_back(x);
    std::vector<double> u = pick(in, continuous != nullptr ? &continuous->stages[k] : nullptr, m);
    const auto stage = system.transition(k);
    // The reference points into stage, so stage must stay a named local for as long as the
    // matrices are read.
    const auto& matrices = std::get<model::TransitionMatrices>(stage);
    std::vector<double> next(n, 0.0);
    for (std::size_t i = 0; i < n; ++i) {
      double v = matrices.offset[i];
      // A stored point may be shorter than the dimension: its missing coordinates count as zero
      // and surplus ones are ignored. With n = 3 and two entries in x, column 2 adds nothing.
      for (std::size_t j = 0; j < n && j < x.size(); ++j) v += matrices.a.coefficient(i, j) * x[j];
      for (std::size_t j = 0; j < m && j < u.size(); ++j) v += matrices.b.coefficient(i, j) * u[j];
      if (known_external != nullptr) {
        for (std::size_t j = 0; j < system.external_dimension; ++j) {
          v += matrices.e.coefficient(i, j) * known_external->values[k][j];
        }
      }
      next[i] = v;
    }
    controls.push_back(std::move(u));
    x = std::move(next);
  }
  states.push_back(x);

  if (in.rarely(8) && !states.empty()) states.pop_back();
  if (in.rarely(8)) controls.push_back(in.numbers(m));
  // On an empty list size() - 1 would wrap round to a huge index, so both emptiness tests must
  // stay. The list can be empty here: with horizon 0 the pop above removes the only state.
  if (in.rarely(4) && !states.empty()) {
    std::vector<double>& state = states[in.size(states.size() - 1)];
    if (!state.empty()) state[in.size(state.size() - 1)] = in.number();
  }
  w.states = states;
  w.controls = controls;
  // Evaluated at the rolled-out x, not at states.back(), so after a mutation of the last state the
  // claimed objective can disagree with the plan.
  const auto value = optimization::evaluate(p.objective(), x);
  const auto* computed = std::get_if<double>(&value);
  w.original_objective = computed != nullptr && !in.rarely(8) ? *computed : in.number();
  return w;
}

// The default branch takes the last kind, so every draw returns some support. Braced initializers
// are evaluated left to right, so one input always yields the same claim.
evidence::ClaimSupport support(Reader& in) {
  switch (in.size(3)) {
    case 0: return evidence::Unestablished{};
    case 1: return evidence::NumericalCheck{in.number(), in.number(), in.number(), "method"};
    case 2: return evidence::SymbolicProvenance{in.text(3), in.text(3)};
    default: return evidence::UncheckedCertificate{in.text(3), in.text(3)};
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const fuzz::FuzzedProblem authored = fuzz::ProblemBuilder(in, false).build();
  const auto published = fuzz::publish(authored);
  if (!published) return 0;
  const problem::ResolvedProblem& p = *published;

  verification::TrajectoryVerificationRequest request;
  request.witness = plan(in, *p);
  request.assurance = in.rarely(16) ? in.enumeration<evidence::Assurance>(2) : evidence::Assurance::numerical;
  if (in.rarely(4)) request.outcome = verification::TrajectoryOutcomeClaim{p->identity(), in.i32(), support(in), {}};
  if (in.rarely(4)) request.bounds_lower = verification::BoundEvidence{in.number(), p->identity(), support(in)};
  if (in.rarely(4)) request.bounds_upper = verification::BoundEvidence{in.number(), p->identity(), support(in)};
  if (in.rarely(4)) request.residual_limit = in.size(6);
  if (in.rarely(8)) request.membership_query_limit = in.size(2);

  // The tolerances are sometimes arbitrary numbers, so the checks below may not assume sensible
  // ones. An empty stop token can never request a stop.
  RunControl control{std::stop_token{}, std::nullopt, in.rarely(16) ? in.number() : 1e-8,
                     in.rarely(16) ? in.number() : 1e-8};
  const verification::TrajectoryVerificationReport report = verification::verify_trajectory(p, request, control);
  QEL_FUZZ_REQUIRE(report.problem_identity == p->identity());
  // The limit may be 0, and then the report must list no residual.
  QEL_FUZZ_REQUIRE(report.residuals.size() <= request.residual_limit);
  for (const verification::ResidualEntry& r : report.residuals) {
    QEL_FUZZ_REQUIRE(!r.field.empty());
    // Written as negations so that a NaN violation or scale is accepted. The next check then
    // requires such an entry to be unsatisfied, because a comparison with NaN is false.
    QEL_FUZZ_REQUIRE(!(r.violation < 0.0) && !(r.scale < 0.0));
    QEL_FUZZ_REQUIRE(r.satisfied == (r.tolerance >= r.violation));
  }
  for (const Diagnostic& d : report.diagnostics) QEL_FUZZ_REQUIRE(fuzz::well_formed(d));
  // Holds in one direction only: when both checks pass, no listed residual may be violated, but a
  // failed check need not show a violated entry.
  if (report.termination == Termination::completed && report.feasibility == CheckStatus::numerical_pass &&
      report.objective == CheckStatus::numerical_pass) {
    for (const verification::ResidualEntry& r : report.residuals) QEL_FUZZ_REQUIRE(r.satisfied);
  }

  // A request that carries nothing but the witness verifies exactly as the witness entry does.
  const verification::TrajectoryVerificationRequest plain(request.witness);
  // Compares values, not whether a field was drawn: a drawn limit that equals the default still
  // qualifies.
  if (request.assurance == plain.assurance && !request.outcome && !request.bounds_lower && !request.bounds_upper &&
      request.residual_limit == plain.residual_limit &&
      request.membership_query_limit == plain.membership_query_limit) {
    const verification::TrajectoryVerificationReport direct =
        verification::verify_trajectory(p, request.witness, control);
    QEL_FUZZ_REQUIRE(direct.termination == report.termination && direct.bindings == report.bindings &&
                     direct.feasibility == report.feasibility && direct.objective == report.objective);
    QEL_FUZZ_REQUIRE(direct.residuals == report.residuals && direct.diagnostics == report.diagnostics);
    // Only the presence of the recomputed objective is compared, not its value.
    QEL_FUZZ_REQUIRE(direct.recomputed_objective.has_value() == report.recomputed_objective.has_value());
  }
  return 0;
}
