/*
 * Exercises the runner, the workspace base class and admission against a scripted fake method. A
 * test fills in a `Script`, `registration` wraps it in callbacks that count their calls, `admit`
 * turns that into an admitted method, and `query` sends a one-variable program through the runner.
 * The callbacks and the fake workspace hold the script by reference, so it must be declared before
 * the runner and outlive it. After the query, the script's counters tell how far the call got.
 * Table-driven tests build a new script and runner for each case, so counts start at zero.
 */
#include "qel/registry/lp_query_runner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <stop_token>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/diagnostic_matchers.h"
#include "qel/testing/exceptions.h"
#include "qel/testing/values.h"

namespace qel::registry {
namespace {

using lp::LinearProgram;
using lp::LPOutcome;
using lp::LPResult;
using ::testing::ElementsAreArray;
using ::testing::Matcher;
using qel::testing::HoldsAlternative;

// The payload of a record of one kind; two kinds share a payload type, so records are read by kind.
template <LPAttemptKind kind>
const auto& attempt(const LPAttemptRecord& record) {
  // Access by index throws `std::bad_variant_access` when the record is of another kind, which is
  // why tests assert `attempt_kind` before calling this.
  return std::get<static_cast<std::size_t>(kind)>(record);
}

constexpr const char* kProblem = "qel.problem.v1.sha256:00ff";
constexpr const char* kProgram = "qel.trajectory.membership.v1:states[0]:1:0:1:";
constexpr const char* kMethod = "test.lp-method";
constexpr const char* kVersion = "1.0";

// Serves both as the required output and as the script's default offer, so the two agree unless a
// test changes one of them.
const OutputSpec kOutput{"qel.lp.result", 0, std::nullopt, std::nullopt, std::nullopt};

// The baseline that the default offer satisfies. Refusal cases that need other requirements copy
// it and change one field.
Requirements requirements() { return Requirements{0, kOutput, false}; }

// The selected pair repeats the method ID and version that `registration` sets, as admission
// demands.
MethodSubject subject() { return MethodSubject{"lp", kMethod, std::nullopt, std::pair{kMethod, kVersion}}; }

std::shared_ptr<const LinearProgram> program() {
  lp::LinearProgramDefinition d;
  d.problem_id = kProblem;
  d.program_id = kProgram;
  d.objective = {0.0};
  // A 1 by 1 matrix in compressed rows: row 0 spans entries 0 up to 1, and its single entry is 1.0
  // in column 0.
  d.constraints = numeric::CsrMatrix{1, 1, {0, 1}, {0}, {1.0}};
  d.variables = {{0.0, std::nullopt}};
  d.rows = {{1.0, 1.0}};
  lp::LinearProgramOrDiagnostics built = lp::build_linear_program(d);
  // If the definition were refused, `std::get` would throw here and the test would fail at the
  // fixture instead of running on a bad program.
  return std::make_shared<const LinearProgram>(std::get<LinearProgram>(built));
}

// A solved answer whose claim names the queried program.
LPResult solved() {
  LPResult r;
  r.termination = Termination::completed;
  r.claim =
      lp::OutcomeClaim{kProblem, kProgram, LPOutcome::solved, evidence::NumericalCheck{1e-9, 1e-9, 0.0, kMethod}, {}};
  // The one value that `program` admits: 1.0 * 1.0 meets the row's bounds of 1 and 1.
  r.candidate = std::vector<double>{1.0};
  r.message = "optimal";
  return r;
}

// What the fake method is told to do and what it saw. Each test chooses its own.
struct Script {
  // Left at its defaults, the script passes selection and completes, so a test sets only the part
  // it wants to go differently.
  CapabilityAnswer capability = Offer{kOutput};
  LPQueryResult answer = solved();
  bool run_throws = false;
  bool factory_returns_null = false;
  std::stop_source* stop_on_capability = nullptr;  // requested from inside the capability callback

