#include "qel/optimization/objective.h"

#include <gmock/gmock.h>
#include <gmp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <limits>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/core/result.h"
#include "qel/optimization/exact_semidefinite.h"
#include "qel/testing/builders.h"
#include "qel/testing/values.h"

namespace qel::optimization {
namespace {

using numeric::AuthoredDenseMatrix;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kMax = std::numeric_limits<double>::max();
constexpr double kTiny = std::numeric_limits<double>::denorm_min();

constexpr ExpectedDiagnostic kUnknownAssurance{Severity::invalid, "objective.assurance",
                                               "Unknown requested assurance."};
constexpr ExpectedDiagnostic kBadTolerance{Severity::invalid, "objective.policy",
                                           "Tolerances must be finite and nonnegative."};
constexpr ExpectedDiagnostic kValidated{
    Severity::unsupported, "objective.assurance",
    "This module supplies numerical arithmetic only; validated evidence is unavailable."};
constexpr ExpectedDiagnostic kVectorValues{Severity::invalid, "numeric.values",
                                           "Vector values must be finite doubles."};
constexpr ExpectedDiagnostic kDenseValues{Severity::invalid, "numeric.values",
                                          "Numeric coefficients must be finite doubles."};
constexpr ExpectedDiagnostic kDenseStorage{Severity::invalid, "numeric.dense.storage",
                                           "Authored dense storage must equal rows times columns."};
constexpr ExpectedDiagnostic kOffset{Severity::invalid, "objective.offset", "Offset must be finite."};
constexpr ExpectedDiagnostic kQuadraticShape{Severity::invalid, "objective.shape",
                                             "Quadratic matrix must be square and match the linear term."};
constexpr ExpectedDiagnostic kResidualShape{Severity::invalid, "objective.shape",
                                            "Residual target must match map rows."};
constexpr ExpectedDiagnostic kAsymmetric{Severity::invalid, "objective.symmetry",
                                         "Quadratic exceeds the symmetry tolerance."};
constexpr ExpectedDiagnostic kIndefinite{
    Severity::invalid, "objective.psd",
    "Negative eigenvalue exceeds the PSD tolerance; indefinite quadratic unsupported."};
constexpr ExpectedDiagnostic kUnresolved{
    Severity::unsupported, "objective.psd",
    "Negative eigenvalue within tolerance leaves PSD numerically unresolved; coefficients were "
    "not repaired."};
constexpr ExpectedDiagnostic kPointDimension{Severity::invalid, "objective.point",
                                             "Point dimension does not match objective."};
constexpr ExpectedDiagnostic kPointFinite{Severity::invalid, "objective.point", "Point must be finite."};

constexpr const char* kNonrepresentable = "Nonrepresentable objective arithmetic or eigensolver failure.";
constexpr const char* kNonfiniteObjective = "Nonfinite objective arithmetic.";
constexpr const char* kNonfiniteResidual = "Nonfinite residual arithmetic.";

template <class T>
void expect_failure(const ArithmeticResult<T>& result, const char* message) {
  const auto* f = std::get_if<evidence::ArithmeticFailure>(&result);
  ASSERT_NE(f, nullptr) << "no arithmetic failure; variant index " << result.index();
  EXPECT_EQ(f->termination, Termination::numerical_failure);
  EXPECT_EQ(f->message, message);
}

ObjectivePolicy numerical(double absolute, double relative) {
  return ObjectivePolicy{evidence::Assurance::numerical, absolute, relative};
}

using qel::testing::dense;
using qel::testing::HoldsAlternative;

std::shared_ptr<const detail::ObjectiveStorage> made(const ObjectiveDefinition& definition,
                                                     const ObjectivePolicy& policy = numerical(1e-8, 1e-8)) {
  auto result = make_objective(definition, policy);
  if (auto* d = std::get_if<Diagnostic>(&result)) {
    ADD_FAILURE() << "rejected: " << d->field << ": " << d->message;
    return nullptr;
  }
  if (auto* f = std::get_if<evidence::ArithmeticFailure>(&result)) {
    ADD_FAILURE() << "arithmetic failure: " << f->message;
    return nullptr;
  }
  return value(result);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The policy is checked before the definition: unknown assurance, then tolerances, then validated assurance.
TEST(MakeObjective, PolicyRulesComeFirstInOrder) {
  const ObjectiveDefinition broken = LinearObjective{{kNaN}, kInf};
  struct Case {
    const char* name;
    ObjectivePolicy policy;
    ExpectedDiagnostic expected;
  };
  const Case cases[] = {
      {"assurance 2 before a NaN tolerance", {static_cast<evidence::Assurance>(2), kNaN, 0.0}, kUnknownAssurance},
      {"assurance -1", {static_cast<evidence::Assurance>(-1), 0.0, 0.0}, kUnknownAssurance},
      {"validated with a negative tolerance reports the tolerance",
       {evidence::Assurance::validated, -1.0, 0.0},
       kBadTolerance},
      {"NaN relative tolerance", {evidence::Assurance::validated, 0.0, kNaN}, kBadTolerance},
      {"infinite absolute tolerance", {evidence::Assurance::numerical, kInf, 0.0}, kBadTolerance},
      {"tiny negative relative tolerance", {evidence::Assurance::numerical, 0.0, -kTiny}, kBadTolerance},
      {"validated before the definition", {evidence::Assurance::validated, 1e-8, 1e-8}, kValidated},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(make_objective(broken, c.policy), HasDiagnostic(c.expected));
  }
}

// A negative zero tolerance counts as nonnegative and is kept in the stored policy.
TEST(MakeObjective, NegativeZeroToleranceIsAccepted) {
  const auto objective = made(LinearObjective{{1.0}, 0.0}, numerical(-0.0, -0.0));
  ASSERT_NE(objective, nullptr);
  EXPECT_TRUE(std::signbit(objective->policy.absolute_tolerance));
  EXPECT_TRUE(std::signbit(objective->policy.relative_tolerance));
}

// Within each kind: coefficients (matrix before vector, their own diagnostics unchanged), shape, offset, then
// the quadratic decision.
TEST(MakeObjective, DefinitionRulesInOrder) {
  struct Case {
    const char* name;
    ObjectiveDefinition definition;
    ExpectedDiagnostic expected;
  };
  const Case cases[] = {
      {"linear: NaN coefficient before infinite offset", LinearObjective{{1.0, kNaN}, kInf}, kVectorValues},
      {"linear: infinite offset", LinearObjective{{1.0}, -kInf}, kOffset},
      {"linear: NaN offset", LinearObjective{{}, kNaN}, kOffset},
      {"quadratic: NaN in a 2x3 matrix before the shape", QuadraticObjective{{2, 3, {1, 0, 0, kNaN, 0, 0}}, {1, 1}, 0},
       kDenseValues},
      {"quadratic: value count differs from rows x cols", QuadraticObjective{{2, 2, {1, 0, 0}}, {1, 1}, 0},
       kDenseStorage},
      {"quadratic: matrix before linear term", QuadraticObjective{{1, 1, {kInf}}, {kNaN}, 0}, kDenseValues},
      {"quadratic: linear term before shape", QuadraticObjective{{2, 3, {1, 0, 0, 0, 1, 0}}, {kNaN}, 0},
       kVectorValues},
      {"quadratic: 2x3 matrix", QuadraticObjective{{2, 3, {1, 0, 0, 0, 1, 0}}, {1, 1}, 0}, kQuadraticShape},
      {"quadratic: linear term longer than the matrix", QuadraticObjective{{2, 2, {1, 0, 0, 1}}, {1, 1, 1}, 0},
       kQuadraticShape},
      {"quadratic: shape before offset", QuadraticObjective{{1, 2, {1, 0}}, {1}, kNaN}, kQuadraticShape},
      {"quadratic: offset before symmetry", QuadraticObjective{{2, 2, {0, 1, 0, 0}}, {0, 0}, kInf}, kOffset},
      {"quadratic: symmetry", QuadraticObjective{{2, 2, {0, 1, 0, 0}}, {0, 0}, 0}, kAsymmetric},
      {"quadratic: indefinite", QuadraticObjective{{2, 2, {1, 0, 0, -1}}, {0, 0}, 0}, kIndefinite},
      {"residual: map storage", ResidualObjective{{2, 1, {1}}, {0, 0}}, kDenseStorage},
      {"residual: map before target", ResidualObjective{{1, 1, {kNaN}}, {kNaN}}, kDenseValues},
      {"residual: target values", ResidualObjective{{1, 1, {1}}, {kInf}}, kVectorValues},
      {"residual: target shorter than map rows", ResidualObjective{{2, 1, {3, 4}}, {0}}, kResidualShape},
      {"residual: target for a map without rows", ResidualObjective{{0, 0, {}}, {1}}, kResidualShape},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(make_objective(c.definition, numerical(1e-8, 1e-8)), HasDiagnostic(c.expected));
  }
}

// The stored record holds the validated content, the policy, and evidence exactly for a quadratic.
TEST(MakeObjective, StoresContentPolicyAndEvidence) {
  const ObjectivePolicy policy = numerical(1e-8, 1e-6);

  const auto linear = made(LinearObjective{{1.5, -2.0}, 0.25}, policy);
  ASSERT_NE(linear, nullptr);
  ASSERT_THAT(linear->content, HoldsAlternative<detail::LinearContent>());
  const auto& lc = std::get<detail::LinearContent>(linear->content);
  EXPECT_EQ(std::vector<double>(lc.c.values().begin(), lc.c.values().end()), (std::vector<double>{1.5, -2.0}));
  EXPECT_EQ(lc.offset, 0.25);
  EXPECT_EQ(linear->policy, policy);
  EXPECT_FALSE(linear->evidence.has_value());

  const auto quadratic = made(QuadraticObjective{{2, 2, {2, 0, 0, 0}}, {1, 1}, -3.0}, policy);
  ASSERT_NE(quadratic, nullptr);
  ASSERT_THAT(quadratic->content, HoldsAlternative<detail::QuadraticContent>());
  const auto& qc = std::get<detail::QuadraticContent>(quadratic->content);
  EXPECT_EQ(qc.q.rows(), 2u);
  EXPECT_EQ(qc.q.coefficient(0, 0), 2.0);
  EXPECT_EQ(qc.offset, -3.0);
  EXPECT_EQ(quadratic->policy, policy);
  ASSERT_TRUE(quadratic->evidence.has_value());
  const QuadraticEvidence expected{{1e-8, 1e-6, 0.0, "qel.objectives.symmetry.v1"},
                                   {1e-8, 1e-6, 0.0, "qel.objectives.eigen-3.4.0.symmetric-part.v1"},
                                   0.0,
                                   2.0};
  EXPECT_EQ(*quadratic->evidence, expected);

  const auto residual = made(ResidualObjective{{2, 3, {1, 0, 0, 0, 1, 0}}, {1, 2}}, policy);
  ASSERT_NE(residual, nullptr);
  ASSERT_THAT(residual->content, HoldsAlternative<detail::ResidualContent>());
  EXPECT_EQ(std::get<detail::ResidualContent>(residual->content).target.size(), 2u);
  EXPECT_FALSE(residual->evidence.has_value());
}

// The quadratic decision's unsupported finding and arithmetic failure reach the caller unchanged.
TEST(MakeObjective, PassesQuadraticOutcomesThrough) {
  EXPECT_THAT(make_objective(QuadraticObjective{{2, 2, {0, 1, 0, 0}}, {0, 0}, 0}, numerical(1.0, 0.0)),
              HasDiagnostic(kUnresolved));
  expect_failure(make_objective(QuadraticObjective{{1, 1, {1e10}}, {0}, 0}, numerical(0.0, 1e300)),
                 kNonrepresentable);
}

// The length of the point: c for linear and quadratic, the columns (not rows) of M for a residual.
TEST(Dimension, IsTheLengthOfThePoint) {
  struct Case {
    const char* name;
    ObjectiveDefinition definition;
    std::size_t expected;
  };
  const Case cases[] = {
      {"linear", LinearObjective{{1, 2, 3}, 0}, 3},
      {"empty linear", LinearObjective{{}, 1}, 0},
      {"quadratic 0x0", QuadraticObjective{{0, 0, {}}, {}, 0}, 0},
      {"quadratic 2x2", QuadraticObjective{{2, 2, {1, 0, 0, 1}}, {0, 0}, 0}, 2},
      {"residual 2x3", ResidualObjective{{2, 3, {1, 0, 0, 0, 1, 0}}, {0, 0}}, 3},
      {"residual without rows keeps its columns", ResidualObjective{{0, 4, {}}, {}}, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto objective = made(c.definition);
    ASSERT_NE(objective, nullptr);
    EXPECT_EQ(dimension(*objective), c.expected);
  }
}

// Each finding of the quadratic decision, at and beside its tolerance; all matrices have exactly known
// eigenvalues.
TEST(CheckQuadratic, RejectsInOrder) {
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<double> values;
    double absolute;
    double relative;
    ExpectedDiagnostic expected;
  };
  const Case cases[] = {
      {"asymmetry 1 over tolerance 0", 2, {0, 1, 0, 0}, 0.0, 0.0, kAsymmetric},
      // Asymmetry equals the tolerance and passes; the symmetric part has eigenvalues ±0.5 within 1.
      {"asymmetry at the absolute tolerance, then -0.5 within 1", 2, {0, 1, 0, 0}, 1.0, 0.0, kUnresolved},
      {"asymmetry 1 just over the absolute tolerance", 2, {2, 0.5, -0.5, 2}, std::nextafter(1.0, 0.0), 0.0,
       kAsymmetric},
      {"asymmetry 1 just over the relative tolerance of scale 2", 2, {2, 0.5, -0.5, 2}, 0.0,
       std::nextafter(0.5, 0.0), kAsymmetric},
      {"indefinite", 2, {1, 0, 0, -1}, 1e-8, 1e-8, kIndefinite},
      {"tiny negative eigenvalue within tolerance", 2, {1, 0, 0, -1e-12}, 1e-8, 1e-8, kUnresolved},
      // Tolerance 0.25 x 1 + 0.25 = 0.5 admits λmin = −0.5 as unresolved; 0.2 x 1 + 0.25 does not.
      {"negative eigenvalue at the PSD tolerance", 2, {1, 0, 0, -0.5}, 0.25, 0.25, kUnresolved},
      {"negative eigenvalue just over the PSD tolerance", 2, {1, 0, 0, -0.5}, 0.25, 0.2, kIndefinite},
      {"zero tolerance leaves no room", 2, {1, 0, 0, -kTiny}, 0.0, 0.0, kIndefinite},
      // The mean of the off-diagonal pair overflows when summed first; its symmetric part has eigenvalues
      // ±1.6e308, so the decision is an indefinite finding rather than an arithmetic failure.
      {"off-diagonal pair above half the largest double", 2, {0, 1.6e308, 1.6e308, 0}, 1e-8, 1e-8, kIndefinite},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_THAT(check_quadratic(dense(c.n, c.n, c.values), c.absolute, c.relative), HasDiagnostic(c.expected));
  }
}

// Arithmetic the decision cannot carry out reliably is an ArithmeticFailure, never a finding or a pass.
TEST(CheckQuadratic, ArithmeticFailures) {
  const double four = 4 * kTiny;
  const double three = 3 * kTiny;
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<double> values;
    double absolute;
    double relative;
  };
  const Case cases[] = {
      {"asymmetry overflows", 2, {0, 1e308, -1e308, 0}, 1e300, 0.0},
      {"symmetry tolerance overflows", 2, {1e10, 0, 0, 1}, 0.0, 1e300},
      {"scaled coefficient underflows to zero", 2, {1.7e308, 0, 0, kTiny}, 1e-8, 1e-8},
      // Eigenvalues of [[1, 0.75], [0.75, 0.75]] are about 0.115 and 1.635; 0.115 x 4 x denorm_min rounds to 0.
      {"smallest eigenvalue underflows when scaled back", 2, {four, three, three, three}, 0.0, 0.0},
      // Eigenvalues 0.5e308 and 2.5e308.
      {"largest eigenvalue magnitude overflows", 2, {1.5e308, 1e308, 1e308, 1.5e308}, 1e-8, 1e-8},
      // Scale 1e300 keeps the symmetry tolerance finite; the eigenvalue 2e300 makes the PSD tolerance overflow.
      {"PSD tolerance overflows", 2, {1e300, 1e300, 1e300, 1e300}, 0.0, 1e8},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_failure(check_quadratic(dense(c.n, c.n, c.values), c.absolute, c.relative), kNonrepresentable);
  }
}

// Accepted matrices carry the measured asymmetry, the tolerances and the eigenvalue extremes of the
// symmetric part, scaled back; each symmetric part here is diagonal, so the eigenvalues are exact.
TEST(CheckQuadratic, AcceptsWithEvidence) {
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<double> values;
    double absolute;
    double relative;
    double asymmetry;
    double min_eigenvalue;
    double max_abs_eigenvalue;
  };
  const Case cases[] = {
      {"0x0 matrix", 0, {}, 1e-8, 1e-8, 0.0, 0.0, 0.0},
      {"zero matrix", 2, {0, 0, 0, 0}, 1e-8, 1e-8, 0.0, 0.0, 0.0},
      {"zero matrix with zero tolerances", 3, std::vector<double>(9, 0.0), 0.0, 0.0, 0.0, 0.0, 0.0},
      {"diagonal", 2, {4, 0, 0, 1}, 0.0, 0.0, 0.0, 1.0, 4.0},
      {"singular diagonal", 2, {2, 0, 0, 0}, 0.0, 0.0, 0.0, 0.0, 2.0},
      {"negative zero on the diagonal is semidefinite", 2, {-0.0, 0, 0, 1}, 0.0, 0.0, 0.0, 0.0, 1.0},
      {"asymmetry at the absolute tolerance", 2, {2, 0.5, -0.5, 2}, 1.0, 0.0, 1.0, 2.0, 2.0},
      {"asymmetry at the relative tolerance", 2, {2, 0.5, -0.5, 2}, 0.0, 0.5, 1.0, 2.0, 2.0},
      // The scale is the largest magnitude of any coefficient, here an off-diagonal 2: 2 x 2 = 4 = asymmetry.
      {"scale includes off-diagonal coefficients", 2, {0.5, 2, -2, 0.5}, 0.0, 2.0, 4.0, 0.5, 0.5},
      {"largest asymmetry of several pairs", 3, {1, 0.25, -1, -0.25, 1, 0, 1, 0, 1}, 2.0, 0.0, 2.0, 1.0, 1.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check_quadratic(dense(c.n, c.n, c.values), c.absolute, c.relative);
    const auto* evidence = std::get_if<QuadraticEvidence>(&result);
    ASSERT_NE(evidence, nullptr) << "rejected; variant index " << result.index();
    const QuadraticEvidence expected{{c.absolute, c.relative, c.asymmetry, "qel.objectives.symmetry.v1"},
                                     {c.absolute, c.relative, 0.0, "qel.objectives.eigen-3.4.0.symmetric-part.v1"},
                                     c.min_eigenvalue,
                                     c.max_abs_eigenvalue};
    EXPECT_EQ(*evidence, expected) << "asymmetry " << evidence->symmetry.value << ", min "
                                   << evidence->min_eigenvalue << ", max " << evidence->max_abs_eigenvalue;
  }
}

// A matrix in CSR storage is decided like its dense equal, and a non-square one is a shape finding rather
// than a read past its columns.
TEST(CheckQuadratic, AcceptsCsrAndRejectsNonSquare) {
  const auto csr = [](double first, double second) {
    return std::get<numeric::Matrix>(numeric::make_csr_matrix(numeric::CsrMatrix{2, 2, {0, 1, 2}, {0, 1}, {first, second}}));
  };
  EXPECT_THAT(check_quadratic(csr(1.0, -1.0), 1e-8, 1e-8), HasDiagnostic(kIndefinite));
  const auto diagonal = csr(4.0, 1.0);
  const auto accepted = check_quadratic(diagonal, 0.0, 0.0);
  ASSERT_TRUE(std::holds_alternative<QuadraticEvidence>(accepted));
  EXPECT_EQ(std::get<QuadraticEvidence>(accepted).min_eigenvalue, 1.0);

  EXPECT_THAT(check_quadratic(dense(2, 3, {1, 0, 0, 0, 1, 0}), 1e-8, 1e-8), HasDiagnostic(kQuadraticShape));
  EXPECT_THAT(check_quadratic(dense(1, 0, {}), 1e-8, 1e-8), HasDiagnostic(kQuadraticShape));
}

std::uint64_t test_seed() {
  if (const char* given = std::getenv("QEL_TEST_SEED")) return std::strtoull(given, nullptr, 10);
  return std::random_device{}();
}

const char* describe(const ArithmeticResult<QuadraticEvidence>& result) {
  if (std::holds_alternative<QuadraticEvidence>(result)) {
    return std::get<QuadraticEvidence>(result).exact_psd ? "accepted exactly" : "accepted by eigenvalues";
  }
  return std::holds_alternative<Diagnostic>(result) ? std::get<Diagnostic>(result).message.c_str()
                                                    : "arithmetic failure";
}

// What the exact step may change: an "objective.psd" finding of the eigenvalue rule becomes an acceptance
// exactly when the symmetric part is exactly semidefinite, with the same measurements and the exact record
// added; every other outcome stays that of the eigenvalue rule, bit for bit. Returns the outcome's kind.
enum class Outcome { eigenvalues, exact_acceptance, kept_psd_finding };

Outcome expect_exact_step_consistent(const numeric::Matrix& q, double absolute, double relative) {
  const auto full = check_quadratic(q, absolute, relative);
  const auto alone = detail::check_quadratic_by_eigenvalues(q, absolute, relative);
  const auto* finding = std::get_if<Diagnostic>(&alone);
  if (finding == nullptr || finding->field != "objective.psd") {
    EXPECT_EQ(full, alone) << describe(full) << " / " << describe(alone);
    return Outcome::eigenvalues;
  }
  const ExactSemidefiniteDecision exact = decide_semidefinite_exactly(q);
  if (exact.decision != ExactSemidefiniteness::semidefinite) {
    EXPECT_EQ(full, alone) << describe(full) << " / " << describe(alone);
    return Outcome::kept_psd_finding;
  }
  const auto* evidence = std::get_if<QuadraticEvidence>(&full);
  if (evidence == nullptr) {
    ADD_FAILURE() << "an exactly semidefinite matrix was refused: " << describe(full);
    return Outcome::exact_acceptance;
  }
  EXPECT_EQ(evidence->symmetry.absolute_tolerance, absolute);
  EXPECT_EQ(evidence->symmetry.relative_tolerance, relative);
  EXPECT_EQ(evidence->symmetry.method, kSymmetryMethod);
  EXPECT_EQ(evidence->psd, (evidence::NumericalCheck{absolute, relative, 0.0, kPsdMethod}));
  EXPECT_LT(evidence->min_eigenvalue, 0.0) << "only a negative eigenvalue sends a matrix to the exact step";
  EXPECT_GE(evidence->max_abs_eigenvalue, 0.0);
  EXPECT_EQ(evidence->exact_psd, (ExactPsdRecord{kExactPsdMethod, exact.rank}));
  return Outcome::exact_acceptance;
}

// The matrices whose acceptance used to hang on the eigensolver's rounding: the square of a sum in 3 and 7
// variables and rank-one Gram matrices of random integers and of random binary64 vectors (of at most 26
// significant bits, so that Q = v vᵀ holds exactly). All are exactly semidefinite and accepted at zero
// tolerance and at the report program's tolerances, by the eigenvalues or exactly.
TEST(CheckQuadratic, AcceptsExactlySemidefiniteSingularMatrices) {
  const std::uint64_t seed = test_seed();
  std::cout << "[ seed ] QEL_TEST_SEED=" << seed << "\n";
  SCOPED_TRACE("QEL_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const auto pick = [&random](std::uint64_t count) { return random() % count; };

  struct Case {
    std::string name;
    std::size_t n;
    std::vector<double> values;
  };
  std::vector<Case> cases{{"ones(3)", 3, std::vector<double>(9, 1.0)}, {"ones(7)", 7, std::vector<double>(49, 1.0)}};
  const auto gram = [](std::string name, const std::vector<double>& v) {
    Case c{std::move(name), v.size(), {}};
    for (const double vi : v) {
      for (const double vj : v) c.values.push_back(vi * vj);
    }
    return c;
  };
  for (int k = 0; k < 40; ++k) {
    std::vector<double> integers(2 + pick(7));
    for (double& x : integers) x = static_cast<double>(static_cast<int>(pick(2001)) - 1000);
    integers[0] = 1.0 + static_cast<double>(pick(1000));
    cases.push_back(gram("integer Gram " + std::to_string(k), integers));

    std::vector<double> doubles(2 + pick(7));
    for (double& x : doubles) {
      const auto significand = static_cast<double>((random() >> 38) | 1);
      x = std::ldexp(pick(2) == 0 ? significand : -significand, static_cast<int>(pick(81)) - 40 - 26);
    }
    cases.push_back(gram("binary64 Gram " + std::to_string(k), doubles));
  }

  int exact = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [absolute, relative] : {std::pair{0.0, 0.0}, std::pair{1e-8, 1e-8}}) {
      SCOPED_TRACE(absolute);
      const numeric::Matrix q = dense(c.n, c.n, c.values);
      const auto result = check_quadratic(q, absolute, relative);
      ASSERT_TRUE(std::holds_alternative<QuadraticEvidence>(result)) << describe(result);
      const auto& evidence = std::get<QuadraticEvidence>(result);
      if (evidence.exact_psd) {
        EXPECT_EQ(evidence.exact_psd->rank, 1u);
      }
      exact += expect_exact_step_consistent(q, absolute, relative) == Outcome::exact_acceptance;
    }
  }
  // The eigensolver refuses many of these; otherwise this test would not reach the exact step.
  EXPECT_GT(exact, 0);
}

// A matrix exactly indefinite by one unit in the last place keeps the eigenvalue rule's finding, whichever
// it is; where the eigenvalues are exact (diagonal matrices) the finding is pinned.
TEST(CheckQuadratic, ExactlyIndefiniteByOneUlpKeepsItsFinding) {
  const double below_one = 1.0 - 0x1p-53;
  struct Case {
    const char* name;
    std::size_t n;
    std::vector<double> values;
  };
  const Case cases[] = {
      {"negative subnormal diagonal", 2, {1, 0, 0, -kTiny}},
      {"ones(3) less one ulp on a diagonal entry", 3, {1, 1, 1, 1, 1, 1, 1, 1, below_one}},
      {"ones(3) less one ulp on an off-diagonal pair", 3, {1, below_one, 1, below_one, 1, 1, 1, 1, 1}},
      {"[[1, 1], [1, 1 - ulp]]", 2, {1, 1, 1, below_one}},
      {"[[1, 2], [2, 4 - ulp]]", 2, {1, 2, 2, std::nextafter(4.0, 0.0)}},
      {"ones(3) beside a negative subnormal", 4, {1, 1, 1, 0, 1, 1, 1, 0, 1, 1, 1, 0, 0, 0, 0, -kTiny}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const numeric::Matrix q = dense(c.n, c.n, c.values);
    EXPECT_EQ(decide_semidefinite_exactly(q).decision, ExactSemidefiniteness::indefinite);
    for (const auto& [absolute, relative] : {std::pair{0.0, 0.0}, std::pair{1e-8, 1e-8}}) {
      EXPECT_NE(expect_exact_step_consistent(q, absolute, relative), Outcome::exact_acceptance);
    }
  }
  const numeric::Matrix diagonal = dense(2, 2, {1, 0, 0, -kTiny});
  EXPECT_THAT(check_quadratic(diagonal, 0.0, 0.0), HasDiagnostic(kIndefinite));
  EXPECT_THAT(check_quadratic(diagonal, 1e-8, 1e-8), HasDiagnostic(kUnresolved));
}

// Beyond the exact step's dimension limit the eigenvalue rule alone decides, even for a matrix that the
// exact step would accept with a larger limit.
TEST(CheckQuadratic, BeyondTheExactLimitsTheEigenvaluesDecide) {
  const std::size_t n = ExactSemidefiniteLimits{}.max_dimension + 1;
  const numeric::Matrix ones = dense(n, n, std::vector<double>(n * n, 1.0));
  EXPECT_EQ(decide_semidefinite_exactly(ones).decision, ExactSemidefiniteness::beyond_bounds);
  EXPECT_EQ(decide_semidefinite_exactly(ones, {n, 0x1p28}).decision, ExactSemidefiniteness::semidefinite);
  for (const auto& [absolute, relative] : {std::pair{0.0, 0.0}, std::pair{1e-8, 1e-8}}) {
    EXPECT_EQ(check_quadratic(ones, absolute, relative), detail::check_quadratic_by_eigenvalues(ones, absolute, relative));
  }
  std::vector<double> values(n * n, 0.0);
  for (std::size_t i = 0; i < n; ++i) values[i * n + i] = 1.0;
  values[n * n - 1] = -kTiny;
  EXPECT_THAT(check_quadratic(dense(n, n, values), 0.0, 0.0), HasDiagnostic(kIndefinite));
}

// Random matrices on the boundary (rank-deficient integer Gram matrices, their one-ulp neighbours,
// asymmetric ones with such a symmetric part) under several tolerances: the exact step changes nothing but
// psd findings on exactly semidefinite matrices.
TEST(CheckQuadratic, ExactStepChangesOnlyRefusalsOfSemidefiniteMatrices) {
  const std::uint64_t seed = test_seed();
  std::cout << "[ seed ] QEL_TEST_SEED=" << seed << "\n";
  SCOPED_TRACE("QEL_TEST_SEED=" + std::to_string(seed));
  std::mt19937_64 random(seed);
  const auto pick = [&random](std::uint64_t count) { return random() % count; };
  const std::pair<double, double> tolerances[] = {{0.0, 0.0}, {1e-8, 1e-8}, {1e-15, 0.0}, {0.0, 1e-14}, {0.5, 0.0}};
  int counts[3] = {0, 0, 0};
  for (int trial = 0; trial < 2000 && !HasFailure(); ++trial) {
    SCOPED_TRACE("trial " + std::to_string(trial));
    const std::size_t n = 2 + pick(7);
    std::vector<double> q(n * n, 0.0);
    const std::size_t vectors = 1 + pick(n - 1);
    for (std::size_t v = 0; v < vectors; ++v) {
      std::vector<double> x(n);
      for (double& coordinate : x) coordinate = static_cast<double>(static_cast<int>(pick(9)) - 4);
      for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t j = 0; j < n; ++j) q[i * n + j] += x[i] * x[j];
      }
    }
    switch (pick(3)) {
      case 0: {
        const std::size_t i = pick(n);
        const std::size_t j = pick(n);
        q[i * n + j] = q[j * n + i] = std::nextafter(q[i * n + j], pick(2) == 0 ? -kInf : kInf);
        break;
      }
      case 1: {
        const std::size_t i = pick(n);
        const std::size_t j = (i + 1 + pick(n - 1)) % n;
        const double shift = static_cast<double>(1 + pick(3));
        q[i * n + j] += shift;
        q[j * n + i] -= shift;
        break;
      }
      default:
        break;
    }
    const auto& [absolute, relative] = tolerances[pick(std::size(tolerances))];
    ++counts[static_cast<int>(expect_exact_step_consistent(dense(n, n, q), absolute, relative))];
  }
  EXPECT_GT(counts[static_cast<int>(Outcome::eigenvalues)], 0);
  EXPECT_GT(counts[static_cast<int>(Outcome::exact_acceptance)], 0);
  EXPECT_GT(counts[static_cast<int>(Outcome::kept_psd_finding)], 0);
}

