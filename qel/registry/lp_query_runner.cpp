/*
 * Wraps each LP query in bookkeeping and, for an admitted method, decides whether that method may
 * run at all. The base `query` numbers the attempt, takes the lease, calls the virtual `run` and
 * settles the lease by how `run` ended. The runner's `run` passes a stop check, the capability
 * question, the offer check, binding and a second stop check before a workspace is made. Admission
 * has to come first, because `run` calls the capability callback without testing it for emptiness.
 */
#include "qel/registry/lp_query_runner.h"

#include <limits>

#include "qel/core/result.h"

namespace qel {

LPWorkspace::LPWorkspace() : LPWorkspace(0) {}

// The token is allocated per workspace, so two live workspaces have different token addresses. The
// default constructor arrives here with 0, which makes the first query attempt 1.
LPWorkspace::LPWorkspace(std::size_t attempts_made)
    : token_(std::make_shared<const WorkspaceIdentity::Token>()), attempts_made_(attempts_made) {}

LPWorkspace::~LPWorkspace() = default;

void LPWorkspace::query(LPQueryResult& out, std::shared_ptr<const lp::LinearProgram> program,
                        const RunControl& control) {
  // Tested before anything changes, so a null program leaves the previous lease and the counter as
  // they were.
  if (!program) {
    throw std::invalid_argument("LP query needs a program");
  }
  // The old lease goes before the exhaustion test, so that throw leaves none behind. Without the
  // test, the unsigned counter would wrap from its largest value to 0 and repeat numbers.
  lease_.reset();
  if (attempts_made_ == std::numeric_limits<std::size_t>::max()) {
    throw std::overflow_error("LP attempt sequence exhausted");
  }
  // Counted before `run`, so a query that throws still uses up its number.
  ++attempts_made_;
  lease_.emplace(LPAttemptLease{std::move(program), token_, attempts_made_, LPLeaseState::running});
  try {
    // The answer is built apart from `out`, so a throwing `run` leaves the caller's value untouched.
    LPQueryResult answer = run(lease_->program, control);
    lease_->state = std::holds_alternative<std::vector<Diagnostic>>(answer) ? LPLeaseState::answered_diagnostics
                                                                             : LPLeaseState::answered_result;
    // This assignment is inside the try block too: if it throws, the lease changes from answered
    // to ended by exception.
    out = std::move(answer);
  } catch (...) {
    lease_->state = LPLeaseState::ended_by_exception;
    throw;
  }
}

}  // namespace qel

