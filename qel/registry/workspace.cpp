/*
 * Gives the basis-diagnostics base its single out-of-line virtual destructor definition.
 */
#include "qel/registry/workspace.h"

namespace qel::registry {

BasisDiagnostics::~BasisDiagnostics() = default;

}  // namespace qel::registry
