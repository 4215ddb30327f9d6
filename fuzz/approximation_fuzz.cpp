// `approximate_set` with a provider whose answers are fuzzed: mostly an H input and an output built from it
// (the same handle, its rows reordered, dropped or added, a point near it, an empty or whole set) with
// evidence that mostly names the request. Whatever the provider says, the call gives one of its result
// alternatives and never throws; an enclosed answer is within budget and its basis is the one the library's
// own inclusion check finds again under the same work limit, and the work-limit refusal comes only when the
// retained-constraint comparison would exceed that limit.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "qel/approximation/approximation.h"
#include "qel/approximation/inclusion_evidence.h"
#include "qel/registry/registry.h"
#include "qel/sets/native_set.h"

namespace {

using namespace qel;
using qel::fuzz::Reader;
namespace ap = qel::approximation;

// The provider's answer is settled before `approximate_set` runs. The workspace ignores the
// request and the run control and returns a copy of what it holds, so the library gets the same
// answer however often it asks.
class FixedAnswer final : public SetApproximatorWorkspace {
 public:
  explicit FixedAnswer(ap::ProviderResult answer) : answer_(std::move(answer)) {}
  ap::ProviderResult approximate(const std::shared_ptr<const ap::ApproximationRequest>&, const RunControl&) override {
    return answer_;
  }

 private:
  ap::ProviderResult answer_;
};

// Either no labels, or x0, x1 and so on. Now and then the first two trade places, which gives the
// same names in another coordinate order.
std::vector<std::string> labels(Reader& in, std::size_t n) {
  std::vector<std::string> l;
  if (in.flag()) {
    for (std::size_t i = 0; i < n; ++i) l.push_back("x" + std::to_string(i));
    if (in.rarely(8) && n > 1) std::swap(l[0], l[1]);
  }
  return l;
}

// An H polyhedron from chosen rows of `rows` (each a coefficient row followed by its right-hand side).
std::optional<sets::NativeSet> h_from_rows(Reader& in, const std::string& id, std::size_t n,
                                           const std::vector<std::vector<double>>& rows,
                                           std::vector<std::string> coordinate_labels) {
  // Each row must hold n + 1 numbers, so `row.end() - 1` is valid even for n = 0. With n = 2 the
  // row {1, 0, 3} adds 1, 0 to the row-major `a` and 3 to `b`.
  std::vector<double> a, b;
  for (const auto& row : rows) {
    a.insert(a.end(), row.begin(), row.end() - 1);
    b.push_back(row.back());
  }
  const std::size_t m = rows.size();
  numeric::Matrix matrix = std::get<numeric::Matrix>(numeric::make_dense_matrix({m, n, a}));
  // The same rows may be stored as CSR, so that the storage form varies while the coefficients
  // stay equal.
  if (in.flag()) {
    numeric::CsrMatrix csr{m, n, {0}, {}, {}};
    for (std::size_t r = 0; r < m; ++r) {
      for (std::size_t c = 0; c < n; ++c) {
        // Nonzero coefficients are stored without consuming input. About a quarter of the zeros
        // are stored as well, which CSR allows and which must not change the set.
        if (a[r * n + c] != 0.0 || in.rarely(4)) {
          csr.indices.push_back(c);
          csr.values.push_back(a[r * n + c]);
        }
      }
      // One closing offset per row, also for a row that stored nothing. For n = 2 and the
      // coefficient rows {1, 0} and {0, 0}, with no zero stored, the offsets become 0, 1, 1.
      csr.offsets.push_back(csr.indices.size());
    }
    matrix = std::get<numeric::Matrix>(numeric::make_csr_matrix(csr));
  }
  // The second matrix has no rows but still n columns, so its width agrees with the first.
  sets::HPolyhedron h{matrix, std::get<numeric::Vector>(numeric::make_vector(b)),
                      std::get<numeric::Matrix>(numeric::make_dense_matrix({0, n, {}})),
                      std::get<numeric::Vector>(numeric::make_vector(std::vector<double>{}))};
  return fuzz::accepted(sets::make_h_polyhedron({id, n, std::move(coordinate_labels)}, std::move(h)));
}

}  // namespace

