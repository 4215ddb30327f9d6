// How the registry names a method in its failures, and the failure record itself.
//
// Every expected registry failure (bad registration, unknown method, unavailable version, refused
// capability, incompatible offer, bad transition) is a `RegistryFailure` value: the subject naming the
// port and method, and a non-empty vector of diagnostics. Nothing here throws except on memory exhaustion.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/core/text.h"

namespace qel::registry {

// Names the method a failure is about.
// Its texts are shared with the registry and the selector they come from, so making and copying a subject
// never copies their bytes.
struct MethodSubject {
  Text port;                                      // e.g. "approximation"
  Text method_id;                                 // the ID asked for, or registered
  std::optional<Text> requested_version;          // the version asked for, if any
  std::optional<std::pair<Text, Text>> selected;  // (method ID, version) once found

  friend bool operator==(const MethodSubject&, const MethodSubject&) = default;
};

struct RegistryFailure {
  MethodSubject subject;
  std::vector<Diagnostic> diagnostics;  // never empty

  friend bool operator==(const RegistryFailure&, const RegistryFailure&) = default;
};

// The failure of a capability callback that refused: its diagnostics unchanged and in order, or, when it
// refused with none, the single diagnostic "capability" / "capability callback rejected without
// diagnostics" (severity unsupported), so a failure never comes without a reason.
[[nodiscard]] RegistryFailure capability_failure(MethodSubject subject, std::vector<Diagnostic> diagnostics);

// A failure with exactly one diagnostic {unsupported, field, message}.
[[nodiscard]] RegistryFailure registry_failure(MethodSubject subject, std::string field, std::string message);

}  // namespace qel::registry
