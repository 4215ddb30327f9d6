// The method registry of one port: registration, selection with offer checks, binding, and per-call
// workspaces.
//
// One use of a method runs `select`, `bind`, `make_workspace`, the port operation on the bound workspace's
// method workspace with the bound request copy, and then destroys the bound workspace. Expected failures
// are `RegistryFailure` values; only misbehaving method code (a factory returning null) raises
// std::logic_error, and whatever a method's callback throws propagates unchanged. Every object already
// built is destroyed when an exception leaves these functions.
//
// A registration's callables are `Callback`s: every copy of one refers to the one callable built at
// registration, so binding a method per call copies references, not captures.
//
// A registry is filled once and then only read, from one thread. A `Selection` refers into the registry and
// to the caller's request and must not outlive either; a `SelectedMethod` owns copies and may outlive both.
//
// Where things live: every port is a registry type, declared in qel/registry/ports.h in namespace
// qel::registry, whoever calls its methods; the port only names its request type and workspace interface,
// which the subsystem calling the port defines (approximation requests and `SetApproximatorWorkspace` in
// qel/approximation, `LPWorkspace` with the LP query runner here). Workspace interfaces are in namespace qel,
// their root `ExclusiveWorkspace` in qel/core.
#pragma once

#include <concepts>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/result.h"
#include "qel/core/text.h"
#include "qel/registry/failure.h"
#include "qel/registry/offer.h"
#include "qel/registry/workspace.h"

namespace qel::registry {

template <class Signature>
class Callback;

// A method's callable, built once from any callable and then immutable. Every copy refers to that one
// callable: copying a registration into the registry, or an entry into a bound method, copies a reference
// and never the callable's captures, so a callable that owns a large answer is not copied per call. (A
// callable with state of its own therefore shares that state among its copies.) Empty when built by
// default, from nullptr or from an empty callable; calling an empty one throws std::bad_function_call.
// A bare std::function in its place costs a reachable-plan check (valid_plan) 4.3 % of its instructions
// (5,604 against 5,371 a call) and one allocation, copying the literal provider's answer per binding.
template <class R, class... Args>
class Callback<R(Args...)> {
 public:
  Callback() noexcept = default;
  Callback(std::nullptr_t) noexcept {}
  template <class F>
    requires(!std::same_as<std::remove_cvref_t<F>, Callback> && std::is_invocable_r_v<R, std::decay_t<F>&, Args...>)
  Callback(F&& callable) {
    std::function<R(Args...)> function(std::forward<F>(callable));
    if (function) {
      function_ = std::make_shared<const std::function<R(Args...)>>(std::move(function));
    }
  }

  R operator()(Args... args) const {
    if (!function_) throw std::bad_function_call();
    return (*function_)(std::forward<Args>(args)...);
  }
  explicit operator bool() const noexcept { return function_ != nullptr; }

 private:
  std::shared_ptr<const std::function<R(Args...)>> function_;
};

// What a method author supplies. All five members are copied into the registry.
template <MethodPort Port>
struct Registration {
  using Request = typename Port::Request;
  using Workspace = typename Port::Workspace;

  Text method_id;  // key of the registry
  Text version;
  // Decides, per request, whether the method can serve it and what output it promises.
  Callback<CapabilityAnswer(const Request&, const Requirements&)> capability;
  // Creates the per-call workspace from the bound request copy.
  Callback<std::unique_ptr<Workspace>(const Request&)> factory;
  // Optional (empty means absent): creates the basis-diagnostics object for the request and the new workspace.
  Callback<std::unique_ptr<BasisDiagnostics>(const Request&, Workspace&)> basis_factory;
};

// Orders method IDs as byte strings: lexicographic on unsigned bytes, a prefix before its extensions.
struct ByteLess {
  using is_transparent = void;
  [[nodiscard]] bool operator()(std::string_view a, std::string_view b) const noexcept { return a < b; }
};

template <MethodPort Port>
class Registry;

template <MethodPort Port>
[[nodiscard]] std::optional<RegistryFailure> register_method(Registry<Port>& registry,
                                                             const Registration<Port>& registration);

// The registrations of one port, keyed by method ID; one registration per ID.
template <MethodPort Port>
class Registry {
 public:
  using Entries = std::map<Text, Registration<Port>, ByteLess>;

  // A registry of a port that names itself.
  Registry() requires NamedPort<Port> : port_name_(Port::name) {}

  // A registry of a port without a name of its own, which is given here and used in every failure
  // subject. A port that names itself keeps that name: it cannot be renamed through its registry.
  explicit Registry(std::string port_name) requires(!NamedPort<Port>) : port_name_(std::move(port_name)) {}

