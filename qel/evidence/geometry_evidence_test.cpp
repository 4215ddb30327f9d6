#include "qel/evidence/geometry_evidence.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

namespace qel::evidence {
namespace {

constexpr const char* kReferenceMessage =
    "Evidence does not identify the requested operation, ordered inputs, ideal output and claim scope";
constexpr const char* kAssuranceMessage = "No validated geometry verifier is implemented";
constexpr const char* kBoundMessage =
    "A finite nonnegative error bound requires claim support; this check does not verify the bound";

// Findings as "severity field: message" lines, so a failure prints which finding differs.
std::vector<std::string> describe(const std::vector<Diagnostic>& findings) {
  std::vector<std::string> lines;
  for (const auto& d : findings) {
    lines.push_back(std::to_string(static_cast<int>(d.severity)) + " " + d.field + ": " + d.message);
  }
  return lines;
}

std::string line(Severity severity, const std::string& field, const std::string& message) {
  return std::to_string(static_cast<int>(severity)) + " " + field + ": " + message;
}

const std::string kReferenceFinding = line(Severity::mismatch, "geometry.reference", kReferenceMessage);
const std::string kAssuranceFinding = line(Severity::unsupported, "geometry.assurance", kAssuranceMessage);
const std::string kBoundFinding = line(Severity::refuted, "geometry.error_bound", kBoundMessage);

ClaimReference requested() { return ClaimReference{"problem-1", "inner_approximation", "stage-set", {"a", "b"}}; }

ClaimSupport numerical() { return NumericalCheck{1e-9, 1e-9, 0.0, "method.check"}; }

// Evidence that matches `requested()` at scope 0 with numerical support and no bound.
GeometryEvidence matching() {
  GeometryEvidence e;
  e.problem = "problem-1";
  e.operation = "inner_approximation";
  e.ideal_output = "stage-set";
  e.inputs = {"a", "b"};
  e.scope = 0;
  e.support = numerical();
  e.notes = {"carried only"};
  return e;
}

GeometryEvidence with_bound(double value, ClaimSupport support) {
  GeometryEvidence e = matching();
  e.support = std::move(support);
  e.error_bound = ErrorBound{"hausdorff", value, "provider"};
  return e;
}

// Every part of the claim reference and the scope is compared; notes are not.
TEST(CheckGeometryClaim, ReferenceAndScopeMustMatchExactly) {
  struct Case {
    const char* name;
    GeometryEvidence evidence;
    std::vector<std::string> expected;
  };
  std::vector<Case> cases;
  cases.push_back({"matching", matching(), {}});
  {
    auto e = matching();
    e.notes = {"other", "notes"};
    cases.push_back({"notes are not checked", e, {}});
  }
  {
    auto e = matching();
    e.problem = "problem-2";
    cases.push_back({"other problem", e, {kReferenceFinding}});
  }
  {
    auto e = matching();
    e.operation = "outer_approximation";
    cases.push_back({"other operation", e, {kReferenceFinding}});
  }
  {
    auto e = matching();
    e.ideal_output = "";
    cases.push_back({"other ideal output", e, {kReferenceFinding}});
  }
  {
    auto e = matching();
    e.inputs = {"b", "a"};
    cases.push_back({"inputs in another order", e, {kReferenceFinding}});
  }
  {
    auto e = matching();
    e.inputs = {"a"};
    cases.push_back({"an input missing", e, {kReferenceFinding}});
  }
  {
    auto e = matching();
    e.inputs = {"a", "b", "c"};
    cases.push_back({"an extra input", e, {kReferenceFinding}});
  }
  {
    auto e = matching();
    e.inputs = {"a", "b "};
    cases.push_back({"input text differs by a byte", e, {kReferenceFinding}});
  }
  {
    auto e = matching();
    e.scope = 1;
    cases.push_back({"scope 1 against scope 0", e, {kReferenceFinding}});
  }
  // A reference of borrowed texts decides exactly as the owned one.
  const ClaimReference owned = requested();
  const ClaimReferenceView view{owned.problem, owned.operation, owned.ideal_output, owned.inputs};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(describe(check_geometry_claim(c.evidence, requested(), 0, 0)), c.expected);
    EXPECT_EQ(describe(check_geometry_claim(c.evidence, view, 0, 0)), c.expected);
  }
}

// The expected scope comes from the caller, not from a fixed value.
TEST(CheckGeometryClaim, ScopeIsComparedWithTheExpectedScope) {
  auto e = matching();
  e.scope = 7;
  EXPECT_TRUE(check_geometry_claim(e, requested(), 7, 0).empty());
  EXPECT_EQ(describe(check_geometry_claim(e, requested(), 0, 0)), std::vector<std::string>{kReferenceFinding});
}

// Only assurance 1 (validated) is refused, and it is refused for otherwise perfect evidence.
TEST(CheckGeometryClaim, ValidatedAssuranceIsUnsupported) {
  EXPECT_EQ(describe(check_geometry_claim(matching(), requested(), 0, 1)),
            std::vector<std::string>{kAssuranceFinding});
  for (std::int32_t assurance : {0, 2, -1, 3}) {
    SCOPED_TRACE(assurance);
    EXPECT_TRUE(check_geometry_claim(matching(), requested(), 0, assurance).empty());
  }
}

// An error bound must be finite, not negative (-0.0 is not negative) and carry established support.
TEST(CheckGeometryClaim, ErrorBoundNeedsFiniteNonnegativeValueAndSupport) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    const char* name;
    GeometryEvidence evidence;
    bool refuted;
  };
  const std::vector<Case> cases = {
      {"-0.0 with numerical support", with_bound(-0.0, numerical()), false},
      {"0.0 with numerical support", with_bound(0.0, numerical()), false},
      {"largest finite with numerical support", with_bound(std::numeric_limits<double>::max(), numerical()), false},
      {"0.5 with symbolic support", with_bound(0.5, SymbolicProvenance{"s", "t"}), false},
      {"0.5 with an unchecked certificate", with_bound(0.5, UncheckedCertificate{"k", "c"}), false},
      {"0.5 with a Farkas certificate", with_bound(0.5, FarkasCertificate{}), false},
      {"0.5 unestablished", with_bound(0.5, Unestablished{}), true},
      {"0.0 unestablished", with_bound(0.0, Unestablished{}), true},
      {"smallest negative subnormal", with_bound(-std::numeric_limits<double>::denorm_min(), numerical()), true},
      {"-1", with_bound(-1.0, numerical()), true},
      {"+infinity", with_bound(inf, numerical()), true},
      {"-infinity", with_bound(-inf, numerical()), true},
      {"NaN", with_bound(nan, numerical()), true},
      {"negative NaN", with_bound(-nan, numerical()), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto expected = c.refuted ? std::vector<std::string>{kBoundFinding} : std::vector<std::string>{};
    EXPECT_EQ(describe(check_geometry_claim(c.evidence, requested(), 0, 0)), expected);
  }
}

