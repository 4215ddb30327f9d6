/*
 * Unwraps the GLPK admission result into the shared method pointer, so a caller handles one
 * pointer or an exception and never sees the variant.
 */
#include "qel/solvers/default_lp_method.h"

#include <stdexcept>
#include <utility>
#include <variant>

#include "qel/solvers/internal/glpk_lp_method.h"

namespace qel::solvers {

std::shared_ptr<const registry::AdmittedMethod> admit_default_lp_method() {
  registry::AdmissionResult admitted = admit_glpk_lp_method();
  if (auto* method = std::get_if<std::shared_ptr<const registry::AdmittedMethod>>(&admitted)) {
    return std::move(*method);
  }
  throw std::logic_error("the default LP method was refused admission");
}

}  // namespace qel::solvers