// The reads from `in` happen in a fixed order, so adding, removing or moving one changes what all
// later bytes of a saved input mean. Once the bytes run out, `size` gives 0, `flag` false and
// `rarely` true; an empty input therefore gives n = 0 and no rows.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::size_t n = in.size(3);
  std::vector<std::vector<double>> rows(in.size(3));
  for (auto& row : rows) row = in.numbers(n + 1, true);
  const std::vector<std::string> input_labels = labels(in, n);
  const auto input = h_from_rows(in, "input", n, rows, input_labels);
  if (!input) return 0;
  const sets::SetHandle input_handle = sets::handle(*input);

  ap::ApproximationRequest request;
  request.problem = "problem";
  request.operation = "operation";
  request.ideal_output = "ideal";
  request.input = input_handle;
  request.relation = in.enumeration<ap::ApproximationRelation>(4);
  request.primitive_budget = in.rarely(8) ? in.u64() : in.size(6);
  request.assurance = in.rarely(8) ? in.i32() : 0;
  // The evidence below copies the request's operation, so a cleared name still agrees between the
  // two and only its emptiness is put to the test.
  if (in.rarely(16)) request.operation.clear();

  std::optional<sets::SetHandle> output;
  const std::vector<std::string> output_labels = in.rarely(4) ? labels(in, n) : input_labels;
  switch (in.size(5)) {
    case 0:
      output = input_handle;
      break;
    case 1: {  // some rows of the input, in another order, perhaps with new ones
      std::vector<std::vector<double>> kept;
      for (const auto& row : rows) {
        // Inserting at the front reverses order: rows r0, r1, r2 that are all kept and all put in
        // front end up as r2, r1, r0.
        if (in.flag()) kept.insert(in.flag() ? kept.begin() : kept.end(), row);
      }
      if (in.flag()) kept.push_back(in.numbers(n + 1, true));
      if (auto s = h_from_rows(in, "output", n, kept, output_labels)) output = sets::handle(*s);
      break;
    }
    case 2:
      if (auto s = fuzz::accepted(sets::make_singleton({"output", n, output_labels}, fuzz::vector(in, n)))) {
        output = sets::handle(*s);
      }
      break;
    case 3: {
      // Each of the two matrices has zero or one row, so both may be empty. The library may refuse
      // the set, and `output` then stays empty.
      sets::VPolyhedron v{fuzz::matrix(in, in.size(1), n), fuzz::matrix(in, in.size(1), n)};
      if (auto s = fuzz::accepted(sets::make_v_polyhedron({"output", n, output_labels}, std::move(v)))) {
        output = sets::handle(*s);
      }
      break;
    }
    case 4:
      if (auto s = fuzz::accepted(sets::detail::make_empty_set({"output", n, output_labels}))) output = sets::handle(*s);
      break;
    default:
      if (auto s = fuzz::accepted(sets::detail::make_whole_space({"output", n, output_labels}))) {
        output = sets::handle(*s);
      }
      break;
  }
  // Without an output there is neither an answer to give nor a set for the inclusion search.
  if (!output) return 0;
  // The identity is changed before the answer copies the handle and before the search below reads
  // it, so both work on the same altered handle.
  if (in.rarely(16)) output->identity = in.text(3);
  request.output_representation = in.rarely(8) ? Text(in.text(8)) : output->representation;

  ap::ProviderResult answer;
  // One answer in eight draws its kind from three, and a third of those are outputs again, so
  // about 1/8 × 2/3 = 1/12 are a stop or findings.
  switch (in.rarely(8) ? in.size(2) : 0) {
    case 0: {
      evidence::GeometryEvidence evidence;
      evidence.problem = in.rarely(16) ? Text(in.text(3)) : request.problem;
      evidence.operation = request.operation;
      evidence.ideal_output = request.ideal_output;
      evidence.inputs = {in.rarely(16) ? Text(in.text(3)) : input_handle.identity};
      evidence.scope = in.rarely(16) ? in.i32() : 0;
      if (in.rarely(16)) evidence.error_bound = evidence::ErrorBound{"m", in.number(), "x"};
      // A claimed relation drawn anew can differ from the requested one, which tests an answer to
      // another question.
      const ap::ApproximationRelation claimed = in.rarely(8) ? in.enumeration<ap::ApproximationRelation>(4)
                                                             : request.relation;
      answer = ap::ApproximationOutput{*output, claimed, std::move(evidence)};
      break;
    }
    case 1:
      answer = ap::ProviderStop{in.i32(), in.text(4)};
      break;
    default:
      answer = std::vector<Diagnostic>{make_diagnostic(Severity::unsupported, "provider", "cannot serve")};
      break;
  }

  registry::Registry<registry::ApproximationPort> methods;
  registry::Registration<registry::ApproximationPort> registration;
  registration.method_id = "fuzz.provider";
  registration.version = "1";
  // Both values are drawn before the lambda is built and captured by value. The capability thus
  // answers the same way on every call and consumes no fuzz input from inside the library.
  const bool refuse = in.rarely(16);
  const std::int32_t offered = in.rarely(8) ? in.i32() : static_cast<std::int32_t>(request.relation);
  registration.capability = [refuse, offered](const ap::ApproximationRequest& asked,
                                              const registry::Requirements&) -> registry::CapabilityAnswer {
    if (refuse) return std::vector<Diagnostic>{make_diagnostic(Severity::unsupported, "capability", "refused")};
    return registry::Offer{registry::OutputSpec{asked.output_representation, asked.assurance, offered, std::nullopt,
                                                std::nullopt}};
  };
  // Each workspace gets its own copy of the captured answer, so none depends on the lifetime of
  // another.
  registration.factory = [answer](const ap::ApproximationRequest&) -> std::unique_ptr<SetApproximatorWorkspace> {
    return std::make_unique<FixedAnswer>(answer);
  };
  QEL_FUZZ_REQUIRE(!registry::register_method(methods, registration));

  const RunControl control{std::stop_token{}, std::nullopt, 1e-8, 1e-8};
  // A quarter of the runs use a limit of 0 to 64, low enough that the work-limit refusal can be
  // reached with these small sets.
  const std::uint64_t work_limit = in.rarely(4) ? in.size(64) : ap::kDefaultInclusionWorkLimit;
  const ap::ApproximationResult result = ap::approximate_set(
      methods, registry::MethodSelector{"fuzz.provider", std::nullopt}, request, control, work_limit);
  // The search must get the same relation, input handle, output handle and limit as the call
  // above; with another limit its basis or its work-limit flag could differ for reasons unrelated
  // to the answer.
  const auto search = ap::search_inclusion_evidence(request.relation, request.input, *output, work_limit);
  if (const auto* findings = std::get_if<std::vector<Diagnostic>>(&result)) {
    for (const Diagnostic& d : *findings) {
      QEL_FUZZ_REQUIRE(fuzz::well_formed(d));
      // The work-limit finding only where the retention rule's worst case exceeds the limit.
      if (d.message == "inclusion check work limit reached") QEL_FUZZ_REQUIRE(search.work_limit_reached && !search.basis);
    }
  }
  if (const auto* enclosed = std::get_if<ap::EnclosedApproximation>(&result)) {
    QEL_FUZZ_REQUIRE(request.relation == ap::ApproximationRelation::inner ||
                     request.relation == ap::ApproximationRelation::outer);
    QEL_FUZZ_REQUIRE(ap::meets_primitive_budget(enclosed->output.output, request.primitive_budget));
    // Comparing with an optional also fails when the search found no basis, so an enclosed answer
    // needs a basis and the same one.
    QEL_FUZZ_REQUIRE(search.basis == std::optional<InclusionBasis>(enclosed->basis));
  }
  if (std::holds_alternative<ap::HeuristicApproximation>(result)) {
    QEL_FUZZ_REQUIRE(request.relation == ap::ApproximationRelation::heuristic);
  }
  return 0;
}
