#include "qel/registry/registry.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "qel/testing/exceptions.h"

namespace qel::registry {
namespace {

// What the fakes below record: copies of the request, live objects and the order of destructions.
struct Counters {
  int request_copies = 0;
  int live_workspaces = 0;
  int live_basis = 0;
  int capability_calls = 0;
  int factory_calls = 0;
  int basis_calls = 0;
  std::vector<std::string> destroyed;
};

// A request that counts its copies; only copies log their destruction, so the log shows when the
// registry's own copy goes.
struct CountedRequest {
  CountedRequest(std::string label, Counters* counters) : label(std::move(label)), counters(counters) {}
  CountedRequest(const CountedRequest& other) : label(other.label), counters(other.counters), is_copy(true) {
    ++counters->request_copies;
  }
  CountedRequest& operator=(const CountedRequest&) = delete;
  ~CountedRequest() {
    if (is_copy) counters->destroyed.push_back("request");
  }

  std::string label;
  Counters* counters;
  bool is_copy = false;
};

class FakeWorkspace : public ExclusiveWorkspace {
 public:
  FakeWorkspace(Counters* counters, const CountedRequest* created_for)
      : counters_(counters), created_for_(created_for) {
    ++counters_->live_workspaces;
  }
  ~FakeWorkspace() override {
    --counters_->live_workspaces;
    counters_->destroyed.push_back("workspace");
  }
  virtual std::string run(const CountedRequest& request) { return "ran " + request.label; }
  const CountedRequest* created_for() const { return created_for_; }

 private:
  Counters* counters_;
  const CountedRequest* created_for_;
};

class FakeBasis : public BasisDiagnostics {
 public:
  FakeBasis(Counters* counters, const CountedRequest* request, const FakeWorkspace* workspace)
      : counters_(counters), request_(request), workspace_(workspace) {
    ++counters_->live_basis;
  }
  ~FakeBasis() override {
    --counters_->live_basis;
    counters_->destroyed.push_back("basis");
  }
  const CountedRequest* request() const { return request_; }
  const FakeWorkspace* workspace() const { return workspace_; }