  [[nodiscard]] const Text& port_name() const noexcept { return port_name_; }

  // The registration under `method_id`, or null.
  [[nodiscard]] const Registration<Port>* find(std::string_view method_id) const {
    const auto it = entries_.find(method_id);
    return it == entries_.end() ? nullptr : &it->second;
  }

  // Every registration, in byte-wise order of method ID.
  [[nodiscard]] const Entries& entries() const noexcept { return entries_; }

 private:
  friend std::optional<RegistryFailure> register_method<Port>(Registry&, const Registration<Port>&);

  Text port_name_;
  Entries entries_;
};

// What a caller asks for: a method ID and, optionally, the exact version it needs.
struct MethodSelector {
  Text method_id;
  std::optional<Text> version;

  friend bool operator==(const MethodSelector&, const MethodSelector&) = default;
};

// The input of `select`. The registry and the request are referred to, not copied.
template <MethodPort Port>
struct SelectionQuery {
  const Registry<Port>& registry;
  MethodSelector selector;
  const typename Port::Request& request;
  Requirements requirements;
  std::vector<Transition> transitions;  // empty for a single-step selection
};

// A successful selection: refers to the registry's entry and the caller's request.
template <MethodPort Port>
struct Selection {
  const Registration<Port>& entry;
  const typename Port::Request& request;
  Requirements requirements;
  MethodSubject subject;  // with `selected` filled
  Offer offer;            // the accepted offer
};

template <MethodPort Port>
using SelectionResult = std::variant<Selection<Port>, RegistryFailure>;

// A bound method: owns everything one call needs, independent of the registry and the caller's request.
template <MethodPort Port>
struct SelectedMethod {
  using Request = typename Port::Request;
  using Workspace = typename Port::Workspace;