// An objective accepted exactly stores the exact record in its evidence.
TEST(MakeObjective, StoresTheExactRecord) {
  const auto objective = make_objective(QuadraticObjective{{3, 3, std::vector<double>(9, 1.0)}, {0, 0, 0}, 0.0},
                                        numerical(0.0, 0.0));
  ASSERT_THAT(objective, qel::testing::HoldsValue());
  const auto& stored = *value(objective);
  ASSERT_TRUE(stored.evidence.has_value());
  const ArithmeticResult<QuadraticEvidence> stored_evidence{*stored.evidence};
  EXPECT_EQ(stored_evidence, check_quadratic(std::get<detail::QuadraticContent>(stored.content).q, 0.0, 0.0));
}

// The point's length is checked before its finiteness, for every kind.
TEST(Evaluate, PointRulesInOrder) {
  const auto linear = made(LinearObjective{{1, 2}, 0});
  const auto quadratic = made(QuadraticObjective{{2, 2, {1, 0, 0, 1}}, {0, 0}, 0});
  const auto residual = made(ResidualObjective{{1, 2, {1, 1}}, {0}});
  ASSERT_TRUE(linear && quadratic && residual);
  struct Case {
    const char* name;
    std::vector<double> point;
    ExpectedDiagnostic expected;
  };
  const Case cases[] = {
      {"too long with a NaN", {kNaN, 1, 2}, kPointDimension},
      {"too short", {1}, kPointDimension},
      {"empty", {}, kPointDimension},
      {"NaN coordinate", {1, kNaN}, kPointFinite},
      {"infinite coordinate", {-kInf, 1}, kPointFinite},
  };
  for (const auto* objective : {linear.get(), quadratic.get(), residual.get()}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + ", kind " + std::to_string(objective->content.index()));
      EXPECT_THAT(evaluate(*objective, c.point), HasDiagnostic(c.expected));
    }
  }
}