 private:
  Counters* counters_;
  const CountedRequest* request_;
  const FakeWorkspace* workspace_;
};

struct FakePort {
  using Request = CountedRequest;
  using Workspace = FakeWorkspace;
  static constexpr std::string_view name = "fake";
};

// A port whose name is given to its registry, as for linear programs.
struct UnnamedPort {
  using Request = CountedRequest;
  using Workspace = FakeWorkspace;
};

static_assert(NamedPort<FakePort>);
static_assert(MethodPort<UnnamedPort> && !NamedPort<UnnamedPort>);
static_assert(!std::is_default_constructible_v<Registry<UnnamedPort>>);
static_assert(std::is_constructible_v<Registry<UnnamedPort>, std::string>);
// A port that names itself cannot be given another name through its registry.
static_assert(!std::is_constructible_v<Registry<FakePort>, std::string>);
static_assert(!std::is_constructible_v<Registry<FakePort>, const char*>);
static_assert(!std::is_copy_constructible_v<BoundWorkspace<FakePort>>);
static_assert(std::is_base_of_v<ExclusiveWorkspace, BoundWorkspace<FakePort>>);

const OutputSpec kWanted{"qel.polyhedron.h", 0, 1, std::nullopt, std::nullopt};

Offer matching_offer() { return Offer{kWanted}; }

Requirements wanted_requirements(bool basis = false) { return Requirements{0, kWanted, basis}; }

// A well-behaved method: it answers `answer`, creates FakeWorkspaces, and optionally FakeBasis objects.
template <class Port = FakePort>
Registration<Port> fake_method(Counters& counters, std::string id, std::string version, CapabilityAnswer answer,
                               bool with_basis_factory) {
  Registration<Port> registration;
  registration.method_id = std::move(id);
  registration.version = std::move(version);
  registration.capability = [&counters, answer](const CountedRequest&, const Requirements&) {
    ++counters.capability_calls;
    return answer;
  };
  registration.factory = [&counters](const CountedRequest& request) {
    ++counters.factory_calls;
    return std::make_unique<FakeWorkspace>(&counters, &request);
  };
  if (with_basis_factory) {
    registration.basis_factory = [&counters](const CountedRequest& request, FakeWorkspace& workspace) {
      ++counters.basis_calls;
      return std::make_unique<FakeBasis>(&counters, &request, &workspace);
    };
  }
  return registration;
}

template <class Port>
void must_register(Registry<Port>& registry, const Registration<Port>& registration) {
  const std::optional<RegistryFailure> failure = register_method(registry, registration);
  ASSERT_FALSE(failure.has_value()) << failure->diagnostics.front().message;
}

// The message of the std::logic_error that f throws, or "no exception".
template <class F>
std::string logic_error_message(F&& f) {
  return qel::testing::thrown_message<std::logic_error>(std::forward<F>(f));
}

using Selected = std::optional<std::pair<std::string, std::string>>;
Selected selected(std::string id, std::string version) { return std::pair{std::move(id), std::move(version)}; }

// Each incomplete registration is refused with its subject naming the new registration, and leaves the
// registry empty; an empty version is refused although both callbacks are present.
TEST(RegisterMethod, IncompleteRegistrationsAreRefused) {
  Counters counters;
  struct Case {
    const char* name;
    std::function<void(Registration<FakePort>&)> spoil;
  };
  const Case cases[] = {
      {"empty method ID", [](Registration<FakePort>& r) { r.method_id.clear(); }},
      {"empty version", [](Registration<FakePort>& r) { r.version.clear(); }},
      {"no capability", [](Registration<FakePort>& r) { r.capability = nullptr; }},
      {"no factory", [](Registration<FakePort>& r) { r.factory = nullptr; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Registration<FakePort> registration = fake_method(counters, "m", "1", matching_offer(), true);
    c.spoil(registration);
    Registry<FakePort> registry;
    const std::optional<RegistryFailure> failure = register_method(registry, registration);
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->subject, (MethodSubject{"fake", registration.method_id, registration.version,
                                               selected(registration.method_id, registration.version)}));
    EXPECT_EQ(failure->diagnostics,
              (std::vector<Diagnostic>{
                  {Severity::unsupported, "registration", "identity, version, capability and factory are required"}}));
    EXPECT_TRUE(registry.entries().empty());
  }
}

// A second registration under the same ID is refused whatever its version; the first one stays in force.
TEST(RegisterMethod, DuplicateIdKeepsTheFirstRegistration) {
  Counters counters;
  Registry<FakePort> registry;
  must_register(registry, fake_method(counters, "m", "1", matching_offer(), false));
  const Offer other{OutputSpec{"qel.singleton", 0, std::nullopt, std::nullopt, std::nullopt}};
  for (const char* version : {"2", "1"}) {
    SCOPED_TRACE(version);
    const std::optional<RegistryFailure> failure =
        register_method(registry, fake_method(counters, "m", version, other, true));
    ASSERT_TRUE(failure.has_value());
    EXPECT_EQ(failure->subject, (MethodSubject{"fake", "m", version, selected("m", "1")}));
    EXPECT_EQ(failure->diagnostics,
              (std::vector<Diagnostic>{{Severity::unsupported, "registration", "method ID already registered"}}));
  }
  ASSERT_EQ(registry.entries().size(), 1u);
  const Registration<FakePort>* entry = registry.find("m");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->version, "1");
  EXPECT_FALSE(entry->basis_factory);
  const CountedRequest request{"r", &counters};
  EXPECT_EQ(entry->capability(request, wanted_requirements()), CapabilityAnswer{matching_offer()});
}

// The registry keeps its own copy: changing or emptying the caller's registration afterwards changes nothing.
TEST(RegisterMethod, RegistrationIsCopied) {
  Counters counters;
  Registry<FakePort> registry;
  Registration<FakePort> registration = fake_method(counters, "m", "1", matching_offer(), true);
  must_register(registry, registration);
  registration.version = "9";
  registration.capability = nullptr;
  registration.factory = nullptr;
  registration.basis_factory = nullptr;

  const Registration<FakePort>* entry = registry.find("m");
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->method_id, "m");
  EXPECT_EQ(entry->version, "1");
  EXPECT_TRUE(entry->capability && entry->factory && entry->basis_factory);
}

// Method IDs are ordered as unsigned byte strings, a prefix before its extensions, and looked up exactly.
TEST(Registry, ByteWiseOrderAndExactLookup) {
  Counters counters;
  Registry<FakePort> registry;
  const std::vector<std::string> ids{"b", "\x80", "ab", "a", "B", std::string("a\0", 2)};
  for (const std::string& id : ids) must_register(registry, fake_method(counters, id, "1", matching_offer(), false));
  std::vector<std::string> order;
  for (const auto& [id, entry] : registry.entries()) {
    EXPECT_EQ(id, entry.method_id);
    order.push_back(id);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"B", "a", std::string("a\0", 2), "ab", "b", "\x80"}));
  EXPECT_EQ(registry.find("A"), nullptr);
  EXPECT_EQ(registry.find("a "), nullptr);
  ASSERT_NE(registry.find(std::string("a\0", 2)), nullptr);
  EXPECT_EQ(registry.find(std::string("a\0", 2))->method_id.size(), 2u);
}

