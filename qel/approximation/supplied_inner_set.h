// The approximation method for an inner set the caller supplies: "qel.supplied-inner-set" version "1".
//
// A caller that already holds a candidate inner set (read from a file, computed by a tool it does not trust)
// hands it to `approximate_set` through this method; the method answers that set for every request, as an
// inner set with unestablished evidence naming the request it was built for, and `approximate_set` admits it
// only after proving the inclusion itself. The method adds no trust: it is the port's way in for a set the
// library did not compute.
#pragma once

#include <string_view>

#include "qel/approximation/approximation.h"
#include "qel/registry/registry.h"
#include "qel/sets/native_set.h"

namespace qel::approximation {

inline constexpr std::string_view kSuppliedInnerSetMethod = "qel.supplied-inner-set";
inline constexpr std::string_view kSuppliedInnerSetVersion = "1";

// The registration of the method, ready for `registry::register_method`: its answer is `inner_set` as an inner
// set whose evidence names `request`'s problem, operation, ideal output and input, support unestablished and
// no error bound. Its offer repeats whatever output representation a request names; it never refuses, never
// stops, and its workspaces share the one answer (creating one copies a reference count, not the set).
[[nodiscard]] registry::Registration<registry::ApproximationPort> supplied_inner_set_method(
    const ApproximationRequest& request, sets::SetHandle inner_set);

// A registry holding that method alone, under `kSuppliedInnerSetMethod`.
[[nodiscard]] registry::Registry<registry::ApproximationPort> supplied_inner_set(const ApproximationRequest& request,
                                                                                 sets::SetHandle inner_set);

}  // namespace qel::approximation
