#include "qel/registry/failure.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel::registry {
namespace {

const MethodSubject kSubject{"approximation", "m", "2", std::pair<std::string, std::string>{"m", "1"}};

// A capability refusal without reasons still yields a failure with one diagnostic naming the callback.
TEST(CapabilityFailure, EmptyRefusalGetsItsOwnDiagnostic) {
  const RegistryFailure failure = capability_failure(kSubject, {});
  EXPECT_EQ(failure.subject, kSubject);
  ASSERT_EQ(failure.diagnostics.size(), 1u);
  EXPECT_EQ(failure.diagnostics[0],
            (Diagnostic{Severity::unsupported, "capability", "capability callback rejected without diagnostics"}));
}

// A callback's own diagnostics pass through unchanged, severities and order included.
TEST(CapabilityFailure, CallbackDiagnosticsPassUnchanged) {
  const std::vector<Diagnostic> reasons{{Severity::refuted, "b.second", "second"},
                                        {Severity::invalid, "a.first", "first"}};
  const RegistryFailure failure = capability_failure(kSubject, reasons);
  EXPECT_EQ(failure.subject, kSubject);
  EXPECT_EQ(failure.diagnostics, reasons);
}

// A registry failure carries its subject and exactly one unsupported diagnostic.
TEST(RegistryFailureRecord, OneUnsupportedDiagnostic) {
  const RegistryFailure failure = registry_failure(kSubject, "method", "unknown method ID");
  EXPECT_EQ(failure.subject, kSubject);
  EXPECT_EQ(failure.diagnostics, (std::vector<Diagnostic>{{Severity::unsupported, "method", "unknown method ID"}}));
}

}  // namespace
}  // namespace qel::registry
