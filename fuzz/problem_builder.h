// A fuzzed planning problem for the harnesses that publish one: small dimensions and horizon, mostly
// valid components with a few fields mutated, built from the input.
//
// `cosmetic` changes only what the canonical identity ignores (the problem's name, set identities and
// coordinate labels, dense or CSR storage of set matrices, binding descriptions and order) while reading
// exactly the same input bytes, so two definitions built from one input with different `cosmetic` values
// must publish to the same identity.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "qel/model/system_model.h"
#include "qel/numeric/matrix.h"
#include "qel/optimization/objective.h"
#include "qel/optimization/stage_cost.h"
#include "qel/problem/canonical_size.h"
#include "qel/problem/components.h"
#include "qel/problem/problem_definition.h"
#include "qel/problem/publication.h"
#include "qel/problem/stage_domain.h"
#include "qel/sets/native_set.h"

namespace qel::fuzz {

// What build() hands to publish(): a definition together with every setting of the publication
// request. The defaults stay in force unless a rare draw replaces them.
struct FuzzedProblem {
  problem::ProblemDefinition definition;
  std::vector<problem::ContentBinding> bindings;
  optimization::ObjectivePolicy policy{evidence::Assurance::numerical, 1e-8, 1e-8};
  problem::UncertaintyStructure structure = problem::UncertaintyStructure::stage_product;
  // Only wide() replaces this default; the other problems are published under the library's own
  // limit.
  std::uint64_t byte_limit = problem::kDefaultCanonicalByteLimit;
};

// Turns input bytes into one problem. `cosmetic_` may choose how a value is expressed, but it must
// not decide whether something is read: one extra draw in one mode would shift every later field,
// and the two builds would then describe different problems.
class ProblemBuilder {
 public:
  // Keeps a reference to the reader and advances it, so comparing two modes takes a fresh reader
  // over the same bytes for each builder.
  ProblemBuilder(Reader& in, bool cosmetic) : in_(in), cosmetic_(cosmetic) {}

