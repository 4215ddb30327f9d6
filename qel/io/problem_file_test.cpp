/*
 * Checks that problem documents are read, refused, published and written as the format promises.
 * Most tests parse the double integrator example afresh, edit that JSON tree, and pass it through
 * read_ok or outcome, which turn a read into a ProblemFile or into one comparable string.
 * published_identity then carries the file through publish, so two documents count as the same
 * problem when their identities are equal. every_kind_of_problem builds definitions directly in
 * the library's types and feeds both the round-trip test and the comparison with the committed
 * every_member.jsonl, so changing one of its problems also changes that file's expected content.
 */
#include "qel/io/problem_file.h"

#include <gmock/gmock.h>
#include <gmp.h>
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <variant>

#include "qel/io/json_document.h"
#include "qel/problem/problem_test_support.h"

namespace qel::io {
namespace {

using nlohmann::json;
using namespace qel::problem::test_support;

// The build defines QEL_EXAMPLES_DIR as a string literal. The committed every_member.jsonl is also
// found relative to this directory.
const std::string kExamples = QEL_EXAMPLES_DIR;

// Each call parses the file again and returns its own tree, so a test may edit the result without
// affecting another. If the file cannot be opened, json::parse meets an empty stream and throws,
// which fails the calling test.
json example_problem() {
  std::ifstream file(kExamples + "/double_integrator.json");
  return json::parse(file);
}

// describe joins the source, the JSON pointer and the message, and leaves out the parts that are
// empty: a fault at the root of a tree read without a source is the bare message. Comparing this
// one string therefore checks the place of a fault as well as its wording.
std::string outcome(const InputResult<ProblemFile>& result) {
  if (const auto* error = std::get_if<InputError>(&result)) return describe(*error);
  return "ok";
}

// The identity `publish` gives the file's problem, or the finding that refused it.
std::string published_identity(const ProblemFile& file) {
  // All three outcomes become strings, so an equality between two calls also holds when both
  // problems are refused for the same reason. A test that needs a published problem must therefore
  // check the "qel.problem.v1" prefix somewhere as well.
  const problem::PublicationResult result = problem::publish(file.definition, file.request());
  if (const auto* diagnostic = std::get_if<Diagnostic>(&result)) return diagnostic->field + ": " + diagnostic->message;
  if (const auto* failure = std::get_if<evidence::ArithmeticFailure>(&result)) return failure->message;
  return std::get<problem::ResolvedProblem>(result)->identity();
}

ProblemFile read_ok(const json& document) {
  // The result is not const so that the file can be moved out of the variant. A refused document
  // throws, and GoogleTest reports the description as the failure of the test that called.
  InputResult<ProblemFile> result = read_problem(document);
  if (const auto* error = std::get_if<InputError>(&result)) throw std::runtime_error(describe(*error));
  return std::get<ProblemFile>(std::move(result));
}

// The example reads into the problem it describes and publishes.
TEST(ProblemFile, ReadsTheExample) {
  const ProblemFile file = read_ok(example_problem());
  const problem::ProblemDefinition& definition = file.definition;
  EXPECT_EQ(definition.name, "double integrator, horizon 20");
  // A horizon of 20 stages has 21 state times and 21 state domains, since the final state has no
  // stage after it.
  EXPECT_EQ(definition.state_times.size(), 21u);
  EXPECT_EQ(definition.states.size(), 21u);
  const auto& dynamics = std::get<model::DynamicsCoefficients>(definition.model->dynamics);
  // Coefficients are stored row by row, so these four values are the rows (1, 0.1) and (0, 1).
  EXPECT_EQ(dynamics.a.values, (std::vector<double>{1.0, 0.1, 0.0, 1.0}));
  EXPECT_EQ(dynamics.e.rows, 2u);
  EXPECT_EQ(dynamics.e.cols, 0u);
  EXPECT_EQ(dynamics.offset, (std::vector<double>{0.0, 0.0}));
  EXPECT_EQ(std::get<problem::KnownInitial>(definition.initial).state, (std::vector<double>{1.0, 0.0}));
  EXPECT_EQ(file.policy, (optimization::ObjectivePolicy{evidence::Assurance::numerical, 1e-8, 1e-8}));
  EXPECT_THAT(published_identity(file), ::testing::StartsWith("qel.problem.v1.sha256:"));
}

// Each kind of fault once, located by the JSON pointer of the member at fault.
TEST(ProblemFile, LocatesEveryFault) {
  // One fault: an edit that spoils a valid document in one place, and the full text outcome must
  // then give. The expected texts carry no source because the documents are read as trees, not as
  // text or files.
  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* expected;
  };
  // Indexing with a JSON pointer creates a member that is absent, which is how an entry adds a
  // foreign member such as vertices to an h_polyhedron. Where an entry assigns a whole member, the
  // replacement is well formed apart from the fault under test, because the reader reports only
  // one error.
  const Case cases[] = {
      {"wrong type", [](json& d) { d["/states/3/set/inequality_rhs/2"_json_pointer] = "one"; },
       "/states/3/set/inequality_rhs/2: expected a number"},
      {"missing member", [](json& d) { d["model"].erase("dynamics"); }, "/model/dynamics: missing member"},
      {"unknown member", [](json& d) { d["model"]["inputs"] = 1; }, "/model/inputs: unknown member"},
      {"short row", [](json& d) { d["/model/dynamics/constant/a/1"_json_pointer] = {1}; },
       "/model/dynamics/constant/a/1: expected 2 elements, found 1"},
      {"non-finite", [](json& d) { d["/state_times/3"_json_pointer] = "0x1p5000"; },
       "/state_times/3: number is out of the binary64 range"},
      {"absurd dimension", [](json& d) { d["/model/state_dimension"_json_pointer] = 1000000000000; },
       "/model/state_dimension: exceeds the size limit of 16777216"},
      {"negative count", [](json& d) { d["/model/input_dimension"_json_pointer] = -1; },
       "/model/input_dimension: expected a non-negative integer"},
      {"two alternatives", [](json& d) { d["initial"]["quantified"] = json::object(); },
       "/initial: expected exactly one of known, quantified"},
      {"unknown alternative",
       [](json& d) {
         // The whole objective is replaced, so the unknown name stands alone. The fault is then
         // reported at that name, whereas two known alternatives side by side are reported at the
         // object that holds them.
         d["objective"] = {{"cubic", 1}};
       },
       "/objective/cubic: unknown member"},
      {"format", [](json& d) { d["format"] = "qel.plan/1"; }, "/format: expected \"qel.problem/1\""},
      {"set kind", [](json& d) { d["/states/0/set/kind"_json_pointer] = "ball"; },
       "/states/0/set/kind: expected one of h_polyhedron, v_polyhedron, empty, whole_space, singleton"},
      {"member of another kind", [](json& d) { d["/states/0/set/vertices"_json_pointer] = json::array(); },
       "/states/0/set/vertices: unknown member"},
      {"set refused by the library", [](json& d) { d["/states/2/set/labels/1"_json_pointer] = "position"; },
       "/states/2/set: sets.labels: Coordinate labels must be nonempty and unique."},
      {"long first row, many short rows",
       [](json& d) {
         // Reserving first-row length × row count would ask for 128 GiB here.
         json rows = json::array({std::vector<double>(131072, 1.0)});
         // Row 0 fixes the expected length at 131072, so the first empty row, at index 1, is the
         // one reported. The arithmetic of the note above is 2^17 rows × 2^17 columns × 8 bytes =
         // 2^37 bytes, while the document holds only 2^17 numbers.
         for (int i = 0; i < 131072; ++i) rows.push_back(json::array());
         d["/objective/quadratic/q"_json_pointer] = std::move(rows);
       },
       "/objective/quadratic/q/1: expected 131072 elements, found 0"},
      {"row pointers",
       [](json& d) {
         // Compressed rows need one pointer more than there are rows: 2 rows call for 3 pointers,
         // and only 2 are given.
         d["/model/dynamics/constant/b"_json_pointer] =
             json{{"rows", 2}, {"cols", 1}, {"row_pointers", {0, 1}}, {"column_indices", {0}}, {"values", {0.5}}};
       },
       "/model/dynamics/constant/b/row_pointers: expected 3 elements, found 2"},
      {"sparse too large to expand",
       [](json& d) {
         // The column count is exactly kMaxDeclaredSize, so it passes the limit on a single
         // dimension, and nine zero pointers correctly describe 8 empty rows. Only the product is
         // too large: 8 × 2^24 = 2^27 coefficients against the 2^24 of kMaxExpandedCoefficients.
         d["/objective/quadratic/q"_json_pointer] = json{{"rows", 8},
                                                         {"cols", 16777216},
                                                         {"row_pointers", std::vector<int>(9, 0)},
                                                         {"column_indices", json::array()},
                                                         {"values", json::array()}};
       },
       "/objective/quadratic/q: sparse matrix too large to expand to dense coefficients"},
      {"quantifier",
       [](json& d) {
         // The domain is valid and has the example's dimension, 2, which leaves the quantifier as
         // the only fault.
         d["initial"] = {{"quantified", {{"domain", {{"unconstrained", 2}}}, {"quantifier", "some"}}}};
       },
       "/initial/quantified/quantifier: expected one of existential, universal"},
      {"base64",
       [](json& d) {
         // The outermost braces make an array of one binding, hence the index 0 in the expected
         // pointer. Padded base64 comes in groups of four characters, and "abc" has three.
         d["bindings"] = {{{"key", "k"}, {"bytes", "abc"}}};
       },
       "/bindings/0/bytes: expected base64 text"},
      {"uncertainty structure", [](json& d) { d["uncertainty_structure"] = "coupled"; },
       "/uncertainty_structure: expected one of stage_product"},
      {"grid without a count", [](json& d) { d["state_times"] = {{"start", 0}, {"step", 1}}; },
       "/state_times/count: missing member"},
      {"grid with a list", [](json& d) { d["state_times"] = {{"start", 0}, {"step", 1}, {"count", 2}, {"times", {}}}; },
       "/state_times/times: unknown member"},
      {"grid step", [](json& d) { d["state_times"] = {{"start", 0}, {"step", "0.1"}, {"count", 21}}; },
       "/state_times/step: expected a number"},
      {"domain for every stage misnamed", [](json& d) { d["states"] = {{"each", d["states"][0]}}; },
       "/states/each: unknown member"},
      {"domain for every stage", [](json& d) { d["controls"]["continuous"] = {{"every_stage", {{"point", {"x"}}}}}; },
       "/controls/continuous/every_stage/point/0: expected a number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh document for each case keeps one edit from showing up in the next.
    json document = example_problem();
    c.change(document);
    EXPECT_EQ(outcome(read_problem(document)), c.expected);
  }
}

// A file that is not an object, and the source named in errors of text and files.
TEST(ProblemFile, NamesTheSource) {
  // The fault is at the root, whose JSON pointer is the empty string, and a tree has no source, so
  // only the message remains.
  EXPECT_EQ(outcome(read_problem(json::array())), "expected an object");
  EXPECT_EQ(outcome(read_problem_text("[]", "p.json")), "p.json: expected an object");
  // This text lacks nearly all members, yet the error is about the format: the format is judged
  // before missing members are reported, so a document of another kind is named as such.
  EXPECT_EQ(outcome(read_problem_text("{\"format\": 1}", "p.json")), "p.json: /format: expected \"qel.problem/1\"");
  EXPECT_EQ(outcome(read_problem_file(kExamples + "/double_integrator.json")), "ok");
}

// Numbers that differ in the last bit give different problems, whichever way they are written; the same
// value written as a decimal and as a hexadecimal string gives the same problem.
TEST(ProblemFile, IdentityFollowsTheExactBits) {
  // Replaces the entry in row 0, column 1 of A, which is 0.1 in the example. Taking a json value
  // lets the same helper accept a number or a hexadecimal string.
  const auto identity_with = [](json value) {
    json document = example_problem();
    document["/model/dynamics/constant/a/0/1"_json_pointer] = std::move(value);
    return published_identity(read_ok(document));
  };
  const std::string decimal = identity_with(0.1);
  // 0x1.999999999999ap-4 is the binary64 value nearest to 0.1. The next one up ends in b, lies
  // 2^-56 higher, and has 0.10000000000000002 as its shortest decimal form, which the last
  // comparison ties to its hexadecimal spelling.
  EXPECT_EQ(identity_with("0x1.999999999999ap-4"), decimal);
  EXPECT_NE(identity_with("0x1.999999999999bp-4"), decimal);
  EXPECT_NE(identity_with(0.10000000000000002), decimal);
  EXPECT_EQ(identity_with(0.10000000000000002), identity_with("0x1.999999999999bp-4"));
}

// Sparse and dense forms of the same matrix are the same problem, wherever a matrix is taken.
TEST(ProblemFile, MatrixFormsDescribeOneProblem) {
  json sparse = example_problem();
  sparse["/model/dynamics/constant/a"_json_pointer] =
      json{{"rows", 2}, {"cols", 2}, {"row_pointers", {0, 2, 3}}, {"column_indices", {0, 1}}, {"values", {1, 0.1}}};
  // The row pointers 0, 2, 3 give entries 0 and 1 to row 0 and entry 2 to row 1. Columns 0, 1, 1
  // with values 1, 0.1, 1 are therefore the rows (1, 0.1) and (0, 1), the same A as in the listed
  // example.
  sparse["/model/dynamics/constant/a/column_indices"_json_pointer] = {0, 1, 1};
  sparse["/model/dynamics/constant/a/values"_json_pointer] = {1, 0.1, 1};
  // One entry per row: the rows are (1, 0), (-1, 0), (0, 1) and (0, -1). A set's matrix is
  // expanded on reading while A above stays sparse, so the single comparison below covers both
  // treatments.
  sparse["/states/4/set/inequality_matrix"_json_pointer] = json{{"rows", 4},
                                                                {"cols", 2},
                                                                {"row_pointers", {0, 1, 2, 3, 4}},
                                                                {"column_indices", {0, 0, 1, 1}},
                                                                {"values", {1, -1, 1, -1}}};
  EXPECT_EQ(published_identity(read_ok(sparse)), published_identity(read_ok(example_problem())));
}

// The dynamics' sparse matrices stay sparse from the file to the published model, whatever their size (a
// 5000-state identity, past what a dense expansion may hold); the writer gives them back sparse; a fault in
// their sparse form is located in the file.
TEST(ProblemFile, SparseDynamicsStaySparse) {
  // 5000 × 5000 is 25,000,000 coefficients, above the 16,777,216 of kMaxExpandedCoefficients, so a
  // reader that expanded A would have to refuse this document.
  const std::size_t n = 5000;
  json document = example_problem();
  std::vector<std::size_t> offsets(n + 1), columns(n);
  // Row i owns the entries from offsets[i] up to offsets[i + 1], which is entry i alone, and its
  // column is i as well: the identity matrix.
  for (std::size_t i = 0; i <= n; ++i) offsets[i] = i;
  for (std::size_t i = 0; i < n; ++i) columns[i] = i;
  // Changing the dimension makes the example's other members the wrong size, so the dynamics,
  // initial state, state domains and objective are all replaced below to match n.
  document["/model/state_dimension"_json_pointer] = n;
  document["/model/dynamics/constant"_json_pointer] =
      json{{"a", {{"rows", n}, {"cols", n}, {"row_pointers", offsets}, {"column_indices", columns},
                  {"values", std::vector<double>(n, 1.0)}}},
           {"b", {{"rows", n}, {"cols", 1}, {"row_pointers", std::vector<std::size_t>(n + 1, 0)},
                  {"column_indices", json::array()}, {"values", json::array()}}}};
  document["initial"] = {{"known", std::vector<double>(n, 0.0)}};
  document["states"] = {{"every_stage", {{"unconstrained", n}}}};
  document["objective"] = {{"linear", {{"c", std::vector<double>(n, 1.0)}, {"offset", 0.0}}}};
  const ProblemFile file = read_ok(document);
  const auto& record = std::get<model::DynamicsCoefficients>(file.definition.model->dynamics);
  ASSERT_TRUE(record.sparse.a && record.sparse.b);
  EXPECT_EQ(record.a.values.size() + record.b.values.size(), 0u);
  // The document gives neither E nor an offset. E is then read as n × 0, so its row count still
  // matches the state, and the offset as n zeros.
  EXPECT_EQ(record.e.rows, n);
  EXPECT_EQ(record.offset, std::vector<double>(n, 0.0));
  const problem::PublicationResult published = problem::publish(file.definition, file.request());
  const auto& resolved = std::get<problem::ResolvedProblem>(published);
  // Looks at the published model and not only at the file read, since publication could otherwise
  // expand the matrix without changing the identity.
  EXPECT_TRUE(std::holds_alternative<numeric::CsrMatrix>(resolved->model().stage_transition(0)->a.storage()));
  const std::string text = write_problem(file);
  // The search text depends on the writer's compact layout, without spaces and with rows as the
  // first member of a sparse matrix.
  EXPECT_NE(text.find("\"a\":{\"rows\":5000"), std::string::npos);
  EXPECT_EQ(published_identity(std::get<ProblemFile>(read_problem_text(text, "written"))), resolved->identity());

  // Valid columns run from 0 to n - 1, so n is the smallest one out of range. The library's own
  // check finds it, which is why the pointer stops at the matrix and the message carries a library
  // field name.
  document["/model/dynamics/constant/a/column_indices/1"_json_pointer] = n;
  EXPECT_EQ(outcome(read_problem(document)),
            "/model/dynamics/constant/a: numeric.csr.indices: CSR columns must be in range, sorted and unique within each row.");
}

// A stage domain given once for every stage and a uniform time grid are the problem that lists them: the same
// identity, and the library judges the expanded times as it judges listed ones.
TEST(ProblemFile, CompactFormsDescribeTheExpandedProblem) {
  const json example = example_problem();
  json compact = example;
  // Stage 0's domain stands in for the whole list here and in the controls below. The equality
  // needs the example to list the same domain at each stage; if its stages came to differ, the
  // compact document would be another problem.
  compact["states"] = {{"every_stage", example["states"][0]}};
  compact["controls"]["continuous"] = {{"every_stage", example["controls"]["continuous"][0]}};
  EXPECT_EQ(published_identity(read_ok(compact)), published_identity(read_ok(example)));

  json listed = example;
  listed["state_times"] = json::array();
  // 0.125 is a power of two, so each product is exact (0.125 × 20 = 2.5) and the listed times
  // equal the grid's bit for bit. A step such as 0.1 could round differently in this loop than in
  // the reader.
  for (int k = 0; k <= 20; ++k) listed["state_times"].push_back(0.125 * k);
  compact["state_times"] = {{"start", 0}, {"step", 0.125}, {"count", 21}};
  const ProblemFile read = read_ok(compact);
  EXPECT_EQ(read.definition.states.size(), 21u);
  EXPECT_EQ(std::get<problem::ContinuousControls>(read.definition.controls).stages.size(), 20u);
  EXPECT_EQ(published_identity(read), published_identity(read_ok(listed)));
  // Equal text shows that the writer does not depend on which form was read: the grid and the
  // single domains leave no trace in the ProblemFile.
  EXPECT_EQ(write_problem(read), write_problem(read_ok(listed)));

  // A longer grid lengthens every stage given once; times that do not increase are publication's to refuse, as
  // in a listed file.
  compact["state_times"]["count"] = 22;
  // Count 22 means 22 state domains and 21 control stages, so the listed counterpart gains one
  // time, 0.125 × 21 = 2.625, one state domain and one control domain. The lambda edits a copy,
  // which leaves listed at 21 times for the check that follows.
  EXPECT_EQ(published_identity(read_ok(compact)), published_identity(read_ok([&] {
              json longer = listed;
              longer["state_times"].push_back(0.125 * 21);
              longer["states"].push_back(example["states"][0]);
              longer["controls"]["continuous"].push_back(example["controls"]["continuous"][0]);
              return longer;
            }())));
  // These times fall from 1 to -9. Both documents must still read, and must then be refused by
  // publish with the same finding.
  compact["state_times"] = {{"start", 1}, {"step", -0.5}, {"count", 21}};
  listed["state_times"] = json::array();
  for (int k = 0; k <= 20; ++k) listed["state_times"].push_back(1 - 0.5 * k);
  EXPECT_EQ(published_identity(read_ok(compact)), published_identity(read_ok(listed)));
  // Without this check the equality above would also pass if both documents were published.
  EXPECT_THAT(published_identity(read_ok(compact)), ::testing::Not(::testing::StartsWith("qel.problem.v1")));
}

// Time k of a grid is the binary64 nearest to start + k × step, which GMP computes exactly.
TEST(ProblemFile, GridTimesAreRoundedOnceAgainstGmp) {
  // The fixed seed gives the same 200 grids on each run, so a failure can be repeated.
  std::mt19937_64 random(20270104);
  mpq_t exact, read, neighbour, distance_read, distance_neighbour, term;
  mpq_inits(exact, read, neighbour, distance_read, distance_neighbour, term, nullptr);
  for (int trial = 0; trial < 200; ++trial) {
    // The shift leaves a 53-bit integer, which a double holds exactly, and scaling by a power of
    // two loses nothing. The varied exponents of start and step make their bits overlap by
    // different amounts, so the exact sum often needs rounding.
    const double start = std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(random() % 60));
    const double step = std::ldexp(static_cast<double>(random() >> 11), -static_cast<int>(40 + random() % 60));
    json document = example_problem();
    document["state_times"] = {{"start", start}, {"step", step}, {"count", 21}};
    const ProblemFile file = read_ok(document);
    for (std::size_t k = 0; k < 21; ++k) {
      const double t = file.definition.state_times[k];
      // mpq_set_d converts a double without rounding, so exact becomes k × step + start as a true
      // rational. The variable term holds k first and is then reused for start.
      mpq_set_d(exact, step);
      mpq_set_ui(term, k, 1);
      mpq_mul(exact, exact, term);
      mpq_set_d(term, start);
      mpq_add(exact, exact, term);
      mpq_set_d(read, t);
      mpq_sub(distance_read, exact, read);
      mpq_abs(distance_read, distance_read);
      // The nearest double is no farther from the exact time than the doubles on either side of
      // it, so two comparisons suffice. The times are never negative, so -1.0 lies below each of
      // them. At an exact tie either candidate passes.
      for (const double other : {std::nextafter(t, -1.0), std::nextafter(t, 1e300)}) {
        mpq_set_d(neighbour, other);
        mpq_sub(distance_neighbour, exact, neighbour);
        mpq_abs(distance_neighbour, distance_neighbour);
        EXPECT_LE(mpq_cmp(distance_read, distance_neighbour), 0) << "start " << start << " step " << step << " k " << k;
      }
    }
  }
  mpq_clears(exact, read, neighbour, distance_read, distance_neighbour, term, nullptr);
}

// Problems that reach every kind of member. Each is publishable.
std::vector<std::pair<std::string, ProblemFile>> every_kind_of_problem() {
  // The order of the problems matters: EveryMemberDocumentIsCurrent writes one line for each in
  // this order, so adding, moving or changing one requires a new every_member.jsonl.
  std::vector<std::pair<std::string, ProblemFile>> problems;
  RichProblem rich = rich_problem();
  problems.push_back({"rich", ProblemFile{rich.definition, problem::UncertaintyStructure::stage_product,
                                          fixture_policy(), rich.bindings}});

  ProblemFile sets_file{fixture_problem(), problem::UncertaintyStructure::stage_product, fixture_policy(), {}};
  // An alias for the definition inside sets_file: the assignments below fill in that file, which
  // is copied into the list and again as the start of the next problem.
  problem::ProblemDefinition& definition = sets_file.definition;
  // A dense and a sparse matrix in one set take both storage forms through the writer. 0x1.8p-3 is
  // 1.5 / 8 = 0.1875. The sets built here also carry different kinds of evidence for their affine
  // dimension, so that each of these is written and read back.
  const sets::NativeSet v = unwrap(sets::make_v_polyhedron(
      set_definition("hull", 1, {"x"}), sets::VPolyhedron{dense(2, 1, {0.0, 0x1.8p-3}), csr(1, 1, {0, 1}, {0}, {1.0})},
      sets::AffineDimensionClaim{1, evidence::NumericalCheck{1e-9, 0.0, 0.0, "test.rank"}}));
  const sets::NativeSet whole = unwrap(sets::detail::make_whole_space(set_definition("all", 1)));
  const sets::NativeSet nothing = unwrap(sets::detail::make_empty_set(set_definition("none", 1)));
  // The equality x = 3 leaves a single point of the line, hence the claimed affine dimension 0;
  // the inequality x ≤ 5 does not cut it off.
  const sets::NativeSet claimed = unwrap(sets::make_h_polyhedron(
      set_definition("claimed", 1), sets::HPolyhedron{dense(1, 1, {1.0}), vec({5.0}), dense(1, 1, {1.0}), vec({3.0})},
      sets::AffineDimensionClaim{0, evidence::SymbolicProvenance{"equality", "x = 3"}}));
  // Matrices with no rows still state one column, so the set keeps its dimension although it has
  // no constraints.
  const sets::NativeSet certified = unwrap(sets::make_h_polyhedron(
      set_definition("certified", 1), sets::HPolyhedron{dense(0, 1, {}), vec({}), dense(0, 1, {}), vec({})},
      sets::AffineDimensionClaim{1, evidence::UncheckedCertificate{"rank", "1"}}));
  // The claim has no dimension and two of the certificate's lists are empty, so absent and empty
  // values both have to survive the round trip.
  const sets::NativeSet farkas = unwrap(sets::make_h_polyhedron(
      set_definition("farkas", 1), sets::HPolyhedron{dense(0, 1, {}), vec({}), dense(0, 1, {}), vec({})},
      sets::AffineDimensionClaim{std::nullopt, evidence::FarkasCertificate{"p", "q", {1.0}, {}, {-0.5}, {}}}));
  definition.states = {set_domain(v), set_domain(whole)};
  definition.initial = problem::QuantifiedInitial{set_domain(claimed), problem::Quantifier::universal};
  definition.controls = problem::ContinuousControls{{set_domain(certified)}};
  // -0.0 takes a signed zero through the writer and the reader.
  definition.objective = optimization::ResidualObjective{{1, 1, {2.0}}, {-0.0}};
  problems.push_back({"every set kind", sets_file});

  ProblemFile unsupported = sets_file;
  unsupported.definition.states = {problem::EmptyDomain{1}, set_domain(farkas)};
  unsupported.definition.controls = problem::FiniteControls{problem::ActionCatalogue{1, {{1.0}, {3.0}}}};
  // 0x1.fffffffffffffp-1 is 1 - 2^-53, the largest double below 1, so a writer that printed too
  // few digits would turn it into 1.
  unsupported.definition.objective = optimization::LinearObjective{{0x1.fffffffffffffp-1}, -2.5};
  // The row pointers 0, 1, 1 give row 0 its only entry, in column 2, and leave row 1 empty. One
  // bound is absent, which the document must keep distinct from a number.
  unsupported.definition.temporal =
      problem::TemporalConstraints{numeric::CsrMatrix{2, 3, {0, 1, 1}, {2}, {1.0}}, {{-1.0, 1.0}, {std::nullopt, 4.0}}};
  unsupported.definition.external = std::nullopt;
  const sets::NativeSet unestablished = unwrap(sets::make_h_polyhedron(
      set_definition("unestablished", 1), sets::HPolyhedron{dense(1, 1, {-1.0}), vec({0.0}), dense(0, 1, {}), vec({})},
      sets::AffineDimensionClaim{1, evidence::Unestablished{}}));
  unsupported.definition.initial =
      problem::QuantifiedInitial{set_domain(unestablished), problem::Quantifier::existential};
  problems.push_back({"finite controls, temporal rows", unsupported});

  ProblemFile known_external{rich.definition, problem::UncertaintyStructure::stage_product, fixture_policy(), {}};
  known_external.definition.external = problem::KnownExternal{{{0.25}}};
  {
    // The model is copied before it is edited, because the definition reaches it through a pointer
    // and the "rich" problem already in the list came from the same definition.
    auto system = std::make_shared<model::SystemModel>(*known_external.definition.model);
    const auto record = std::get<model::ObservationCoefficients>(system->channels[0].coefficients);
    // The single observation record becomes a list of two that differ in C (0x1.5p-2 is 1.3125 / 4
    // = 0.328125), so the two are not interchangeable and their order shows in the written text.
    auto second = record;
    second.c.values = {0x1.5p-2};
    system->channels[0].coefficients = std::vector<model::ObservationCoefficients>{record, second};
    known_external.definition.model = std::move(system);
  }
  problems.push_back({"known external", known_external});
  ProblemFile uncertain_external = known_external;
  uncertain_external.definition.external =
      problem::UncertainExternal{{problem::FixedPoint{{1.0}}}, problem::Quantifier::existential};
  problems.push_back({"uncertain external", uncertain_external});

  problems.push_back({"one quadratic stage cost for every stage",
                      ProblemFile{stage_cost_problem(), problem::UncertaintyStructure::stage_product, fixture_policy(),
                                  {}}});
  ProblemFile per_stage{stage_cost_problem(), problem::UncertaintyStructure::stage_product, fixture_policy(), {}};
  // Two stages with different kinds of cost, so the list mixes the alternatives. The quadratic one
  // spells out its zero S, q, r and c in the model's shape, two states and one input.
  per_stage.definition.stage_cost = std::vector<optimization::StageCost>{
      optimization::LinearStageCost{{1.0, -0.0}, {0x1p-3}, -1.0},
      optimization::QuadraticStageCost{{2, 2, {1, 0, 0, 1}}, {2, 1, {0, 0}}, {1, 1, {0.5}}, {0, 0}, {0}, 0}};
  problems.push_back({"stage costs per stage", per_stage});
  return problems;
}

// Stage costs as a document gives them: one for every stage or one per stage, with S, q, r and c defaulting
// to zeros of the model's shape; faults located like every other member's.
TEST(ProblemFile, ReadsStageCosts) {
  // Only Q and R are given, so S, q, r and c must come from the defaults.
  const json quadratic = {{"quadratic", {{"Q", {{1, 0}, {0, 2}}}, {"R", {{3}}}}}};
  json every_stage = example_problem();
  every_stage["stage_cost"] = {{"every_stage", quadratic}};
  const ProblemFile uniform = read_ok(every_stage);
  ASSERT_TRUE(uniform.definition.stage_cost.has_value());
  const auto& cost = std::get<optimization::QuadraticStageCost>(
      std::get<optimization::StageCost>(*uniform.definition.stage_cost));
  EXPECT_EQ(cost.state_weight.values, (std::vector<double>{1, 0, 0, 2}));
  // S has a row for each state and a column for each input, here 2 × 1. The sizes come from the
  // model, as the document gives no S to take them from.
  EXPECT_EQ(cost.cross_weight.rows, 2u);
  EXPECT_EQ(cost.cross_weight.cols, 1u);
  EXPECT_EQ(cost.cross_weight.values, (std::vector<double>{0, 0}));
  EXPECT_EQ(cost.input_weight.values, (std::vector<double>{3}));
  EXPECT_EQ(cost.q, (std::vector<double>{0, 0}));
  EXPECT_EQ(cost.r, (std::vector<double>{0}));
  EXPECT_EQ(cost.c, 0.0);
  // The defaults are the zeros written out: the same problem.
  json explicit_zeros = every_stage;
  explicit_zeros["/stage_cost/every_stage/quadratic/S"_json_pointer] = {{0}, {0}};
  // The hexadecimal string is negative zero. The identities below must still agree, so the sign of
  // a zero here does not make a different problem.
  explicit_zeros["/stage_cost/every_stage/quadratic/q"_json_pointer] = {0, "-0x0p0"};
  explicit_zeros["/stage_cost/every_stage/quadratic/r"_json_pointer] = {0};
  explicit_zeros["/stage_cost/every_stage/quadratic/c"_json_pointer] = 0;
  EXPECT_EQ(published_identity(read_ok(explicit_zeros)), published_identity(uniform));
  // Guards the comparison above: if the stage cost did not enter the identity, the explicit zeros
  // would match whatever the defaults were.
  EXPECT_NE(published_identity(uniform), published_identity(read_ok(example_problem())));

  json per_stage = example_problem();
  per_stage["stage_cost"] = {{"per_stage", json::array()}};
  // Stage k gets r = (k), so finding 7 in element 7 shows that the order of the stages is kept.
  for (int k = 0; k < 20; ++k) per_stage["stage_cost"]["per_stage"].push_back({{"linear", {{"r", {k}}}}});
  const ProblemFile staged = read_ok(per_stage);
  const auto& costs = std::get<std::vector<optimization::StageCost>>(*staged.definition.stage_cost);
  ASSERT_EQ(costs.size(), 20u);
  EXPECT_EQ(std::get<optimization::LinearStageCost>(costs[7]).r, (std::vector<double>{7}));
  EXPECT_THAT(published_identity(staged), ::testing::StartsWith("qel.problem.v1.sha256:"));

  struct Case {
    const char* name;
    std::function<void(json&)> change;
    const char* expected;
  };
  const Case cases[] = {
      {"neither form", [](json& d) { d["stage_cost"] = json::object(); },
       "/stage_cost: expected exactly one of every_stage, per_stage"},
      {"unknown kind", [](json& d) { d["stage_cost"] = {{"every_stage", {{"cubic", json::object()}}}}; },
       "/stage_cost/every_stage/cubic: unknown member"},
      {"missing Q", [](json& d) { d["/stage_cost/every_stage/quadratic"_json_pointer].erase("Q"); },
       "/stage_cost/every_stage/quadratic/Q: missing member"},
      {"lower-case q matrix", [](json& d) { d["/stage_cost/every_stage/quadratic/q"_json_pointer] = {{1}}; },
       "/stage_cost/every_stage/quadratic/q/0: expected a number"},
      {"per stage not an array", [](json& d) { d["stage_cost"] = {{"per_stage", 3}}; },
       "/stage_cost/per_stage: expected an array"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases start from the document that already has a quadratic cost for every stage, since
    // some of them edit inside it.
    json document = every_stage;
    c.change(document);
    EXPECT_EQ(outcome(read_problem(document)), c.expected);
  }
  // Shapes and values are publication's to judge, under the problem's field paths.
  json wrong_shape = every_stage;
  // The model has one input, so R should be 1 × 1. The 2 × 2 matrix is well formed in itself, so
  // the reader accepts it and publish reports it under the problem's own field name instead of a
  // JSON pointer.
  wrong_shape["/stage_cost/every_stage/quadratic/R"_json_pointer] = {{3, 0}, {0, 3}};
  EXPECT_EQ(published_identity(read_ok(wrong_shape)), "problem.stage_cost.R: Stage cost R must be m × m.");
}

// Writing a problem and reading it back gives the same identity, and writing is a fixed point of reading.
TEST(ProblemFile, RoundTripsEveryKindOfMember) {
  for (const auto& [name, file] : every_kind_of_problem()) {
    SCOPED_TRACE(name);
    const std::string identity = published_identity(file);
    // Without this check, two equal refusals would satisfy the identity comparison below. A failed
    // ASSERT also ends the test, so the remaining problems are not tried.
    ASSERT_THAT(identity, ::testing::StartsWith("qel.problem.v1.sha256:"));
    const std::string text = write_problem(file);
    const InputResult<ProblemFile> back = read_problem_text(text, name);
    ASSERT_EQ(outcome(back), "ok");
    EXPECT_EQ(published_identity(std::get<ProblemFile>(back)), identity);
    // Equal text also catches differences the identity does not show, such as a member written in
    // another form the second time.
    EXPECT_EQ(write_problem(std::get<ProblemFile>(back)), text);
    // The name and the policy are compared directly, so losing one is noticed whether or not the
    // identity depends on it.
    EXPECT_EQ(std::get<ProblemFile>(back).definition.name, file.definition.name);
    EXPECT_EQ(std::get<ProblemFile>(back).policy, file.policy);
  }
}

// The committed document with every kind of member, which the schema test validates, is exactly what the
// writer writes: a member the writer learns and the schema does not know fails one of the two tests.
TEST(ProblemFile, EveryMemberDocumentIsCurrent) {
  std::ostringstream all;
  // The writer's text is compact and holds no line breaks of its own, so each problem takes
  // exactly one line.
  for (const auto& [name, file] : every_kind_of_problem()) all << write_problem(file) << '\n';
  std::ifstream committed(kExamples + "/../qel/io/testdata/every_member.jsonl");
  std::ostringstream expected;
  // If the committed file is missing or empty, expected stays empty, the comparison fails, and the
  // branch below writes the whole document out.
  expected << committed.rdbuf();
  if (all.str() != expected.str()) {
    const std::string written = ::testing::TempDir() + "every_member.jsonl";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the failure message names it. After an intended change to the format, that file replaces the
    // committed one.
    std::ofstream(written) << all.str();
    ADD_FAILURE() << "qel/io/testdata/every_member.jsonl is out of date; the current document is in " << written;
  }
}

// A set document reads as one native set.
TEST(SetFile, ReadsOneSet) {
  // The point mixes both spellings of a number: 1 as a JSON number and "0x1p-1", which is 0.5, as
  // a hexadecimal string.
  const InputResult<sets::SetHandle> set =
      read_set(json::parse(R"({"kind": "singleton", "id": "p", "dimension": 2, "point": [1, "0x1p-1"]})"));
  ASSERT_TRUE(std::holds_alternative<sets::SetHandle>(set));
  EXPECT_EQ(std::get<sets::SetHandle>(set).representation, sets::kSingletonRepresentation);
  const InputResult<sets::SetHandle> wrong =
      read_set(json::parse(R"({"kind": "singleton", "id": "p", "dimension": 2})"));
  ASSERT_TRUE(std::holds_alternative<InputError>(wrong));
  // The set is the root of its document, so the pointer is /point, without the /states/…/set
  // prefix it would have inside a problem file.
  EXPECT_EQ(describe(std::get<InputError>(wrong)), "/point: missing member");
}

}  // namespace
}  // namespace qel::io
