// The report program's literal approximation provider: a method that, whatever it is asked, hands back one
// fixed inner set with evidence naming the request it was built for.
//
// It stands in for a real approximation algorithm so that the program exercises the whole path of
// selection, binding, per-call workspaces and independent checking: `approximate_set` admits the literal
// answer only when it really is an inner set of the requested input. It is the library's supplied-inner-set
// method under the program's own method ID, so that the program's reports keep naming their provider.
// It belongs to the program alone: the program's fixtures and its test include this header.
#pragma once

#include "qel/approximation/approximation.h"
#include "qel/registry/registry.h"
#include "qel/sets/native_set.h"

namespace qel::app {

// A registry of the approximation port holding one method, "app01.literal-provider" version "1", whose
// answer is `inner_set` as an inner set with unestablished evidence naming `request`'s problem, operation,
// ideal output and input. Its offer repeats whatever output representation a request names; it never
// refuses. Throws std::runtime_error("fixture provider registration failed") when the registration is
// refused.
[[nodiscard]] registry::Registry<registry::ApproximationPort> provider(
    const approximation::ApproximationRequest& request, sets::SetHandle inner_set);

}  // namespace qel::app
