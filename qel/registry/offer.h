// What a method promises (`Offer`), what a caller requires (`Requirements`), and the checks that hold the
// one against the other.
//
// The registry never trusts a method to have honoured the requirements it was shown: `check_offer` checks
// the offer itself, and `check_transitions` applies the same comparison between chained steps. Every
// diagnostic has severity unsupported; each check stops at its first failing rule, so a result holds at
// most one diagnostic. An empty result means accepted. Nothing here throws except on memory exhaustion.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/core/text.h"

namespace qel::registry {

// The shape of an output, shared by offers and requirements. An optional member left absent in a
// requirement is not compared; in an offer it means the method promises nothing about it.
struct OutputSpec {
  Text representation;                       // set representation identifier, e.g. "qel.polyhedron.h"
  std::int32_t assurance = 0;                // evidence::kValidatedAssurance asks for validated evidence
  std::optional<std::int32_t> relation;      // approximation relation
  std::optional<std::int32_t> family;        // family scope
  std::optional<std::int32_t> completeness;  // completeness level

  friend bool operator==(const OutputSpec&, const OutputSpec&) = default;
};

// The output a method promises for one request.
struct Offer {
  OutputSpec output;

  friend bool operator==(const Offer&, const Offer&) = default;
};

struct Requirements {
  std::int32_t scalar = 0;         // number format of buffers; 0 is binary64, the only one supported
  OutputSpec output;               // what the caller requires of the output
  bool basis_diagnostics = false;  // whether the caller wants basis diagnostics from the method

  friend bool operator==(const Requirements&, const Requirements&) = default;
};

// What a capability callback answers: an offer, or the reasons it cannot serve the request.
using CapabilityAnswer = std::variant<Offer, std::vector<Diagnostic>>;

// In a chain of selections, what a later step requires of an earlier step's offer.
struct Transition {
  std::size_t producer = 0;  // index of an earlier step
  OutputSpec required;

  friend bool operator==(const Transition&, const Transition&) = default;
};

// Compares an offered output with a required one, in this order: representation (byte-wise), assurance,
// then relation, family and completeness, each only when required. Fields are `prefix` followed by the
// member name; `prefix` is "output." for offers and "transition." for transitions. At most one diagnostic.
[[nodiscard]] std::vector<Diagnostic> check_compatibility(const OutputSpec& offered, const OutputSpec& required,
                                                          std::string_view prefix);

// Checks an offer under the caller's requirements, in this order: scalar format 0, required assurance not
// evidence::kValidatedAssurance, a basis-diagnostics factory when basis diagnostics are required (these three never
// look at the offer),
// then `check_compatibility(offer, requirements.output, "output.")`. At most one diagnostic.
[[nodiscard]] std::vector<Diagnostic> check_offer(const Offer& offer, const Requirements& requirements,
                                                  bool has_basis_factory);

// Checks the transitions of the step whose index is `earlier_offers.size()`, in order: a producer that
// does not precede this step fails on "transition.producer"; otherwise the producer's offer is compared
// with the transition's requirement under the prefix "transition.". The first failing transition ends the
// check. At most one diagnostic.
[[nodiscard]] std::vector<Diagnostic> check_transitions(std::span<const Transition> transitions,
                                                        std::span<const Offer> earlier_offers);

}  // namespace qel::registry
