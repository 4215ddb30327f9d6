// What a reporter attaches to a trajectory for verification: claims about the trajectory's problem, its
// objective bounds and a reported solution family, as plain records. The binding checks (bindings.h) read
// them; this header holds the records alone, so that a request or a report can be built without the checks.
//
// Tagged records hold their alternatives in the order of their tags, as the static assertions pin.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "qel/evidence/claim_support.h"
#include "qel/lp/lp_result.h"
#include "qel/sets/native_set.h"
#include "qel/verification/trajectory_witness.h"

namespace qel::verification {

// A claim that something holds for a problem, with its support.
struct IdentityEvidence {
  std::string problem;  // identity of the problem the claim is about
  evidence::ClaimSupport support;

  friend bool operator==(const IdentityEvidence&, const IdentityEvidence&) = default;
};

// A claimed bound on the problem's objective.
struct BoundEvidence {
  double value = 0.0;
  std::string problem;  // identity of the problem the bound is about
  evidence::ClaimSupport support;

  friend bool operator==(const BoundEvidence&, const BoundEvidence&) = default;
};

// The request a family was synthesised for, as the synthesis saw it after defaults were applied. Two
// requests are equal when all eight fields are: texts by content, codes by value, numbers by IEEE
// comparison, the optional code when both are absent or both present and equal.
struct EffectiveRequest {
  std::string target;                   // what was asked to be synthesised
  std::string objective;                // identity of the problem whose objective is meant
  std::int32_t family_kind = 0;         // the kind of family asked for
  double absolute_tolerance = 0.0;
  double relative_tolerance = 0.0;
  std::int32_t assurance = 0;
  std::string relation_representation;  // representation asked for the joint relation
  std::optional<std::int32_t> candidate_limit;

  friend bool operator==(const EffectiveRequest&, const EffectiveRequest&) = default;
};

// One transformation that led to a family. Lineages are equal when they have the same length and every
// entry has the same five texts in order.
struct LineageEntry {
  std::string operation;
  std::string version;
  std::string source;      // identity of what the transformation read
  std::string result;      // identity of what it produced
  std::string parameters;

  friend bool operator==(const LineageEntry&, const LineageEntry&) = default;
};

// Problem coordinates {n, m, p, T} as a family reports them; equal when all four values are.
struct FamilyCoordinates {
  std::uint64_t state_dimension = 0;
  std::uint64_t input_dimension = 0;
  std::uint64_t external_dimension = 0;
  std::uint64_t horizon = 0;

  friend bool operator==(const FamilyCoordinates&, const FamilyCoordinates&) = default;
};

// What the caller independently expects a reported family to have been synthesised from.
struct ExpectedSynthesis {
  EffectiveRequest request;
  std::string strategy;
  std::string strategy_version;
  std::vector<LineageEntry> lineage;

  friend bool operator==(const ExpectedSynthesis&, const ExpectedSynthesis&) = default;
};

// The outcome the reporter claims for the trajectory's problem. Only `subject` and `support` are checked.
struct TrajectoryOutcomeClaim {
  std::string subject;  // identity of the problem the outcome is claimed for
  std::int32_t outcome = 0;
  evidence::ClaimSupport support;
  std::vector<std::string> remarks;  // carried, never examined

  friend bool operator==(const TrajectoryOutcomeClaim&, const TrajectoryOutcomeClaim&) = default;
};

// The joint relation every family payload begins with. The handle is carried and not read by the checks.
struct FamilyRelation {
  FamilyCoordinates coordinates;
  std::string representation;
  sets::SetHandle relation;

  friend bool operator==(const FamilyRelation&, const FamilyRelation&) = default;
};

// What a complete family's completeness claim is bound to; it must repeat the family's own identity.
struct CompletenessBinding {
  std::string problem;
  EffectiveRequest request;
  FamilyCoordinates coordinates;
  std::string strategy;
  std::string strategy_version;
  std::vector<LineageEntry> lineage;

  friend bool operator==(const CompletenessBinding&, const CompletenessBinding&) = default;
};

// Tag 0: every optimal solution is in the family.
struct CompleteFamily {
  FamilyRelation relation;
  IdentityEvidence optimum;
  std::optional<BoundEvidence> bounds_lower;
  std::optional<BoundEvidence> bounds_upper;
  CompletenessBinding completeness;
  std::vector<std::string> remarks;  // carried, never examined