// A port without its own name takes the registry's name in every failure subject.
TEST(Registry, PortNameGivenToTheRegistry) {
  Counters counters;
  Registry<UnnamedPort> registry("lp.example");
  must_register(registry, fake_method<UnnamedPort>(counters, "m", "1", matching_offer(), false));
  const std::optional<RegistryFailure> duplicate =
      register_method(registry, fake_method<UnnamedPort>(counters, "m", "2", matching_offer(), false));
  ASSERT_TRUE(duplicate.has_value());
  EXPECT_EQ(duplicate->subject.port, "lp.example");

  const CountedRequest request{"r", &counters};
  const auto result = select(SelectionQuery<UnnamedPort>{registry, {"x", std::nullopt}, request, {}, {}});
  const auto* failure = std::get_if<RegistryFailure>(&result);
  ASSERT_NE(failure, nullptr);
  EXPECT_EQ(failure->subject, (MethodSubject{"lp.example", "x", std::nullopt, std::nullopt}));
}

// The steps of select run in order, so the earliest failing step is the one reported; the capability is not
// asked before the method and version are settled, and its answer is then checked before any transition.
TEST(Select, FirstFailingStepWins) {
  const Diagnostic reason_a{Severity::refuted, "provider.a", "first reason"};
  const Diagnostic reason_b{Severity::invalid, "provider.b", "second reason"};
  const Offer wrong_representation{OutputSpec{"qel.singleton", 0, 1, std::nullopt, std::nullopt}};
  const Offer richer{OutputSpec{"qel.polyhedron.h", 0, 1, 4, 5}};
  const std::vector<Transition> one_transition{{0, kWanted}};
  const auto unsupported = [](const char* field, const char* message) {
    return std::vector<Diagnostic>{{Severity::unsupported, field, message}};
  };
  struct Case {
    const char* name;
    MethodSelector selector;
    CapabilityAnswer answer;
    bool with_basis_factory;
    Requirements requirements;
    std::vector<Transition> transitions;
    std::vector<Diagnostic> expected;  // empty: selected
    bool names_selected;
    int capability_calls;
  };
  const Case cases[] = {
      {"unknown ID",
       {"M", std::nullopt},
       std::vector{reason_a},
       false,
       {1, kWanted, true},
       one_transition,
       unsupported("method", "unknown method ID"),
       false,
       0},
      {"unknown ID before version",
       {"m.", "2"},
       matching_offer(),
       true,
       wanted_requirements(),
       {},
       unsupported("method", "unknown method ID"),
       false,
       0},
      {"version before capability",
       {"m", "2"},
       std::vector{reason_a},
       false,
       {1, kWanted, true},
       one_transition,
       unsupported("method.version", "requested version is unavailable"),
       true,
       0},
      {"version compared byte-wise",
       {"m", "1 "},
       matching_offer(),
       false,
       wanted_requirements(),
       {},
       unsupported("method.version", "requested version is unavailable"),
       true,
       0},
      {"capability reasons verbatim before offer checks",
       {"m", "1"},
       std::vector{reason_a, reason_b},
       false,
       {1, kWanted, true},
       one_transition,
       {reason_a, reason_b},
       true,
       1},
      {"capability refusing without reasons",
       {"m", std::nullopt},
       std::vector<Diagnostic>{},
       false,
       wanted_requirements(),
       one_transition,
       unsupported("capability", "capability callback rejected without diagnostics"),
       true,
       1},
      {"scalar refused for a matching offer",
       {"m", std::nullopt},
       matching_offer(),
       true,
       {1, kWanted, false},
       {},
       unsupported("scalar", "only binary64 buffers are supported"),
       true,
       1},
      {"basis required without a factory",
       {"m", std::nullopt},
       matching_offer(),
       false,
       wanted_requirements(true),
       {},
       unsupported("basis", "selected method has no basis diagnostics factory"),
       true,
       1},
      {"offer check before transitions",
       {"m", std::nullopt},
       wrong_representation,
       false,
       wanted_requirements(),
       one_transition,
       unsupported("output.representation", "selected output representation is incompatible"),
       true,
       1},
      {"single-step selection with a transition",
       {"m", "1"},
       matching_offer(),
       false,
       wanted_requirements(),
       one_transition,
       unsupported("transition.producer", "producer must precede its consumer"),
       true,
       1},
      {"any version accepted when none is requested",
       {"m", std::nullopt},
       matching_offer(),
       false,
       wanted_requirements(),
       {},
       {},
       true,
       1},
      {"requested version registered", {"m", "1"}, richer, false, wanted_requirements(), {}, {}, true, 1},
      {"basis required with a factory", {"m", "1"}, matching_offer(), true, wanted_requirements(true), {}, {}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counters counters;
    Registry<FakePort> registry;
    must_register(registry, fake_method(counters, "m", "1", c.answer, c.with_basis_factory));
    must_register(registry, fake_method(counters, "m.x", "2", matching_offer(), c.with_basis_factory));
    const CountedRequest request{"r", &counters};
    const MethodSubject subject{"fake", c.selector.method_id, c.selector.version,
                                c.names_selected ? selected("m", "1") : std::nullopt};

    const SelectionResult<FakePort> result =
        select(SelectionQuery<FakePort>{registry, c.selector, request, c.requirements, c.transitions});

    EXPECT_EQ(counters.capability_calls, c.capability_calls);
    EXPECT_EQ(counters.request_copies, 0);
    if (c.expected.empty()) {
      const auto* selection = std::get_if<Selection<FakePort>>(&result);
      ASSERT_NE(selection, nullptr) << std::get<RegistryFailure>(result).diagnostics.front().field;
      EXPECT_EQ(selection->subject, subject);
      EXPECT_EQ(selection->offer, std::get<Offer>(c.answer));
    } else {
      const auto* failure = std::get_if<RegistryFailure>(&result);
      ASSERT_NE(failure, nullptr);
      EXPECT_EQ(failure->subject, subject);
      EXPECT_EQ(failure->diagnostics, c.expected);
    }
  }
}

// A selection refers to the registry's entry and the caller's request, and the capability sees exactly
// the caller's request and requirements.
TEST(Select, SelectionRefersToEntryAndRequest) {
  Counters counters;
  Registry<FakePort> registry;
  Registration<FakePort> registration = fake_method(counters, "m", "1", matching_offer(), false);
  const CountedRequest* seen_request = nullptr;
  Requirements seen_requirements;
  registration.capability = [&](const CountedRequest& request, const Requirements& requirements) {
    seen_request = &request;
    seen_requirements = requirements;
    return CapabilityAnswer{Offer{OutputSpec{"qel.polyhedron.h", 0, 1, 7, 3}}};
  };
  must_register(registry, registration);
  const CountedRequest request{"r", &counters};
  const Requirements requirements{0, OutputSpec{"qel.polyhedron.h", 0, 1, 7, std::nullopt}, false};

  const SelectionResult<FakePort> result =
      select(SelectionQuery<FakePort>{registry, {"m", std::nullopt}, request, requirements, {}});

  const auto* selection = std::get_if<Selection<FakePort>>(&result);
  ASSERT_NE(selection, nullptr);
  EXPECT_EQ(&selection->entry, registry.find("m"));
  EXPECT_EQ(&selection->request, &request);
  EXPECT_EQ(selection->requirements, requirements);
  EXPECT_EQ(selection->offer, (Offer{OutputSpec{"qel.polyhedron.h", 0, 1, 7, 3}}));
  EXPECT_EQ(seen_request, &request);
  EXPECT_EQ(seen_requirements, requirements);
}

class Bound : public ::testing::Test {
 protected:
  // Selects "m" under `requirements` and binds it.
  SelectedMethod<FakePort> bind_method(const Requirements& requirements) {
    const SelectionResult<FakePort> result =
        select(SelectionQuery<FakePort>{registry_, {"m", std::nullopt}, request_, requirements, {}});
    const auto* selection = std::get_if<Selection<FakePort>>(&result);
    if (selection == nullptr) throw std::runtime_error(std::get<RegistryFailure>(result).diagnostics.front().field);
    return bind(*selection);
  }

  void register_method_with(Registration<FakePort> registration) { must_register(registry_, registration); }

  Counters counters_;
  Registry<FakePort> registry_;
  CountedRequest request_{"r", &counters_};
};

// The caller's request is copied exactly once, in bind; workspaces, bound workspaces and copies of the
// selected method share that copy.
TEST_F(Bound, RequestIsCopiedOnceInBind) {
  register_method_with(fake_method(counters_, "m", "1", matching_offer(), true));
  const SelectedMethod<FakePort> method = bind_method(wanted_requirements(true));
  EXPECT_EQ(counters_.request_copies, 1);
  ASSERT_NE(method.request, nullptr);
  EXPECT_NE(method.request.get(), &request_);
  EXPECT_EQ(method.request->label, "r");

  const SelectedMethod<FakePort> copy = method;
  for (int call = 0; call < 2; ++call) {
    const std::unique_ptr<BoundWorkspace<FakePort>> bound = make_workspace(copy);
    EXPECT_EQ(bound->request().get(), method.request.get());
    EXPECT_EQ(bound->workspace().created_for(), method.request.get());
    EXPECT_EQ(bound->workspace().run(*bound->request()), "ran r");
  }
  EXPECT_EQ(counters_.request_copies, 1);
  EXPECT_EQ(counters_.factory_calls, 2);
}

// A capture that counts the copies made of it.
struct CopyCounted {
  explicit CopyCounted(int* copies) : copies(copies) {}
  CopyCounted(const CopyCounted& other) : copies(other.copies) { ++*copies; }
  CopyCounted& operator=(const CopyCounted&) = delete;
  int* copies;
};

// Registering, selecting and binding copy a reference to each callable, never its captures: however many
// methods are bound, the callables were built once, and every bound copy calls the same one.
TEST(CallbackTest, CopiesShareOneCallable) {
  Counters counters;
  int copies = 0;
  Registration<FakePort> registration = fake_method(counters, "m", "1", matching_offer(), false);
  registration.factory = [capture = CopyCounted(&copies), &counters](const CountedRequest& request) {
    static_cast<void>(capture);
    ++counters.factory_calls;
    return std::make_unique<FakeWorkspace>(&counters, &request);
  };
  const int built = copies;
  Registry<FakePort> registry;
  must_register(registry, registration);
  const CountedRequest request{"r", &counters};
  for (int call = 0; call < 3; ++call) {
    SelectionResult<FakePort> result =
        select(SelectionQuery<FakePort>{registry, {"m", std::nullopt}, request, wanted_requirements(), {}});
    ASSERT_TRUE(std::holds_alternative<Selection<FakePort>>(result));
    const SelectedMethod<FakePort> kept = bind(std::get<Selection<FakePort>>(result));
    const SelectedMethod<FakePort> taken = bind(std::get<Selection<FakePort>>(std::move(result)));
    EXPECT_NE(make_workspace(kept), nullptr);
    EXPECT_NE(make_workspace(taken), nullptr);
  }
  EXPECT_EQ(copies, built);
  EXPECT_EQ(counters.factory_calls, 6);
  EXPECT_EQ(counters.live_workspaces, 0);
}

// A callback built empty in any way is empty and throws std::bad_function_call when called; one built from a
// callable is not empty and returns the callable's answer.
TEST(CallbackTest, EmptyCallbacks) {
  using IntCallback = Callback<int(int)>;
  const std::function<int(int)> empty_function;
  int (*const null_pointer)(int) = nullptr;
  const IntCallback empties[] = {IntCallback(), IntCallback(nullptr), IntCallback(empty_function),
                                 IntCallback(null_pointer)};
  for (const IntCallback& empty : empties) {
    EXPECT_FALSE(empty);
    EXPECT_THROW(static_cast<void>(empty(1)), std::bad_function_call);
  }
  const IntCallback twice([](int x) { return 2 * x; });
  const IntCallback copy = twice;
  EXPECT_TRUE(copy);
  EXPECT_EQ(copy(21), 42);
}

int negated(int x) { return -x; }

// A function named directly is a callable that is never empty.
TEST(CallbackTest, NamedFunction) {
  const Callback<int(int)> callback(negated);
  EXPECT_TRUE(callback);
  EXPECT_EQ(callback(5), -5);
}

// A callable with state of its own is called as a non-const object, and its copies share that state; a
// copy outlives the callback it was made from, and assigning one callback to another drops the old callable.
TEST(CallbackTest, CopiesShareTheCallablesState) {
  using IntCallback = Callback<int(int)>;
  std::optional<IntCallback> counting{IntCallback{[count = 0](int step) mutable { return count += step; }}};
  const IntCallback copy = *counting;
  EXPECT_EQ((*counting)(1), 1);
  EXPECT_EQ(copy(2), 3);
  counting.reset();
  EXPECT_EQ(copy(3), 6);

  IntCallback replaced = copy;
  replaced = IntCallback([](int x) { return -x; });
  EXPECT_EQ(replaced(4), -4);
  EXPECT_EQ(copy(4), 10);
  replaced = IntCallback();
  EXPECT_FALSE(replaced);
}

// Selecting and binding share the registry's and the selector's texts instead of copying their bytes: the
// subject and the bound method read the very characters of the registered ID and version and of the
// selector's ID.
TEST(BindTest, SubjectAndMethodShareTheirTexts) {
  Counters counters;
  Registry<FakePort> registry;
  must_register(registry, fake_method(counters, "a.method.id.longer.than.any.inline.string", "1.0.0-with-a-long-tag",
                                      matching_offer(), false));
  const Registration<FakePort>& entry = *registry.find("a.method.id.longer.than.any.inline.string");
  const MethodSelector selector{std::string("a.method.id.longer.than.any.inline.string"), std::nullopt};
  const CountedRequest request{"r", &counters};
  SelectionResult<FakePort> result =
      select(SelectionQuery<FakePort>{registry, selector, request, wanted_requirements(), {}});
  ASSERT_TRUE(std::holds_alternative<Selection<FakePort>>(result));
  const SelectedMethod<FakePort> method = bind(std::get<Selection<FakePort>>(std::move(result)));
  EXPECT_EQ(method.method_id.data(), entry.method_id.data());
  EXPECT_EQ(method.version.data(), entry.version.data());
  EXPECT_EQ(method.subject.port.data(), registry.port_name().data());
  EXPECT_EQ(method.subject.method_id.data(), selector.method_id.data());
  ASSERT_TRUE(method.subject.selected.has_value());
  EXPECT_EQ(method.subject.selected->first.data(), entry.method_id.data());
  EXPECT_EQ(method.subject.selected->second.data(), entry.version.data());
}

// A selected method carries copies of the entry and the subject and outlives the registry and the request.
TEST(BindTest, SelectedMethodOutlivesRegistryAndRequest) {
  Counters counters;
  std::optional<SelectedMethod<FakePort>> method;
  {
    Registry<FakePort> registry;
    must_register(registry, fake_method(counters, "m", "1", matching_offer(), true));
    const CountedRequest request{"kept", &counters};
    const SelectionResult<FakePort> result =
        select(SelectionQuery<FakePort>{registry, {"m", "1"}, request, wanted_requirements(true), {}});
    ASSERT_TRUE(std::holds_alternative<Selection<FakePort>>(result));
    method.emplace(bind(std::get<Selection<FakePort>>(result)));
  }
  EXPECT_EQ(method->method_id, "m");
  EXPECT_EQ(method->version, "1");
  EXPECT_TRUE(method->capability && method->factory && method->basis_factory);
  EXPECT_EQ(method->requirements, wanted_requirements(true));
  EXPECT_EQ(method->subject, (MethodSubject{"fake", "m", "1", selected("m", "1")}));
  const std::unique_ptr<BoundWorkspace<FakePort>> bound = make_workspace(*method);
  EXPECT_EQ(bound->workspace().run(*bound->request()), "ran kept");
  EXPECT_NE(bound->basis_diagnostics(), nullptr);
}

// Binding a selection that is not used again takes its requirements and subject over: the method is the
// one a kept selection binds to, with one request copy of its own.
TEST(BindTest, ExpiringSelectionBindsLikeAKeptOne) {
  Counters counters;
  Registry<FakePort> registry;
  must_register(registry, fake_method(counters, "m", "1", matching_offer(), true));
  const CountedRequest request{"r", &counters};
  SelectionResult<FakePort> result =
      select(SelectionQuery<FakePort>{registry, {"m", "1"}, request, wanted_requirements(true), {}});
  ASSERT_TRUE(std::holds_alternative<Selection<FakePort>>(result));
  const SelectedMethod<FakePort> kept = bind(std::get<Selection<FakePort>>(result));
  const SelectedMethod<FakePort> taken = bind(std::get<Selection<FakePort>>(std::move(result)));

  EXPECT_EQ(counters.request_copies, 2);
  EXPECT_EQ(taken.method_id, kept.method_id);
  EXPECT_EQ(taken.version, kept.version);
  EXPECT_EQ(taken.requirements, wanted_requirements(true));
  EXPECT_EQ(taken.subject, (MethodSubject{"fake", "m", "1", selected("m", "1")}));
  ASSERT_NE(taken.request, nullptr);
  EXPECT_NE(taken.request, kept.request);
  EXPECT_EQ(taken.request->label, "r");
  EXPECT_TRUE(taken.capability && taken.factory && taken.basis_factory);
}

// A bound workspace destroys the basis object first, then the method's workspace, then the request copy.
TEST_F(Bound, DestructionOrder) {
  register_method_with(fake_method(counters_, "m", "1", matching_offer(), true));
  struct Case {
    const char* name;
    bool basis;
    std::vector<std::string> order;
  };
  const Case cases[] = {
      {"with basis diagnostics", true, {"basis", "workspace", "request"}},
      {"without basis diagnostics", false, {"workspace", "request"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<SelectedMethod<FakePort>> method = bind_method(wanted_requirements(c.basis));
    std::unique_ptr<BoundWorkspace<FakePort>> bound = make_workspace(*method);
    // The bound workspace now holds the last reference to the request copy.
    method.reset();
    counters_.destroyed.clear();
    bound.reset();
    EXPECT_EQ(counters_.destroyed, c.order);
    EXPECT_EQ(counters_.live_workspaces, 0);
    EXPECT_EQ(counters_.live_basis, 0);
  }
}

// The basis factory is called only when basis diagnostics are required, with the bound request copy and
// the workspace just created.
TEST_F(Bound, BasisFactoryOnlyOnRequest) {
  register_method_with(fake_method(counters_, "m", "1", matching_offer(), true));
  {
    const std::unique_ptr<BoundWorkspace<FakePort>> bound = make_workspace(bind_method(wanted_requirements(false)));
    EXPECT_EQ(bound->basis_diagnostics(), nullptr);
    EXPECT_EQ(counters_.basis_calls, 0);
  }
  const std::unique_ptr<BoundWorkspace<FakePort>> bound = make_workspace(bind_method(wanted_requirements(true)));
  EXPECT_EQ(counters_.basis_calls, 1);
  const auto* basis = dynamic_cast<const FakeBasis*>(bound->basis_diagnostics());
  ASSERT_NE(basis, nullptr);
  EXPECT_EQ(basis->request(), bound->request().get());
  EXPECT_EQ(basis->workspace(), &bound->workspace());
}

// A misbehaving factory is a logic error, and whatever was already created is destroyed before the caller
// sees the exception.
TEST_F(Bound, MisbehavingFactoriesRaiseLogicErrors) {
  Registration<FakePort> registration = fake_method(counters_, "m", "1", matching_offer(), true);
  const auto null_factory = [this](const CountedRequest&) {
    ++counters_.factory_calls;
    return std::unique_ptr<FakeWorkspace>();
  };
  const auto null_basis = [this](const CountedRequest&, FakeWorkspace&) {
    ++counters_.basis_calls;
    return std::unique_ptr<BasisDiagnostics>();
  };
  register_method_with(registration);
  struct Case {
    const char* name;
    std::function<void(SelectedMethod<FakePort>&)> spoil;
    bool basis;
    const char* message;
    int basis_calls;
  };
  const Case cases[] = {
      {"null workspace", [&](SelectedMethod<FakePort>& m) { m.factory = null_factory; }, true,
       "registered factory returned a null workspace", 0},
      {"null basis object", [&](SelectedMethod<FakePort>& m) { m.basis_factory = null_basis; }, true,
       "basis factory returned null", 1},
      {"no request", [](SelectedMethod<FakePort>& m) { m.request.reset(); }, false, "selected method holds no request",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    counters_.basis_calls = 0;
    SelectedMethod<FakePort> method = bind_method(wanted_requirements(c.basis));
    c.spoil(method);
    int live_at_catch = -1;
    const std::string message = logic_error_message([&] {
      try {
        (void)make_workspace(method);
      } catch (...) {
        live_at_catch = counters_.live_workspaces + counters_.live_basis;
        throw;
      }
    });
    EXPECT_EQ(message, c.message);
    EXPECT_EQ(live_at_catch, 0);
    EXPECT_EQ(counters_.basis_calls, c.basis_calls);
  }
}

// An empty factory, or an empty basis factory when basis diagnostics are required, is a bad function call;
// the workspace already created is destroyed.
TEST_F(Bound, EmptyFactoriesAreBadFunctionCalls) {
  register_method_with(fake_method(counters_, "m", "1", matching_offer(), true));
  SelectedMethod<FakePort> no_factory = bind_method(wanted_requirements(false));
  no_factory.factory = nullptr;
  EXPECT_THROW((void)make_workspace(no_factory), std::bad_function_call);

  SelectedMethod<FakePort> no_basis = bind_method(wanted_requirements(true));
  no_basis.basis_factory = nullptr;
  EXPECT_THROW((void)make_workspace(no_basis), std::bad_function_call);
  EXPECT_EQ(counters_.live_workspaces, 0);
}

// Exceptions thrown by a method's callbacks propagate unchanged and leave nothing alive.
TEST_F(Bound, ThrowingCallbacksPropagateWithoutLeaks) {
  Registration<FakePort> registration = fake_method(counters_, "m", "1", matching_offer(), true);
  registration.capability = [](const CountedRequest&, const Requirements&) -> CapabilityAnswer {
    throw std::runtime_error("capability failed");
  };
  Registry<FakePort> throwing_capability;
  must_register(throwing_capability, registration);
  EXPECT_THROW((void)select(SelectionQuery<FakePort>{
                   throwing_capability, {"m", std::nullopt}, request_, wanted_requirements(), {}}),
               std::runtime_error);

  register_method_with(fake_method(counters_, "m", "1", matching_offer(), true));
  SelectedMethod<FakePort> throwing_factory = bind_method(wanted_requirements(true));
  throwing_factory.factory = [](const CountedRequest&) -> std::unique_ptr<FakeWorkspace> {
    throw std::runtime_error("factory failed");
  };
  EXPECT_THROW((void)make_workspace(throwing_factory), std::runtime_error);

  SelectedMethod<FakePort> throwing_basis = bind_method(wanted_requirements(true));
  throwing_basis.basis_factory = [](const CountedRequest&, FakeWorkspace&) -> std::unique_ptr<BasisDiagnostics> {
    throw std::runtime_error("basis failed");
  };
  EXPECT_THROW((void)make_workspace(throwing_basis), std::runtime_error);
  EXPECT_EQ(counters_.live_workspaces, 0);
  EXPECT_EQ(counters_.live_basis, 0);
}

// A bound workspace cannot be built around a missing request or workspace, even by hand.
TEST(BoundWorkspaceTest, RefusesNullParts) {
  Counters counters;
  const auto request = std::make_shared<const CountedRequest>("r", &counters);
  EXPECT_EQ(logic_error_message([&] { BoundWorkspace<FakePort> bound(request, nullptr, nullptr); }),
            "registered factory returned a null workspace");
  EXPECT_EQ(logic_error_message([&] {
              BoundWorkspace<FakePort> bound(nullptr, std::make_unique<FakeWorkspace>(&counters, nullptr), nullptr);
            }),
            "bound workspace needs a request");
  EXPECT_EQ(counters.live_workspaces, 0);
}

}  // namespace
}  // namespace qel::registry