// Without an error bound, unestablished support is no finding.
TEST(CheckGeometryClaim, NoBoundNeedsNoSupport) {
  auto e = matching();
  e.support = Unestablished{};
  EXPECT_TRUE(check_geometry_claim(e, requested(), 0, 0).empty());
}

// Converting to the method text throws partway through an emplace, leaving a support without alternative.
struct ThrowsOnConversion {
  operator std::string() const { throw std::runtime_error("conversion"); }
};

// A support that holds no alternative establishes nothing: a bound on it is refuted, and without a bound
// there is still no finding and nothing is thrown.
TEST(CheckGeometryClaim, SupportWithoutAlternativeDoesNotSupportABound) {
  GeometryEvidence bounded = with_bound(0.5, numerical());
  EXPECT_THROW(bounded.support.emplace<NumericalCheck>(0.0, 0.0, 0.0, ThrowsOnConversion{}),
               std::runtime_error);
  ASSERT_TRUE(bounded.support.valueless_by_exception());
  EXPECT_EQ(describe(check_geometry_claim(bounded, requested(), 0, 0)), std::vector<std::string>{kBoundFinding});

  GeometryEvidence unbounded = bounded;
  unbounded.error_bound.reset();
  EXPECT_TRUE(check_geometry_claim(unbounded, requested(), 0, 0).empty());
}

// All findings are reported, without early exit, in the order reference, assurance, error bound.
TEST(CheckGeometryClaim, ReportsEveryFindingInOrder) {
  auto e = with_bound(0.5, Unestablished{});
  e.inputs = {"b", "a"};
  EXPECT_EQ(describe(check_geometry_claim(e, requested(), 0, 1)),
            (std::vector<std::string>{kReferenceFinding, kAssuranceFinding, kBoundFinding}));

  auto only_reference_and_bound = with_bound(-1.0, numerical());
  only_reference_and_bound.scope = 2;
  EXPECT_EQ(describe(check_geometry_claim(only_reference_and_bound, requested(), 0, 0)),
            (std::vector<std::string>{kReferenceFinding, kBoundFinding}));
}

// Equal claim references have the same texts and the same input order.
TEST(ClaimReference, EqualityFollowsTextsAndInputOrder) {
  auto swapped = requested();
  swapped.inputs = {"b", "a"};
  EXPECT_NE(swapped, requested());
  EXPECT_NE((ClaimReference{"p", "o", "i", {}}), (ClaimReference{"p", "o", "i", {""}}));
}

}  // namespace
}  // namespace qel::evidence
