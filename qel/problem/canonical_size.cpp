/*
 * Adds up how many bytes a problem's encoded stream takes, reading only shapes and lengths and no
 * numeric value. One `Count` is passed by reference through the walk: model, components,
 * objective, stage costs, then bindings. Each helper adds its record's fixed bytes and variable
 * parts in stream order, because the running total is also the position at which the encoding
 * limits are tested. Reordering two calls could leave the sum right and still change which limit
 * is found first. Missing content or a non-native set throws, so no partial count is returned.
 */
#include "qel/problem/canonical_size.h"

#include <cstddef>
#include <limits>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <variant>
#include <vector>

#include "qel/sets/native_set.h"

namespace qel::problem {
namespace {

constexpr std::uint64_t kSaturated = std::numeric_limits<std::uint64_t>::max();

// A byte count that sticks at 2^64 − 1 instead of wrapping, and the first limit of the encoding that the
// stream would meet, found by the encoder's own rules applied at the same points of the stream.
class Count {
 public:
  void add(std::uint64_t bytes) {
    // The check gets the position before these bytes, so it has to run before `grow` moves the
    // total.
    note(check_write(total_, bytes));
    grow(bytes);
  }
  // A u64 count followed by that many eight-byte values.
  void vector(std::uint64_t count) {
    add(8);
    // The body check starts after the eight-byte count. From a total of 100, a vector of 3 is
    // checked at 108 and ends at 132.
    note(check_vector_body(total_, count));
    grow_times(8, count);
  }
  // u64 rows, u64 cols, then rows × cols eight-byte values.
  void matrix(std::uint64_t rows, std::uint64_t cols) {
    add(16);
    note(check_matrix_body(total_, rows, cols));
    // Dividing avoids forming a product that wraps, and the zero test guards the division. With 4
    // rows and 2^62 columns the quotient is 2^62 − 1, so the total saturates here. With 1 row the
    // product fits and `grow_times` saturates instead.
    if (rows != 0 && cols > kSaturated / rows) {
      total_ = kSaturated;
    } else {
      grow_times(8, rows * cols);
    }
  }
  void text(std::uint64_t length) {
    add(8);
    add(length);
  }
  [[nodiscard]] CanonicalSize size() const { return {total_, limit_}; }

 private:
  // Only the first limit counts: the encoder abandons the stream there.
  void note(std::optional<IdentityLimit> limit) {
    // Counting goes on after a limit is found, so `bytes` still covers the whole walk.
    if (!limit_) limit_ = limit;
  }
  // The subtraction cannot wrap since the total never exceeds the maximum. Once saturated, the
  // room left is 0 and the total stays put whatever is added.
  void grow(std::uint64_t bytes) { total_ = bytes > kSaturated - total_ ? kSaturated : total_ + bytes; }
  // bytes_each × count, saturated.
  void grow_times(std::uint64_t bytes_each, std::uint64_t count) {
    if (bytes_each != 0 && count > kSaturated / bytes_each) {
      total_ = kSaturated;
    } else {
      grow(bytes_each * count);
    }
  }

