#include "qel/cli/command.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "qel/app/literal_provider.h"
#include "qel/cli/options.h"
#include "qel/cli/plan_stream.h"
#include "qel/core/escape.h"
#include "qel/core/result.h"
#include "qel/io/json_fields.h"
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

struct Options {
  std::string problem_path;
  std::string plan_path;
  std::string inner_path;
  std::uint64_t stage = 0;
  bool json = false;
  bool no_lp = false;
  bool certify = false;
#if QEL_HAVE_SOLVERS
  certify::CertificationOptions optimality;
#endif
  double absolute_tolerance = 1e-9;
  double relative_tolerance = 1e-9;
  std::optional<std::uint64_t> deadline_ms;
  std::uint64_t budget = std::numeric_limits<std::uint64_t>::max();

  std::string plans_path;  // JSON Lines of plans, "-" for standard input
  unsigned jobs = 1;

  [[nodiscard]] std::array<std::string_view, 4> paths() const {
    return {problem_path, plan_path, inner_path, plans_path};
  }
};

template <class T>
T take(io::InputResult<T> result) {
  if (auto* error = std::get_if<io::InputError>(&result)) throw BadInput{io::describe(*error)};
  return std::get<T>(std::move(result));
}

// A file named "-" is standard input, which at most one of a command's files may be; messages call it
// "<stdin>".
constexpr std::string_view kStandardInput = "-";

std::string input_name(const std::string& path) { return path == kStandardInput ? "<stdin>" : path; }

template <class T>
T read_input(const std::string& path, io::InputResult<T> (*from_stream)(std::FILE*, std::string_view),
             io::InputResult<T> (*from_file)(const std::filesystem::path&)) {
  return take(path == kStandardInput ? from_stream(stdin, input_name(path)) : from_file(path));
}

// The problem file read and published; the file is kept because the problem's bindings refer to it.
struct Published {
  io::ProblemFile file;
  problem::ResolvedProblem problem;
};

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
  return std::move(plan.witness);
}

RunControl run_control(const Options& options) {
  RunControl control;
  control.absolute_tolerance = options.absolute_tolerance;
  control.relative_tolerance = options.relative_tolerance;
  if (options.deadline_ms) control.deadline = deadline_after_milliseconds(*options.deadline_ms);
  return control;
}

std::string number_text(double value) {
  std::string text;
  if (std::isfinite(value)) {
    io::detail::append_number(text, value);
  } else {
    text = std::isnan(value) ? "nan" : (value > 0 ? "inf" : "-inf");
  }
  return text;
}

void print_diagnostics(const std::vector<Diagnostic>& diagnostics, std::ostream& out) {
  for (const Diagnostic& diagnostic : diagnostics) {
    out << "  " << io::describe(diagnostic) << '\n';
  }
}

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
  std::optional<certify::Multipliers> multipliers;
  if (plan.multipliers) multipliers = certify::Multipliers{plan.multipliers->equality, plan.multipliers->inequality};
  const auto report =
      certify::certify_plan(published.problem, plan.witness, run_control(options), multipliers, options.optimality);
  if (options.json) {
    out << write_certified_report(report) << '\n';
  } else {
    print_certification(report, out);
  }
  return report.verification.verified() ? kVerified : kNotVerified;
}
#endif

// `qel verify PROBLEM --plans FILE`: one JSON line per plan; 0 when every plan verified, 1 when one did not,
// 2 when a line was not a plan.
int verify_plans(const Options& options, const Published& published, std::ostream& out) {
  std::ifstream file;
  const bool standard_input = options.plans_path == kStandardInput;
  if (!standard_input) {
    file.open(options.plans_path, std::ios::binary);
    if (!file) throw BadInput{escaped(options.plans_path) + ": cannot be read"};
  }
  const PlanStreamCounts counts =
      verify_plan_stream(published.problem, standard_input ? std::cin : file, input_name(options.plans_path), out,
                         run_control(options), options.no_lp ? nullptr : admitted_lp_method(), options.jobs);
  if (counts.bad_lines != 0) return kBadInput;
  return counts.not_verified == 0 ? kVerified : kNotVerified;
}

int verify(const Options& options, std::ostream& out) {
  if (options.plan_path.empty() == options.plans_path.empty()) {
    throw BadInput{"qel verify: give either PLAN or --plans FILE\nRun with --help for more information."};
  }
  if (!options.plans_path.empty() && options.certify) {
    throw BadInput{"qel verify: --certify checks one PLAN, not --plans\nRun with --help for more information."};
  }
  const Published published = publish(options.problem_path);
  if (!options.plans_path.empty()) return verify_plans(options, published, out);
#if QEL_HAVE_SOLVERS
  if (options.certify) return verify_and_certify(published, options, out);
#endif
  verification::TrajectoryVerificationRequest request;
  request.witness = read_plan(options.plan_path, published.problem);
  const auto report = verification::verify_trajectory(published.problem, request, run_control(options),
                                                      options.no_lp ? nullptr : admitted_lp_method());
  if (options.json) {
    out << io::write_report(report) << '\n';
  } else {
    print_report(report, out);
  }
  return report.verified() ? kVerified : kNotVerified;
}

