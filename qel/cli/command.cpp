/*
 * Runs the command line from arguments to exit status. Parsing only fills one Options object and
 * stores the chosen subcommand's action in it; run() then checks the limits that span options and
 * calls the action. An action reads and publishes the problem first, then reads what is to be
 * checked, hands both to the library and prints the report. Faults travel as exceptions, Usage for
 * a wrong command line and BadInput for a wrong document, and run() turns them into a message on
 * the error stream and status 2. Verdicts travel as return values, 0 or 1.
 */
#include "qel/cli/command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <limits>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qel/approximation/supplied_inner_set.h"
#include "qel/cli/options.h"
#include "qel/cli/plan_stream.h"
#include "qel/core/escape.h"
#include "qel/core/overloaded.h"
#include "qel/core/result.h"
#include "qel/io/plan_file.h"
#include "qel/io/problem_file.h"
#include "qel/io/report_json.h"
#include "qel/plan/reachable_plan.h"
#include "qel/problem/publication.h"
#if QEL_HAVE_SOLVERS
#include "qel/cli/certification_output.h"
#include "qel/solvers/default_lp_method.h"
#endif

namespace qel::cli {
namespace {

// A fault that ends the command with status 2 after its message is written.
struct BadInput {
  std::string message;
};

// Bad usage: status 2, the message, then the pointer to --help.
struct Usage {
  std::string message;
};

struct Options;
// What the chosen subcommand does; set by its callback once its options are parsed.
using Action = std::function<int(const Options&, std::ostream&)>;

// One object serves all subcommands, so several of them bind the same field, such as problem_path.
// The parser writes through references to these fields, and an option that is not given leaves the
// initial value below in place.
struct Options {
  std::string problem_path;
  std::string plan_path;
  std::string inner_path;
  std::uint64_t stage = 0;
  bool json = false;
  bool no_lp = false;
  bool certify = false;
  bool validated = false;
#if QEL_HAVE_SOLVERS
  certify::CertificationOptions optimality;
#endif
  double absolute_tolerance = 1e-9;
  double relative_tolerance = 1e-9;
  // Empty when no deadline was asked for, which keeps zero milliseconds apart from no deadline at
  // all.
  std::optional<std::uint64_t> deadline_ms;
  std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();
  // The verification request's limits, at the library's defaults.
  std::uint64_t residual_limit = verification::TrajectoryVerificationRequest{}.residual_limit;
  std::uint64_t membership_query_limit = verification::TrajectoryVerificationRequest{}.membership_query_limit;
  TextReportOptions text;
  std::string help_topic;
  Action action;

  std::string plans_path;  // JSON Lines of plans, "-" for standard input
  unsigned jobs = 1;

