// Plan files: the candidate trajectory a solver produced, read into a `TrajectoryWitness`.
//
// The document (schemas/plan.schema.json) holds "format" ("qel.plan/1"), the states x0 … xT and controls
// u0 … u(T−1) as arrays of number arrays, the claimed "objective" value and, optionally, the "problem"
// identity text the plan claims to belong to, and optionally the "multipliers" of the problem's exported
// program ({"equality": [...], "inequality": [...]}, the solver's Lagrange multipliers for `qel verify
// --certify`; their lengths are checked against the program, not here). Numbers follow the problem file's rules (decimal or C99
// hexadecimal floating point, finite). Reading checks the document's form only; whether the plan fits a
// problem is for verification to decide.
#pragma once

#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "qel/io/input_error.h"
#include "qel/io/json_tree.h"
#include "qel/verification/trajectory_witness.h"

namespace qel::io {

inline constexpr std::string_view kPlanFormat = "qel.plan/1";

// One multiplier per equality and per inequality row of the exported program, in its row order.
struct PlanMultipliers {
  std::vector<double> equality;
  std::vector<double> inequality;

  friend bool operator==(const PlanMultipliers&, const PlanMultipliers&) = default;
};

struct PlanFile {
  // `witness.problem` holds the claimed identity, or is empty when the document claims none.
  verification::TrajectoryWitness witness;
  std::optional<std::string> claimed_problem;
  std::optional<PlanMultipliers> multipliers;
};

// Reads a plan document; the error has no source. Text, streams and files are read as problem files are.
[[nodiscard]] InputResult<PlanFile> read_plan(JsonValue document);
[[nodiscard]] InputResult<PlanFile> read_plan(const nlohmann::json& document);
[[nodiscard]] InputResult<PlanFile> read_plan_text(std::string_view text, std::string_view source);
[[nodiscard]] InputResult<PlanFile> read_plan_stream(std::FILE* stream, std::string_view source);
[[nodiscard]] InputResult<PlanFile> read_plan_file(const std::filesystem::path& path);

// The document of a plan, compact, numbers in their shortest round-trip form; "problem" is written when
// claimed, "multipliers" when present.
[[nodiscard]] std::string write_plan(const PlanFile& plan);

}  // namespace qel::io