int check(const Options& options, std::ostream& out) {
  const Published published = publish(options.problem_path);
  const verification::TrajectoryWitness plan = read_plan(options.plan_path, published.problem);
  const sets::SetHandle inner = read_input(options.inner_path, io::read_set_stream, io::read_set_file);
  const problem::detail::ResolvedStorage& resolved = *published.problem;
  const auto& domains = resolved.constraints().state_domains;
  if (options.stage >= domains.size()) {
    throw BadInput{"--stage " + std::to_string(options.stage) + ": the problem has state stages 0.." +
                   std::to_string(domains.size() - 1)};
  }
  const auto* domain = std::get_if<problem::SetDomain>(&domains[options.stage]);
  if (domain == nullptr) {
    throw BadInput{escaped(input_name(options.problem_path)) + ": /states/" + std::to_string(options.stage) +
                   ": the state domain of the checked stage must be a set"};
  }
  const std::string& id = resolved.identity();
  std::vector<std::size_t> coordinates(domain->set.ambient_dimension);
  std::iota(coordinates.begin(), coordinates.end(), std::size_t{0});
  const plan::StageReference reference{id, options.stage, domain->set, std::move(coordinates), domain->set.identity};

  approximation::ApproximationRequest request;
  request.problem = id;
  request.operation = "qel.cli.stage-check";
  request.ideal_output = domain->set.identity;
  request.input = domain->set;
  request.output_representation = inner.representation;
  request.relation = approximation::ApproximationRelation::inner;
  request.primitive_budget = options.budget;
  request.assurance = 0;
  const auto methods = app::provider(request, inner);
  const registry::MethodSelector selector{"app01.literal-provider", std::nullopt};

  const plan::ReachablePlanResult result =
      plan::check_reachable_plan(published.problem, reference, methods, selector, request, plan, run_control(options));
  out << "stage          " << options.stage << '\n';
  out << "approximation  " << approximation::outcome_name(result.approximation) << '\n';
  out << "basis          " << approximation::basis_name(result.approximation) << '\n';
  out << "membership     " << status_name(result.membership) << '\n';
  out << "termination    " << termination_name(result.termination) << '\n';
  out << "achievable     " << (result.achievable_value ? number_text(*result.achievable_value) : "none") << '\n';
  if (!result.diagnostics.empty()) {
    out << "findings\n";
    print_diagnostics(result.diagnostics, out);
  }
  if (result.trajectory) {
    out << "trajectory\n";
    print_report(*result.trajectory, out);
  }
  const bool passed = result.termination == Termination::completed &&
                      result.membership == CheckStatus::numerical_pass && result.trajectory &&
                      result.trajectory->verified();
  return passed ? kVerified : kNotVerified;
}

void add_run_options(CLI::App& command, Options& options) {
  add_tolerance_option(command, "--absolute-tolerance", options.absolute_tolerance,
                       "absolute part of every residual tolerance (tolerance = absolute + relative * scale)");
  add_tolerance_option(command, "--relative-tolerance", options.relative_tolerance,
                       "relative part of every residual tolerance");
  add_count_option(command, "--deadline-ms", options.deadline_ms,
                   "stop the check after this many milliseconds (one past the clock's range: no deadline)");
}

}  // namespace

std::shared_ptr<const registry::AdmittedMethod> admitted_lp_method() {
#if QEL_HAVE_SOLVERS
  return solvers::admit_default_lp_method();
#else
  return nullptr;
#endif
}

void print_report(const verification::TrajectoryVerificationReport& report, std::ostream& out) {
  out << "problem      " << report.problem_identity << '\n';
  out << "verified     " << (report.verified() ? "yes" : "no") << '\n';
  out << "termination  " << termination_name(report.termination) << '\n';
  out << "bindings     " << status_name(report.bindings) << '\n';
  out << "feasibility  " << status_name(report.feasibility) << '\n';
  out << "objective    " << status_name(report.objective) << '\n';
  out << "recomputed   "
      << (report.recomputed_objective ? number_text(*report.recomputed_objective) : std::string("none")) << '\n';
  if (!report.recomputed_stage_costs.empty()) {
    // The total's two parts: the stage costs summed in stage order, as the total adds them, and the terminal
    // objective.
    double stage_sum = 0.0;
    for (std::size_t k = 0; k < report.recomputed_stage_costs.size(); ++k) {
      stage_sum = k == 0 ? report.recomputed_stage_costs[0] : stage_sum + report.recomputed_stage_costs[k];
    }
    out << "stage costs  " << number_text(stage_sum) << " (" << report.recomputed_stage_costs.size()
        << " stages)\n";
    out << "terminal     "
        << (report.recomputed_terminal_objective ? number_text(*report.recomputed_terminal_objective)
                                                 : std::string("none"))
        << '\n';
  }
  if (!report.residuals.empty()) {
    std::vector<std::array<std::string, 5>> rows;
    rows.push_back({"field", "violation", "scale", "tolerance", "satisfied"});
    for (const verification::ResidualEntry& entry : report.residuals) {
      rows.push_back({entry.field.str(), number_text(entry.violation), number_text(entry.scale),
                      number_text(entry.tolerance), entry.satisfied ? "yes" : "NO"});
    }
    std::array<std::size_t, 5> widths{};
    for (const auto& row : rows) {
      for (std::size_t c = 0; c < row.size(); ++c) widths[c] = std::max(widths[c], row[c].size());
    }
    out << "residuals\n";
    for (const auto& row : rows) {
      std::string line = "  ";
      for (std::size_t c = 0; c < row.size(); ++c) {
        line += row[c];
        if (c + 1 < row.size()) line += std::string(widths[c] - row[c].size() + 2, ' ');
      }
      out << line << '\n';
    }
  }
  if (!report.diagnostics.empty()) {
    out << "findings\n";
    print_diagnostics(report.diagnostics, out);
  }
}