// Values of all three kinds, bit for bit, in the fixed floating-point order of evaluation.
TEST(Evaluate, ValuesInTheFixedOrder) {
  const double big = std::ldexp(1.0, 1020);
  struct Case {
    const char* name;
    ObjectiveDefinition definition;
    std::vector<double> point;
    double expected;
  };
  const Case cases[] = {
      {"linear", LinearObjective{{1, 2}, 0.5}, {3, 4}, 11.5},
      {"linear without coordinates is its offset", LinearObjective{{}, -2.5}, {}, -2.5},
      // offset first: (1 + 1e16) rounds to 1e16, which the next term cancels; summing c·x first would give 1.
      {"linear starts from the offset", LinearObjective{{1e16, -1e16}, 1.0}, {1, 1}, 0.0},
      {"quadratic 0.5 x 3 x 6 + 3", QuadraticObjective{{1, 1, {2}}, {1}, 0}, {3}, 12.0},
      {"quadratic 2x2", QuadraticObjective{{2, 2, {2, 1, 1, 4}}, {1, -1}, 0.5}, {1, 2}, 10.5},
      // v = c x + ((x/2) s + v): 1 + (1 + 1e16) is 1e16, while adding the two terms first gives 1e16 + 2.
      {"quadratic adds the quadratic term to the running value first", QuadraticObjective{{1, 1, {2}}, {1}, 1e16},
       {1}, 1e16},
      {"quadratic 0x0 is its offset", QuadraticObjective{{0, 0, {}}, {}, 7.0}, {}, 7.0},
      {"residual 3, 4 gives 5", ResidualObjective{{2, 1, {3, 4}}, {0, 0}}, {1}, 5.0},
      {"residual subtracts the target", ResidualObjective{{2, 2, {1, 0, 0, 1}}, {4, 0}}, {1, 4}, 5.0},
      // Squares of these residuals overflow; the norm does not.
      {"residual beyond the square range", ResidualObjective{{2, 1, {3 * big, 4 * big}}, {0, 0}}, {1}, 5 * big},
      {"residual without rows is zero", ResidualObjective{{0, 2, {}}, {}}, {1, 2}, 0.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto objective = made(c.definition);
    ASSERT_NE(objective, nullptr);
    const auto value = evaluate(*objective, c.point);
    ASSERT_TRUE(std::holds_alternative<double>(value)) << "variant index " << value.index();
    EXPECT_TRUE(same_bits(std::get<double>(value), c.expected))
        << std::get<double>(value) << " instead of " << c.expected;
  }
}

// Overflow anywhere in evaluation is an ArithmeticFailure with the kind's message, never an infinite value.
TEST(Evaluate, OverflowIsAnArithmeticFailure) {
  struct Case {
    const char* name;
    ObjectiveDefinition definition;
    std::vector<double> point;
    const char* message;
  };
  const Case cases[] = {
      {"linear sum overflows", LinearObjective{{1e308, 1e308}, 0}, {1, 1}, kNonfiniteObjective},
      {"linear product overflows", LinearObjective{{1e200}, 0}, {1e200}, kNonfiniteObjective},
      // A reordered sum would end at 1e308; in order it has overflowed before the last term.
      {"linear overflow is not undone by a later term", LinearObjective{{1e308, 1e308, -1e308}, 0}, {1, 1, 1},
       kNonfiniteObjective},
      {"quadratic row sum overflows", QuadraticObjective{{1, 1, {1e300}}, {0}, 0}, {1e10}, kNonrepresentable},
      {"quadratic term overflows", QuadraticObjective{{1, 1, {1e300}}, {0}, 0}, {1e8}, kNonrepresentable},
      {"quadratic linear term overflows", QuadraticObjective{{1, 1, {0}}, {kMax}, 0}, {2}, kNonrepresentable},
      {"residual row overflows", ResidualObjective{{1, 2, {1e308, 1e308}}, {0}}, {1, 1}, kNonfiniteResidual},
      {"residual target pushes the row over", ResidualObjective{{1, 1, {1e308}}, {-1e308}}, {1},
       kNonfiniteResidual},
      // hypot(1e308, 1e308) = 1.41e308 and hypot of three is 1.73e308; the fourth row overflows.
      {"residual norm overflows", ResidualObjective{{4, 1, {1e308, 1e308, 1e308, 1e308}}, {0, 0, 0, 0}}, {1},
       kNonfiniteResidual},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto objective = made(c.definition, numerical(1e-8, 0.0));
    ASSERT_NE(objective, nullptr);
    expect_failure(evaluate(*objective, c.point), c.message);
  }
  // Three rows of 1e308 stay finite: the norm is not formed from squares.
  const auto three = made(ResidualObjective{{3, 1, {1e308, 1e308, 1e308}}, {0, 0, 0}});
  ASSERT_NE(three, nullptr);
  const auto value = evaluate(*three, std::vector<double>{1});
  ASSERT_TRUE(std::holds_alternative<double>(value));
  EXPECT_NEAR(std::get<double>(value) / 1e308, std::sqrt(3.0), 1e-15);
}

// Exact oracle: the correctly rounded mean lies no farther from the exact mean than either neighbour.
void expect_correctly_rounded_mean(double p, double q) {
  const double m = detail::midpoint(p, q);
  ASSERT_TRUE(std::isfinite(m)) << p << ", " << q;
  mpq_t exact, candidate, distance, other;
  mpq_inits(exact, candidate, distance, other, nullptr);
  mpq_set_d(exact, p);
  mpq_set_d(candidate, q);
  mpq_add(exact, exact, candidate);
  mpq_div_2exp(exact, exact, 1);
  mpq_set_d(candidate, m);
  mpq_sub(distance, exact, candidate);
  mpq_abs(distance, distance);
  for (const double neighbour : {std::nextafter(m, kInf), std::nextafter(m, -kInf)}) {
    if (!std::isfinite(neighbour)) {
      continue;
    }
    mpq_set_d(candidate, neighbour);
    mpq_sub(other, exact, candidate);
    mpq_abs(other, other);
    EXPECT_LE(mpq_cmp(distance, other), 0) << std::hexfloat << "midpoint(" << p << ", " << q << ") = " << m;
  }
  mpq_clears(exact, candidate, distance, other, nullptr);
}

// The mean never overflows and is correctly rounded, including at the top of the range and among subnormals.
TEST(Midpoint, IsTheCorrectlyRoundedMean) {
  EXPECT_EQ(detail::midpoint(3.0, 5.0), 4.0);
  EXPECT_EQ(detail::midpoint(kMax, kMax), kMax);
  EXPECT_EQ(detail::midpoint(-kMax, -kMax), -kMax);
  EXPECT_EQ(detail::midpoint(kMax, -kMax), 0.0);
  EXPECT_EQ(detail::midpoint(1.6e308, 1.6e308), 1.6e308);
  EXPECT_EQ(detail::midpoint(kTiny, kTiny), kTiny);
  EXPECT_EQ(detail::midpoint(kTiny, kMax), kMax / 2);
  EXPECT_EQ(detail::midpoint(kMax, -kTiny), kMax / 2);

  const std::uint64_t seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937_64 random(seed);
  // Exponents are drawn to hit the branches often: near the top, in the subnormal range, or anywhere.
  const auto draw = [&random]() {
    const std::uint64_t bits = random();
    std::uint64_t exponent = (bits >> 52) & 0x7ff;
    switch (bits % 4) {
      case 0:
        exponent = 2046 - (exponent % 4);
        break;
      case 1:
        exponent = exponent % 2;
        break;
      default:
        exponent = exponent % 2047;
        break;
    }
    const std::uint64_t pattern = (bits & 0x800fffffffffffffULL) | (exponent << 52);
    double value;
    std::memcpy(&value, &pattern, sizeof value);
    return value;
  };
  for (int i = 0; i < 20000; ++i) {
    const double p = draw();
    const double q = draw();
    expect_correctly_rounded_mean(p, q);
    if (HasFailure()) {
      break;
    }
  }
}

}  // namespace
}  // namespace qel::optimization
