/*
 * Validates set definitions and publishes them as immutable shared storage, then converts between
 * that storage and the copyable handles callers pass around. Each factory runs its checks on the
 * caller's values first, returns the first failure as a diagnostic, and only then moves those
 * values into a descriptor and content that the builder joins into one storage object. Going out,
 * a set is wrapped in an envelope that shares its ownership; coming back, the envelope must still
 * match the stored descriptor before the set is handed over.
 */
#include "qel/sets/native_set.h"

#include <stdexcept>
#include <typeinfo>
#include <unordered_set>

#include "qel/core/result.h"

namespace qel::sets {
namespace detail {

// The one place that mints Storage keys; every caller has run its checks before getting here.
class StorageBuilder {
 public:
  // The Storage constructor must be public for make_shared to call it, so the key, which only this
  // class can create, is what restricts construction.
  [[nodiscard]] static NativeSet build(SetDescriptor descriptor, SetContent content) {
    return std::make_shared<const Storage>(StorageKey{}, std::move(descriptor), std::move(content));
  }
};

}  // namespace detail

namespace {

// Moves the id and labels out of the definition, so a factory must finish every check that reads
// them before calling this.
[[nodiscard]] SetDescriptor describe(SetDefinition&& definition, std::string_view representation,
                                     std::int32_t boundedness,
                                     std::optional<AffineDimensionRecord> affine_dimension) {
  SetDescriptor descriptor;
  descriptor.id = std::move(definition.id);
  descriptor.ambient_dimension = definition.ambient_dimension;
  descriptor.representation = std::string(representation);
  descriptor.coordinate_kind = kRealCoordinates;
  descriptor.definition_kind = kExactDefinition;
  descriptor.boundedness = boundedness;
  descriptor.labels = std::move(definition.labels);
  descriptor.affine_dimension = std::move(affine_dimension);
  return descriptor;
}

// Keeps two cases apart: no claim gives no record, while a claim without a dimension gives a
// record without one, which states that the set is empty.
[[nodiscard]] std::optional<AffineDimensionRecord> declared(std::optional<AffineDimensionClaim>&& claim) {
  if (!claim) return std::nullopt;
  return AffineDimensionRecord{claim->dimension, std::move(claim->support), AffineDimensionOrigin::declared};
}

// The returned reference takes no ownership and is valid only while some owner keeps the storage
// alive.
const detail::Storage& checked(const NativeSet& set) {
  if (!set) throw std::invalid_argument("a native set operation was given a null native set");
  return *set;
}

}  // namespace

std::optional<Diagnostic> validate_definition(const SetDefinition& definition) {
  if (definition.id.empty()) return invalid("sets.id", "Set identity must be nonempty.");
  if (definition.labels.empty()) return std::nullopt;
  if (definition.labels.size() != definition.ambient_dimension) {
    return invalid("sets.labels", "Supply no labels or one label per ambient coordinate.");
  }
  // The views point into the definition's own strings, which stay unchanged during the loop, so no
  // label is copied.
  std::unordered_set<std::string_view> seen;
  seen.reserve(definition.labels.size());
  for (const std::string& label : definition.labels) {
    // The insertion reports false for a label already seen: with x, y, x the third one fails.
    if (label.empty() || !seen.insert(label).second) {
      return invalid("sets.labels", "Coordinate labels must be nonempty and unique.");
    }
  }
  return std::nullopt;
}

std::optional<Diagnostic> check_affine_dimension(const std::optional<AffineDimensionClaim>& claim,
                                                 std::size_t ambient_dimension) {
  if (claim && claim->dimension && *claim->dimension > ambient_dimension) {
    return invalid("sets.affine_dimension", "Affine dimension cannot exceed ambient dimension.");
  }
  return std::nullopt;
}

Result<NativeSet> make_h_polyhedron(SetDefinition definition, HPolyhedron polyhedron,
                                    std::optional<AffineDimensionClaim> claim) {
  if (auto failure = validate_definition(definition)) return *std::move(failure);
  const std::size_t n = definition.ambient_dimension;
  // Column counts are compared even for a matrix without rows, so a polyhedron without equalities
  // still needs a 0 × n equality matrix and an empty right-hand side.
  if (polyhedron.inequality_matrix.cols() != n || polyhedron.equality_matrix.cols() != n ||
      polyhedron.inequality_rhs.size() != polyhedron.inequality_matrix.rows() ||
      polyhedron.equality_rhs.size() != polyhedron.equality_matrix.rows()) {
    return invalid("sets.h.shape", "H matrices require ambient columns and one scalar per constraint row.");
  }
  if (auto failure = check_affine_dimension(claim, n)) return *std::move(failure);
  return detail::StorageBuilder::build(
      describe(std::move(definition), kHPolyhedronRepresentation, kBoundednessUnknown, declared(std::move(claim))),
      SetContent{std::in_place_type<HPolyhedron>, std::move(polyhedron)});
}

Result<NativeSet> make_v_polyhedron(SetDefinition definition, VPolyhedron polyhedron,
                                    std::optional<AffineDimensionClaim> claim) {
  if (auto failure = validate_definition(definition)) return *std::move(failure);
  const std::size_t n = definition.ambient_dimension;
  if (polyhedron.vertices.cols() != n || polyhedron.rays.cols() != n) {
    return invalid("sets.v.shape", "V vertices and rays require ambient columns.");
  }
  if (auto failure = check_affine_dimension(claim, n)) return *std::move(failure);
  // Read before the polyhedron is moved away. With 0 vertex rows a claimed dimension of 2 makes
  // both sides of the test below true and is rejected; with 3 rows a claim of emptiness makes both
  // false and is rejected too. Boundedness goes by row counts, not ray values: 3 vertices and 1
  // ray give unknown, even if that ray is zero.
  const bool no_vertices = polyhedron.vertices.rows() == 0;
  // A claimed dimension needs a vertex row; a claim of emptiness allows none.
  if (claim && claim->dimension.has_value() == no_vertices) {
    return invalid("sets.affine_dimension", "Under conv(V)+cone(R), the set is empty exactly when V has no rows.");
  }
  // With no vertices the set is empty; with no rays it is the hull of finitely many points.
  const std::int32_t boundedness =
      no_vertices || polyhedron.rays.rows() == 0 ? kBoundedByConstruction : kBoundednessUnknown;
  return detail::StorageBuilder::build(
      describe(std::move(definition), kVPolyhedronRepresentation, boundedness, declared(std::move(claim))),
      SetContent{std::in_place_type<VPolyhedron>, std::move(polyhedron)});
}

Result<NativeSet> make_singleton(SetDefinition definition, numeric::Vector point) {
  if (auto failure = validate_definition(definition)) return *std::move(failure);
  if (point.size() != definition.ambient_dimension) {
    return invalid("sets.singleton.shape", "Singleton point length must equal ambient dimension.");
  }
  // Zero holds for every ambient dimension and can never exceed it, so the bound check on claims
  // is not needed here.
  AffineDimensionRecord derived{
      std::size_t{0},
      evidence::SymbolicProvenance{"aff({p}) has dimension zero",
                                   "Exact elementary set definition over real coordinates."},
      AffineDimensionOrigin::derived};
  return detail::StorageBuilder::build(
      describe(std::move(definition), kSingletonRepresentation, kBoundedByConstruction, std::move(derived)),
      SetContent{std::in_place_type<Singleton>, Singleton{std::move(point)}});
}

SetHandle handle(const NativeSet& set) {
  const detail::Storage& storage = checked(set);
  const SetDescriptor& d = storage.descriptor;
  // The initializers are positional and three neighbouring fields share one integer type, so a
  // swapped pair would still compile. Repeated calls for one set give equal handles, because the
  // payload address and texts are the same.
  return SetHandle{d.ambient_dimension, storage.representation, d.coordinate_kind, d.definition_kind,
                   d.boundedness,       set,                    storage.identity};
}

Result<NativeSet> native_set(const SetHandle& handle) {
  const detail::Storage* storage = native_storage(handle);
  if (storage != nullptr) {
    // The aliasing constructor shares the payload's reference count while pointing at the already
    // checked storage type.
    return NativeSet(handle.payload, storage);
  }
  // A null result above does not say which test failed, so the type is tested again to pick the
  // diagnostic. A native payload whose envelope had boundedness changed from 0 to 1 passes this
  // test and ends as a metadata failure. The null test must come first, since typeid on a
  // dereferenced null pointer throws.
  const SetPayload* payload = handle.payload.get();
  if (payload == nullptr || typeid(*payload) != typeid(detail::Storage)) {
    return make_diagnostic(Severity::unsupported, "sets.handle.payload", "Payload is not native QEL set data.");
  }
  return invalid("sets.handle.metadata", "SetHandle envelope does not match its immutable native payload.");
}

// The result points at the descriptor member but owns the whole storage, so holding it keeps the
// content alive as well.
std::shared_ptr<const SetDescriptor> descriptor(const NativeSet& set) {
  return std::shared_ptr<const SetDescriptor>(set, &checked(set).descriptor);
}

SetContent content(const NativeSet& set) { return checked(set).content; }

namespace detail {

// Stores no affine dimension record at all, unlike a V-polyhedron claimed empty, so emptiness
// shows here in the content tag and representation.
Result<NativeSet> make_empty_set(SetDefinition definition) {
  if (auto failure = validate_definition(definition)) return *std::move(failure);
  return StorageBuilder::build(
      describe(std::move(definition), kEmptySetRepresentation, kBoundedByConstruction, std::nullopt),
      SetContent{std::in_place_type<EmptySet>});
}

// Unknown does not mean unbounded: the same code is stored for every dimension, including 0, where
// the space is a single point.
Result<NativeSet> make_whole_space(SetDefinition definition) {
  if (auto failure = validate_definition(definition)) return *std::move(failure);
  return StorageBuilder::build(
      describe(std::move(definition), kWholeSpaceRepresentation, kBoundednessUnknown, std::nullopt),
      SetContent{std::in_place_type<WholeSpace>});
}

}  // namespace detail

}  // namespace qel::sets
