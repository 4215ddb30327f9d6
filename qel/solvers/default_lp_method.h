// The LP method users get by default: one call gives the admitted method that `verify_trajectory` takes
// for deciding V-polyhedron memberships.
#pragma once

#include <memory>

#include "qel/registry/lp_query_runner.h"

namespace qel::solvers {

// The default LP method (GLPK with exact basis checks and exact Farkas certificates), admitted. Throws
// std::logic_error only if the library's own registration were refused, a programming error.
[[nodiscard]] std::shared_ptr<const registry::AdmittedMethod> admit_default_lp_method();

}  // namespace qel::solvers
