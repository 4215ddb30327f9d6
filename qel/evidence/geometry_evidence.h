// Geometry evidence: the claim an approximation provider attaches to a set it produced, and the check that
// the claim is bound to what was asked and is no stronger than its support allows.
//
// The check is structural only: it compares identities, the claim scope and support tags, and never
// verifies geometry. It reports every finding it makes, in a fixed order; an empty vector means the claim is
// acceptable, and the caller decides what a non-empty one means. Nothing here throws for a bad claim.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/core/text.h"
#include "qel/evidence/claim_support.h"
#include "qel/evidence/text_list.h"

namespace qel::evidence {

// What a geometry claim must name. Equal when the three texts are equal and the inputs are equal texts in
// the same order.
struct ClaimReference {
  Text problem;
  Text operation;
  Text ideal_output;
  std::vector<Text> inputs;  // identities of the inputs, in order

  friend bool operator==(const ClaimReference&, const ClaimReference&) = default;
};

// A claimed bound on the approximation error. Only `value` is read by the check; the texts are carried.
struct ErrorBound {
  std::string measure;  // what the bound measures
  double value = 0.0;
  std::string method;   // how the bound was obtained

  friend bool operator==(const ErrorBound&, const ErrorBound&) = default;
};

struct GeometryEvidence {
  Text problem;
  Text operation;
  Text ideal_output;
  TextList inputs;  // one input is held in place
  std::int32_t scope = 0;
  ClaimSupport support;  // tag 0 means unestablished
  std::vector<std::string> notes;  // carried, not checked
  std::optional<ErrorBound> error_bound;

  friend bool operator==(const GeometryEvidence&, const GeometryEvidence&) = default;
};

// Findings, all of them, in this order: "geometry.reference" (mismatch) when the evidence names another
// reference or scope; "geometry.assurance" (unsupported) when validated assurance (1) is requested;
// "geometry.error_bound" (refuted) when an error bound is present and is not finite and nonnegative or the
// support is unestablished. Only memory exhaustion propagates.
[[nodiscard]] std::vector<Diagnostic> check_geometry_claim(const GeometryEvidence& evidence,
                                                           const ClaimReference& reference,
                                                           std::int32_t expected_scope,
                                                           std::int32_t requested_assurance);

// A claim reference made of texts that the caller already holds, compared in place: the same check
// without copying them, and texts shared with the evidence compare without reading their bytes. It must
// not outlive the texts it refers to.
struct ClaimReferenceView {
  const Text& problem;
  const Text& operation;
  const Text& ideal_output;
  std::span<const Text> inputs;
};

[[nodiscard]] std::vector<Diagnostic> check_geometry_claim(const GeometryEvidence& evidence,
                                                           const ClaimReferenceView& reference,
                                                           std::int32_t expected_scope,
                                                           std::int32_t requested_assurance);

}  // namespace qel::evidence
