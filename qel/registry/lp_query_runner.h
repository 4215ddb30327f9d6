// LP workspaces (the interface of `registry::LPPort`), admitted LP methods and the runner that queries an
// admitted method.
//
// Every LP query goes through the non-virtual `LPWorkspace::query`, which numbers the workspace's attempts
// from 1 and keeps a lease on the latest one. `RegisteredLPQueryRunner` is itself an LP workspace: for each
// query it honours cancellation and the deadline, asks the admitted method's capability callback about this
// very program, checks the offer, binds the method to a shared copy of the program handle, runs the
// method's own workspace in a fresh bound workspace, and appends exactly one attempt record to its log. It
// passes the method's answer on unchanged; judging it is left to `lp::check_lp_result`.
//
// Stops, refused selections, provider diagnostics and invalid terminations are values (results and
// records). Only the attempt counter's end (std::overflow_error "LP attempt sequence exhausted"),
// misbehaving factories (std::logic_error), what a method's callbacks throw and memory exhaustion
// propagate; the lease then records that the query ended by an exception.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "qel/core/diagnostic.h"
#include "qel/core/run_control.h"
#include "qel/lp/linear_program.h"
#include "qel/lp/lp_result.h"
#include "qel/registry/failure.h"
#include "qel/registry/offer.h"
#include "qel/registry/ports.h"
#include "qel/registry/registry.h"
#include "qel/registry/workspace.h"

namespace qel {

// Names a workspace: the address of its token, an empty immutable object created with the workspace and
// shared by reference count, identifies it for as long as anyone holds the token.
struct WorkspaceIdentity {
  struct Token {};
};

// An LP answer: the method's result, or the reasons it refused the query.
using LPQueryResult = std::variant<lp::LPResult, std::vector<Diagnostic>>;

// How the latest query of a workspace stands.
enum class LPLeaseState : std::int32_t {
  running = 0,               // `run` has not returned
  answered_result = 1,       // answered with an LPResult
  answered_diagnostics = 2,  // answered with diagnostics
  ended_by_exception = 3,    // `run` threw
};

// The record of a workspace's latest query.
struct LPAttemptLease {
  std::shared_ptr<const lp::LinearProgram> program;
  std::shared_ptr<const WorkspaceIdentity::Token> token;
  std::size_t attempt = 0;  // 1 for the first query
  LPLeaseState state = LPLeaseState::running;
};

// The interface of every LP workspace. Callers use `query`; implementations override `run`.
class LPWorkspace : public ExclusiveWorkspace {
 public:
  ~LPWorkspace() override;

  // Releases the previous lease, numbers this attempt (std::overflow_error "LP attempt sequence exhausted"
  // when the counter is at its largest value; the counter stays there and no lease is held), takes a new
  // lease, and stores what `run` answers in `out`. If `run` throws, the lease records it, `out` is left unchanged
  // and the exception propagates. A null program is a programming error (std::invalid_argument).
  void query(LPQueryResult& out, std::shared_ptr<const lp::LinearProgram> program, const RunControl& control);

  // The token whose address names this workspace; never null.
  [[nodiscard]] const std::shared_ptr<const WorkspaceIdentity::Token>& token() const noexcept { return token_; }
  // The number of queries started on this workspace.
  [[nodiscard]] std::size_t attempts_made() const noexcept { return attempts_made_; }
  // The lease of the latest query; held until the next query or the workspace's destruction.
  [[nodiscard]] const std::optional<LPAttemptLease>& lease() const noexcept { return lease_; }

 protected:
  LPWorkspace();
  // A workspace that continues an attempt sequence: its next query is numbered `attempts_made` + 1.
  explicit LPWorkspace(std::size_t attempts_made);

 private:
  // The workspace's LP operation on `program` under `control`.
  virtual LPQueryResult run(const std::shared_ptr<const lp::LinearProgram>& program, const RunControl& control) = 0;

  std::shared_ptr<const WorkspaceIdentity::Token> token_;
  std::size_t attempts_made_ = 0;
  std::optional<LPAttemptLease> lease_;
};

}  // namespace qel

namespace qel::registry {

class AdmittedMethod;

// The admitted method, or the failure naming why it was refused.
using AdmissionResult = std::variant<std::shared_ptr<const AdmittedMethod>, RegistryFailure>;

// Admits an LP method for later queries. `subject` names the method in every record and failure; the
// caller supplies the port name in it (e.g. "lp") and sets `selected` to the registration's (method ID,
// version). Refuses, in this order and with `subject` unchanged: an empty method ID, version, capability or
// factory ("registration" / "identity, version, capability and factory are required"); a subject that names
// no port or another method than the registration ("registration.subject" / "subject must name the
// admitted registration"). Every diagnostic has severity unsupported. Never throws except on memory
// exhaustion.
[[nodiscard]] AdmissionResult admit_lp_method(Registration<LPPort> registration, Requirements requirements,
                                              MethodSubject subject);

// A method admitted for LP queries: its registration, the requirements under which it was admitted and its
// subject. Only `admit_lp_method` creates one, so its capability and factory are never empty.
class AdmittedMethod {
 public:
  [[nodiscard]] const Registration<LPPort>& registration() const noexcept { return registration_; }
  [[nodiscard]] const Requirements& requirements() const noexcept { return requirements_; }
  [[nodiscard]] const MethodSubject& subject() const noexcept { return subject_; }

