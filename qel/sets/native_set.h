// Set handles and the library's own (native) sets: H-polyhedra, V-polyhedra and singletons.
//
// Every set travels as a `SetHandle`, a copyable public envelope around a shared immutable `SetPayload`.
// The library's own payload is `detail::Storage` (a descriptor and a `SetContent`), published only by the
// validating factories below and shared as a `NativeSet`. A consumer never trusts an envelope: it calls
// `native_set`, which tells native data apart from any other payload by the payload's dynamic type and
// checks that the envelope still agrees with the stored descriptor.
//
// Factories check in a fixed order, stop at the first failed rule and return that one Diagnostic (always
// severity invalid); they never throw for bad input (running out of memory propagates). They test no
// emptiness, boundedness or redundancy beyond the rules each factory lists. Numeric handles are finite by
// construction and are not re-checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <typeinfo>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/core/text.h"
#include "qel/evidence/claim_support.h"
#include "qel/numeric/matrix.h"

namespace qel::sets {

// Representation identifiers of the native content tags.
inline constexpr std::string_view kHPolyhedronRepresentation = "qel.polyhedron.h";
inline constexpr std::string_view kVPolyhedronRepresentation = "qel.polyhedron.v";
inline constexpr std::string_view kSingletonRepresentation = "qel.singleton";
// No public factory publishes these two; they name the sets built by `detail::make_empty_set` and
// `detail::make_whole_space`.
inline constexpr std::string_view kEmptySetRepresentation = "qel.empty_set";
inline constexpr std::string_view kWholeSpaceRepresentation = "qel.whole_space";

// Envelope and descriptor codes. Every native set has real coordinates and an exact definition.
inline constexpr std::int32_t kRealCoordinates = 1;       // coordinate_kind
inline constexpr std::int32_t kExactDefinition = 1;       // definition_kind
inline constexpr std::int32_t kBoundednessUnknown = 0;    // boundedness: not established
inline constexpr std::int32_t kBoundedByConstruction = 1;  // boundedness: bounded by construction

// What a caller authors. Factories take it by value and move its strings into the published set.
struct SetDefinition {
  std::string id;                   // nonempty
  std::size_t ambient_dimension = 0;  // n
  std::vector<std::string> labels;  // empty, or exactly n nonempty, distinct labels
};

// Abstract base of every set payload. Payloads are immutable and shared; the destructor is the only
// virtual operation, so foreign payloads (for example a provider's own set data) can share the envelope.
class SetPayload {
 public:
  virtual ~SetPayload() = 0;

 protected:
  SetPayload() = default;
  SetPayload(const SetPayload&) = default;
  SetPayload& operator=(const SetPayload&) = default;
};

inline SetPayload::~SetPayload() = default;

// The public envelope. Two handles denote the same immutable set exactly when all seven fields are equal,
// the payload compared by address; `operator==` is that comparison.
struct SetHandle {
  std::size_t ambient_dimension = 0;
  Text representation;
  std::int32_t coordinate_kind = 0;
  std::int32_t definition_kind = 0;
  std::int32_t boundedness = 0;
  std::shared_ptr<const SetPayload> payload;
  Text identity;

  friend bool operator==(const SetHandle&, const SetHandle&) = default;
};

// A claimed affine dimension: an absent dimension claims the set is empty.
struct AffineDimensionClaim {
  std::optional<std::size_t> dimension;
  evidence::ClaimSupport support;

  friend bool operator==(const AffineDimensionClaim&, const AffineDimensionClaim&) = default;
};

// Who stated a stored affine dimension.
enum class AffineDimensionOrigin : std::int32_t {
  declared = 0,  // the caller's claim, stored unchanged
  derived = 1,   // stated by the factory from the set's form
};

struct AffineDimensionRecord {
  std::optional<std::size_t> dimension;
  evidence::ClaimSupport support;
  AffineDimensionOrigin origin = AffineDimensionOrigin::declared;

  friend bool operator==(const AffineDimensionRecord&, const AffineDimensionRecord&) = default;
};

struct SetDescriptor {
  std::string id;
  std::size_t ambient_dimension = 0;
  std::string representation;
  std::int32_t coordinate_kind = kRealCoordinates;
  std::int32_t definition_kind = kExactDefinition;
  std::int32_t boundedness = kBoundednessUnknown;
  std::vector<std::string> labels;
  std::optional<AffineDimensionRecord> affine_dimension;

  friend bool operator==(const SetDescriptor&, const SetDescriptor&) = default;
};

// { x : inequality_matrix x ≤ inequality_rhs componentwise, equality_matrix x = equality_rhs }.
struct HPolyhedron {
  numeric::Matrix inequality_matrix;  // m × n
  numeric::Vector inequality_rhs;     // m
  numeric::Matrix equality_matrix;    // k × n
  numeric::Vector equality_rhs;       // k
};

// conv(rows of vertices) + cone(rows of rays); empty exactly when vertices has no rows.
struct VPolyhedron {
  numeric::Matrix vertices;  // p × n
  numeric::Matrix rays;      // q × n
};

struct EmptySet {};

// All of R^n.
struct WholeSpace {};

struct Singleton {
  numeric::Vector point;  // n
};

// The tag numbers are fixed: membership decisions and the canonical identity use them.
using SetContent = std::variant<HPolyhedron, VPolyhedron, EmptySet, WholeSpace, Singleton>;

static_assert(std::is_same_v<std::variant_alternative_t<0, SetContent>, HPolyhedron>);
static_assert(std::is_same_v<std::variant_alternative_t<1, SetContent>, VPolyhedron>);
static_assert(std::is_same_v<std::variant_alternative_t<2, SetContent>, EmptySet>);
static_assert(std::is_same_v<std::variant_alternative_t<3, SetContent>, WholeSpace>);
static_assert(std::is_same_v<std::variant_alternative_t<4, SetContent>, Singleton>);
static_assert(std::variant_size_v<SetContent> == 5);

namespace detail {

class StorageBuilder;

// Only the validating builders can name this key, so every Storage in existence was checked.
class StorageKey {
  StorageKey() = default;
  friend class StorageBuilder;
};

// The native payload: a validated descriptor and its content, created once and never modified. It also
// holds the descriptor's identity and representation as shared texts, which every envelope made by `handle`
// shares, so that checking such an envelope against its descriptor compares two references, not bytes.
struct Storage final : SetPayload {
  Storage(StorageKey, SetDescriptor descriptor_in, SetContent content_in)
      : descriptor(std::move(descriptor_in)),
        content(std::move(content_in)),
        identity(descriptor.id),
        representation(descriptor.representation) {}
  Storage(const Storage&) = delete;
  Storage& operator=(const Storage&) = delete;

