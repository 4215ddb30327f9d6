#include "qel/core/exclusive_workspace.h"

namespace qel {

// Defined out of line so that the vtable of the workspace root lives in one object file.
ExclusiveWorkspace::~ExclusiveWorkspace() = default;

}  // namespace qel