  // Also serves as the stream position given to the limit checks.
  std::uint64_t total_ = 0;
  std::optional<IdentityLimit> limit_;
};

void count_dynamics_record(Count& count, const model::DynamicsCoefficients& record) {
  for (const auto matrix : {model::authored_matrix(record.a, record.sparse.a),
                            model::authored_matrix(record.b, record.sparse.b),
                            model::authored_matrix(record.e, record.sparse.e)}) {
    const auto [rows, cols] = model::authored_shape(matrix);
    count.matrix(rows, cols);
  }
  count.vector(record.offset.size());
}

// Empty parts still cost their prefixes: four matrix headers and one vector count make 72 bytes at
// least.
void count_observation_record(Count& count, const model::ObservationCoefficients& record) {
  count.matrix(record.c.rows, record.c.cols);
  count.matrix(record.du.rows, record.du.cols);
  count.matrix(record.dw.rows, record.dw.cols);
  count.matrix(record.f.rows, record.f.cols);
  count.vector(record.offset.size());
}

// Tag byte, ambient dimension, content tag, then the content's matrices and vectors.
void count_set(Count& count, const sets::SetHandle& handle) {
  // `set` below refers into this variant, which must therefore outlive the visit.
  const auto resolved = sets::native_set(handle);
  if (std::holds_alternative<Diagnostic>(resolved)) {
    throw std::invalid_argument("canonical byte count needs native set domains");
  }
  const sets::NativeSet& set = std::get<sets::NativeSet>(resolved);
  count.add(1 + 8 + 1);
  std::visit(
      [&count](const auto& content) {
        using T = std::decay_t<decltype(content)>;
        // Content that matches no branch adds nothing beyond the ten bytes above. A new
        // alternative that carries data needs its own branch, as the visit would compile without
        // one and undercount.
        if constexpr (std::is_same_v<T, sets::HPolyhedron>) {
          count.matrix(content.inequality_matrix.rows(), content.inequality_matrix.cols());
          count.vector(content.inequality_rhs.size());
          count.matrix(content.equality_matrix.rows(), content.equality_matrix.cols());
          count.vector(content.equality_rhs.size());
        } else if constexpr (std::is_same_v<T, sets::VPolyhedron>) {
          count.matrix(content.vertices.rows(), content.vertices.cols());
          count.matrix(content.rays.rows(), content.rays.cols());
        } else if constexpr (std::is_same_v<T, sets::Singleton>) {
          count.vector(content.point.size());
        }
      },
      set->content);
}

void count_domain(Count& count, const StageDomain& domain) {
  if (const auto* fixed = std::get_if<FixedPoint>(&domain)) {
    count.add(1);
    count.vector(fixed->point.size());
  } else if (const auto* set = std::get_if<SetDomain>(&domain)) {
    // `count_set` counts the tag byte itself, so none is added here.
    count_set(count, set->set);
  } else {
    count.add(1 + 8);  // empty or unconstrained: tag and dimension
  }
}

void count_domains(Count& count, const std::vector<StageDomain>& domains) {
  count.add(8);
  for (const StageDomain& domain : domains) count_domain(count, domain);
}

void count_catalogue(Count& count, const ActionCatalogue& catalogue) {
  // Each action carries its own length as well, so three actions of two values take 16 + 3 × (8 +
  // 16) = 88 bytes.
  count.add(8 + 8);
  for (const std::vector<double>& action : catalogue.actions) count.vector(action.size());
}

void count_model(Count& count, const ProblemDefinition& definition) {
  // Dereferenced without a test; `canonical_size` rejects a null model before calling.
  const model::SystemModel& model = *definition.model;
  count.add(3 * 8);
  count.vector(definition.state_times.size());
  count.add(1);
  if (const auto* shared = std::get_if<model::DynamicsCoefficients>(&model.dynamics)) {
    count_dynamics_record(count, *shared);
  } else {
    // `std::get` throws if the variant holds something else, so an alternative added later fails
    // here rather than being miscounted.
    const auto& staged = std::get<std::vector<model::DynamicsCoefficients>>(model.dynamics);
    // Only the staged form has a record count. Shared dynamics are counted once, not once per
    // stage.
    count.add(8);
    for (const auto& record : staged) count_dynamics_record(count, record);
  }
  count.add(8);
  for (const model::ObservationChannel& channel : model.channels) {
    count.add(1);
    if (const auto* shared = std::get_if<model::ObservationCoefficients>(&channel.coefficients)) {
      count_observation_record(count, *shared);
    } else {
      const auto& per_sample = std::get<std::vector<model::ObservationCoefficients>>(channel.coefficients);
      count.add(8);
      for (const auto& record : per_sample) count_observation_record(count, record);
    }
    // A sample takes 27 bytes, or 35 when it has an input stage.
    count.add(8);
    // State stage, two schedule points (stage and phase flag each) and the input-stage flag.
    for (const model::ObservationSample& sample : channel.samples) count.add(8 + 9 + 9 + 1 + (sample.input_stage ? 8 : 0));
  }
}

void count_components(Count& count, const ProblemDefinition& definition) {
  count.add(1);
  if (const auto* known = std::get_if<KnownInitial>(&definition.initial)) {
    count.vector(known->state.size());
  } else {
    count.add(1);
    count_domain(count, std::get<QuantifiedInitial>(definition.initial).domain);
  }

  count.add(1);
  if (const auto* continuous = std::get_if<ContinuousControls>(&definition.controls)) {
    count_domains(count, continuous->stages);
  } else if (const auto* finite = std::get_if<FiniteControls>(&definition.controls)) {
    count_catalogue(count, finite->catalogue);
  } else {
    const auto& mixed = std::get<MixedControls>(definition.controls);
    count_domains(count, mixed.stages);
    count_catalogue(count, mixed.catalogue);
  }

  count_domains(count, definition.states);

  // The marker byte is counted even when there are no temporal rows, unlike absent stage costs,
  // which add nothing.
  count.add(1);
  if (definition.temporal) {
    const numeric::CsrMatrix& matrix = definition.temporal->matrix;
    count.add(8 + 8);
    // This matrix is counted as its three stored CSR arrays, not as rows × cols values. Two rows
    // with three stored values have 3 offsets, 3 indices and 3 values, so the arrays take 3 × (8 +
    // 24) = 96 bytes whatever the column count.
    count.vector(matrix.offsets.size());
    count.vector(matrix.indices.size());
    count.vector(matrix.values.size());
    count.add(8);
    // Two bytes stay even for an interval with no endpoints; one with both takes 18.
    for (const Interval& bound : definition.temporal->bounds) count.add(2 + (bound.lower ? 8 : 0) + (bound.upper ? 8 : 0));
  }

  count.add(1);
  if (definition.external) {
    if (const auto* known = std::get_if<KnownExternal>(&*definition.external)) {
      // Known values have a count of their own here, while the other two forms add one byte and
      // get their count from `count_domains`.
      count.add(8);
      for (const std::vector<double>& value : known->values) count.vector(value.size());
    } else if (const auto* uncertain = std::get_if<UncertainExternal>(&*definition.external)) {
      count.add(1);
      count_domains(count, uncertain->stages);
    } else {
      const auto& adversarial = std::get<AdversarialExternal>(*definition.external);
      count.add(1);
      count_domains(count, adversarial.stages);
      count.text(adversarial.semantics_reference.size());
    }
  }
}

void count_objective(Count& count, const optimization::ObjectiveDefinition& objective) {
  count.add(1);
  if (const auto* linear = std::get_if<optimization::LinearObjective>(&objective)) {
    count.vector(linear->c.size());
    // The linear and quadratic forms end in eight more bytes; the residual form has no such tail.
    count.add(8);
  } else if (const auto* quadratic = std::get_if<optimization::QuadraticObjective>(&objective)) {
    count.matrix(quadratic->q.rows, quadratic->q.cols);
    count.vector(quadratic->c.size());
    count.add(8);
  } else {
    const auto& residual = std::get<optimization::ResidualObjective>(objective);
    count.matrix(residual.map.rows, residual.map.cols);
    count.vector(residual.target.size());
  }
}

void count_stage_cost(Count& count, const optimization::StageCost& cost) {
  count.add(1);
  // Only the quadratic form has weight matrices, and they come before the vectors that both forms
  // share.
  if (const auto* quadratic = std::get_if<optimization::QuadraticStageCost>(&cost)) {
    count.matrix(quadratic->state_weight.rows, quadratic->state_weight.cols);
    count.matrix(quadratic->cross_weight.rows, quadratic->cross_weight.cols);
    count.matrix(quadratic->input_weight.rows, quadratic->input_weight.cols);
  }
  // Both alternatives must keep members `q` and `r` for this to compile. With one `q` value and
  // two `r` values, a linear cost takes 1 + 16 + 24 + 8 = 49 bytes.
  std::visit(
      [&count](const auto& alternative) {
        count.vector(alternative.q.size());
        count.vector(alternative.r.size());
        count.add(8);
      },
      cost);
}

// Marker, form tag, then one cost or a count and one cost per stage; nothing when absent.
void count_stage_costs(Count& count, const std::optional<optimization::StageCostSpecification>& costs) {
  if (!costs) return;
  count.add(1);
  count.add(1);
  // A shared cost is counted once, without a stage count, however many stages there are.
  if (const auto* shared = std::get_if<optimization::StageCost>(&*costs)) {
    count_stage_cost(count, *shared);
    return;
  }
  count.add(8);
  for (const optimization::StageCost& cost : std::get<std::vector<optimization::StageCost>>(*costs)) {
    count_stage_cost(count, cost);
  }
}

}  // namespace

CanonicalSize canonical_size(const ProblemDefinition& definition, std::span<const ContentBinding> sorted_bindings) {
  if (!definition.model) throw std::invalid_argument("canonical byte count needs a model");
  Count count;
  count.add(17);  // header
  count_model(count, definition);
  count_components(count, definition);
  count.add(1);  // information pattern
  count_objective(count, definition.objective);
  count_stage_costs(count, definition.stage_cost);
  count.add(1);  // separator
  count.add(8);
  // Bindings are taken in the order given; nothing here sorts them or checks their order.
  for (const ContentBinding& binding : sorted_bindings) {
    if (!binding.content) throw std::invalid_argument("canonical byte count needs content for every binding");
    count.text(binding.key.size());
    // The content's own size does not enter the total: a binding with a five-byte key takes 8 + 5
    // + 40 = 53 bytes.
    count.add(8 + 32);  // content length and digest
  }
  return count.size();
}

std::uint64_t canonical_byte_count(const ProblemDefinition& definition, std::span<const ContentBinding> sorted_bindings) {
  // The limit is dropped, so a caller who needs to know whether the encoder would stop must use
  // `canonical_size`.
  return canonical_size(definition, sorted_bindings).bytes;
}

}  // namespace qel::problem
