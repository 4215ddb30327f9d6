#include "qel/problem/stage_domain.h"

#include <cmath>
#include <utility>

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

[[nodiscard]] Diagnostic invalid(std::string field, const char* message) {
  return make_diagnostic(Severity::invalid, std::move(field), message);
}

// The findings below carry only the part of the field path that follows the caller's prefix, so that the
// prefix (often an indexed path) is built only for a failing input.
[[nodiscard]] std::optional<Diagnostic> point_failure(std::span<const double> point, std::size_t dimension) {
  if (point.size() != dimension) return invalid("dimension", "Point dimension must match the model port.");
  for (const double coordinate : point) {
    if (!std::isfinite(coordinate)) return invalid("point", "Point coordinates must be finite.");
  }
  return std::nullopt;
}

[[nodiscard]] std::optional<Diagnostic> domain_failure(const StageDomain& domain, std::size_t dimension) {
  switch (domain.index()) {
    case 0:
      if (std::get<EmptyDomain>(domain).dimension != dimension) return invalid("dimension", kDimensionMessage);
      return std::nullopt;
    case 1:
      if (std::get<UnconstrainedDomain>(domain).dimension != dimension) {
        return invalid("dimension", kDimensionMessage);
      }
      return std::nullopt;
    case 2:
      return point_failure(std::get<FixedPoint>(domain).point, dimension);
    case 3: {
      const sets::SetHandle& handle = std::get<SetDomain>(domain).set;
      auto native = sets::native_set(handle);
      if (auto* failure = std::get_if<Diagnostic>(&native)) return std::move(*failure);
      if (handle.ambient_dimension != dimension) return invalid("dimension", kDimensionMessage);
      return std::nullopt;
    }
    default:
      // Only a variant left valueless by an exception during assignment gets here; it admits no dimension.
      return invalid("dimension", kDimensionMessage);
  }
}

[[nodiscard]] Diagnostic under(std::string_view prefix, Diagnostic diagnostic) {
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
