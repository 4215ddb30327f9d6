// The authored components of a planning problem (initial condition, controls, external inputs, temporal
// constraints across the trajectory), their checks against a validated system model, and the immutable
// storage records that a published problem keeps.
//
// Every tagged union here has a fixed tag order that the canonical problem identity and trajectory
// verification rely on. Each `resolve_*` operation checks its component in a fixed order and returns either
// a shared immutable storage record or exactly one Diagnostic for the first failed rule; it never throws for
// bad input, never reads past an authored sequence whatever sizes the author declared, and checks every size
// computation for overflow before using it. Diagnostics passed on from `sets::native_set` and
// `numeric::make_csr_matrix` keep their own severity; all others are `invalid`.
// Equality of authored components compares coordinates as IEEE values, as stage domains do.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/core/interval.h"
#include "qel/model/system_model.h"
#include "qel/numeric/matrix.h"
#include "qel/problem/stage_domain.h"

namespace qel::problem {

// The initial state x0 is given.
struct KnownInitial {
  std::vector<double> state;

  friend bool operator==(const KnownInitial&, const KnownInitial&) = default;
};

// The initial state ranges over a domain under a quantifier.
struct QuantifiedInitial {
  StageDomain domain;
  Quantifier quantifier{};

  friend bool operator==(const QuantifiedInitial&, const QuantifiedInitial&) = default;
};

using InitialCondition = std::variant<KnownInitial, QuantifiedInitial>;

static_assert(std::is_same_v<std::variant_alternative_t<0, InitialCondition>, KnownInitial>);
static_assert(std::is_same_v<std::variant_alternative_t<1, InitialCondition>, QuantifiedInitial>);

// Finitely many admissible values of a block of `dimension` control coordinates; each action is one value.
struct ActionCatalogue {
  std::size_t dimension = 0;
  std::vector<std::vector<double>> actions;

  friend bool operator==(const ActionCatalogue&, const ActionCatalogue&) = default;
};

// One domain of all m control coordinates per transition stage.
struct ContinuousControls {
  std::vector<StageDomain> stages;

  friend bool operator==(const ContinuousControls&, const ContinuousControls&) = default;
};

// A catalogue covering all m control coordinates.
struct FiniteControls {
  ActionCatalogue catalogue;

  friend bool operator==(const FiniteControls&, const FiniteControls&) = default;
};

// The catalogue's d discrete coordinates are the last d of the control vector, and the stage domains cover
// the first m − d continuous ones. Nothing in the library reads the split; it is fixed here so that every
// producer and consumer makes the same choice.
struct MixedControls {
  std::vector<StageDomain> stages;
  ActionCatalogue catalogue;

  friend bool operator==(const MixedControls&, const MixedControls&) = default;
};

using ControlSpecification = std::variant<ContinuousControls, FiniteControls, MixedControls>;

static_assert(std::is_same_v<std::variant_alternative_t<0, ControlSpecification>, ContinuousControls>);
static_assert(std::is_same_v<std::variant_alternative_t<1, ControlSpecification>, FiniteControls>);
static_assert(std::is_same_v<std::variant_alternative_t<2, ControlSpecification>, MixedControls>);

// The external inputs w0 … w(T−1) are given.
struct KnownExternal {
  std::vector<std::vector<double>> values;

  friend bool operator==(const KnownExternal&, const KnownExternal&) = default;
};

// The external input of each stage ranges over a domain under a quantifier.
struct UncertainExternal {
  std::vector<StageDomain> stages;
  Quantifier quantifier{};

  friend bool operator==(const UncertainExternal&, const UncertainExternal&) = default;
};

// As uncertain, with the adversary's deferred semantics defined by the content binding whose key is
// `semantics_reference`.
struct AdversarialExternal {
  std::vector<StageDomain> stages;
  Quantifier quantifier{};
  std::string semantics_reference;