  Text method_id;
  Text version;
  Callback<CapabilityAnswer(const Request&, const Requirements&)> capability;
  Callback<std::unique_ptr<Workspace>(const Request&)> factory;
  Callback<std::unique_ptr<BasisDiagnostics>(const Request&, Workspace&)> basis_factory;
  std::shared_ptr<const Request> request;  // the one copy of the caller's request, shared from here on
  Requirements requirements;
  MethodSubject subject;
};

// Adds a copy of `registration` (an empty `basis_factory` included). Refuses, leaving the registry
// unchanged, in this order: an empty method ID, version, capability or factory ("registration" /
// "identity, version, capability and factory are required"); a method ID already present, whatever its
// version ("registration" / "method ID already registered", `selected` naming the registration present).
// The subject carries the new registration's ID and version as requested version and, for the first rule,
// as `selected`.
template <MethodPort Port>
std::optional<RegistryFailure> register_method(Registry<Port>& registry, const Registration<Port>& registration) {
  MethodSubject subject{registry.port_name(), registration.method_id, registration.version, std::nullopt};
  if (registration.method_id.empty() || registration.version.empty() || !registration.capability ||
      !registration.factory) {
    subject.selected.emplace(registration.method_id, registration.version);
    return registry_failure(std::move(subject), "registration",
                            "identity, version, capability and factory are required");
  }
  if (const Registration<Port>* present = registry.find(registration.method_id)) {
    subject.selected.emplace(present->method_id, present->version);
    return registry_failure(std::move(subject), "registration", "method ID already registered");
  }
  registry.entries_.emplace(registration.method_id, registration);
  return std::nullopt;
}

namespace detail {

// Steps 3 to 6 of `select` for the registered `entry`. The selection is moved into the result once, and
// every step reads and fills it there; a refusal takes its subject over. The one result object
// is returned by name, so it is never moved on the way out.
template <MethodPort Port>
[[nodiscard]] SelectionResult<Port> select_entry(const Registration<Port>& entry, SelectionQuery<Port>& query) {
  SelectionResult<Port> result(std::in_place_type<Selection<Port>>,
                               Selection<Port>{entry, query.request, std::move(query.requirements),
                                               MethodSubject{query.registry.port_name(),
                                                             std::move(query.selector.method_id),
                                                             std::move(query.selector.version),
                                                             std::optional<std::pair<Text, Text>>(
                                                                 std::in_place, entry.method_id, entry.version)},
                                               Offer{}});
  Selection<Port>& selection = *std::get_if<Selection<Port>>(&result);
  const auto refuse = [&result, &selection](std::vector<Diagnostic> diagnostics) {
    MethodSubject subject = std::move(selection.subject);
    result.template emplace<RegistryFailure>(RegistryFailure{std::move(subject), std::move(diagnostics)});
  };
  if (selection.subject.requested_version && *selection.subject.requested_version != entry.version) {
    refuse(one_finding(unsupported("method.version", "requested version is unavailable")));
    return result;
  }
  CapabilityAnswer answer = entry.capability(query.request, selection.requirements);
  if (!has_value(answer)) {
    MethodSubject subject = std::move(selection.subject);
    result.template emplace<RegistryFailure>(capability_failure(std::move(subject), findings(std::move(answer))));
    return result;
  }
  selection.offer = std::move(value(answer));
  std::vector<Diagnostic> diagnostics =
      check_offer(selection.offer, selection.requirements, static_cast<bool>(entry.basis_factory));
  if (diagnostics.empty() && !query.transitions.empty()) {
    // A selection made here is a chain's first step: it has no earlier offers to feed a transition.
    diagnostics = check_transitions(query.transitions, std::span<const Offer>{});
  }
  if (!diagnostics.empty()) {
    refuse(std::move(diagnostics));
  }
  return result;
}

}  // namespace detail

// Selects a method for one request, in this order, stopping at the first failure: the method ID must be
// registered ("method"); a requested version must equal the registered one byte for byte
// ("method.version"); the capability callback must answer with an offer (its diagnostics, or the
// "capability" diagnostic when it gave none); the offer must pass `check_offer`; every transition must pass
// `check_transitions` for this step (index 0: no earlier offers, so any transition fails). From the version
// check on, the subject names the registered method in `selected`. Throws only what the capability
// callback throws.
template <MethodPort Port>
[[nodiscard]] SelectionResult<Port> select(SelectionQuery<Port> query) {
  const Registration<Port>* entry = query.registry.find(query.selector.method_id);
  if (entry == nullptr) {
    return registry_failure(MethodSubject{query.registry.port_name(), std::move(query.selector.method_id),
                                          std::move(query.selector.version), std::nullopt},
                            "method", "unknown method ID");
  }
  return detail::select_entry(*entry, query);
}

// Copies the entry's members, the requirements and the subject, and copies the caller's request exactly
// once into a new shared immutable object. Throws only on memory exhaustion or what the request's copy
// throws.
template <MethodPort Port>
[[nodiscard]] SelectedMethod<Port> bind(const Selection<Port>& selection) {
  return SelectedMethod<Port>{
      selection.entry.method_id,     selection.entry.version,
      selection.entry.capability,    selection.entry.factory,
      selection.entry.basis_factory, std::make_shared<const typename Port::Request>(selection.request),
      selection.requirements,        selection.subject};
}

// The same binding from a selection that is not used again: its requirements and subject are taken over
// instead of copied, which no caller can tell apart from a copy.
template <MethodPort Port>
[[nodiscard]] SelectedMethod<Port> bind(Selection<Port>&& selection) {
  return SelectedMethod<Port>{
      selection.entry.method_id,     selection.entry.version,
      selection.entry.capability,    selection.entry.factory,
      selection.entry.basis_factory, std::make_shared<const typename Port::Request>(selection.request),
      std::move(selection.requirements), std::move(selection.subject)};
}

// Creates the bound workspace of one call: calls `factory` with the request copy, then, only when the
// requirements ask for basis diagnostics, `basis_factory` with the request and the new workspace. Never
// returns null. Throws std::logic_error for a method without a request ("selected method holds no
// request"), a null workspace ("registered factory returned a null workspace") or a null basis object
// ("basis factory returned null"), std::bad_function_call for an empty factory, and whatever a factory
// throws; every object already created is destroyed first.
template <MethodPort Port>
[[nodiscard]] std::unique_ptr<BoundWorkspace<Port>> make_workspace(const SelectedMethod<Port>& method) {
  if (!method.request) {
    throw std::logic_error("selected method holds no request");
  }
  // Held in owning locals so that a later failure destroys them on the way out.
  std::unique_ptr<typename Port::Workspace> workspace = method.factory(*method.request);
  if (!workspace) {
    throw std::logic_error("registered factory returned a null workspace");
  }
  std::unique_ptr<BasisDiagnostics> basis;
  if (method.requirements.basis_diagnostics) {
    basis = method.basis_factory(*method.request, *workspace);
    if (!basis) {
      throw std::logic_error("basis factory returned null");
    }
  }
  return std::make_unique<BoundWorkspace<Port>>(method.request, std::move(workspace), std::move(basis));
}

}  // namespace qel::registry