  int capability_calls = 0;
  int factory_calls = 0;
  int runs = 0;
  // Rises in the fake's constructor and falls in its destructor, so 0 after a query means that the
  // method's workspace is gone.
  int live_workspaces = 0;
  std::vector<std::size_t> method_attempts;  // the method workspace's own attempt number at each run
  std::vector<bool> saw_queried_storage;     // whether the method ran on the queried program's storage
  // Set by the `query` helper or by the test itself. It stays null where a test calls the runner
  // without setting it, so the fake checks it before use.
  std::shared_ptr<const LinearProgram> queried;
};

class FakeLPWorkspace final : public LPWorkspace {
 public:
  explicit FakeLPWorkspace(Script& script) : script_(script) { ++script_.live_workspaces; }
  ~FakeLPWorkspace() override { --script_.live_workspaces; }

 private:
  LPQueryResult run(const std::shared_ptr<const LinearProgram>& program, const RunControl&) override {
    ++script_.runs;
    // The base `query` takes the lease before it calls `run`, so there is always one to read here.
    script_.method_attempts.push_back(lease()->attempt);
    // Compares storage and not addresses, because the method may be given another `LinearProgram`
    // object that shares the queried one's data.
    script_.saw_queried_storage.push_back(script_.queried && program->same_storage(*script_.queried));
    // Thrown after the counters are updated, so a failing run is still counted.
    if (script_.run_throws) throw std::runtime_error("method failed");
    // Returns a copy, which leaves the script's answer in place for a second query and for later
    // comparison.
    return script_.answer;
  }

