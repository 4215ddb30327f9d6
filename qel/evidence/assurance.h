// Assurance: the kind of evidence a caller asks for, numerical or validated.
//
// Objective policies and trajectory requests carry it as `Assurance`; LP requirements, approximation
// requests and geometry checks carry the same code as a 32-bit integer, of which only
// `kValidatedAssurance` asks for more than numerical evidence.
#pragma once

#include <cstdint>

namespace qel::evidence {

// The kind of evidence a caller asks for. The enumeration can carry any 32-bit value so that authored input
// is checked, not cast; values other than these two are rejected.
enum class Assurance : std::int32_t {
  numerical = 0,  // tolerance-based floating-point checks
  validated = 1,  // rigorous evidence
};

// The code of validated evidence (`Assurance::validated`) as 32-bit assurance fields carry it; any other
// code asks for no more than numerical evidence.
inline constexpr std::int32_t kValidatedAssurance = static_cast<std::int32_t>(Assurance::validated);

}  // namespace qel::evidence
