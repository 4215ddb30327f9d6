/*
 * Builds registry failures so that each carries at least one diagnostic, replacing an empty
 * refusal with a standard one.
 */
#include "qel/registry/failure.h"

namespace qel::registry {

RegistryFailure capability_failure(MethodSubject subject, std::vector<Diagnostic> diagnostics) {
  if (diagnostics.empty()) {
    return registry_failure(std::move(subject), "capability", "capability callback rejected without diagnostics");
  }
  return RegistryFailure{std::move(subject), std::move(diagnostics)};
}

RegistryFailure registry_failure(MethodSubject subject, std::string field, std::string message) {
  std::vector<Diagnostic> diagnostics;
  // Moved in with push_back, since a braced initializer list would copy the diagnostic and its
  // strings.
  diagnostics.push_back(make_diagnostic(Severity::unsupported, std::move(field), std::move(message)));
  return RegistryFailure{std::move(subject), std::move(diagnostics)};
}

}  // namespace qel::registry
