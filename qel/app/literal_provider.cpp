/*
 * Builds a registry around the library's supplied-inner-set method, renamed before it is
 * registered.
 */
#include "qel/app/literal_provider.h"

#include <stdexcept>
#include <string>
#include <utility>

#include "qel/approximation/supplied_inner_set.h"

namespace qel::app {

registry::Registry<registry::ApproximationPort> provider(const approximation::ApproximationRequest& request,
                                                         sets::SetHandle inner_set) {
  registry::Registry<registry::ApproximationPort> methods;
  registry::Registration<registry::ApproximationPort> registration =
      approximation::supplied_inner_set_method(request, std::move(inner_set));
  // Must precede registration, since the selector looks the method up by this ID.
  registration.method_id = std::string("app01.literal-provider");
  // A true result means refusal, so no registry lacking its method is returned.
  if (registry::register_method(methods, registration)) {
    throw std::runtime_error("fixture provider registration failed");
  }
  return methods;
}

}  // namespace qel::app
