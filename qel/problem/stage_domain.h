// Stage domains: the admissible values of one model port (state, control or external input) at one stage,
// the quantifier vocabulary, and the shared checks that problem components run on them.
//
// `StageDomain` is a tagged union whose tag order is fixed (the canonical problem identity and membership
// checks rely on the numbers). Every check returns nothing or exactly one Diagnostic for the first failed
// rule, never throws for bad input and never reads past an authored sequence. A check's field path is the
// prefix it is handed; an indexed path is the prefix followed by the unpadded decimal index in brackets.
// Equality of domains compares coordinates as IEEE values (−0 equals +0, NaN equals nothing) and set
// handles field by field, the payload by address.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/sets/native_set.h"

namespace qel::problem {

// Admits nothing of the given dimension.
struct EmptyDomain {
  std::size_t dimension = 0;

  friend bool operator==(const EmptyDomain&, const EmptyDomain&) = default;
};

// Admits every point of the given dimension.
struct UnconstrainedDomain {
  std::size_t dimension = 0;

  friend bool operator==(const UnconstrainedDomain&, const UnconstrainedDomain&) = default;
};

// Admits exactly one point.
struct FixedPoint {
  std::vector<double> point;

  friend bool operator==(const FixedPoint&, const FixedPoint&) = default;
};

// Admits the members of a set; the handle is checked with `sets::native_set` before use.
struct SetDomain {
  sets::SetHandle set;

  friend bool operator==(const SetDomain&, const SetDomain&) = default;
};

using StageDomain = std::variant<EmptyDomain, UnconstrainedDomain, FixedPoint, SetDomain>;

static_assert(std::is_same_v<std::variant_alternative_t<0, StageDomain>, EmptyDomain>);
static_assert(std::is_same_v<std::variant_alternative_t<1, StageDomain>, UnconstrainedDomain>);
static_assert(std::is_same_v<std::variant_alternative_t<2, StageDomain>, FixedPoint>);
static_assert(std::is_same_v<std::variant_alternative_t<3, StageDomain>, SetDomain>);

// How an uncertain value is quantified. Any other 32-bit value, 0 included, is undeclared and is rejected
// by `check_quantifier`; the enumeration can carry such values so that authored input is checked, not cast.
enum class Quantifier : std::int32_t {
  existential = 1,
  universal = 2,
};

// `prefix` followed by "[index]".
[[nodiscard]] std::string indexed_path(std::string_view prefix, std::size_t index);

// Length ≠ k: (invalid, P.dimension, "Point dimension must match the model port."); else the first
// infinite or NaN coordinate: (invalid, P.point, "Point coordinates must be finite.").
[[nodiscard]] std::optional<Diagnostic> check_point(std::span<const double> point, std::size_t dimension,
                                                    std::string_view path);

// Empty and unconstrained domains: dimension ≠ k fails P.dimension. Fixed points: `check_point`. Set
// domains: a `native_set` failure is passed on with its severity and message under P + "." + its field;
// otherwise an ambient dimension ≠ k fails P.dimension. Dimension mismatches read "Set ambient dimension
// must match the model port.".
[[nodiscard]] std::optional<Diagnostic> check_domain(const StageDomain& domain, std::size_t dimension,
                                                     std::string_view path);

// Count ≠ expected: (invalid, P, "Set stage count must match the model horizon."); then `check_domain` of
// domain i with dimension k under P[i], in order.
[[nodiscard]] std::optional<Diagnostic> check_stage_domains(std::span<const StageDomain> domains,
                                                            std::size_t count, std::size_t dimension,
                                                            std::string_view path);

// Neither existential nor universal: (invalid, P, "Declare an existential or universal quantifier
// explicitly.").
[[nodiscard]] std::optional<Diagnostic> check_quantifier(Quantifier quantifier, std::string_view path);

}  // namespace qel::problem