  Script& script_;
};

// Leaves `basis_factory` unset, which the refusal case for basis diagnostics depends on.
Registration<LPPort> registration(Script& script) {
  Registration<LPPort> r;
  r.method_id = kMethod;
  r.version = kVersion;
  // Captured by reference, so copies of the registration, such as the one kept by the admitted
  // method, all count into the same script.
  r.capability = [&script](const LinearProgram&, const Requirements&) {
    ++script.capability_calls;
    // The stop is requested while the callback still returns its normal answer. Selection
    // therefore succeeds, and only a later stop check can end the query.
    if (script.stop_on_capability) script.stop_on_capability->request_stop();
    return script.capability;
  };
  r.factory = [&script](const LinearProgram&) -> std::unique_ptr<LPWorkspace> {
    ++script.factory_calls;
    // The call is counted before null is returned, and no workspace is constructed, so
    // `live_workspaces` does not change.
    if (script.factory_returns_null) return nullptr;
    return std::make_unique<FakeLPWorkspace>(script);
  };
  return r;
}

// On refusal this records a test failure and returns null. The runner's constructor then throws on
// the null handle, so the test does not go on with an unusable runner.
std::shared_ptr<const AdmittedMethod> admit(Script& script, Requirements req = requirements()) {
  AdmissionResult admitted = admit_lp_method(registration(script), std::move(req), subject());
  if (auto* failure = std::get_if<RegistryFailure>(&admitted)) {
    ADD_FAILURE() << "admission refused: " << failure->diagnostics.front().message;
    return nullptr;
  }
  return std::get<std::shared_ptr<const AdmittedMethod>>(admitted);
}

// Runs one query on `runner` with the script's program.
LPQueryResult query(RegisteredLPQueryRunner& runner, Script& script, const RunControl& control = {}) {
  script.queried = program();
  // Must be set before the runner is called, since the fake compares the program it receives with
  // this one during the run.
  LPQueryResult out;
  runner.query(out, script.queried, control);
  return out;
}

// Exactly the expected findings, in their order.
void expect_diagnostics(const std::vector<Diagnostic>& actual, const std::vector<Diagnostic>& expected) {
  // One matcher per expected finding, on severity, field and message. `ElementsAreArray` also
  // compares lengths, so a surplus or missing finding fails as well.
  std::vector<Matcher<const Diagnostic&>> in_order;
  for (const Diagnostic& finding : expected) {
    in_order.push_back(HasDiagnostic(finding.severity, finding.field, finding.message));
  }
  EXPECT_THAT(actual, ElementsAreArray(in_order));
}

struct StopCase {
  const char* name;
  bool stop_requested;
  // An offset and not a time point: the deadline is worked out when the case runs. A whole hour
  // either way keeps a slow machine from changing the outcome.
  std::optional<std::chrono::hours> deadline_offset;
  std::optional<LPStopKind> kind;  // absent: the method runs
};

// The first stop check looks at the stop token before the deadline, and a stop spares the method even its
// capability callback.
TEST(RegisteredLPQueryRunner, StopsBeforeSelection) {
  // Only the second row has both reasons to stop at once, so it is the one that shows which is
  // looked at first.
  const std::vector<StopCase> cases = {
      {"past deadline", false, std::chrono::hours(-1), LPStopKind::deadline},
      {"stop requested and past deadline: cancellation wins", true, std::chrono::hours(-1), LPStopKind::cancellation},
      {"stop requested, no deadline", true, std::nullopt, LPStopKind::cancellation},
      {"future deadline", false, std::chrono::hours(1), std::nullopt},
  };
  for (const StopCase& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    RegisteredLPQueryRunner runner(admit(script));
    std::stop_source source;
    if (c.stop_requested) source.request_stop();
    RunControl control{source.get_token(), std::nullopt, 1e-8, 1e-8};
    if (c.deadline_offset) control.deadline = Clock::now() + *c.deadline_offset;

    const LPQueryResult out = query(runner, script, control);

    ASSERT_TRUE(std::holds_alternative<LPResult>(out));
    const LPResult& result = std::get<LPResult>(out);
    ASSERT_EQ(runner.attempts().size(), 1u);
    // The future deadline takes this branch: having a deadline is no reason to stop, and the query
    // goes through to the method's own answer.
    if (!c.kind) {
      EXPECT_EQ(result, solved());
      EXPECT_EQ(script.capability_calls, 1);
      EXPECT_EQ(attempt_kind(runner.attempts()[0]), LPAttemptKind::completed);
      continue;
    }
    // Zero capability calls pin the stop to the first check. The second check gives the same
    // result and the same kind of record, but only after one call.
    EXPECT_EQ(script.capability_calls, 0);
    EXPECT_EQ(script.factory_calls, 0);
    const bool cancelled = *c.kind == LPStopKind::cancellation;
    EXPECT_EQ(result.termination, cancelled ? Termination::cancelled : Termination::resource_limit);
    EXPECT_EQ(result.message,
              cancelled ? "cancelled before generated LP execution" : "deadline before generated LP execution");
    EXPECT_EQ(result.claim.problem_id, kProblem);
    EXPECT_EQ(result.claim.program_id, kProgram);
    EXPECT_EQ(result.claim.outcome, LPOutcome::undetermined);
    EXPECT_THAT(result.claim.support, HoldsAlternative<evidence::Unestablished>());
    EXPECT_TRUE(result.claim.remarks.empty());
    // A stop before execution has no point, bounds or residuals to offer, so each of these
    // optional fields must be empty.
    EXPECT_FALSE(result.candidate || result.lower_bound || result.upper_bound || result.primal_residual ||
                 result.dual_residual);
    ASSERT_EQ(attempt_kind(runner.attempts()[0]), LPAttemptKind::stopped_before_execution);
    EXPECT_EQ(attempt<LPAttemptKind::stopped_before_execution>(runner.attempts()[0]),
              (LPStoppedBeforeExecution{kProblem, kProgram, subject(), *c.kind}));
    // A stop is answered with an `LPResult`, so the lease counts it as an ordinary result and not
    // as a refusal or an exception.
    ASSERT_TRUE(runner.lease());
    EXPECT_EQ(runner.lease()->state, LPLeaseState::answered_result);
  }
}

// A stop requested while the method was being selected is seen by the second check: no workspace is made.
TEST(RegisteredLPQueryRunner, StopsAgainAfterBinding) {
  Script script;
  std::stop_source source;
  // The source is not stopped yet when the query starts, so the first check passes. The capability
  // callback then requests the stop.
  script.stop_on_capability = &source;
  RegisteredLPQueryRunner runner(admit(script));

  const LPQueryResult out = query(runner, script, RunControl{source.get_token(), std::nullopt, 0.0, 0.0});

  ASSERT_TRUE(std::holds_alternative<LPResult>(out));
  EXPECT_EQ(std::get<LPResult>(out).termination, Termination::cancelled);
  // One capability call and no factory call place the stop between selection and the making of the
  // workspace.
  EXPECT_EQ(script.capability_calls, 1);
  EXPECT_EQ(script.factory_calls, 0);
  ASSERT_EQ(runner.attempts().size(), 1u);
  ASSERT_EQ(attempt_kind(runner.attempts()[0]), LPAttemptKind::stopped_before_execution);
  EXPECT_EQ(attempt<LPAttemptKind::stopped_before_execution>(runner.attempts()[0]).kind, LPStopKind::cancellation);
}

struct RefusalCase {
  const char* name;
  CapabilityAnswer capability;
  Requirements requirements;
  std::vector<Diagnostic> expected;
};

// Every refused selection answers with the refusal's diagnostics, logs them under tag 1, and never
// creates the method's workspace.
TEST(RegisteredLPQueryRunner, RefusedSelection) {
  // The two findings differ in severity, field and message, so swapping them or dropping one would
  // be noticed.
  const Diagnostic own1{Severity::unsupported, "lp.rows", "too many rows"};
  const Diagnostic own2{Severity::invalid, "lp.variables", "free variables unsupported"};
  Requirements scalar_one = requirements();
  scalar_one.scalar = 1;
  Requirements with_basis = requirements();
  with_basis.basis_diagnostics = true;
  Requirements validated = requirements();
  validated.output.assurance = 1;
  // Each row fails for one reason. The scalar and basis rows offer exactly the required output, so
  // only the changed requirement can be refused. The last row puts 1 in both the offer and the
  // requirement, so the two agree with each other and the level itself is what is refused.
  const std::vector<RefusalCase> cases = {
      {"refusal without diagnostics", std::vector<Diagnostic>{}, requirements(),
       {{Severity::unsupported, "capability", "capability callback rejected without diagnostics"}}},
      {"refusal with its own diagnostics, in order", std::vector<Diagnostic>{own1, own2}, requirements(),
       {own1, own2}},
      {"offer of another representation", Offer{OutputSpec{"qel.lp.other", 0, {}, {}, {}}}, requirements(),
       {{Severity::unsupported, "output.representation", "selected output representation is incompatible"}}},
      {"unsupported scalar format", Offer{kOutput}, scalar_one,
       {{Severity::unsupported, "scalar", "only binary64 buffers are supported"}}},
      {"basis diagnostics without a basis factory", Offer{kOutput}, with_basis,
       {{Severity::unsupported, "basis", "selected method has no basis diagnostics factory"}}},
      {"validated evidence required", Offer{OutputSpec{"qel.lp.result", 1, {}, {}, {}}}, validated,
       {{Severity::unsupported, "output.assurance", "revision 1.1 has no validated evidence interface"}}},
  };
  for (const RefusalCase& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    script.capability = c.capability;
    // Admission does not examine the requirements, so even those that cannot be met are admitted
    // here and are refused only when a query is made.
    RegisteredLPQueryRunner runner(admit(script, c.requirements));

    const LPQueryResult out = query(runner, script);

    ASSERT_TRUE(std::holds_alternative<std::vector<Diagnostic>>(out));
    expect_diagnostics(std::get<std::vector<Diagnostic>>(out), c.expected);
    EXPECT_EQ(script.factory_calls, 0);
    ASSERT_EQ(runner.attempts().size(), 1u);
    ASSERT_EQ(attempt_kind(runner.attempts()[0]), LPAttemptKind::selection_refused);
    const LPRefusedAttempt& record = attempt<LPAttemptKind::selection_refused>(runner.attempts()[0]);
    EXPECT_EQ(record.problem_id, kProblem);
    EXPECT_EQ(record.program_id, kProgram);
    EXPECT_EQ(record.subject, subject());
    // Checked separately from the returned list: the runner copies the findings into the record
    // and moves the originals to the caller, and both must be complete.
    expect_diagnostics(record.diagnostics, c.expected);
    EXPECT_EQ(runner.lease()->state, LPLeaseState::answered_diagnostics);
  }
}

struct TerminationCase {
  const char* name;
  Termination termination;
  LPAttemptKind kind;
  // Set exactly in the rows whose kind is `provider_stopped`, the only ones where it is read.
  std::optional<LPProviderStopCode> code;
};

// The answer goes back unchanged whatever it says; the log classifies it by termination, and a completed
// record copies the claim's identities, not the program's.
TEST(RegisteredLPQueryRunner, LogsTheMethodsAnswerByTermination) {
  // The first six rows use named terminations. The last casts 17, which matches no branch of the
  // runner's switch, falls to its default and is coded as `other_termination`.
  const std::vector<TerminationCase> cases = {
      {"completed", Termination::completed, LPAttemptKind::completed, std::nullopt},
      {"cancelled", Termination::cancelled, LPAttemptKind::provider_stopped, LPProviderStopCode::cancelled},
      {"resource limit", Termination::resource_limit, LPAttemptKind::provider_stopped,
       LPProviderStopCode::resource_limit},
      {"numerical failure", Termination::numerical_failure, LPAttemptKind::provider_stopped,
       LPProviderStopCode::other_termination},
      {"operation rejected", Termination::operation_rejected, LPAttemptKind::provider_refused, std::nullopt},
      {"contract rejected", Termination::contract_rejected, LPAttemptKind::provider_refused, std::nullopt},
      {"termination outside its table", static_cast<Termination>(17), LPAttemptKind::provider_stopped,
       LPProviderStopCode::other_termination},
  };
  for (const TerminationCase& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    LPResult answer = solved();
    answer.termination = c.termination;
    // These differ from `kProblem` and `kProgram`, so the record shows which pair came from the
    // claim and which from the program.
    answer.claim.problem_id = "claimed-problem";
    answer.claim.program_id = "claimed-program";
    // Neither the outcome that `solved` gives nor the default of `LPCompletedAttempt`, so finding
    // it in the record proves that it was copied from this answer.
    answer.claim.outcome = LPOutcome::unbounded;
    script.answer = answer;
    RegisteredLPQueryRunner runner(admit(script));

    const LPQueryResult out = query(runner, script);

    ASSERT_TRUE(std::holds_alternative<LPResult>(out));
    // Compares the whole result, so altering any compared field while classifying the answer would
    // fail here.
    EXPECT_EQ(std::get<LPResult>(out), answer);
    ASSERT_EQ(runner.attempts().size(), 1u);
    const LPAttemptRecord& record = runner.attempts()[0];
    ASSERT_EQ(attempt_kind(record), c.kind);
    switch (c.kind) {
      case LPAttemptKind::completed:
        EXPECT_EQ(attempt<LPAttemptKind::completed>(record),
                  (LPCompletedAttempt{kProblem, kProgram, "claimed-problem", "claimed-program", subject(),
                                      LPOutcome::unbounded}));
        break;
      case LPAttemptKind::provider_stopped:
        EXPECT_EQ(attempt<LPAttemptKind::provider_stopped>(record),
                  (LPProviderStopped{kProblem, kProgram, subject(), *c.code}));
        break;
      default:
        // Reached only by the two rejected terminations. Their answers carry no diagnostics of
        // their own, so the logged finding is one the runner makes up.
        EXPECT_EQ(attempt<LPAttemptKind::provider_refused>(record).subject, subject());
        expect_diagnostics(attempt<LPAttemptKind::provider_refused>(record).diagnostics,
                           {{Severity::refuted, "lp.termination",
                             "Synthesis-only termination is invalid for an LP result"}});
        break;
    }
    // True even for the rows logged as refusals: the lease looks only at which alternative the
    // answer holds, not at its termination.
    EXPECT_EQ(runner.lease()->state, LPLeaseState::answered_result);
  }
}

// A synthesis-only termination is only logged by the runner; the result check later refuses it on its own.
TEST(RegisteredLPQueryRunner, SynthesisOnlyTerminationIsPassedOnForTheResultCheck) {
  Script script;
  LPResult answer = solved();
  answer.termination = Termination::contract_rejected;
  script.answer = answer;
  RegisteredLPQueryRunner runner(admit(script));

  const LPQueryResult out = query(runner, script);

  ASSERT_TRUE(std::holds_alternative<LPResult>(out));
  EXPECT_EQ(std::get<LPResult>(out), answer);
  ASSERT_EQ(attempt_kind(runner.attempts()[0]), LPAttemptKind::provider_refused);
  // The finding expected here is worded differently from the one the runner logs, so it must come
  // from the check itself and not from the attempt record.
  const std::vector<Diagnostic> findings = lp::check_lp_result(std::get<LPResult>(out), *script.queried, 0);
  expect_diagnostics(findings, {{Severity::refuted, "lp.termination", "unknown termination"}});
}

// A method that answers with diagnostics is a provider refusal (tag 2), distinct from a refused selection.
TEST(RegisteredLPQueryRunner, ProviderDiagnosticsAreLoggedUnderTagTwo) {
  Script script;
  const std::vector<Diagnostic> refusal{{Severity::unsupported, "lp.objective", "objective too large"},
                                        {Severity::invalid, "lp.rows", "row scaling failed"}};
  // The capability keeps its default offer, so selection succeeds and the refusal can come only
  // from the method's run.
  script.answer = refusal;
  RegisteredLPQueryRunner runner(admit(script));

  const LPQueryResult out = query(runner, script);

  ASSERT_TRUE(std::holds_alternative<std::vector<Diagnostic>>(out));
  expect_diagnostics(std::get<std::vector<Diagnostic>>(out), refusal);
  ASSERT_EQ(runner.attempts().size(), 1u);
  ASSERT_EQ(attempt_kind(runner.attempts()[0]), LPAttemptKind::provider_refused);
  EXPECT_EQ(attempt<LPAttemptKind::provider_refused>(runner.attempts()[0]),
            (LPRefusedAttempt{kProblem, kProgram, subject(), refusal}));
  EXPECT_EQ(runner.lease()->state, LPLeaseState::answered_diagnostics);
}

// Each query is numbered, asks the method afresh, runs a fresh method workspace on the queried program's
// storage and destroys it before returning.
TEST(RegisteredLPQueryRunner, TwoQueriesAreNumberedOneAndTwo) {
  Script script;
  RegisteredLPQueryRunner runner(admit(script));
  EXPECT_EQ(runner.attempts_made(), 0u);
  EXPECT_FALSE(runner.lease());

  // Inside this loop `attempt` is the expected number and hides the function template of the same
  // name.
  for (std::size_t attempt = 1; attempt <= 2; ++attempt) {
    SCOPED_TRACE(attempt);
    const LPQueryResult out = query(runner, script);
    EXPECT_TRUE(std::holds_alternative<LPResult>(out));
    EXPECT_EQ(runner.attempts_made(), attempt);
    ASSERT_TRUE(runner.lease());
    EXPECT_EQ(runner.lease()->attempt, attempt);
    EXPECT_EQ(runner.lease()->state, LPLeaseState::answered_result);
    // Compares handles, not contents. The helper builds a new program for each query, so the
    // second pass also shows that the lease was replaced.
    EXPECT_EQ(runner.lease()->program, script.queried);
    EXPECT_EQ(runner.lease()->token, runner.token());
    EXPECT_EQ(runner.attempts().size(), attempt);
    EXPECT_EQ(script.live_workspaces, 0);
  }
  EXPECT_EQ(script.capability_calls, 2);
  EXPECT_EQ(script.factory_calls, 2);
  // Each query gets a new method workspace, whose own count starts at 1. A workspace reused for
  // both queries would have given 1 and 2.
  EXPECT_EQ(script.method_attempts, (std::vector<std::size_t>{1, 1}));
  EXPECT_EQ(script.saw_queried_storage, (std::vector<bool>{true, true}));
}

// An exception from the method or its factory propagates, leaves the caller's result untouched and marks
// the lease; no attempt record is written for it.
TEST(RegisteredLPQueryRunner, ExceptionsEndTheLease) {
  // Holds diagnostics, while an untold runner would answer with an `LPResult`, so any write to the
  // caller's value would show.
  const std::vector<Diagnostic> untouched{{Severity::invalid, "sentinel", "left alone"}};
  {
    Script script;
    script.run_throws = true;
    RegisteredLPQueryRunner runner(admit(script));
    script.queried = program();
    LPQueryResult out = untouched;
    // Calls the runner directly because the `query` helper keeps its own result variable, which
    // would be lost when the exception passes through.
    EXPECT_THROW(runner.query(out, script.queried, RunControl{}), std::runtime_error);
    EXPECT_EQ(out, LPQueryResult(untouched));
    ASSERT_TRUE(runner.lease());
    EXPECT_EQ(runner.lease()->state, LPLeaseState::ended_by_exception);
    EXPECT_EQ(runner.lease()->attempt, 1u);
    // The attempt is numbered 1 on the lease above and yet has no record, because the exception
    // passes the point where one is appended.
    EXPECT_TRUE(runner.attempts().empty());
    // Unwinding has to destroy the method's workspace just as a normal return does.
    EXPECT_EQ(script.live_workspaces, 0);
  }
  {
    Script script;
    script.factory_returns_null = true;
    RegisteredLPQueryRunner runner(admit(script));
    LPQueryResult out;
    // The fake's `run` is never reached here, so `queried` can stay unset.
    EXPECT_EQ(qel::testing::thrown_message<std::logic_error>([&] { runner.query(out, program(), RunControl{}); }),
              "registered factory returned a null workspace");
    EXPECT_EQ(runner.lease()->state, LPLeaseState::ended_by_exception);
  }
}

// A workspace that answers a fixed result and counts its runs, starting its sequence where it is told.
class CountingWorkspace final : public LPWorkspace {
 public:
  // Makes the protected starting count available to tests, which can then begin next to the limit
  // without running that many queries.
  explicit CountingWorkspace(std::size_t attempts_made) : LPWorkspace(attempts_made) {}
  int runs = 0;

