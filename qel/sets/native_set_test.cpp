/*
 * Drives the set factories, the envelope built by handle, and its way back through native_set and
 * native_storage. Tables feed the factories input that breaks one or more rules and pin which
 * diagnostic comes out first. For accepted input the tests read the descriptor and the content,
 * and check that numeric data is shared with the caller rather than copied. The later tests edit,
 * rebuild or re-pair envelopes, since native_set must trust the payload and then require the
 * envelope to agree with it. Many checks compare pointers or storage, so equal numbers in a second
 * object do not satisfy them.
 */
#include "qel/sets/native_set.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/testing/values.h"

namespace qel::sets {
namespace {

using qel::testing::HoldsValue;
using qel::testing::unwrap;

// Sits at the top of the range so that arithmetic on a dimension, such as adding one, would wrap
// and show up in the bound test.
constexpr std::size_t kSizeMax = std::numeric_limits<std::size_t>::max();

// The expected texts are written out as literals here, so rewording a message in the library means
// changing the matching constant too.
constexpr ExpectedDiagnostic kEmptyId{Severity::invalid, "sets.id", "Set identity must be nonempty."};
constexpr ExpectedDiagnostic kLabelCount{Severity::invalid, "sets.labels",
                                         "Supply no labels or one label per ambient coordinate."};
// Shares its severity and name with kLabelCount; the message text alone tells the two label rules
// apart.
constexpr ExpectedDiagnostic kLabelUnique{Severity::invalid, "sets.labels",
                                          "Coordinate labels must be nonempty and unique."};
constexpr ExpectedDiagnostic kAffineBound{Severity::invalid, "sets.affine_dimension",
                                          "Affine dimension cannot exceed ambient dimension."};
// The hull of no points is empty, and adding a cone to the empty set leaves it empty, so rays
// cannot make up for missing vertices.
constexpr ExpectedDiagnostic kVEmptiness{Severity::invalid, "sets.affine_dimension",
                                         "Under conv(V)+cone(R), the set is empty exactly when V has no rows."};
// One diagnostic covers four conditions: the width of both matrices and the length of both
// right-hand sides. A table row therefore has to break just one of them to show that this
// condition is checked.
constexpr ExpectedDiagnostic kHShape{Severity::invalid, "sets.h.shape",
                                     "H matrices require ambient columns and one scalar per constraint row."};
constexpr ExpectedDiagnostic kVShape{Severity::invalid, "sets.v.shape", "V vertices and rays require ambient columns."};
constexpr ExpectedDiagnostic kSingletonShape{Severity::invalid, "sets.singleton.shape",
                                             "Singleton point length must equal ambient dimension."};
// Unsupported rather than invalid: a payload of another type is not malformed, it is just not one
// this library can read. A native payload under a wrong envelope gives kMetadata instead.
constexpr ExpectedDiagnostic kForeign{Severity::unsupported, "sets.handle.payload",
                                      "Payload is not native QEL set data."};
constexpr ExpectedDiagnostic kMetadata{Severity::invalid, "sets.handle.metadata",
                                       "SetHandle envelope does not match its immutable native payload."};

// Entry i is i + 0.5, so matrix(2, 2) holds 0.5, 1.5, 2.5 and 3.5. With no rows or no columns the
// value list is empty. The std::get throws if the matrix is refused, so callers must ask for a
// shape that make_dense_matrix accepts.
numeric::Matrix matrix(std::size_t rows, std::size_t cols) {
  std::vector<double> values(rows * cols);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i) + 0.5;
  // The shape is passed beside the values because an empty value list cannot carry it: matrix(0,
  // 1) and matrix(0, 2) differ in width alone, and the shape tests rely on that difference.
  auto result = numeric::make_dense_matrix({rows, cols, std::move(values)});
  return std::get<numeric::Matrix>(result);
}

// All entries are the same number, since the tests look at the length and the storage of a vector
// and not at its values. A size of zero gives the point of R^0 or the right-hand side of a matrix
// without rows.
numeric::Vector vector(std::size_t size) {
  std::vector<double> values(size, -1.25);
  auto result = numeric::make_vector(values);
  return std::get<numeric::Vector>(result);
}

// Leaving the labels out is valid for any n, so a test that is not about labels can ignore them.
SetDefinition definition(std::string id, std::size_t n, std::vector<std::string> labels = {}) {
  return SetDefinition{std::move(id), n, std::move(labels)};
}

// m inequality rows and k equality rows over n coordinates, every shape consistent.
HPolyhedron h_shape(std::size_t m, std::size_t k, std::size_t n) {
  // The width n survives even when m and k are zero, so h_shape(0, 0, 1) is consistent in itself
  // and still wrong for a set in two dimensions.
  return HPolyhedron{matrix(m, n), vector(m), matrix(k, n), vector(k)};
}

// An empty dimension claims that the set is empty. That is different from passing no claim at all,
// which the tables write as std::nullopt in place of this call.
AffineDimensionClaim claim(std::optional<std::size_t> dimension) {
  return AffineDimensionClaim{dimension, evidence::Unestablished{}};
}

// A payload from elsewhere, as a registered provider might publish it.
struct ForeignPayload final : SetPayload {};

// The definition rules in order: identity first, then the label count, then each label in turn.
TEST(ValidateDefinition, FirstFailedRuleWins) {
  struct Case {
    const char* name;
    SetDefinition input;
    // Without a value, the definition must be accepted.
    std::optional<ExpectedDiagnostic> expected;
  };
  // Rows that break two rules pin the order. With n = 3, the labels {"", ""} are too few and also
  // empty, and the count is what gets reported. For n = 0 the right count is zero, so even one
  // good label is refused. Labels are compared byte for byte, which is why x and X count as
  // distinct.
  const Case cases[] = {
      {"empty id before a wrong label count", definition("", 2, {"x"}), kEmptyId},
      {"empty id before repeated labels", definition("", 2, {"x", "x"}), kEmptyId},
      {"empty id alone", definition("", 0), kEmptyId},
      {"one label for two coordinates", definition("s", 2, {"x"}), kLabelCount},
      {"three labels for two coordinates", definition("s", 2, {"x", "y", "z"}), kLabelCount},
      {"labels for a zero-dimensional set", definition("s", 0, {"x"}), kLabelCount},
      {"count checked before emptiness", definition("s", 3, {"", ""}), kLabelCount},
      {"count checked before repetition", definition("s", 3, {"x", "x"}), kLabelCount},
      {"repeated label", definition("s", 2, {"x", "x"}), kLabelUnique},
      {"empty label last", definition("s", 2, {"x", ""}), kLabelUnique},
      {"empty label first", definition("s", 2, {"", "x"}), kLabelUnique},
      {"repetition far apart", definition("s", 4, {"a", "b", "c", "a"}), kLabelUnique},
      {"labels differing only in case", definition("s", 2, {"x", "X"}), std::nullopt},
      {"no labels", definition("s", 2), std::nullopt},
      {"distinct labels", definition("s", 3, {"x", "y", "z"}), std::nullopt},
      {"zero-dimensional without labels", definition("s", 0), std::nullopt},
  };
  for (const Case& c : cases) {
    // Adds the row's name to any failure below, which would otherwise point at the same line for
    // all rows.
    SCOPED_TRACE(c.name);
    const auto found = validate_definition(c.input);
    if (c.expected) {
      EXPECT_THAT(found, HasDiagnostic(*c.expected));
    } else {
      // The message is read only when the expectation fails, and then found holds a diagnostic, so
      // the dereference never meets an empty optional.
      EXPECT_FALSE(found.has_value()) << found->message;
    }
  }
}

// The claimed dimension may reach the ambient dimension but never exceed it; an emptiness claim or no
// claim always passes.
TEST(CheckAffineDimension, BoundIsInclusive) {
  struct Case {
    const char* name;
    std::optional<AffineDimensionClaim> input;
    std::size_t n;
    bool fails;
  };
  // The last two rows guard the form of the comparison. With n = kSizeMax the claim equals the
  // bound and must pass; a test written as dimension >= n + 1 would wrap n + 1 to zero and refuse
  // it. A claim of emptiness has no number to compare, so it passes even for n = 0.
  const Case cases[] = {
      {"no claim", std::nullopt, 0, false},
      {"claimed empty", claim(std::nullopt), 0, false},
      {"dimension zero in R^0", claim(0), 0, false},
      {"dimension one in R^0", claim(1), 0, true},
      {"dimension n", claim(3), 3, false},
      {"dimension n + 1", claim(4), 3, true},
      {"largest dimension", claim(kSizeMax), kSizeMax - 1, true},
      {"largest dimension in the largest space", claim(kSizeMax), kSizeMax, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // This function sees just the claim and n. Whether a claim fits the vertices is decided later,
    // inside make_v_polyhedron.
    const auto found = check_affine_dimension(c.input, c.n);
    if (c.fails) {
      EXPECT_THAT(found, HasDiagnostic(kAffineBound));
    } else {
      EXPECT_FALSE(found.has_value());
    }
  }
}

// Each H rule in order: definition, then every shape condition, then the claimed dimension.
TEST(MakeHPolyhedron, FirstFailedRuleWins) {
  struct Case {
    const char* name;
    SetDefinition input;
    HPolyhedron polyhedron;
    std::optional<AffineDimensionClaim> claim;
    ExpectedDiagnostic expected;
  };
  // The first row breaks three rules at once: the id is empty, the matrix has 3 columns for n = 2,
  // and one row has no scalar. In the row with swapped sizes, 1 and 2 constraint rows meet 2 and 1
  // scalars; the totals agree at 3, so each matrix must be checked against its own right-hand
  // side. Having no rows does not excuse a wrong width.
  const Case cases[] = {
      {"identity before shape", definition("", 2), HPolyhedron{matrix(1, 3), vector(0), matrix(0, 2), vector(0)},
       std::nullopt, kEmptyId},
      {"labels before shape", definition("h", 2, {"x"}), HPolyhedron{matrix(1, 3), vector(1), matrix(0, 2), vector(0)},
       std::nullopt, kLabelCount},
      {"inequality columns", definition("h", 2), HPolyhedron{matrix(1, 3), vector(1), matrix(0, 2), vector(0)},
       std::nullopt, kHShape},
      {"equality columns", definition("h", 2), HPolyhedron{matrix(1, 2), vector(1), matrix(1, 1), vector(1)},
       std::nullopt, kHShape},
      {"inequality rhs one short", definition("h", 2), HPolyhedron{matrix(3, 2), vector(2), matrix(0, 2), vector(0)},
       std::nullopt, kHShape},
      {"inequality rhs one long", definition("h", 2), HPolyhedron{matrix(3, 2), vector(4), matrix(0, 2), vector(0)},
       std::nullopt, kHShape},
      {"equality rhs one short", definition("h", 2), HPolyhedron{matrix(0, 2), vector(0), matrix(2, 2), vector(1)},
       std::nullopt, kHShape},
      {"rhs sizes swapped", definition("h", 2), HPolyhedron{matrix(1, 2), vector(2), matrix(2, 2), vector(1)},
       std::nullopt, kHShape},
      {"empty matrices with the wrong width", definition("h", 2), h_shape(0, 0, 1), std::nullopt, kHShape},
      {"shape before affine dimension", definition("h", 2), h_shape(1, 0, 3), claim(9), kHShape},
      {"affine dimension above n", definition("h", 2), h_shape(1, 1, 2), claim(3), kAffineBound},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(make_h_polyhedron(c.input, c.polyhedron, c.claim), HasDiagnostic(c.expected));
  }
}

// A valid H set publishes its descriptor field by field, keeps the caller's numeric handles and claim, and
// never establishes boundedness, not even for the constraint-free set.
TEST(MakeHPolyhedron, PublishesDescriptorAndContent) {
  // Kept in a named variable so that its storage can be compared with what the set holds.
  const HPolyhedron polyhedron = h_shape(2, 1, 2);
  const evidence::NumericalCheck check{1e-9, 1e-6, 2.5e-10, "method.rank"};
  const NativeSet set = unwrap(make_h_polyhedron(definition("h.box", 2, {"x", "y"}), polyhedron,
                                                   AffineDimensionClaim{1, check}));
  // Stops the test on a null set, because the accessors below throw when given one.
  ASSERT_NE(set, nullptr);
  // The pointer returned by descriptor is gone after this line; the reference stays valid because
  // set still owns the object it points into.
  const SetDescriptor& d = *descriptor(set);
  EXPECT_EQ(d.id, "h.box");
  EXPECT_EQ(d.ambient_dimension, 2u);
  // Compared with the literal as well as the constant, so that a change to the constant's value
  // does not pass unnoticed.
  EXPECT_EQ(d.representation, "qel.polyhedron.h");
  EXPECT_EQ(d.representation, kHPolyhedronRepresentation);
  EXPECT_EQ(d.coordinate_kind, 1);
  EXPECT_EQ(d.definition_kind, 1);
  EXPECT_EQ(d.boundedness, 0);
  EXPECT_EQ(d.labels, (std::vector<std::string>{"x", "y"}));
  ASSERT_TRUE(d.affine_dimension.has_value());
  EXPECT_EQ(d.affine_dimension->dimension, std::optional<std::size_t>{1});
  EXPECT_EQ(d.affine_dimension->support, evidence::ClaimSupport{check});
  // The caller gave a dimension and its support; the factory added this mark, which separates a
  // claim from a dimension the library worked out, as it does for a singleton.
  EXPECT_EQ(d.affine_dimension->origin, AffineDimensionOrigin::declared);

  // Held in a local because h below refers into it.
  const SetContent stored = content(set);
  ASSERT_TRUE(std::holds_alternative<HPolyhedron>(stored));
  const auto& h = std::get<HPolyhedron>(stored);
  // Tests for shared storage, so a deep copy with equal numbers would fail. The same holds for the
  // three checks that follow.
  EXPECT_TRUE(h.inequality_matrix.same_storage(polyhedron.inequality_matrix));
  EXPECT_TRUE(h.inequality_rhs.same_storage(polyhedron.inequality_rhs));
  EXPECT_TRUE(h.equality_matrix.same_storage(polyhedron.equality_matrix));
  EXPECT_TRUE(h.equality_rhs.same_storage(polyhedron.equality_rhs));

  // With no rows of either kind nothing is constrained, so this H set is all of R^3. No claim is
  // passed, and the factory does not fill one in.
  const NativeSet whole = unwrap(make_h_polyhedron(definition("h.all", 3), h_shape(0, 0, 3)));
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(descriptor(whole)->boundedness, 0);
  EXPECT_FALSE(descriptor(whole)->affine_dimension.has_value());
  EXPECT_TRUE(descriptor(whole)->labels.empty());
}

// An H set claimed empty, or claimed of full dimension, is stored exactly as declared: nothing beyond the
// bound is checked for H.
TEST(MakeHPolyhedron, StoresClaimsAsDeclared) {
  const evidence::FarkasCertificate certificate{"problem", "program", {1.0}, {0.0}, {}, {-0.0}};
  struct Case {
    const char* name;
    AffineDimensionClaim claim;
  };
  // The set has a single inequality with coefficients 0.5 and 1.5, which is a half-plane of
  // dimension 2. The claims of emptiness and of dimension 0 do not fit it, yet they are stored:
  // the factory does no geometry and leaves the support to say how far a claim can be relied on.
  const Case cases[] = {
      {"claimed empty with a certificate", AffineDimensionClaim{std::nullopt, certificate}},
      {"claimed full dimension", AffineDimensionClaim{2, evidence::SymbolicProvenance{"box", "local"}}},
      {"claimed a point", AffineDimensionClaim{0, evidence::UncheckedCertificate{"kind", "text"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const NativeSet set = unwrap(make_h_polyhedron(definition("h", 2), h_shape(1, 0, 2), c.claim));
    ASSERT_NE(set, nullptr);
    const auto& stored = descriptor(set)->affine_dimension;
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->dimension, c.claim.dimension);
    EXPECT_EQ(stored->support, c.claim.support);
    EXPECT_EQ(stored->origin, AffineDimensionOrigin::declared);
  }
}

// Each V rule in order; in particular the dimension bound is checked before the emptiness rule.
TEST(MakeVPolyhedron, FirstFailedRuleWins) {
  struct Case {
    const char* name;
    SetDefinition input;
    VPolyhedron polyhedron;
    std::optional<AffineDimensionClaim> claim;
    ExpectedDiagnostic expected;
  };
  // The row on bound before emptiness has no vertices and claims dimension 3 in R^2, so both rules
  // are broken and the bound answers. With no vertices even dimension 0 is refused, because any
  // number claims a nonempty set. One vertex already makes the set nonempty, so the last row's
  // claim of emptiness contradicts it.
  const Case cases[] = {
      {"identity before shape", definition("", 2), VPolyhedron{matrix(1, 3), matrix(0, 2)}, std::nullopt, kEmptyId},
      {"labels before shape", definition("v", 2, {"x", ""}), VPolyhedron{matrix(1, 3), matrix(0, 2)}, std::nullopt,
       kLabelUnique},
      {"vertex columns", definition("v", 2), VPolyhedron{matrix(1, 3), matrix(0, 2)}, std::nullopt, kVShape},
      {"ray columns", definition("v", 2), VPolyhedron{matrix(1, 2), matrix(1, 1)}, std::nullopt, kVShape},
      {"empty vertices of the wrong width", definition("v", 2), VPolyhedron{matrix(0, 1), matrix(0, 2)},
       std::nullopt, kVShape},
      {"shape before affine dimension", definition("v", 2), VPolyhedron{matrix(0, 3), matrix(0, 2)}, claim(5),
       kVShape},
      {"bound before emptiness", definition("v", 2), VPolyhedron{matrix(0, 2), matrix(0, 2)}, claim(3),
       kAffineBound},
      {"dimension claimed without vertices", definition("v", 2), VPolyhedron{matrix(0, 2), matrix(0, 2)}, claim(0),
       kVEmptiness},
      {"dimension claimed with rays only", definition("v", 2), VPolyhedron{matrix(0, 2), matrix(2, 2)}, claim(1),
       kVEmptiness},
      {"emptiness claimed with a vertex", definition("v", 2), VPolyhedron{matrix(1, 2), matrix(0, 2)},
       claim(std::nullopt), kVEmptiness},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(make_v_polyhedron(c.input, c.polyhedron, c.claim), HasDiagnostic(c.expected));
  }
}

// Boundedness is 1 exactly when vertices or rays has no rows, and claims consistent with the vertex count
// are stored unchanged.
TEST(MakeVPolyhedron, BoundednessAndConsistentClaims) {
  struct Case {
    const char* name;
    std::size_t vertex_rows;
    std::size_t ray_rows;
    std::optional<AffineDimensionClaim> claim;
    std::int32_t boundedness;
  };
  // There are two separate ways to be bounded: the hull of finitely many points, or the empty set
  // whatever the rays. Accepted claims are not checked for geometric truth: the entries of
  // matrix(3, 2) rise in equal steps, so its three vertices lie on one line, and the claim of
  // dimension 2 is still taken.
  const Case cases[] = {
      {"no vertices, no rays: the empty set", 0, 0, std::nullopt, 1},
      {"no vertices, no rays, claimed empty", 0, 0, claim(std::nullopt), 1},
      {"rays without vertices are still empty", 0, 2, claim(std::nullopt), 1},
      {"one vertex, no rays", 1, 0, claim(0), 1},
      {"three vertices, no rays", 3, 0, claim(2), 1},
      {"one vertex, one ray", 1, 1, std::nullopt, 0},
      {"one vertex, one ray, full dimension", 1, 1, claim(2), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const VPolyhedron polyhedron{matrix(c.vertex_rows, 2), matrix(c.ray_rows, 2)};
    const NativeSet set = unwrap(make_v_polyhedron(definition("v", 2), polyhedron, c.claim));
    ASSERT_NE(set, nullptr);
    const SetDescriptor& d = *descriptor(set);
    EXPECT_EQ(d.representation, "qel.polyhedron.v");
    EXPECT_EQ(d.coordinate_kind, 1);
    EXPECT_EQ(d.definition_kind, 1);
    EXPECT_EQ(d.boundedness, c.boundedness);
    // The envelope must carry the same value, since native_set compares it with the descriptor.
    EXPECT_EQ(handle(set).boundedness, c.boundedness);
    // Fatal on a mismatch, which protects the dereferences below. It also shows that a set without
    // a claim gets no record, even when the missing vertices already make it empty.
    ASSERT_EQ(d.affine_dimension.has_value(), c.claim.has_value());
    if (c.claim) {
      EXPECT_EQ(d.affine_dimension->dimension, c.claim->dimension);
      EXPECT_EQ(d.affine_dimension->support, c.claim->support);
      EXPECT_EQ(d.affine_dimension->origin, AffineDimensionOrigin::declared);
    }
    const SetContent stored = content(set);
    ASSERT_TRUE(std::holds_alternative<VPolyhedron>(stored));
    EXPECT_TRUE(std::get<VPolyhedron>(stored).vertices.same_storage(polyhedron.vertices));
    EXPECT_TRUE(std::get<VPolyhedron>(stored).rays.same_storage(polyhedron.rays));
  }
}

// Singleton rules in order, and the derived affine dimension every singleton carries, R^0 included.
TEST(MakeSingleton, RulesAndDerivedDimension) {
  // This point and the next have length 3 for n = 2, so they break the shape rule as well; the
  // definition rules answer first.
  EXPECT_THAT(make_singleton(definition("", 2), vector(3)), HasDiagnostic(kEmptyId));
  EXPECT_THAT(make_singleton(definition("p", 2, {"x", "x"}), vector(3)), HasDiagnostic(kLabelUnique));
  EXPECT_THAT(make_singleton(definition("p", 2), vector(3)), HasDiagnostic(kSingletonShape));
  EXPECT_THAT(make_singleton(definition("p", 2), vector(1)), HasDiagnostic(kSingletonShape));
  // R^0 has one point, written as a vector of length zero, so a vector of length one does not fit.
  EXPECT_THAT(make_singleton(definition("p", 0), vector(1)), HasDiagnostic(kSingletonShape));

  struct Case {
    const char* name;
    std::size_t n;
  };
  const Case cases[] = {{"a point of R^0", 0}, {"a point of R^3", 3}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const numeric::Vector point = vector(c.n);
    const NativeSet set = unwrap(make_singleton(definition("p", c.n), point));
    ASSERT_NE(set, nullptr);
    const SetDescriptor& d = *descriptor(set);
    EXPECT_EQ(d.representation, "qel.singleton");
    EXPECT_EQ(d.ambient_dimension, c.n);
    EXPECT_EQ(d.coordinate_kind, 1);
    EXPECT_EQ(d.definition_kind, 1);
    EXPECT_EQ(d.boundedness, 1);
    // The affine hull of one point is that point, so the dimension is 0 whatever n is. The factory
    // takes no claim and writes this record itself, including the two texts, which are compared
    // literally.
    const AffineDimensionRecord expected{
        std::size_t{0},
        evidence::SymbolicProvenance{"aff({p}) has dimension zero",
                                     "Exact elementary set definition over real coordinates."},
        AffineDimensionOrigin::derived};
    // Wrapping the expected record in an optional makes a missing record a plain mismatch instead
    // of a bad dereference.
    EXPECT_EQ(d.affine_dimension, std::optional<AffineDimensionRecord>{expected});
    const SetContent stored = content(set);
    ASSERT_TRUE(std::holds_alternative<Singleton>(stored));
    EXPECT_TRUE(std::get<Singleton>(stored).point.same_storage(point));
  }
}

// The envelope carries the descriptor's seven public fields and shares the payload; two envelopes of one
// set compare equal, envelopes of equal-looking but distinct sets do not.
TEST(Handle, CopiesDescriptorAndSharesPayload) {
  const NativeSet set = unwrap(make_singleton(definition("p", 2, {"x", "y"}), vector(2)));
  ASSERT_NE(set, nullptr);
  const SetHandle h = handle(set);
  EXPECT_EQ(h.ambient_dimension, 2u);
  EXPECT_EQ(h.representation, "qel.singleton");
  EXPECT_EQ(h.coordinate_kind, 1);
  EXPECT_EQ(h.definition_kind, 1);
  EXPECT_EQ(h.boundedness, 1);
  // The cast gives both sides the base pointer type. Equal pointers mean that the envelope holds
  // the set itself and not a copy.
  EXPECT_EQ(h.payload.get(), static_cast<const SetPayload*>(set.get()));
  EXPECT_EQ(h.identity, "p");
  EXPECT_EQ(h, handle(set));

  // Same id, labels and numbers, but built separately, so the payload is the one field that
  // differs. Handle equality therefore means the same set object, not an equal set.
  const NativeSet twin = unwrap(make_singleton(definition("p", 2, {"x", "y"}), vector(2)));
  ASSERT_NE(twin, nullptr);
  EXPECT_NE(h, handle(twin));
}

// native_set accepts an untouched envelope and returns the very payload it carries, for every content tag.
TEST(NativeSet, RoundTripsEveryTag) {
  // The position in this array is the expected index in SetContent: H is 0, V is 1, the empty set
  // 2, the whole space 3 and the singleton 4. Reordering the variant or this list breaks the index
  // check below.
  const NativeSet sets[] = {
      unwrap(make_h_polyhedron(definition("h", 2), h_shape(1, 1, 2))),
      unwrap(make_v_polyhedron(definition("v", 2), VPolyhedron{matrix(1, 2), matrix(1, 2)})),
      unwrap(detail::make_empty_set(definition("e", 2))),
      unwrap(detail::make_whole_space(definition("w", 2))),
      unwrap(make_singleton(definition("p", 2), vector(2))),
  };
  for (std::size_t tag = 0; tag < std::size(sets); ++tag) {
    SCOPED_TRACE(tag);
    ASSERT_NE(sets[tag], nullptr);
    EXPECT_EQ(content(sets[tag]).index(), tag);
    const auto result = native_set(handle(sets[tag]));
    ASSERT_THAT(result, HoldsValue());
    // Compares pointers: the round trip must give back the same object, not a rebuilt one.
    EXPECT_EQ(value(result), sets[tag]);
  }
}

// An edit to any compared envelope field is caught, while an untouched copy is accepted.
TEST(NativeSet, RejectsEditedEnvelope) {
  // One vertex and no rays gives boundedness 1, so setting it to 0 in the last row is a real
  // change.
  const NativeSet set = unwrap(make_v_polyhedron(definition("v", 2), VPolyhedron{matrix(1, 2), matrix(0, 2)}));
  ASSERT_NE(set, nullptr);
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*edit)(SetHandle&);
  };
  // The stored values are v, 2, qel.polyhedron.v and 1 for both kinds and the boundedness, and
  // each row moves one field away from them. The name qel.polyhedron.h is a known representation,
  // so it is refused for not matching this payload rather than for being unknown.
  const Case cases[] = {
      // A new string moved in: GCC 12 at -O3 takes the copy of a literal here for an overlapping one.
      {"identity", [](SetHandle& h) { h.identity = std::string(1, 'w'); }},
      {"identity emptied", [](SetHandle& h) { h.identity.clear(); }},
      {"ambient dimension", [](SetHandle& h) { h.ambient_dimension = 3; }},
      {"representation", [](SetHandle& h) { h.representation = "qel.polyhedron.h"; }},
      {"representation with a trailing byte", [](SetHandle& h) { h.representation += " "; }},
      {"coordinate kind", [](SetHandle& h) { h.coordinate_kind = 2; }},
      {"definition kind", [](SetHandle& h) { h.definition_kind = 0; }},
      {"boundedness", [](SetHandle& h) { h.boundedness = 0; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh envelope for each row keeps one edit from hiding or adding to the next.
    SetHandle h = handle(set);
    c.edit(h);
    EXPECT_THAT(native_set(h), HasDiagnostic(kMetadata));
    // native_storage applies the same test as native_set but answers with null instead of a
    // diagnostic.
    EXPECT_EQ(native_storage(h), nullptr);
  }
  const SetHandle copy = handle(set);
  EXPECT_TRUE(std::holds_alternative<NativeSet>(native_set(copy)));
  EXPECT_EQ(native_storage(copy), set.get());
}

// The envelope's texts are compared by content: texts built anew from the same bytes, which share nothing
// with the stored ones, are accepted like the envelope's own.
TEST(NativeSet, AcceptsEnvelopeTextsRebuiltFromTheSameBytes) {
  const NativeSet set = unwrap(make_h_polyhedron(definition("stage-reference", 2), h_shape(1, 1, 2)));
  ASSERT_NE(set, nullptr);
  SetHandle h = handle(set);
  // Joined at run time, so the bytes do not come from the literal used above. A comparison by
  // address would fail here.
  h.identity = Text(std::string("stage-") + "reference");
  h.representation = Text(std::string(kHPolyhedronRepresentation));
  // Checks first that the envelopes themselves compare equal, so a later failure would point at
  // native_set or native_storage.
  ASSERT_EQ(h, handle(set));
  EXPECT_EQ(native_storage(h), set.get());
  const auto result = native_set(h);
  ASSERT_THAT(result, HoldsValue());
  EXPECT_EQ(value(result), set);
}

// Nativeness is decided by the payload itself: a foreign payload is rejected even under an envelope copied
// from a native set, and a missing payload is rejected before any envelope comparison.
TEST(NativeSet, RejectsForeignOrMissingPayload) {
  const NativeSet set = unwrap(make_singleton(definition("p", 1), vector(1)));
  ASSERT_NE(set, nullptr);

  SetHandle foreign = handle(set);
  // The other six fields still describe the native singleton exactly, so the payload's type is the
  // one thing left to reject.
  foreign.payload = std::make_shared<const ForeignPayload>();
  EXPECT_THAT(native_set(foreign), HasDiagnostic(kForeign));

  // Now the payload and the envelope are both wrong. The payload decides, since without a native
  // descriptor there is nothing to compare the fields with.
  SetHandle foreign_and_edited = foreign;
  foreign_and_edited.representation = "provider.set";
  EXPECT_THAT(native_set(foreign_and_edited), HasDiagnostic(kForeign));

  SetHandle missing = handle(set);
  missing.payload.reset();
  // The changed identity would give kMetadata if the fields were compared first; getting kForeign
  // shows that the payload is looked at before them.
  missing.identity = "other";
  EXPECT_THAT(native_set(missing), HasDiagnostic(kForeign));

  EXPECT_THAT(native_set(SetHandle{}), HasDiagnostic(kForeign));
  // Pointers are listed because a braced list of handles would copy them.
  for (const SetHandle* h : {&foreign, &foreign_and_edited, &missing}) {
    EXPECT_EQ(native_storage(*h), nullptr);
  }
  EXPECT_EQ(native_storage(SetHandle{}), nullptr);
}

// Labels and the stored affine dimension are not part of the envelope, so sets differing only there give
// envelopes that differ only by payload.
TEST(NativeSet, LabelsAndAffineDimensionStayOutOfTheEnvelope) {
  const NativeSet plain = unwrap(make_v_polyhedron(definition("v", 2), VPolyhedron{matrix(1, 2), matrix(0, 2)}));
  // The claim of dimension 0 is allowed here because there is one vertex, so the set is not empty.
  const NativeSet labelled = unwrap(
      make_v_polyhedron(definition("v", 2, {"a", "b"}), VPolyhedron{matrix(1, 2), matrix(0, 2)}, claim(0)));
  ASSERT_NE(plain, nullptr);
  ASSERT_NE(labelled, nullptr);
  SetHandle h = handle(plain);
  // Puts the labelled set's payload under the plain set's envelope. The remaining six fields are
  // equal in both, so the result is a correct envelope for the labelled set, and native_set
  // returns that one with its labels and claim.
  h.payload = handle(labelled).payload;
  EXPECT_EQ(h, handle(labelled));
  const auto result = native_set(h);
  ASSERT_TRUE(std::holds_alternative<NativeSet>(result));
  EXPECT_EQ(std::get<NativeSet>(result), labelled);
}

// The set stays alive while any handle, native set or descriptor shares it, and content copies share the
// numeric storage.
TEST(NativeSet, SharedLifetime) {
  // Kept outside the set so that its storage can still be compared after the set has been passed
  // around.
  const numeric::Vector point = vector(2);
  // Declared before the inner block so that d and h outlive the local set created there.
  std::shared_ptr<const SetDescriptor> d;
  SetHandle h;
  {
    NativeSet set = unwrap(make_singleton(definition("p", 2, {"x", "y"}), point));
    ASSERT_NE(set, nullptr);
    h = handle(set);
    d = descriptor(set);
  }
  // Watches the payload without owning it, so it does not itself keep the set alive.
  std::weak_ptr<const SetPayload> watch = h.payload;
  EXPECT_EQ(d->labels, (std::vector<std::string>{"x", "y"}));
  const auto result = native_set(h);
  ASSERT_TRUE(std::holds_alternative<NativeSet>(result));
  const SetContent copy = content(std::get<NativeSet>(result));
  EXPECT_TRUE(std::get<Singleton>(copy).point.same_storage(point));
  // The owners at this point are h, d and result. Dropping h and then d leaves result, and the set
  // must survive both steps.
  h = SetHandle{};
  EXPECT_FALSE(watch.expired()) << "the descriptor and the native set still share the set";
  d.reset();
  EXPECT_FALSE(watch.expired()) << "the native set returned by native_set still shares it";
}

// The accessors refuse a null native set instead of reading through it.
TEST(NativeSet, NullSetIsAProgrammingError) {
  // A default native set is null. This is why the other tests assert that a set is not null before
  // they use an accessor.
  const NativeSet null;
  // The cast to void marks the result as discarded on purpose; the exception is what matters.
  EXPECT_THROW((void)handle(null), std::invalid_argument);
  EXPECT_THROW((void)descriptor(null), std::invalid_argument);
  EXPECT_THROW((void)content(null), std::invalid_argument);
}

// The builders for the tags no public factory makes still check the definition, and describe their sets.
TEST(DetailBuilders, EmptySetAndWholeSpace) {
  // These builders take a definition and nothing else, so the rules on shape and claims do not
  // apply to them.
  EXPECT_THAT(detail::make_empty_set(definition("", 1)), HasDiagnostic(kEmptyId));
  EXPECT_THAT(detail::make_whole_space(definition("w", 2, {"x"})), HasDiagnostic(kLabelCount));

  const NativeSet empty = unwrap(detail::make_empty_set(definition("e", 2, {"x", "y"})));
  const NativeSet whole = unwrap(detail::make_whole_space(definition("w", 3)));
  ASSERT_NE(empty, nullptr);
  ASSERT_NE(whole, nullptr);
  EXPECT_EQ(descriptor(empty)->representation, kEmptySetRepresentation);
  EXPECT_EQ(descriptor(empty)->boundedness, 1);
  EXPECT_EQ(descriptor(empty)->labels, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(descriptor(whole)->representation, kWholeSpaceRepresentation);
  EXPECT_EQ(descriptor(whole)->ambient_dimension, 3u);
  EXPECT_EQ(descriptor(whole)->boundedness, 0);
  for (const NativeSet& set : {empty, whole}) {
    EXPECT_EQ(descriptor(set)->coordinate_kind, 1);
    EXPECT_EQ(descriptor(set)->definition_kind, 1);
    // Neither builder derives a dimension, although both sets have an obvious one; among the sets
    // built here, the singleton is the one that does.
    EXPECT_FALSE(descriptor(set)->affine_dimension.has_value());
  }
}

}  // namespace
}  // namespace qel::sets
