// Problem files: a JSON document that holds everything `publish` takes, read into the library's own types
// and written back.
//
// The document mirrors the problem definition member for member (model, state times, initial condition,
// controls, state domains, temporal constraints, external inputs, information pattern, objective), together
// with what the publication request adds (uncertainty structure, objective policy, content bindings). The
// format is described by schemas/problem.schema.json. Its rules:
//  - Numbers are JSON numbers, read as the correctly rounded binary64 value (one that underflows becomes a
//    subnormal or a zero of its sign; "-0" is −0.0), or strings in C99 hexadecimal floating-point form
//    ("0x1.999999999999ap-4", "-0x1p-3"), read exactly as written or refused when binary64 cannot hold them
//    exactly; NaN and infinity are refused.
//  - No object may name a member twice (see parse_tree).
//  - Matrices are dense (an array of rows, all of one length; `[]` is 0 × 0) or compressed sparse rows
//    ({"rows", "cols", "row_pointers", "column_indices", "values"}). Either form is accepted wherever a
//    matrix is; the library's storage format never enters the problem's identity. The dynamics' A, B and E
//    stay in the form the file gives (a sparse one is stored and verified sparse, whatever its size); other
//    sparse matrices are expanded, up to kMaxExpandedCoefficients coefficients.
//  - A file need not grow with the horizon: the state domains, and the stage domains of continuous or mixed
//    controls, may be given once for every stage ({"every_stage": DOMAIN}), and the state times as a uniform
//    grid ({"start", "step", "count"}; time k is start + k × step rounded once). The problem is the expanded
//    one, with the same identity as the file that lists it.
//  - Tagged alternatives are objects with exactly one member naming the alternative ({"known": [...]}),
//    sets carry a "kind".
//  - Every object admits only the members schemas/problem.schema.json lists for it.
// Reading checks the document's form only (types, members, lengths that must agree within the document,
// size bounds); everything the library decides is left to `publish`, whose findings keep their own field
// paths. No declared dimension or count may exceed kMaxDeclaredSize, so a small file can never make the
// reader or the library allocate a large amount.
#pragma once

#include <cstddef>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "qel/io/input_error.h"
#include "qel/io/json_tree.h"
#include "qel/optimization/objective.h"
#include "qel/problem/problem_definition.h"
#include "qel/problem/publication.h"
#include "qel/sets/native_set.h"

namespace qel::io {

inline constexpr std::string_view kProblemFormat = "qel.problem/1";

// The largest dimension, row count or column count a document may declare.
inline constexpr std::size_t kMaxDeclaredSize = std::size_t{1} << 24;
// The largest matrix a sparse form may be expanded to where the library takes dense coefficients.
inline constexpr std::size_t kMaxExpandedCoefficients = std::size_t{1} << 24;

// Everything `publish` needs, owned.
struct ProblemFile {
  problem::ProblemDefinition definition;
  problem::UncertaintyStructure uncertainty_structure = problem::UncertaintyStructure::stage_product;
  // Absent from a document: numerical assurance with both tolerances 1e-8.
  optimization::ObjectivePolicy policy{evidence::Assurance::numerical, 1e-8, 1e-8};
  std::vector<problem::ContentBinding> bindings;

  // A request over this file's members; it borrows `bindings`, so the file must outlive it.
  [[nodiscard]] problem::PublicationRequest request() const {
    return problem::PublicationRequest{uncertainty_structure, policy, bindings};
  }
};

// Reads a problem document. The error has no source and the JSON pointer of the first offending member.
[[nodiscard]] InputResult<ProblemFile> read_problem(JsonValue document);
[[nodiscard]] InputResult<ProblemFile> read_problem(const nlohmann::json& document);

// Parses `text` (see parse_tree) and reads it; errors carry `source`.
[[nodiscard]] InputResult<ProblemFile> read_problem_text(std::string_view text, std::string_view source);

// Reads everything the stream holds (see read_tree_stream); errors carry `source`.
[[nodiscard]] InputResult<ProblemFile> read_problem_stream(std::FILE* stream, std::string_view source);

// Reads the file (see read_tree_file) and its document; errors carry the path as given.
[[nodiscard]] InputResult<ProblemFile> read_problem_file(const std::filesystem::path& path);

// A set document: one set object as problem files write it ({"kind": "h_polyhedron", "id", "dimension", …}),
// read and published as a native set; text, streams and files as for problems.
[[nodiscard]] InputResult<sets::SetHandle> read_set(JsonValue document);
[[nodiscard]] InputResult<sets::SetHandle> read_set(const nlohmann::json& document);
[[nodiscard]] InputResult<sets::SetHandle> read_set_text(std::string_view text, std::string_view source);
[[nodiscard]] InputResult<sets::SetHandle> read_set_stream(std::FILE* stream, std::string_view source);
[[nodiscard]] InputResult<sets::SetHandle> read_set_file(const std::filesystem::path& path);

// The document of a problem, compact, numbers in their shortest round-trip form. Every set domain must be a
// native set and every binding must have content (a definition that `publish` accepts has both); anything
// else is a programming error (std::invalid_argument). Reading the text back gives a problem with the same
// identity.
[[nodiscard]] std::string write_problem(const ProblemFile& file);

}  // namespace qel::io
