// ExclusiveWorkspace: the root of every workspace interface.
//
// A workspace is the per-call state of a registered method. It is owned uniquely, through std::unique_ptr,
// for one call and is never shared, copied or moved.
#pragma once

namespace qel {

// Base of every workspace. Its only virtual operation is the destructor; workspaces are held through
// std::unique_ptr and cannot be copied or moved, so a workspace is never shared between calls.
class ExclusiveWorkspace {
 public:
  virtual ~ExclusiveWorkspace();

  ExclusiveWorkspace(const ExclusiveWorkspace&) = delete;
  ExclusiveWorkspace& operator=(const ExclusiveWorkspace&) = delete;

 protected:
  ExclusiveWorkspace() = default;
};

}  // namespace qel
