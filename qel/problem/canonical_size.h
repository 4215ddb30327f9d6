// The length of a problem's canonical identity stream, computed from the sizes of its parts alone.
//
// The canonical stream writes every matrix densely, so a CSR matrix with few stored values can stand for a
// stream far longer than anything held in memory. Publication weighs this length against its work limit
// before it hashes a single byte. The count follows the stream's layout record by record and never forms a
// product or sum that could wrap: it saturates at 2^64 − 1. The same walk finds the first limit of the
// encoding the stream would meet, so that publication reports it before its own work limit.
#pragma once

#include <cstdint>
#include <optional>
#include <span>

#include "qel/problem/identity.h"
#include "qel/problem/problem_definition.h"

namespace qel::problem {

// The default work limit of publication: canonical streams longer than this many bytes (4 GiB, about ten
// seconds of hashing) are refused before the identity is computed. A caller may raise it.
inline constexpr std::uint64_t kDefaultCanonicalByteLimit = std::uint64_t{1} << 32;

// The number of bytes `encode_problem` writes for `definition` and `sorted_bindings` when no identity limit
// stops it, or 2^64 − 1 when that number does not fit in 64 bits. Reads sizes only: the cost is that of
// walking the records, independent of matrix widths. Same preconditions as `encode_problem` (a validated
// definition, native set domains, content on every binding); a missing model, a set domain that is not a
// native set or a binding without content throws std::invalid_argument.
[[nodiscard]] std::uint64_t canonical_byte_count(const ProblemDefinition& definition,
                                                 std::span<const ContentBinding> sorted_bindings);

struct CanonicalSize {
  std::uint64_t bytes = 0;               // as canonical_byte_count
  std::optional<IdentityLimit> limit;    // the first limit `encode_problem` would stop at, in stream order
};

// The stream's length and the first encoding limit it meets, from sizes alone (same preconditions and cost
// as canonical_byte_count). `limit` is exactly the failure `problem_identity` would report.
[[nodiscard]] CanonicalSize canonical_size(const ProblemDefinition& definition,
                                                 std::span<const ContentBinding> sorted_bindings);

}  // namespace qel::problem