  SetDescriptor descriptor;
  SetContent content;
  Text identity;        // equal to descriptor.id
  Text representation;  // equal to descriptor.representation
};

}  // namespace detail

// A shared immutable native set.
using NativeSet = std::shared_ptr<const detail::Storage>;

// Definition checks in order: empty id ("sets.id"), a nonempty label list whose count differs from the
// ambient dimension ("sets.labels"), then the first empty or repeated label ("sets.labels").
[[nodiscard]] std::optional<Diagnostic> validate_definition(const SetDefinition& definition);

// A present claim with a present dimension greater than `ambient_dimension` fails "sets.affine_dimension";
// a dimension equal to it passes.
[[nodiscard]] std::optional<Diagnostic> check_affine_dimension(const std::optional<AffineDimensionClaim>& claim,
                                                               std::size_t ambient_dimension);

// Checks in order: definition, "sets.h.shape" (both matrices have n columns, each rhs one entry per row),
// affine dimension. Boundedness is not established (0); the claim is stored as declared, unchecked beyond
// its bound.
[[nodiscard]] Result<NativeSet> make_h_polyhedron(SetDefinition definition, HPolyhedron polyhedron,
                                                  std::optional<AffineDimensionClaim> claim = std::nullopt);

// Checks in order: definition, "sets.v.shape" (vertices and rays have n columns), affine dimension bound,
// then a claim must call the set empty exactly when vertices has no rows ("sets.affine_dimension").
// Boundedness is 1 when vertices or rays has no rows, else 0.
[[nodiscard]] Result<NativeSet> make_v_polyhedron(SetDefinition definition, VPolyhedron polyhedron,
                                                  std::optional<AffineDimensionClaim> claim = std::nullopt);

// Checks in order: definition, "sets.singleton.shape" (point length n). Bounded, with a derived affine
// dimension 0 supported by symbolic provenance.
[[nodiscard]] Result<NativeSet> make_singleton(SetDefinition definition, numeric::Vector point);

// A new envelope of `set` whose payload shares it. Throws std::invalid_argument when `set` is null.
[[nodiscard]] SetHandle handle(const NativeSet& set);

// The native set behind `handle`, sharing its ownership. A missing or non-native payload fails with
// severity unsupported ("sets.handle.payload"); an envelope whose identity, ambient dimension,
// representation or codes differ from the descriptor fails with severity invalid ("sets.handle.metadata").
// Labels and the affine dimension are not part of the envelope.
[[nodiscard]] Result<NativeSet> native_set(const SetHandle& handle);

// The storage that `native_set(handle)` would share, or null where it would fail (for either reason). Shares
// no ownership and builds no diagnostic: for checks that only read a set while the caller's handle keeps it
// alive. The pointer is valid as long as `handle.payload` is. Inline, because every check of a set asks it
// and it is a handful of comparisons.
[[nodiscard]] inline const detail::Storage* native_storage(const SetHandle& handle) noexcept {
  // The payload's dynamic type decides nativeness; nothing in the editable envelope is trusted for it.
  // Storage is final, so comparing the dynamic type decides it without a walk of the class hierarchy.
  const SetPayload* payload = handle.payload.get();
  if (payload == nullptr || typeid(*payload) != typeid(detail::Storage)) {
    return nullptr;
  }
  const auto* storage = static_cast<const detail::Storage*>(payload);
  const SetDescriptor& d = storage->descriptor;
  // Envelopes made by `handle` share the storage's texts and compare without reading their bytes.
  if (handle.identity != storage->identity || handle.ambient_dimension != d.ambient_dimension ||
      handle.representation != storage->representation || handle.coordinate_kind != d.coordinate_kind ||
      handle.definition_kind != d.definition_kind || handle.boundedness != d.boundedness) {
    return nullptr;
  }
  return storage;
}

// The descriptor, sharing the set's lifetime. Throws std::invalid_argument when `set` is null.
[[nodiscard]] std::shared_ptr<const SetDescriptor> descriptor(const NativeSet& set);

// A copy of the content; the copy shares the numeric handles. Throws std::invalid_argument when `set` is
// null.
[[nodiscard]] SetContent content(const NativeSet& set);

namespace detail {

// Native sets with the content tags that no public factory publishes, for consumers and tests that must
// handle every tag. Checked by `validate_definition` only. The empty set is bounded by construction; the
// whole space keeps boundedness unknown. Neither stores an affine dimension.
[[nodiscard]] Result<NativeSet> make_empty_set(SetDefinition definition);
[[nodiscard]] Result<NativeSet> make_whole_space(SetDefinition definition);

}  // namespace detail

}  // namespace qel::sets