  // Every field that can name an input file, for the count of "-" in run(). Fields the chosen
  // subcommand does not use stay empty and so never match; a new input file option has to be added
  // here to take part in that check.
  [[nodiscard]] std::array<std::string_view, 4> paths() const {
    return {problem_path, plan_path, inner_path, plans_path};
  }
};

const CLI::App* find_subcommand(const CLI::App& app, std::string_view name) {
  // The empty filter selects all subcommands that were added. The overload without an argument
  // would return only those parsed on this command line, which are none before parsing.
  for (const CLI::App* subcommand : app.get_subcommands({})) {
    if (subcommand->get_name() == name) return subcommand;
  }
  return nullptr;
}

// "identity, verify, check and help": the subcommands in the order they were added.
std::string subcommand_names(const CLI::App& app) {
  const std::vector<const CLI::App*> subcommands = app.get_subcommands({});
  std::string names;
  for (std::size_t i = 0; i < subcommands.size(); ++i) {
    // The separator goes before each name but the first, and the last one gets the word: for three
    // names, i = 1 adds a comma and i = 2 adds " and ", giving "a, b and c".
    if (i != 0) names += i + 1 == subcommands.size() ? " and " : ", ";
    names += subcommands[i]->get_name();
  }
  return names;
}

// Turns a reader's error alternative into the exception that ends the command, so callers can go
// on with a plain value. The value is moved out of the result, which is why the result is taken by
// value.
template <class T>
T take(io::InputResult<T> result) {
  if (auto* error = std::get_if<io::InputError>(&result)) throw BadInput{io::describe(*error)};
  return std::get<T>(std::move(result));
}

// A file named "-" is standard input, which at most one of a command's files may be; messages call it
// "<stdin>".
constexpr std::string_view kStandardInput = "-";

std::string input_name(const std::string& path) { return path == kStandardInput ? "<stdin>" : path; }

// Each kind of document has a stream reader and a file reader returning the same type, and T is
// deduced from that pair. Only the stream reader is given a name for its messages, because a
// stream has no path of its own.
template <class T>
T read_input(const std::string& path, io::InputResult<T> (*from_stream)(std::FILE*, std::string_view),
             io::InputResult<T> (*from_file)(const std::filesystem::path&)) {
  return take(path == kStandardInput ? from_stream(stdin, input_name(path)) : from_file(path));
}

// The problem file read and published; the file is kept because the problem's bindings refer to it.
struct Published {
  // Declared before the problem so that it is destroyed after it: members are destroyed in reverse
  // order, and the problem must not outlive what its bindings refer to.
  io::ProblemFile file;
  problem::ResolvedProblem problem;
};

// Reads, then publishes. The handle starts out null and is set only after both kinds of refusal, a
// diagnostic and an arithmetic failure, have been ruled out, so a Published that reaches a caller
// has come through publication.
Published publish(const std::string& path) {
  Published published{read_input(path, io::read_problem_stream, io::read_problem_file), nullptr};
  problem::PublicationResult result = problem::publish(published.file.definition, published.file.request());
  if (const auto* diagnostic = std::get_if<Diagnostic>(&result)) {
    throw BadInput{escaped(input_name(path)) + ": problem refused: " + io::describe(*diagnostic)};
  }
  if (const auto* failure = std::get_if<evidence::ArithmeticFailure>(&result)) {
    throw BadInput{escaped(input_name(path)) + ": problem refused: " +
                   std::string(termination_name(failure->termination)) + ": " + escaped(failure->message)};
  }
  published.problem = value(std::move(result));
  return published;
}

verification::TrajectoryWitness read_plan(const std::string& path, const problem::ResolvedProblem& problem) {
  io::PlanFile plan = read_input(path, io::read_plan_stream, io::read_plan_file);
  // A plan that claims no problem is taken to be for the problem it is checked against.
  if (!plan.claimed_problem) plan.witness.problem = problem->identity();
  // The explicit move matters because a member of a local object is not moved implicitly on
  // return; without it the whole witness would be copied.
  return std::move(plan.witness);
}

RunControl run_control(const Options& options) {
  RunControl control;
  control.absolute_tolerance = options.absolute_tolerance;
  control.relative_tolerance = options.relative_tolerance;
  // The option is a duration, while the control holds a point in time, so the clock starts when
  // this is called. Callers build the control after the problem has been published, which keeps
  // publishing out of the allowance.
  if (options.deadline_ms) control.deadline = deadline_after_milliseconds(*options.deadline_ms);
  return control;
}

// Publishes the problem in full before printing, so a problem that publication refuses gets no
// identity and ends with status 2.
int identity(const Options& options, std::ostream& out) {
  const Published published = publish(options.problem_path);
  out << published.problem->identity() << '\n';
  return kVerified;
}

#if QEL_HAVE_SOLVERS
// verify --certify: the plan file's multipliers, or GLPK's, and the proven bound beside the report.
int verify_and_certify(const Published& published, const Options& options, std::ostream& out) {
  io::PlanFile plan = take(io::read_plan_file(options.plan_path));
  if (!plan.claimed_problem) plan.witness.problem = published.problem->identity();
  // Left empty when the plan file brings no multipliers, which is how certify_plan is told to have
  // GLPK compute them.
  std::optional<certify::Multipliers> multipliers;
  if (plan.multipliers) multipliers = certify::Multipliers{plan.multipliers->equality, plan.multipliers->inequality};
  const auto report =
      certify::certify_plan(published.problem, plan.witness, run_control(options), multipliers, options.optimality);
  if (options.json) {
    out << write_certified_report(report) << '\n';
  } else {
    print_certification(report, out);
  }
  // The status follows the verification alone. A plan that verifies but whose optimality was not
  // proven still ends with 0; a script that cares about optimality has to read the report.
  return report.verification.verified() ? kVerified : kNotVerified;
}
#endif

// `qel verify PROBLEM --plans FILE`: one JSON line per plan; 0 when every plan verified, 1 when one did not,
// 2 when a line was not a plan.
int verify_plans(const Options& options, const Published& published, std::ostream& out) {
  // Lives outside the branch because the stream is read further down. It stays unopened when the
  // plans come from standard input.
  std::ifstream file;
  const bool standard_input = options.plans_path == kStandardInput;
  if (!standard_input) {
    file.open(options.plans_path, std::ios::binary);
    if (!file) throw BadInput{escaped(options.plans_path) + ": cannot be read"};
  }
  const PlanStreamCounts counts =
      verify_plan_stream(published.problem, standard_input ? std::cin : file, input_name(options.plans_path), out,
                         run_control(options), options.no_lp ? nullptr : admitted_lp_method(), options.jobs);
  // Unreadable lines outrank refuted plans: with eight verified, one refuted and one malformed
  // line the status is 2, not 1.
  if (counts.bad_lines != 0) return kBadInput;
  return counts.not_verified == 0 ? kVerified : kNotVerified;
}

int verify(const Options& options, std::ostream& out) {
  // Both sides are equal when neither path is given and also when both are, so this one comparison
  // demands exactly one of them.
  if (options.plan_path.empty() == options.plans_path.empty()) {
    throw Usage{"qel verify: give either PLAN or --plans FILE"};
  }
  if (!options.plans_path.empty() && options.certify) {
    throw Usage{"qel verify: --certify checks one PLAN, not --plans"};
  }
  // Together with the test above, this leaves at most one of --plans, --certify and --validated in
  // force. The branches further down rely on that and do not look at the combinations again.
  if (options.validated && (!options.plans_path.empty() || options.certify)) {
    throw Usage{"qel verify: --validated checks one PLAN, without --plans or --certify"};
  }
  // Publishing comes after the usage tests, so a wrong combination of options is reported before
  // any file is opened, and before standard input is consumed.
  const Published published = publish(options.problem_path);
  if (!options.plans_path.empty()) return verify_plans(options, published, out);
#if QEL_HAVE_SOLVERS
  if (options.certify) return verify_and_certify(published, options, out);
#endif
  verification::TrajectoryVerificationRequest request;
  request.witness = read_plan(options.plan_path, published.problem);
  request.residual_limit = options.residual_limit;
  request.membership_query_limit = options.membership_query_limit;
  // A null method means that no linear program is available. The flag and a build without solvers
  // both lead to it, so the verifier sees the two cases alike.
  auto lp_method = options.no_lp ? nullptr : admitted_lp_method();
  // Both branches move the request and the method, which is fine because only the chosen one is
  // evaluated. Neither variable may be used after this statement.
  const auto report =
      options.validated
          ? verification::verify_trajectory_validated(published.problem, std::move(request), run_control(options),
                                                      std::move(lp_method))
          : verification::verify_trajectory(published.problem, std::move(request), run_control(options),
                                            std::move(lp_method));
  if (options.json) {
    out << io::write_report(report) << '\n';
  } else {
    print_report(report, out, options.text);
  }
  return report.verified() ? kVerified : kNotVerified;
}

// Checks one stage through an inner set. The files are read in the order problem, plan, inner set,
// so when several are faulty the first in that order is the one reported.
int check(const Options& options, std::ostream& out) {
  const Published published = publish(options.problem_path);
  const verification::TrajectoryWitness plan = read_plan(options.plan_path, published.problem);
  const sets::SetHandle inner = read_input(options.inner_path, io::read_set_stream, io::read_set_file);
  const std::variant<sets::SetHandle, StageRefusal> stage = stage_set(published.problem, options.stage);
  if (const auto* refusal = std::get_if<StageRefusal>(&stage)) {
    // The message points at whichever input is at fault: the option when the stage number does not
    // exist, or the place in the problem file, such as /states/3, when the stage exists but its
    // domain is not a set.
    const std::string where = refusal->out_of_range
                                  ? "--stage " + std::to_string(options.stage)
                                  : escaped(input_name(options.problem_path)) + ": /states/" +
                                        std::to_string(options.stage);
    throw BadInput{where + ": " + refusal->message};
  }
  // Refers into the variant above, which therefore has to stay alive and unchanged until the
  // findings have been printed.
  const sets::SetHandle& set = std::get<sets::SetHandle>(stage);
  const plan::ReachablePlanResult result =
      check_stage(published.problem, options.stage, set, inner, plan, options.budget, run_control(options));
  print_summary(
      {
          {"stage", std::to_string(options.stage)},
          {"approximation", std::string(approximation::outcome_name(result.approximation))},
          {"basis", std::string(approximation::basis_name(result.approximation))},
          {"membership", std::string(status_name(result.membership))},
          {"termination", std::string(termination_name(result.termination))},
          {"achievable", result.achievable_value ? number_text(*result.achievable_value) : "none"},
      },
      out);
  print_findings("findings", result.diagnostics, out);
  // The library's finding says only that the inner set was not admitted; the approximation's own findings
  // say which rule refused it.
  print_findings("inner set refused by", refusal_reasons(result, set, inner), out);
  if (result.trajectory) {
    out << "trajectory\n";
    print_report(*result.trajectory, out, options.text);
  }
  // The status comes from check_passed, which asks for more than a verified trajectory, so a
  // verified trajectory can be printed above and the command still end with 1.
  return check_passed(result) ? kVerified : kNotVerified;
}

constexpr const char* kExitStatuses =
    "Exit status: 0 the plan verifies (identity: the identity is printed), 1 the plan is refuted or cannot be\n"
    "verified, 2 bad usage, a file that cannot be read, a malformed or wrong document, a problem that\n"
    "publication refuses, or an answer that cannot be written.";

// The options every check takes: tolerances and the deadline.
void add_run_options(CLI::App& command, Options& options) {
  add_tolerance_option(command, "--absolute-tolerance", options.absolute_tolerance,
                       "absolute part of every residual tolerance (tolerance = absolute + relative * scale)");
  add_tolerance_option(command, "--relative-tolerance", options.relative_tolerance,
                       "relative part of every residual tolerance");
  add_count_option(command, "--deadline-ms", options.deadline_ms,
                   "stop the check after this many milliseconds (one past the clock's range: no deadline)");
  command.add_flag("--all-residuals", options.text.all_residuals,
                   "list every residual in the text report, not only the unsatisfied ones");
}

void add_identity_command(CLI::App& app, Options& options) {
  CLI::App* command = app.add_subcommand("identity", "print the canonical identity of a problem");
  command->add_option("PROBLEM", options.problem_path, "problem file (JSON)")->required();
  // The callback only records the action. Running it here would place it inside parse(), ahead of
  // the checks run() makes on the parsed options and within its handler for parse errors.
  command->final_callback([&options] { options.action = identity; });
}

void add_verify_command(CLI::App& app, Options& options) {
  CLI::App* command = app.add_subcommand("verify", "verify a plan against its problem");
  command->add_option("PROBLEM", options.problem_path, "problem file (JSON)")->required();
  // Not marked as required, since --plans can take its place; verify() enforces that one of the
  // two is given.
  command->add_option("PLAN", options.plan_path, "plan file (JSON)");
  command->add_option("--plans", options.plans_path,
                      "JSON Lines of plans, one per line ('-' for standard input): one JSON report line "
                      "per plan, in input order");
  // Its range is checked after parsing: CLI11's range validator formats its text through a string stream,
  // which would swallow an allocation failure.
  command->add_option("-j,--jobs", options.jobs, "threads verifying --plans, 1 to 1024 (default 1)");
  command->add_flag("--json", options.json, "print the report as one JSON document (every residual)");
  command->add_flag("--validated", options.validated,
                    "decide every residual exactly on the real numbers and refute V-polyhedron non-members by "
                    "certificate");
  command->add_flag("--no-lp", options.no_lp,
                    "decide no V-polyhedron membership through a linear program (reported unsupported)");
  add_run_options(*command, options);
#if QEL_HAVE_SOLVERS
  command->add_flag("--certify", options.certify,
                    "also prove a lower bound on the optimal cost from the plan's multipliers (GLPK's "
                    "without them) and report optimality and the gap");
  add_tolerance_option(*command, "--optimality-absolute-tolerance", options.optimality.absolute_tolerance,
                       "with --certify: optimality passes when gap <= absolute + relative * |plan cost|");
  add_tolerance_option(*command, "--optimality-relative-tolerance", options.optimality.relative_tolerance,
                       "with --certify: the relative part of the optimality tolerance");
#endif
  // The default text is built from the field before parsing, while it still holds the library's
  // limit, so the help cannot drift from the value in use.
  add_count_option(*command, "--residual-limit", options.residual_limit,
                   "record at most this many residuals; reaching the limit stops with resource_limit")
      ->default_str(std::to_string(options.residual_limit));
  add_count_option(*command, "--membership-query-limit", options.membership_query_limit,
                   "decide at most this many V-polyhedron memberships through a linear program; reaching the "
                   "limit stops with resource_limit")
      ->default_str(std::to_string(options.membership_query_limit));
  command->final_callback([&options] { options.action = verify; });
}

void add_check_command(CLI::App& app, Options& options) {
  CLI::App* command =
      app.add_subcommand("check", "check that a plan passes stage K through an inner set of that stage's set");
  command->add_option("PROBLEM", options.problem_path, "problem file (JSON)")->required();
  command->add_option("PLAN", options.plan_path, "plan file (JSON)")->required();
  add_count_option(*command, "--stage", options.stage, "state stage K whose set is checked")->required();
  // Unlike verify, this subcommand has no alternative forms, so its three files and the stage are
  // all required and the parser itself reports a missing one.
  command
      ->add_option("--inner", options.inner_path,
                   "set file (JSON): the inner set of stage K's set, with that set's dimension and labels")
      ->required();
  add_count_option(*command, "--budget", options.budget, "largest number of primitives the inner set may have");
  add_run_options(*command, options);
  command->final_callback([&options] { options.action = check; });
}

// `qel help [SUBCOMMAND]`: the help of the command or of one subcommand, on standard output.
void add_help_command(CLI::App& app, Options& options, std::ostream& out) {
  CLI::App* command = app.add_subcommand("help", "print this help, or the help of SUBCOMMAND");
  command->add_option("SUBCOMMAND", options.help_topic, "the subcommand to explain");
  command->final_callback([&app, &options, &out] {
    // The stored action outlives this callback, so it captures the application and the stream by
    // reference; both belong to run() or its caller and are still there when the action is called.
    // The stream parameter goes unnamed because the captured one is used.
    options.action = [&app, &out](const Options& chosen, std::ostream&) {
      // Through the formatter: App::help would explain the subcommand selected on this command line, help.
      const auto& formatter = *app.get_formatter();
      if (chosen.help_topic.empty()) {
        out << formatter.make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
        return kVerified;
      }
      if (const CLI::App* subcommand = find_subcommand(app, chosen.help_topic)) {
        out << formatter.make_help(subcommand, app.get_name() + " " + subcommand->get_name(),
                                   CLI::AppFormatMode::Normal);
        return kVerified;
      }
      // Thrown while the action runs, after parsing has succeeded, and caught by the outer handler
      // in run(), so it ends with the same status and hint as any other wrong usage.
      throw Usage{"unknown subcommand '" + escaped(chosen.help_topic) + "'; the subcommands are " +
                  subcommand_names(app)};
    };
  });
}

}  // namespace

const char* version() noexcept { return QEL_VERSION; }

// The one place that decides whether linear programs are available. Without solvers it returns
// null, so callers need no conditional compilation of their own.
std::shared_ptr<const registry::AdmittedMethod> admitted_lp_method() {
#if QEL_HAVE_SOLVERS
  return solvers::admit_default_lp_method();
#else
  return nullptr;
#endif
}

namespace {

// "(position, velocity)", or "(none)" for a set without labels.
std::string label_list(const std::vector<std::string>& labels) {
  if (labels.empty()) return "(none)";
  std::string text = "(";
  for (std::size_t i = 0; i < labels.size(); ++i) {
    if (i != 0) text += ", ";
    text += labels[i];
  }
  return text + ")";
}

// The inner set must be a set of the stage set's own coordinates: same dimension, same labels in order.
std::optional<Diagnostic> coordinate_mismatch(const sets::SetHandle& stage_set, const sets::SetHandle& inner) {
  const auto* stage = sets::native_storage(stage_set);
  const auto* candidate = sets::native_storage(inner);
  // Without native storage on both sides there are no descriptors to compare. An empty answer then
  // means that nothing was found, not that the coordinates agree.
  if (stage == nullptr || candidate == nullptr) return std::nullopt;
  const sets::SetDescriptor& want = stage->descriptor;
  const sets::SetDescriptor& have = candidate->descriptor;
  // Dimensions come first and end the comparison, so one cause does not yield two findings: sets
  // of different dimension are not also reported for their labels.
  if (want.ambient_dimension != have.ambient_dimension) {
    return make_diagnostic(Severity::invalid, "check.inner.dimension",
                           "the inner set has dimension " + std::to_string(have.ambient_dimension) +
                               ", the stage set " + std::to_string(want.ambient_dimension));
  }
  // The vectors are compared in order, so (position, velocity) and (velocity, position) differ
  // although they hold the same names.
  if (want.labels != have.labels) {
    return make_diagnostic(Severity::invalid, "check.inner.labels",
                           "the inner set's labels " + label_list(have.labels) + " differ from the stage set's " +
                               label_list(want.labels) + "; they must be equal, in the same order");
  }
  return std::nullopt;
}

std::vector<Diagnostic> approximation_findings(const approximation::ApproximationResult& approximation) {
  // The alternatives that carry findings have handlers of their own. The generic one takes the
  // rest and yields nothing, so a new alternative compiles without a change here and its findings
  // stay silent until it gets a handler.
  return std::visit(Overloaded{
                        [](const std::vector<Diagnostic>& findings) { return findings; },
                        [](const registry::RegistryFailure& failure) { return failure.diagnostics; },
                        [](const approximation::ProviderStop& stop) {
                          return std::vector<Diagnostic>{make_diagnostic(Severity::unsupported, "approximation.stop",
                                                                         stop.message)};
                        },
                        [](const auto&) { return std::vector<Diagnostic>{}; },
                    },
                    approximation);
}

}  // namespace

std::vector<Diagnostic> refusal_reasons(const plan::ReachablePlanResult& result, const sets::SetHandle& stage_set,
                                        const sets::SetHandle& inner) {
  // There is nothing to explain when no approximation was attempted or when the inner set was
  // admitted. The first test also guards the dereference in the second and in the code below.
  if (!result.approximation || std::holds_alternative<approximation::EnclosedApproximation>(*result.approximation)) {
    return {};
  }
  std::vector<Diagnostic> reasons;
  // The coordinate mismatch leads because it names the two dimensions or label lists.
  if (auto mismatch = coordinate_mismatch(stage_set, inner)) reasons.push_back(std::move(*mismatch));
  for (Diagnostic& finding : approximation_findings(*result.approximation)) reasons.push_back(std::move(finding));
  return reasons;
}

std::variant<sets::SetHandle, StageRefusal> stage_set(const problem::ResolvedProblem& problem, std::uint64_t stage) {
  const auto& domains = problem->definition().states;
  // Stages count from zero, so a problem with 11 state domains accepts 0 to 10 and refuses 11. The
  // test has to precede the indexing below, which is unchecked.
  if (stage >= domains.size()) {
    return StageRefusal{true, "the problem has state stages 0.." + std::to_string(domains.size() - 1)};
  }
  // A domain of another kind is refused with the flag false, which lets the caller blame the
  // problem file instead of the stage number.
  const auto* domain = std::get_if<problem::SetDomain>(&domains[stage]);
  if (domain == nullptr) return StageRefusal{false, "the state domain of the checked stage must be a set"};
  return domain->set;
}

bool check_passed(const plan::ReachablePlanResult& result) {
  // Four conditions, all needed: the check ran to its end, membership passed, a trajectory report
  // exists and that report verified. The existence test stands before the dereference because the
  // report is optional.
  return result.termination == Termination::completed && result.membership == CheckStatus::numerical_pass &&
         result.trajectory && result.trajectory->verified();
}

plan::ReachablePlanResult check_stage(const problem::ResolvedProblem& problem, std::uint64_t stage,
                                      const sets::SetHandle& stage_set, const sets::SetHandle& inner,
                                      const verification::TrajectoryWitness& plan, std::uint64_t budget,
                                      const RunControl& control) {
  const std::string& id = problem->identity();
  std::vector<std::size_t> coordinates(stage_set.ambient_dimension);
  // The reference covers every coordinate of the stage set in its own order: for dimension 3 the
  // list is 0, 1, 2.
  std::iota(coordinates.begin(), coordinates.end(), std::size_t{0});
  const plan::StageReference reference{id, stage, stage_set, std::move(coordinates), stage_set.identity};

  approximation::ApproximationRequest request;
  request.problem = id;
  request.operation = "qel.cli.stage-check";
  request.ideal_output = stage_set.identity;
  // The stage set serves as both the input and, through its identity, the ideal output. With the
  // inner relation this asks for a set contained in the stage set itself.
  request.input = stage_set;
  request.output_representation = inner.representation;
  request.relation = approximation::ApproximationRelation::inner;
  request.primitive_budget = budget;
  request.assurance = 0;
  // The supplied set is offered as an approximation method and then selected by name, so the
  // user's set goes through the library's own admission of approximations and can be refused
  // there.
  const auto methods = approximation::supplied_inner_set(request, inner);
  const registry::MethodSelector selector{std::string(approximation::kSuppliedInnerSetMethod), std::nullopt};
  return plan::check_reachable_plan(problem, reference, methods, selector, request, plan, control);
}

int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  try {
    // Declared before the parser because the parser's options and callbacks hold references to it;
    // being destroyed last, it outlives them.
    Options options;
    CLI::App app{"Checks plans for linear discrete-time control problems against the original problem.", "qel"};
    // Exactly one subcommand must be given. Each of them sets an action, so the action called
    // below is never empty.
    app.require_subcommand(1);
    app.set_version_flag("-V,--version", std::string("qel ") + version(), "print the version and exit");
    add_identity_command(app, options);
    add_verify_command(app, options);
    add_check_command(app, options);
    add_help_command(app, options, out);
    app.footer(kExitStatuses);
    // The footer is set on every subcommand as well as on the application, so the exit statuses
    // also close the help of a single subcommand.
    for (CLI::App* subcommand : app.get_subcommands({})) subcommand->footer(kExitStatuses);

    // A first argument that is neither an option nor a subcommand is named, with the subcommands there are.
    if (argc > 1 && argv[1][0] != '-' && find_subcommand(app, argv[1]) == nullptr) {
      throw Usage{"unknown subcommand '" + escaped(argv[1]) + "'; the subcommands are " + subcommand_names(app)};
    }
    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      // CLI11 reports requests for help and for the version as parse errors with a success code.
      // They are printed to standard output here and return 0 without reaching any action.
      if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e, out, err);
      // CLI11 quotes the command line's arguments as they stand; they are escaped as every outside text.
      throw Usage{escaped(e.what())};
    }
    // Applies whatever the subcommand: those without the option keep the initial value 1 and pass.
    if (options.jobs < 1 || options.jobs > 1024) {
      throw Usage{"qel: --jobs: " + std::to_string(options.jobs) + " is not in 1 to 1024"};
    }
    if (const auto paths = options.paths(); std::count(paths.begin(), paths.end(), kStandardInput) > 1) {
      throw Usage{"qel: standard input (-) can be only one of the files"};
    }
    const int status = options.action(options, out);
    // An answer that did not reach its reader (a full disk, a closed pipe) must not end in a status that
    // says it was given.
    out.flush();
    // The flush above comes first because buffered output may fail only when it is written out. A
    // failure replaces the verdict, so even a verified plan ends with status 2 here.
    if (!out) throw BadInput{"qel: the output could not be written"};
    return status;
  } catch (const Usage& fault) {
    err << fault.message << "\nRun with --help for more information.\n";
  } catch (const BadInput& fault) {
    err << fault.message << '\n';
  } catch (const std::bad_alloc&) {
    // Has to stand before the std::exception handler, which would otherwise take it, since
    // std::bad_alloc derives from that type.
    err << "qel: out of memory\n";
  } catch (const std::exception& e) {
    err << "qel: " << e.what() << '\n';
  } catch (...) {
    err << "qel: unexpected failure\n";
  }
  // Each handler falls through to here, so every fault ends with status 2 and no exception leaves
  // run(), unless writing the message itself throws.
  return kBadInput;
}

}  // namespace qel::cli