  friend bool operator==(const CompleteFamily&, const CompleteFamily&) = default;
};

// Tag 1: some optimal solutions are in the family.
struct PartialFamily {
  FamilyRelation relation;
  IdentityEvidence optimum;
  std::optional<BoundEvidence> bounds_lower;
  std::optional<BoundEvidence> bounds_upper;
  IdentityEvidence optimal_subset;
  std::vector<std::string> remarks;  // carried, never examined

  friend bool operator==(const PartialFamily&, const PartialFamily&) = default;
};

// Candidate set evidence of a candidate family: tag 0 outer, tag 1 inner, tag 2 none.
struct OuterCandidateSet {
  IdentityEvidence evidence;

  friend bool operator==(const OuterCandidateSet&, const OuterCandidateSet&) = default;
};

struct InnerCandidateSet {
  IdentityEvidence evidence;

  friend bool operator==(const InnerCandidateSet&, const InnerCandidateSet&) = default;
};

struct NoCandidateSet {
  friend bool operator==(const NoCandidateSet&, const NoCandidateSet&) = default;
};

using CandidateSetEvidence = std::variant<OuterCandidateSet, InnerCandidateSet, NoCandidateSet>;

static_assert(std::is_same_v<std::variant_alternative_t<0, CandidateSetEvidence>, OuterCandidateSet>);
static_assert(std::is_same_v<std::variant_alternative_t<1, CandidateSetEvidence>, InnerCandidateSet>);
static_assert(std::is_same_v<std::variant_alternative_t<2, CandidateSetEvidence>, NoCandidateSet>);

// Feasibility evidence of a candidate family: tag 0 none, tag 1 a relation, tag 2 a witness trajectory.
struct NoFeasibilityEvidence {
  friend bool operator==(const NoFeasibilityEvidence&, const NoFeasibilityEvidence&) = default;
};

struct RelationFeasibility {
  IdentityEvidence evidence;

  friend bool operator==(const RelationFeasibility&, const RelationFeasibility&) = default;
};

// The witness's states and controls are carried; the binding checks read only its `problem`.
struct WitnessFeasibility {
  TrajectoryWitness witness;
  IdentityEvidence evidence;

  friend bool operator==(const WitnessFeasibility&, const WitnessFeasibility&) = default;
};

using CandidateFeasibility = std::variant<NoFeasibilityEvidence, RelationFeasibility, WitnessFeasibility>;

static_assert(std::is_same_v<std::variant_alternative_t<0, CandidateFeasibility>, NoFeasibilityEvidence>);
static_assert(std::is_same_v<std::variant_alternative_t<1, CandidateFeasibility>, RelationFeasibility>);
static_assert(std::is_same_v<std::variant_alternative_t<2, CandidateFeasibility>, WitnessFeasibility>);

// Tag 2: candidates that are not claimed optimal.
struct CandidateFamily {
  FamilyRelation relation;
  CandidateSetEvidence candidate_set;
  CandidateFeasibility feasibility;
  std::vector<std::string> remarks;  // carried, never examined

  friend bool operator==(const CandidateFamily&, const CandidateFamily&) = default;
};

using FamilyPayload = std::variant<CompleteFamily, PartialFamily, CandidateFamily>;

static_assert(std::is_same_v<std::variant_alternative_t<0, FamilyPayload>, CompleteFamily>);
static_assert(std::is_same_v<std::variant_alternative_t<1, FamilyPayload>, PartialFamily>);
static_assert(std::is_same_v<std::variant_alternative_t<2, FamilyPayload>, CandidateFamily>);

// A reported solution family with the identity of its synthesis.
struct ReportedFamily {
  std::string problem;  // identity of the problem the family is for
  EffectiveRequest request;
  FamilyCoordinates coordinates;
  std::string strategy;
  std::string strategy_version;
  std::vector<LineageEntry> lineage;
  FamilyPayload payload;
  std::array<std::uint8_t, 2> flags{};  // carried, not read by the binding checks

  friend bool operator==(const ReportedFamily&, const ReportedFamily&) = default;
};

// One pair of objective bounds reported by an LP backend.
struct BackendBoundPair {
  std::optional<lp::BoundClaim> lower;
  std::optional<lp::BoundClaim> upper;

  friend bool operator==(const BackendBoundPair&, const BackendBoundPair&) = default;
};

}  // namespace qel::verification