 private:
  LPQueryResult run(const std::shared_ptr<const LinearProgram>&, const RunControl&) override {
    ++runs;
    return solved();
  }
};

// The last attempt number is usable; the query after it throws before running and holds no lease.
TEST(LPWorkspace, AttemptSequenceExhausted) {
  constexpr std::size_t kMax = std::numeric_limits<std::size_t>::max();
  // Starting at `kMax - 1`, the first query is numbered `kMax`. The second finds the counter at
  // its largest value and throws.
  CountingWorkspace workspace(kMax - 1);
  LPQueryResult out;
  workspace.query(out, program(), RunControl{});
  ASSERT_TRUE(workspace.lease());
  EXPECT_EQ(workspace.lease()->attempt, kMax);
  EXPECT_EQ(qel::testing::thrown_message<std::overflow_error>([&] { workspace.query(out, program(), RunControl{}); }),
            "LP attempt sequence exhausted");
  // Still 1 from the first query: the second ended before `run`, left the counter where it was,
  // and had already released the earlier lease.
  EXPECT_EQ(workspace.runs, 1);
  EXPECT_EQ(workspace.attempts_made(), kMax);
  EXPECT_FALSE(workspace.lease());
}

// Programming errors at the entry points are refused before any state changes.
TEST(LPWorkspace, NullProgramAndNullMethodAreRefused) {
  CountingWorkspace workspace(0);
  LPQueryResult out;
  EXPECT_THROW(workspace.query(out, nullptr, RunControl{}), std::invalid_argument);
  // The null program did not use up a number, so the next valid query would still be attempt 1.
  EXPECT_EQ(workspace.attempts_made(), 0u);
  EXPECT_EQ(workspace.runs, 0);
  EXPECT_THROW(RegisteredLPQueryRunner(nullptr), std::invalid_argument);
}

// Each workspace has its own token, so leases of different workspaces never look alike.
TEST(LPWorkspace, TokensNameTheirWorkspace) {
  CountingWorkspace a(0);
  CountingWorkspace b(0);
  ASSERT_TRUE(a.token());
  ASSERT_TRUE(b.token());
  // Both workspaces are alive at this point, so the addresses cannot coincide through reuse of
  // freed memory.
  EXPECT_NE(a.token(), b.token());
}

struct AdmissionCase {
  const char* name;
  // Applied to a registration and subject that are otherwise complete, so each refused row fails
  // because of its own edit. The lambdas capture nothing, which lets them convert to this plain
  // function pointer.
  void (*edit)(Registration<LPPort>&, MethodSubject&);
  const char* field;  // null: admitted
  const char* message;
};

// Admission refuses what would leave the runner an empty callback or records naming another method.
TEST(AdmitLPMethod, RefusesIncompleteRegistrationsAndForeignSubjects) {
  constexpr const char* kRequired = "identity, version, capability and factory are required";
  constexpr const char* kForeign = "subject must name the admitted registration";
  // Clearing the method ID also makes the subject mismatch, so the "registration" field in that
  // row shows which test runs first. The row with a requested version is admitted because
  // admission does not compare that field.
  const std::vector<AdmissionCase> cases = {
      {"complete", [](Registration<LPPort>&, MethodSubject&) {}, nullptr, nullptr},
      {"with a requested version", [](Registration<LPPort>&, MethodSubject& s) { s.requested_version = kVersion; },
       nullptr, nullptr},
      {"empty method ID, before the subject", [](Registration<LPPort>& r, MethodSubject&) { r.method_id.clear(); },
       "registration", kRequired},
      {"empty version", [](Registration<LPPort>& r, MethodSubject&) { r.version.clear(); }, "registration",
       kRequired},
      {"no capability", [](Registration<LPPort>& r, MethodSubject&) { r.capability = nullptr; }, "registration",
       kRequired},
      {"no factory", [](Registration<LPPort>& r, MethodSubject&) { r.factory = nullptr; }, "registration",
       kRequired},
      {"subject without port", [](Registration<LPPort>&, MethodSubject& s) { s.port.clear(); },
       "registration.subject", kForeign},
      {"subject without selected method", [](Registration<LPPort>&, MethodSubject& s) { s.selected.reset(); },
       "registration.subject", kForeign},
      {"subject selecting another version",
       [](Registration<LPPort>&, MethodSubject& s) { s.selected->second = "2.0"; }, "registration.subject",
       kForeign},
      {"subject asking for another method", [](Registration<LPPort>&, MethodSubject& s) { s.method_id = "x"; },
       "registration.subject", kForeign},
  };
  for (const AdmissionCase& c : cases) {
    SCOPED_TRACE(c.name);
    Script script;
    Registration<LPPort> r = registration(script);
    MethodSubject s = subject();
    c.edit(r, s);
    // `r` and `s` are passed by value, so `s` keeps its edited contents for the comparisons below.
    const AdmissionResult admitted = admit_lp_method(r, requirements(), s);
    if (c.field == nullptr) {
      ASSERT_TRUE(std::holds_alternative<std::shared_ptr<const AdmittedMethod>>(admitted));
      const AdmittedMethod& method = *std::get<std::shared_ptr<const AdmittedMethod>>(admitted);
      EXPECT_EQ(method.subject(), s);
      EXPECT_EQ(method.requirements(), requirements());
      EXPECT_EQ(method.registration().method_id, kMethod);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<RegistryFailure>(admitted));
    const RegistryFailure& failure = std::get<RegistryFailure>(admitted);
    // The subject comes back as it was given, even when it is itself the reason for the refusal.
    EXPECT_EQ(failure.subject, s);
    expect_diagnostics(failure.diagnostics, {{Severity::unsupported, c.field, c.message}});
  }
}

}  // namespace
}  // namespace qel::registry
