/*
 * Checks stage domains, points and quantifiers against what a model port expects and returns the
 * first broken rule as one Diagnostic. The internal checks work without the caller's path and name
 * just the failing part, such as "dimension"; the public functions put the path in front once a
 * check has failed. A list of domains is first compared with the expected stage count, then runs
 * through the single-domain check in order, up to the first failure.
 */
#include "qel/problem/stage_domain.h"

#include <cmath>
#include <utility>

#include "qel/core/overloaded.h"
#include "qel/core/result.h"

namespace qel::problem {
namespace {

constexpr const char* kDimensionMessage = "Set ambient dimension must match the model port.";

[[nodiscard]] std::string joined(std::string_view prefix, std::string_view suffix) {
  std::string path;
  path.reserve(prefix.size() + 1 + suffix.size());
  path.append(prefix);
  path.push_back('.');
  path.append(suffix);
  return path;
}

// The findings below carry only the part of the field path that follows the caller's prefix, so that the
// prefix (often an indexed path) is built only for a failing input.
[[nodiscard]] std::optional<Diagnostic> point_failure(std::span<const double> point, std::size_t dimension) {
  if (point.size() != dimension) return invalid("dimension", "Point dimension must match the model port.");
  // With dimension 0 and an empty point the loop has nothing to visit, so the point passes.
  for (const double coordinate : point) {
    if (!std::isfinite(coordinate)) return invalid("point", "Point coordinates must be finite.");
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<Diagnostic> domain_failure(const StageDomain& domain, std::size_t dimension) {
  // A variant left valueless by an exception during assignment admits no dimension.
  if (domain.valueless_by_exception()) return invalid("dimension", kDimensionMessage);
  // The spelled-out return type is needed because the two returns, a finding and nullopt, would
  // not deduce to one type.
  const auto dimension_failure = [dimension](std::size_t declared) -> std::optional<Diagnostic> {
    if (declared != dimension) return invalid("dimension", kDimensionMessage);
    return std::nullopt;
  };
  // The variant holds a value by now, so std::visit cannot throw std::bad_variant_access. It also
  // requires the same return type from each lambda, here std::optional<Diagnostic>.
  return std::visit(Overloaded{
                        [&](const EmptyDomain& empty) { return dimension_failure(empty.dimension); },
                        [&](const UnconstrainedDomain& unconstrained) {
                          return dimension_failure(unconstrained.dimension);
                        },
                        [&](const FixedPoint& fixed) { return point_failure(fixed.point, dimension); },
                        [&](const SetDomain& set) -> std::optional<Diagnostic> {
                          // Keep this ahead of the dimension comparison: ambient_dimension is a
                          // plain field of the handle, and means something only once the handle is
                          // known to match its payload.
                          QEL_RETURN_IF_FAILED(sets::native_set(set.set));
                          return dimension_failure(set.set.ambient_dimension);
                        },
                    },
                    domain);
}

[[nodiscard]] Diagnostic under(std::string_view prefix, Diagnostic diagnostic) {
  // Severity and message stay as they were; "x.y" and "dimension" become "x.y.dimension".
  diagnostic.field = joined(prefix, diagnostic.field);
  return diagnostic;
}

}  // namespace

std::string indexed_path(std::string_view prefix, std::size_t index) {
  std::string path(prefix);
  path.push_back('[');
  path.append(std::to_string(index));
  path.push_back(']');
  return path;
}

std::optional<Diagnostic> check_point(std::span<const double> point, std::size_t dimension,
                                      std::string_view path) {
  if (auto failure = point_failure(point, dimension)) return under(path, std::move(*failure));
  return std::nullopt;
}

std::optional<Diagnostic> check_domain(const StageDomain& domain, std::size_t dimension, std::string_view path) {
  if (auto failure = domain_failure(domain, dimension)) return under(path, std::move(*failure));
  return std::nullopt;
}

std::optional<Diagnostic> check_stage_domains(std::span<const StageDomain> domains, std::size_t count,
                                              std::size_t dimension, std::string_view path) {
  if (domains.size() != count) {
    return invalid(std::string(path), "Set stage count must match the model horizon.");
  }
  for (std::size_t i = 0; i < domains.size(); ++i) {
    if (auto failure = domain_failure(domains[i], dimension)) {
      // For path "s.t", a bad coordinate in domain 10 gives "s.t[10]" here and "s.t[10].point"
      // after under().
      return under(indexed_path(path, i), std::move(*failure));
    }
  }
  return std::nullopt;
}

std::optional<Diagnostic> check_quantifier(Quantifier quantifier, std::string_view path) {
  if (quantifier == Quantifier::existential || quantifier == Quantifier::universal) return std::nullopt;
  return invalid(std::string(path), "Declare an existential or universal quantifier explicitly.");
}

}  // namespace qel::problem