 private:
  AdmittedMethod(Registration<LPPort> registration, Requirements requirements, MethodSubject subject)
      : registration_(std::move(registration)), requirements_(std::move(requirements)), subject_(std::move(subject)) {}
  friend AdmissionResult admit_lp_method(Registration<LPPort>, Requirements, MethodSubject);

  Registration<LPPort> registration_;
  Requirements requirements_;
  MethodSubject subject_;
};

// Why a query stopped before the method ran.
enum class LPStopKind : std::int32_t {
  cancellation = 0,  // the stop token requested a stop
  deadline = 1,      // the deadline had passed
};

// How a method's own run ended when it did not complete.
enum class LPProviderStopCode : std::int32_t {
  cancelled = 0,
  resource_limit = 1,
  other_termination = 2,
};

struct LPStoppedBeforeExecution {
  std::string problem_id;
  std::string program_id;
  MethodSubject subject;
  LPStopKind kind = LPStopKind::cancellation;

  friend bool operator==(const LPStoppedBeforeExecution&, const LPStoppedBeforeExecution&) = default;
};

// The payload of both refusals: a refused selection and a method that answered with diagnostics.
struct LPRefusedAttempt {
  std::string problem_id;
  std::string program_id;
  MethodSubject subject;
  std::vector<Diagnostic> diagnostics;

  friend bool operator==(const LPRefusedAttempt&, const LPRefusedAttempt&) = default;
};

struct LPCompletedAttempt {
  std::string problem_id;
  std::string program_id;
  std::string claim_problem_id;  // as the result's claim names them
  std::string claim_program_id;
  MethodSubject subject;
  lp::LPOutcome outcome = lp::LPOutcome::undetermined;

  friend bool operator==(const LPCompletedAttempt&, const LPCompletedAttempt&) = default;
};

struct LPProviderStopped {
  std::string problem_id;
  std::string program_id;
  MethodSubject subject;
  LPProviderStopCode code = LPProviderStopCode::other_termination;

  friend bool operator==(const LPProviderStopped&, const LPProviderStopped&) = default;
};

// One query's record. Tags 1 and 2 share a payload type, so they are built with `lp_attempt<kind>` and read
// by `attempt_kind`.
using LPAttemptRecord = std::variant<LPStoppedBeforeExecution, LPRefusedAttempt, LPRefusedAttempt,
                                     LPCompletedAttempt, LPProviderStopped>;

// The tags of LPAttemptRecord.
enum class LPAttemptKind : std::size_t {
  stopped_before_execution = 0,
  selection_refused = 1,
  provider_refused = 2,
  completed = 3,
  provider_stopped = 4,
};

// The in-place tag that builds a record of one kind: `LPAttemptRecord(lp_attempt<LPAttemptKind::completed>, ...)`.
template <LPAttemptKind kind>
inline constexpr std::in_place_index_t<static_cast<std::size_t>(kind)> lp_attempt{};

static_assert(std::is_same_v<std::variant_alternative_t<0, LPAttemptRecord>, LPStoppedBeforeExecution>);
static_assert(std::is_same_v<std::variant_alternative_t<1, LPAttemptRecord>, LPRefusedAttempt>);
static_assert(std::is_same_v<std::variant_alternative_t<2, LPAttemptRecord>, LPRefusedAttempt>);
static_assert(std::is_same_v<std::variant_alternative_t<3, LPAttemptRecord>, LPCompletedAttempt>);
static_assert(std::is_same_v<std::variant_alternative_t<4, LPAttemptRecord>, LPProviderStopped>);

// The tag of a record. Throws std::logic_error for a record with no alternative.
[[nodiscard]] LPAttemptKind attempt_kind(const LPAttemptRecord& record);

// Queries an admitted LP method, one fresh selection and bound workspace per query, and logs every attempt.
class RegisteredLPQueryRunner final : public LPWorkspace {
 public:
  // Takes over the handle. A null method is a programming error (std::invalid_argument).
  explicit RegisteredLPQueryRunner(std::shared_ptr<const AdmittedMethod> method);
  ~RegisteredLPQueryRunner() override;

  // One record per query, in query order.
  [[nodiscard]] const std::vector<LPAttemptRecord>& attempts() const noexcept { return attempts_; }
  [[nodiscard]] const std::shared_ptr<const AdmittedMethod>& method() const noexcept { return method_; }

 private:
  // In order: stop check (cancellation before deadline); the capability callback on this program and the
  // offer check; bind; the stop check again; a fresh bound workspace and its query. Stops answer with the
  // stop result (termination cancelled or resource_limit, outcome undetermined, unestablished support); a
  // refused selection answers with its diagnostics; otherwise the method's answer is returned unchanged.
  LPQueryResult run(const std::shared_ptr<const lp::LinearProgram>& program, const RunControl& control) override;

  std::shared_ptr<const AdmittedMethod> method_;
  std::vector<LPAttemptRecord> attempts_;
};

}  // namespace qel::registry