int run(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
  try {
    Options options;
    CLI::App app{"Checks plans for linear discrete-time control problems against the original problem.", "qel"};
    app.require_subcommand(1);

    CLI::App* identity_command = app.add_subcommand("identity", "print the canonical identity of a problem");
    identity_command->add_option("PROBLEM", options.problem_path, "problem file (JSON)")->required();

    CLI::App* verify_command = app.add_subcommand("verify", "verify a plan against its problem");
    verify_command->add_option("PROBLEM", options.problem_path, "problem file (JSON)")->required();
    verify_command->add_option("PLAN", options.plan_path, "plan file (JSON)");
    verify_command->add_option("--plans", options.plans_path,
                               "JSON Lines of plans, one per line ('-' for standard input): one JSON report line "
                               "per plan, in input order");
    // Its range is checked after parsing: CLI11's range validator formats its text through a string stream,
    // which would swallow an allocation failure.
    verify_command->add_option("-j,--jobs", options.jobs, "threads verifying --plans, 1 to 1024 (default 1)");
    verify_command->add_flag("--json", options.json, "print the report as one JSON document");
    verify_command->add_flag("--no-lp", options.no_lp,
                             "decide no V-polyhedron membership through a linear program (reported unsupported)");
    add_run_options(*verify_command, options);
#if QEL_HAVE_SOLVERS
    verify_command->add_flag("--certify", options.certify,
                             "also prove a lower bound on the optimal cost from the plan's multipliers (GLPK's "
                             "without them) and report optimality and the gap");
    add_tolerance_option(*verify_command, "--optimality-absolute-tolerance", options.optimality.absolute_tolerance,
                         "with --certify: optimality passes when gap <= absolute + relative * |plan cost|");
    add_tolerance_option(*verify_command, "--optimality-relative-tolerance", options.optimality.relative_tolerance,
                         "with --certify: the relative part of the optimality tolerance");
#endif

    CLI::App* check_command =
        app.add_subcommand("check", "check that a plan passes stage K through an inner set of that stage's set");
    check_command->add_option("PROBLEM", options.problem_path, "problem file (JSON)")->required();
    check_command->add_option("PLAN", options.plan_path, "plan file (JSON)")->required();
    add_count_option(*check_command, "--stage", options.stage, "state stage K whose set is checked")->required();
    check_command->add_option("--inner", options.inner_path, "set file (JSON): the inner set of stage K's set")
        ->required();
    add_count_option(*check_command, "--budget", options.budget, "largest number of primitives the inner set may have");
    add_run_options(*check_command, options);

    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      if (e.get_exit_code() == static_cast<int>(CLI::ExitCodes::Success)) return app.exit(e, out, err);
      // CLI11 quotes the command line's arguments as they stand; they are escaped as every outside text.
      err << escaped(e.what()) << "\nRun with --help for more information.\n";
      return kBadInput;
    }
    if (options.jobs < 1 || options.jobs > 1024) {
      throw BadInput{"qel: --jobs: " + std::to_string(options.jobs) +
                     " is not in 1 to 1024\nRun with --help for more information."};
    }
    if (const auto paths = options.paths(); std::count(paths.begin(), paths.end(), kStandardInput) > 1) {
      throw BadInput{"qel: standard input (-) can be only one of the files\nRun with --help for more information."};
    }
    const int status = *identity_command ? identity(options, out)
                       : *verify_command ? verify(options, out)
                                         : check(options, out);
    // An answer that did not reach its reader (a full disk, a closed pipe) must not end in a status that
    // says it was given.
    out.flush();
    if (!out) throw BadInput{"qel: the output could not be written"};
    return status;
  } catch (const BadInput& fault) {
    err << fault.message << '\n';
  } catch (const std::bad_alloc&) {
    err << "qel: out of memory\n";
  } catch (const std::exception& e) {
    err << "qel: " << e.what() << '\n';
  } catch (...) {
    err << "qel: unexpected failure\n";
  }
  return kBadInput;
}

}  // namespace qel::cli