  friend bool operator==(const AdversarialExternal&, const AdversarialExternal&) = default;
};

using ExternalDescription = std::variant<KnownExternal, UncertainExternal, AdversarialExternal>;

static_assert(std::is_same_v<std::variant_alternative_t<0, ExternalDescription>, KnownExternal>);
static_assert(std::is_same_v<std::variant_alternative_t<1, ExternalDescription>, UncertainExternal>);
static_assert(std::is_same_v<std::variant_alternative_t<2, ExternalDescription>, AdversarialExternal>);

// Linear constraints over the full-history vector z = (x0, …, xT, u0, …, u(T−1)), of width
// (T + 1)·n + T·m: row r requires bounds[r].lower ≤ (row r of matrix)·z ≤ bounds[r].upper, an absent
// endpoint being unbounded.
struct TemporalConstraints {
  numeric::CsrMatrix matrix;
  std::vector<Interval> bounds;
};

namespace detail {

// The problem's coordinates {n, m, p, T}; two records are equal when all four values are.
struct ProblemCoordinates {
  std::size_t state_dimension = 0;
  std::size_t input_dimension = 0;
  std::size_t external_dimension = 0;
  std::size_t horizon = 0;

  friend bool operator==(const ProblemCoordinates&, const ProblemCoordinates&) = default;
};

// Validated temporal constraints: a CSR matrix of the full-history width and one interval per row.
struct TemporalStorage {
  numeric::Matrix matrix;
  std::shared_ptr<const std::vector<Interval>> bounds;
};

// The state domains themselves are not repeated here: the resolved problem keeps them once, in its stored
// definition (`ResolvedStorage::definition().states`).
struct ConstraintStorage {
  ProblemCoordinates coordinates;
  std::size_t state_block_width = 0;   // (T + 1)·n: where the control block of z begins
  std::size_t full_history_width = 0;  // (T + 1)·n + T·m
  std::optional<TemporalStorage> temporal;
};

struct ControlStorage {
  std::size_t horizon = 0;
  std::size_t input_dimension = 0;
  ControlSpecification controls;
};

struct InitialStorage {
  InitialCondition condition;
};

struct ExternalStorage {
  std::size_t horizon = 0;
  std::size_t external_dimension = 0;
  std::optional<ExternalDescription> description;
};

}  // namespace detail

// Catalogue dimension ≠ k: (invalid, "problem.controls.dimension", "Catalogue dimension must match its
// control coordinate block."); then the first action whose length ≠ k or that holds an infinite or NaN
// coordinate: (invalid, "problem.controls.catalogue[i]", "Catalogue actions must have finite coordinates
// and the declared dimension.").
[[nodiscard]] std::optional<Diagnostic> check_catalogue(const ActionCatalogue& catalogue, std::size_t dimension);

// Width overflow ("problem.temporal.coordinates"), then T + 1 state domains ("problem.states.stages"), each
// domain under "problem.states[i]", then, when temporal constraints are present, their column count
// ("problem.temporal.shape", before any CSR rule), the CSR rules (passed on under "problem.temporal.shape"),
// one interval per row ("problem.temporal.bounds") and each interval ("problem.temporal.bounds[i]").
[[nodiscard]] Result<std::shared_ptr<const detail::ConstraintStorage>> resolve_states(
    std::span<const StageDomain> states, const std::optional<TemporalConstraints>& temporal,
    const model::detail::SystemStorage& model);

// Continuous: T stage domains of dimension m under "problem.controls.stages". Finite: `check_catalogue`
// with m. Mixed: d > m fails "problem.controls.dimension", then `check_catalogue` with d, then T stage
// domains of dimension m − d.
[[nodiscard]] Result<std::shared_ptr<const detail::ControlStorage>> resolve_controls(
    const ControlSpecification& controls, const model::detail::SystemStorage& model);

// Known: `check_point` (state, n, "problem.initial"). Quantified: the quantifier under
// "problem.initial.quantifier", then `check_domain` (domain, n, "problem.initial").
[[nodiscard]] Result<std::shared_ptr<const detail::InitialStorage>> resolve_initial(
    const InitialCondition& initial, const model::detail::SystemStorage& model);

// Absent: valid only when p = 0 ("problem.external.port"). Known: T values ("problem.external.stages"),
// each a point of dimension p under "problem.external.stages[i]". Uncertain and adversarial: the quantifier
// ("problem.external.quantifier"), T stage domains of dimension p ("problem.external.stages"), and for
// adversarial input a nonempty semantics reference ("problem.external.semantics_reference").
[[nodiscard]] Result<std::shared_ptr<const detail::ExternalStorage>> resolve_external(
    const std::optional<ExternalDescription>& external, const model::detail::SystemStorage& model);

}  // namespace qel::problem