  // Draws the sizes first, because the helpers below take n_, m_, p_ and t_ from the members and
  // not as arguments. The order of the remaining steps decides which bytes feed which component.
  FuzzedProblem build() {
    FuzzedProblem p;
    if (in_.rarely(32)) return wide(std::move(p));
    n_ = in_.size(2);
    m_ = in_.size(2);
    p_ = in_.size(1);
    t_ = in_.size(2);
    problem::ProblemDefinition& d = p.definition;
    d.name = cosmetic_ ? "renamed" : "problem";
    d.model = model();
    // A horizon of t_ transitions needs t_ + 1 times: t_ = 2 gives 0, 1, 2. The rare extra time
    // below makes the grid disagree with the per-stage components.
    for (std::size_t k = 0; k <= t_; ++k) d.state_times.push_back(static_cast<double>(k));
    if (in_.rarely(32)) d.state_times.push_back(in_.number());

    if (in_.flag()) {
      d.initial = problem::KnownInitial{point(n_)};
    } else {
      d.initial = problem::QuantifiedInitial{domain(n_), quantifier()};
    }
    d.controls = controls();
    for (std::size_t k = 0; k <= t_; ++k) d.states.push_back(domain(n_));
    // The loop above pushes at least one domain even when t_ is 0, so there is always an element
    // to remove.
    if (in_.rarely(32)) d.states.pop_back();
    if (in_.flag()) d.temporal = temporal();
    d.external = external();
    d.information = in_.rarely(16) ? in_.enumeration<problem::InformationPattern>(2)
                                   : problem::InformationPattern::observation_free;
    d.objective = objective();

    // Counts down so that b can name the key: two bindings may be "key.2" and "key.1". The fixed
    // key can be drawn twice, which gives duplicate keys, and it is also the one that external()
    // usually refers to.
    for (std::size_t b = in_.size(2); b > 0; --b) {
      std::string key = in_.flag() ? "adv/semantics" : "key." + std::to_string(b);
      if (in_.rarely(16)) key = in_.text(3);
      std::string bytes = in_.text(4);
      auto content = in_.rarely(32) ? nullptr
                                    : problem::make_content_bytes(std::span<const std::uint8_t>(
                                          reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
      p.bindings.push_back({std::move(key), std::move(content), cosmetic_ ? "described" : ""});
    }
    // Runs after all bindings are read and consumes no input, so only their order changes.
    if (cosmetic_) std::reverse(p.bindings.begin(), p.bindings.end());
    if (in_.rarely(16)) p.policy.absolute_tolerance = in_.number();
    // The cast can produce a value that matches no enumerator, so publication also meets
    // structures outside the enumeration.
    if (in_.rarely(32)) p.structure = static_cast<problem::UncertaintyStructure>(in_.i32());
    // Read last, so that the inputs of problems without stage costs build what they always built.
    if (in_.flag()) d.stage_cost = stage_costs();
    return p;
  }

  // Meaningful only after build(), which sets t_; before that it is 0.
  [[nodiscard]] std::size_t horizon() const { return t_; }

 private:
  // A problem without states whose controls range over sets of one sparse row of up to 2^40 columns: the
  // canonical stream is long and the memory small, so the request gets a small work limit that the stream
  // may or may not exceed.
  FuzzedProblem wide(FuzzedProblem p) {
    t_ = 1 + in_.size(1);
    // The exponent is at most 40, so m_ lies between 1 and 2^40. It is never 0, which keeps `m_ -
    // 1` below from wrapping around.
    m_ = std::size_t{1} << in_.size(40);
    model::SystemModel s;
    s.input_dimension = m_;
    // All three matrices have zero rows, so the input matrix needs no stored values however many
    // columns m_ gives it.
    s.dynamics = model::DynamicsCoefficients{{0, 0, {}}, {0, m_, {}}, {0, 0, {}}, {}};
    p.definition.name = cosmetic_ ? "renamed" : "wide";
    p.definition.model = std::make_shared<const model::SystemModel>(std::move(s));
    for (std::size_t k = 0; k <= t_; ++k) p.definition.state_times.push_back(static_cast<double>(k));
    p.definition.initial = problem::KnownInitial{{}};
    std::vector<problem::StageDomain> stages;
    for (std::size_t k = 0; k < t_; ++k) {
      const std::size_t column = in_.size(m_ - 1);
      // One row with a single entry: the offsets {0, 1} say that row 0 owns entry 0. For m_ = 8
      // and column = 5 this is a row of eight columns with a value in the sixth. The memory used
      // does not grow with m_.
      numeric::CsrMatrix row{1, m_, {0, 1}, {column}, {in_.number(true)}};
      const sets::HPolyhedron h{std::get<numeric::Matrix>(numeric::make_csr_matrix(row)), vector(in_, 1),
                                std::get<numeric::Matrix>(numeric::make_csr_matrix({0, m_, {0}, {}, {}})),
                                vector(in_, 0)};
      // No labels: a label list of 2^40 names is not what this case is about.
      sets::SetDefinition d{(cosmetic_ ? "other." : "set.") + std::to_string(sets_++), m_, {}};
      // A refused set becomes an unconstrained domain of the same dimension, so the number of
      // stages stays at t_ either way.
      auto set = accepted(sets::make_h_polyhedron(std::move(d), h));
      stages.push_back(set ? problem::StageDomain{problem::SetDomain{sets::handle(*set)}}
                           : problem::StageDomain{problem::UnconstrainedDomain{m_}});
    }
    p.definition.controls = problem::ContinuousControls{std::move(stages)};
    p.definition.states.assign(t_ + 1, problem::UnconstrainedDomain{0});
    p.definition.objective = optimization::LinearObjective{{}, 0.0};
    // Drawn between 0 and 2^20, so the limit can fall on either side of the stream length.
    // publish() checks both outcomes against the counted length.
    p.byte_limit = in_.size(std::size_t{1} << 20);
    return p;
  }

  std::shared_ptr<const model::SystemModel> model() {
    model::SystemModel s;
    s.state_dimension = n_;
    s.input_dimension = m_;
    s.external_dimension = p_;
    if (in_.rarely(32)) s.time_domain = in_.enumeration<model::TimeDomain>(2);
    // Each call draws a fresh set of coefficients. The braced list is evaluated from left to
    // right, so the order of reads is fixed.
    auto coefficients = [&] {
      return model::DynamicsCoefficients{in_.authored(n_, n_, true), in_.authored(n_, m_, true),
                                         in_.authored(n_, p_, true), in_.numbers(n_, true)};
    };
    // Either one set of coefficients serves all stages or each of the t_ stages has its own; for
    // t_ = 0 the second form is an empty list.
    if (in_.flag()) {
      s.dynamics = coefficients();
    } else {
      std::vector<model::DynamicsCoefficients> stages;
      for (std::size_t k = 0; k < t_; ++k) stages.push_back(coefficients());
      s.dynamics = std::move(stages);
    }
    if (in_.rarely(4)) {
      // One channel that observes a single drawn combination of the state, with zero input and
      // external rows, no noise columns and a single sample at stage 0. It is added independently
      // of the information pattern that build() chooses.
      model::ObservationChannel channel;
      channel.coefficients = model::ObservationCoefficients{
          in_.authored(1, n_, true), {1, m_, std::vector<double>(m_, 0.0)}, {1, p_, std::vector<double>(p_, 0.0)},
          {1, 0, {}}, {0.0}};
      channel.samples.push_back({0, {0, model::PointKind::state_phase}, {0, model::PointKind::state_phase}, {}});
      s.channels.push_back(std::move(channel));
    }
    return std::make_shared<const model::SystemModel>(std::move(s));
  }

  // Length and value range are varied separately, so a point may have one coordinate too many,
  // unrestricted values, both or neither.
  std::vector<double> point(std::size_t dimension) {
    return in_.numbers(in_.rarely(32) ? dimension + 1 : dimension, !in_.rarely(32));
  }

  problem::Quantifier quantifier() {
    return in_.rarely(16) ? static_cast<problem::Quantifier>(in_.i32())
                          : (in_.flag() ? problem::Quantifier::existential : problem::Quantifier::universal);
  }

  // Set matrices are stored densely or as CSR; `cosmetic` flips the choice without changing the content.
  numeric::Matrix matrix(std::size_t rows, std::size_t cols) {
    // The flag is read in both modes and only its meaning is flipped: a true flag gives CSR
    // normally and dense storage when `cosmetic_` is set.
    const bool as_csr = in_.flag() != cosmetic_;
    std::vector<double> values(rows * cols, 0.0);
    // Both representations are filled from the same draws, whichever is used in the end, so the
    // input consumed does not depend on the storage. The offsets start with the 0 that CSR
    // requires, even for zero rows.
    numeric::CsrMatrix csr{rows, cols, {0}, {}, {}};
    for (std::size_t r = 0; r < rows; ++r) {
      for (std::size_t c = 0; c < cols; ++c) {
        if (in_.flag()) {
          values[r * cols + c] = in_.number(true);
          csr.indices.push_back(c);
          csr.values.push_back(values[r * cols + c]);
        }
      }
      // Closes the row. Entries at (0,1), (1,0) and (1,2) of a 2 by 3 matrix give the offsets {0,
      // 1, 3} and the indices {1, 0, 2}.
      csr.offsets.push_back(csr.indices.size());
    }
    auto built = as_csr ? numeric::make_csr_matrix(csr) : numeric::make_dense_matrix({rows, cols, values});
    // Expects success: the indices ascend within each row and the shapes agree by construction. A
    // refusal would make std::get throw and so show up as a failure.
    return std::get<numeric::Matrix>(built);
  }

  // The running counter gives each set its own identity: the first is "set.0" or "other.0"
  // depending on the mode. Nothing is read from the input here, so labels and names cannot shift
  // later draws.
  sets::SetDefinition set_definition(std::size_t dimension) {
    sets::SetDefinition d{(cosmetic_ ? "other." : "set.") + std::to_string(sets_++), dimension, {}};
    if (cosmetic_) {
      for (std::size_t i = 0; i < dimension; ++i) d.labels.push_back("c" + std::to_string(i));
    }
    return d;
  }

  // Gives a domain that usually has the requested dimension. Two of the choices fall through to
  // the construction of a native set below.
  problem::StageDomain domain(std::size_t dimension) {
    const std::size_t k = in_.rarely(32) ? dimension + 1 : dimension;
    switch (in_.size(5)) {
      case 0: return problem::EmptyDomain{k};
      case 1:
      case 2: return problem::UnconstrainedDomain{k};
      case 3: return problem::FixedPoint{point(dimension)};
      default: break;
    }
    std::optional<sets::NativeSet> set;
    switch (in_.size(2)) {
      case 0: {
        const std::size_t rows = in_.size(3), eq = in_.size(1);
        // The set definition reads no input, so it does not matter which argument is evaluated
        // first. Inside the braces the order is fixed: inequality matrix, its bounds, equality
        // matrix, its right-hand side.
        set = accepted(sets::make_h_polyhedron(set_definition(k), {matrix(rows, k), vector(in_, rows),
                                                                   matrix(eq, k), vector(in_, eq)}));
        break;
      }
      case 1:
        set = accepted(sets::make_v_polyhedron(set_definition(k), {matrix(in_.size(2), k), matrix(in_.size(1), k)}));
        break;
      default:
        set = accepted(sets::make_singleton(set_definition(k), vector(in_, k)));
        break;
    }
    // Falls back to the requested dimension and not to k, so a refused set also drops the
    // off-by-one.
    if (!set) return problem::UnconstrainedDomain{dimension};
    sets::SetHandle h = sets::handle(*set);
    // The handle now carries an identity other than that of the set it was made from. The draw is
    // the same in both modes.
    if (in_.rarely(32)) h.identity += "'";
    return problem::SetDomain{std::move(h)};
  }

  std::vector<problem::StageDomain> stages(std::size_t count, std::size_t dimension) {
    std::vector<problem::StageDomain> domains;
    for (std::size_t k = 0; k < count; ++k) domains.push_back(domain(dimension));
    if (in_.rarely(32)) domains.push_back(domain(dimension));
    return domains;
  }

  // The declared dimension and the length of each action are drawn separately, so they can
  // disagree. The list of actions may also be empty.
  problem::ActionCatalogue catalogue(std::size_t dimension) {
    problem::ActionCatalogue c{in_.rarely(32) ? dimension + 1 : dimension, {}};
    for (std::size_t a = in_.size(2); a > 0; --a) c.actions.push_back(point(dimension));
    return c;
  }

  problem::ControlSpecification controls() {
    switch (in_.size(2)) {
      case 0:
      case 1: return problem::ContinuousControls{stages(t_, m_)};
      default: break;
    }
    if (in_.flag()) return problem::FiniteControls{catalogue(m_)};
    // The discrete part may exceed m_ by one. With m_ = 2 and discrete = 3, the clamp below gives
    // 0 continuous coordinates where the unsigned subtraction would wrap, and the total of 3 no
    // longer matches the model.
    const std::size_t discrete = in_.size(m_ + (in_.rarely(16) ? 1 : 0));
    return problem::MixedControls{stages(t_, m_ - std::min(discrete, m_)), catalogue(discrete)};
  }

  problem::TemporalConstraints temporal() {
    // One column for each state coordinate at t_ + 1 times and each control coordinate at t_
    // stages: n_ = 2, m_ = 1 and t_ = 2 give 3 * 2 + 2 * 1 = 8.
    const std::size_t width = (t_ + 1) * n_ + t_ * m_;
    const std::size_t rows = in_.size(2);
    return {in_.csr(rows, in_.rarely(32) ? width + 1 : width, true), in_.intervals(rows)};
  }

  std::optional<problem::ExternalDescription> external() {
    switch (in_.size(3)) {
      case 0: return std::nullopt;
      case 1: {
        problem::KnownExternal known;
        for (std::size_t k = 0; k < t_; ++k) known.values.push_back(point(p_));
        return known;
      }
      case 2: return problem::UncertainExternal{stages(t_, p_), quantifier()};
      default:
        // The default key equals the fixed key in build(), so the reference often resolves to a
        // binding; it dangles when no such binding was drawn.
        return problem::AdversarialExternal{stages(t_, p_), quantifier(),
                                            in_.rarely(8) ? in_.text(3) : "adv/semantics"};
    }
  }

  optimization::ObjectiveDefinition objective() {
    const std::size_t k = in_.rarely(32) ? n_ + 1 : n_;
    switch (in_.size(3)) {
      case 0:
      case 1: return optimization::LinearObjective{in_.numbers(k, true), 0.0};
      case 2: {
        // Starts from zeros and sets only the diagonal, entry i * k + i, to 1 or 2. The matrix is
        // therefore positive definite.
        numeric::AuthoredDenseMatrix q{k, k, std::vector<double>(k * k, 0.0)};
        for (std::size_t i = 0; i < k; ++i) q.values[i * k + i] = in_.flag() ? 1.0 : 2.0;
        return optimization::QuadraticObjective{std::move(q), in_.numbers(k, true), in_.number(true)};
      }
      default: return optimization::ResidualObjective{in_.authored(1, k, true), in_.numbers(1, true)};
    }
  }

  // Semidefinite diagonal weights most of the time; now and then a wrong count, a wrong shape or arbitrary
  // (possibly nonfinite, asymmetric or indefinite) coefficients.
  optimization::StageCost stage_cost() {
    const std::size_t n = in_.rarely(32) ? n_ + 1 : n_;
    const std::size_t m = in_.rarely(32) ? m_ + 1 : m_;
    if (in_.flag()) return optimization::LinearStageCost{in_.numbers(n, !in_.rarely(16)), in_.numbers(m, true),
                                                         in_.number(true)};
    const auto weight = [&](std::size_t size) {
      if (in_.rarely(8)) return in_.authored(size, size, !in_.rarely(4));
      numeric::AuthoredDenseMatrix w{size, size, std::vector<double>(size * size, 0.0)};
      // A diagonal of ones and zeros is semidefinite but may be singular, down to the zero matrix.
      for (std::size_t i = 0; i < size; ++i) w.values[i * size + i] = in_.flag() ? 1.0 : 0.0;
      return w;
    };
    numeric::AuthoredDenseMatrix q = weight(n);
    // The cross block is usually zero. Together with the diagonal weights this leaves the joint
    // state and control matrix semidefinite, while a drawn block can make it indefinite. Separate
    // statements for q, s and r fix the order of reads.
    numeric::AuthoredDenseMatrix s = in_.rarely(4) ? in_.authored(n, m, !in_.rarely(4))
                                                   : numeric::AuthoredDenseMatrix{n, m, std::vector<double>(n * m, 0.0)};
    numeric::AuthoredDenseMatrix r = weight(m);
    return optimization::QuadraticStageCost{std::move(q), std::move(s), std::move(r), in_.numbers(n, true),
                                            in_.numbers(m, true), in_.number(true)};
  }

  optimization::StageCostSpecification stage_costs() {
    if (in_.flag()) return stage_cost();
    std::vector<optimization::StageCost> staged;
    // A staged list normally has one cost per transition, rarely one too many. For t_ = 0 it is
    // usually empty.
    for (std::size_t k = in_.rarely(16) ? t_ + 1 : t_; k > 0; --k) staged.push_back(stage_cost());
    return staged;
  }

  Reader& in_;
  bool cosmetic_;
  std::size_t n_ = 0, m_ = 0, p_ = 0, t_ = 0;
  std::size_t sets_ = 0;
};

// Publishes a fuzzed problem; nothing but a resolved problem, one well-formed finding or an arithmetic
// failure may come back, and the work-limit finding exactly when the canonical stream is longer than the
// request's limit.
[[nodiscard]] inline std::optional<problem::ResolvedProblem> publish(const FuzzedProblem& p) {
  problem::PublicationRequest request{p.structure, p.policy, p.bindings, p.byte_limit};
  auto result = problem::publish(p.definition, request);
  if (const auto* d = std::get_if<Diagnostic>(&result)) {
    QEL_FUZZ_REQUIRE(well_formed(*d));
    // The check hangs on this exact text: if the library worded the finding differently, the
    // branch would be skipped without any failure.
    if (d->message == "canonical byte count exceeds the work limit") {
      // Works on a copy sorted by key, because the caller's bindings can be in any order and `p`
      // is const.
      std::vector<problem::ContentBinding> sorted = p.bindings;
      std::sort(sorted.begin(), sorted.end(),
                [](const problem::ContentBinding& a, const problem::ContentBinding& b) { return a.key < b.key; });
      QEL_FUZZ_REQUIRE(problem::canonical_byte_count(p.definition, sorted) > p.byte_limit);
    }
    return std::nullopt;
  }
  if (const auto* failure = std::get_if<evidence::ArithmeticFailure>(&result)) {
    QEL_FUZZ_REQUIRE(!failure->message.empty());
    return std::nullopt;
  }
  problem::ResolvedProblem published = std::get<problem::ResolvedProblem>(std::move(result));
  // The other half of the limit check: an accepted problem must fit, just as the finding above
  // requires a stream longer than the limit.
  QEL_FUZZ_REQUIRE(problem::canonical_byte_count(published->definition(), published->bindings()) <= p.byte_limit);
  return published;
}

}  // namespace qel::fuzz