namespace qel::registry {
namespace {

// An empty result means carry on. Any observed termination other than `cancelled` counts as the
// deadline.
std::optional<LPStopKind> stop_check(const RunControl& control) {
  const std::optional<Termination> stop = observe(control);
  if (!stop) return std::nullopt;
  return *stop == Termination::cancelled ? LPStopKind::cancellation : LPStopKind::deadline;
}

// The claim carries the program's own identities but asserts nothing about its solution, and the
// fields not set here keep their defaults.
lp::LPResult stop_result(const lp::LinearProgram& program, LPStopKind kind) {
  lp::LPResult result;
  const bool cancelled = kind == LPStopKind::cancellation;
  result.termination = cancelled ? Termination::cancelled : Termination::resource_limit;
  result.claim.problem_id = program.problem_id();
  result.claim.program_id = program.program_id();
  result.claim.outcome = lp::LPOutcome::undetermined;
  result.claim.support = evidence::Unestablished{};
  result.message =
      cancelled ? "cancelled before generated LP execution" : "deadline before generated LP execution";
  return result;
}

// The default branch also takes values that match no enumerator, so an unexpected termination
// still gets a code.
LPProviderStopCode provider_stop_code(Termination termination) {
  switch (termination) {
    case Termination::cancelled:
      return LPProviderStopCode::cancelled;
    case Termination::resource_limit:
      return LPProviderStopCode::resource_limit;
    default:
      return LPProviderStopCode::other_termination;
  }
}

// Both the subject's `method_id` and its selected pair must match: selecting "2.0" for a
// registration of "1.0" fails. The port only has to be non-empty.
bool is_subject_of(const MethodSubject& subject, const Registration<LPPort>& registration) {
  return !subject.port.empty() && subject.method_id == registration.method_id && subject.selected &&
         subject.selected->first == registration.method_id && subject.selected->second == registration.version;
}

}  // namespace

AdmissionResult admit_lp_method(Registration<LPPort> registration, Requirements requirements,
                                MethodSubject subject) {
  // Tested before the subject, so an empty method ID is reported under "registration" although the
  // subject would not match either.
  if (registration.method_id.empty() || registration.version.empty() || !registration.capability ||
      !registration.factory) {
    return registry_failure(std::move(subject), "registration",
                            "identity, version, capability and factory are required");
  }
  // Every attempt record names the method through this subject, so it must name this registration.
  if (!is_subject_of(subject, registration)) {
    return registry_failure(std::move(subject), "registration.subject",
                            "subject must name the admitted registration");
  }
  // `std::make_shared` cannot reach the private constructor; this function can, as a friend.
  return std::shared_ptr<const AdmittedMethod>(
      new AdmittedMethod(std::move(registration), std::move(requirements), std::move(subject)));
}

LPAttemptKind attempt_kind(const LPAttemptRecord& record) {
  if (record.valueless_by_exception()) {
    throw std::logic_error("LP attempt record holds no alternative");
  }
  // The enumerators follow the order of the variant's alternatives, so index 3 is `completed`.
  // Reordering one without the other would mislabel records.
  return static_cast<LPAttemptKind>(record.index());
}

RegisteredLPQueryRunner::RegisteredLPQueryRunner(std::shared_ptr<const AdmittedMethod> method)
    : method_(std::move(method)) {
  // The member is tested because the parameter has already been moved from.
  if (!method_) {
    throw std::invalid_argument("LP query runner needs an admitted method");
  }
}

RegisteredLPQueryRunner::~RegisteredLPQueryRunner() = default;

LPQueryResult RegisteredLPQueryRunner::run(const std::shared_ptr<const lp::LinearProgram>& program,
                                           const RunControl& control) {
  // Both references stay valid for the whole run: the lease holds the program and `method_` holds
  // the method.
  const lp::LinearProgram& p = *program;
  const AdmittedMethod& admitted = *method_;

  if (const std::optional<LPStopKind> stop = stop_check(control)) {
    attempts_.emplace_back(lp_attempt<LPAttemptKind::stopped_before_execution>,
                           LPStoppedBeforeExecution{p.problem_id(), p.program_id(), admitted.subject(), *stop});
    return stop_result(p, *stop);
  }

  // The admitted method is asked again for this very program: admission said nothing about it.
  CapabilityAnswer answer = admitted.registration().capability(p, admitted.requirements());
  std::optional<RegistryFailure> failure;
  if (!has_value(answer)) {
    failure = capability_failure(admitted.subject(), findings(std::move(answer)));
  } else {
    std::vector<Diagnostic> diagnostics = check_offer(value(answer), admitted.requirements(),
                                                      static_cast<bool>(admitted.registration().basis_factory));
    if (!diagnostics.empty()) {
      failure = RegistryFailure{admitted.subject(), std::move(diagnostics)};
    }
  }
  if (failure) {
    // The record copies the diagnostics before the return moves them out; the other order would
    // log an emptied list.
    attempts_.emplace_back(lp_attempt<LPAttemptKind::selection_refused>,
                           LPRefusedAttempt{p.problem_id(), p.program_id(), failure->subject, failure->diagnostics});
    return std::move(failure->diagnostics);
  }

  // `answer` still holds its offer here, since it is moved from only on the path that sets
  // `failure` and returns.
  const SelectedMethod<LPPort> selected = bind(Selection<LPPort>{admitted.registration(), p, admitted.requirements(),
                                                                 admitted.subject(), std::get<Offer>(answer)});

  // The capability callback may have taken time or seen a stop arrive, so the check is repeated
  // before a workspace is made.
  if (const std::optional<LPStopKind> stop = stop_check(control)) {
    attempts_.emplace_back(lp_attempt<LPAttemptKind::stopped_before_execution>,
                           LPStoppedBeforeExecution{p.problem_id(), p.program_id(), selected.subject, *stop});
    return stop_result(p, *stop);
  }

  LPQueryResult result;
  {
    // The bound workspace lives for this one query and is gone before the answer is handed back.
    const std::unique_ptr<BoundWorkspace<LPPort>> bound = make_workspace(selected);
    // An exception from the factory or the method skips the appends below, so the log can be
    // shorter than `attempts_made()`.
    bound->query(result, control);
  }

  if (!has_value(result)) {
    attempts_.emplace_back(lp_attempt<LPAttemptKind::provider_refused>,
                           LPRefusedAttempt{p.problem_id(), p.program_id(), selected.subject, findings(result)});
    return result;
  }
  const lp::LPResult& answered = value(result);
  switch (answered.termination) {
    case Termination::completed:
      // Both pairs of identities are kept, so a claim about another program shows up in the log.
      attempts_.emplace_back(lp_attempt<LPAttemptKind::completed>,
                             LPCompletedAttempt{p.problem_id(), p.program_id(), answered.claim.problem_id,
                                                answered.claim.program_id, selected.subject, answered.claim.outcome});
      break;
    case Termination::operation_rejected:
    case Termination::contract_rejected:
      // Logged only: the answer still goes back unchanged, and the result check reports it on its own.
      attempts_.emplace_back(
          lp_attempt<LPAttemptKind::provider_refused>,
          LPRefusedAttempt{p.problem_id(), p.program_id(), selected.subject,
                           {make_diagnostic(Severity::refuted, "lp.termination",
                                            "Synthesis-only termination is invalid for an LP result")}});
      break;
    default:
      attempts_.emplace_back(lp_attempt<LPAttemptKind::provider_stopped>,
                             LPProviderStopped{p.problem_id(), p.program_id(), selected.subject,
                                               provider_stop_code(answered.termination)});
      break;
  }
  return result;
}

}  // namespace qel::registry
