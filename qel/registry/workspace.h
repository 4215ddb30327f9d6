// Per-call workspaces of registered methods, and the concepts that the compile-time ports which name them
// satisfy (the ports themselves are in qel/registry/ports.h, the workspace root in qel/core).
//
// A port is a tag type that fixes the request type a method serves and the workspace interface its factory
// creates. Workspaces are owned uniquely for one call and never shared or copied. A `BoundWorkspace` owns
// everything one call needs: the shared request copy, the method's workspace and the optional
// basis-diagnostics object, and destroys them in the reverse of that order.
//
// A port tag looks like
//
//   struct ExamplePort {
//     using Request = ExampleRequest;        // copied once per call into a shared immutable object
//     using Workspace = ExampleWorkspace;    // derives from qel::ExclusiveWorkspace
//     static constexpr std::string_view name = "example";  // optional: the name used in failure subjects
//   };
//
// A port without a static `name` gets its name when its registry is constructed.
#pragma once

#include <concepts>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <type_traits>
#include <utility>

#include "qel/core/exclusive_workspace.h"

namespace qel::registry {

// The object a method creates when a caller asks for basis diagnostics. The registry only creates and
// destroys it; what it reports is agreed between the method and the port's caller.
class BasisDiagnostics {
 public:
  virtual ~BasisDiagnostics();

  BasisDiagnostics(const BasisDiagnostics&) = delete;
  BasisDiagnostics& operator=(const BasisDiagnostics&) = delete;

 protected:
  BasisDiagnostics() = default;
};

// A port tag: a copyable request type and a workspace interface derived from ExclusiveWorkspace.
template <class P>
concept MethodPort = requires {
  typename P::Request;
  typename P::Workspace;
}
&&std::copy_constructible<typename P::Request>&& std::derived_from<typename P::Workspace, ExclusiveWorkspace>;

// A port tag that carries its own name.
template <class P>
concept NamedPort = MethodPort<P> && requires {
  { P::name } -> std::convertible_to<std::string_view>;
};

}  // namespace qel::registry

namespace qel {

// What `make_workspace` returns: one call's request copy, method workspace and optional basis-diagnostics
// object. The members are declared in that order so that the implicit member destruction runs in reverse:
// the basis-diagnostics object first (it may refer to the workspace), then the workspace (it may refer to
// the request), then the request reference.
template <registry::MethodPort Port>
class BoundWorkspace final : public ExclusiveWorkspace {
 public:
  using Request = typename Port::Request;
  using Workspace = typename Port::Workspace;

  // Takes over `workspace` and `basis`. The request and the workspace must be non-null (a null one is a
  // programming error: std::logic_error); `basis` may be null when no basis diagnostics were asked for.
  BoundWorkspace(std::shared_ptr<const Request> request, std::unique_ptr<Workspace> workspace,
                 std::unique_ptr<registry::BasisDiagnostics> basis)
      : request_(std::move(request)), workspace_(std::move(workspace)), basis_(std::move(basis)) {
    if (!request_) throw std::logic_error("bound workspace needs a request");
    if (!workspace_) throw std::logic_error("registered factory returned a null workspace");
  }

  ~BoundWorkspace() override = default;

  // The shared request copy that the port operation is called with.
  [[nodiscard]] const std::shared_ptr<const Request>& request() const noexcept { return request_; }
  // The method's own workspace; never null.
  [[nodiscard]] Workspace& workspace() const noexcept { return *workspace_; }
  // The basis-diagnostics object, or null when none was asked for.
  [[nodiscard]] registry::BasisDiagnostics* basis_diagnostics() const noexcept { return basis_.get(); }

  // For ports whose workspace answers `query(out, request, control)` (linear programs): runs it on exactly
  // the request copy this workspace was bound to.
  template <class Out, class Control>
    requires requires(Workspace& w, Out& out, const std::shared_ptr<const Request>& r, const Control& c) {
      w.query(out, r, c);
    }
  void query(Out& out, const Control& control) {
    workspace_->query(out, request_, control);
  }

 private:
  std::shared_ptr<const Request> request_;
  std::unique_ptr<Workspace> workspace_;
  std::unique_ptr<registry::BasisDiagnostics> basis_;
};

}  // namespace qel
