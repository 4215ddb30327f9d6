#include "qel/problem/identity.h"

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <stdexcept>
#include <type_traits>
#include <utility>
#include <variant>

#include "qel/sets/native_set.h"

namespace qel::problem {
namespace {

// The hash as the sink of the canonical stream, through a bounded buffer: the many small writes of counts
// and tags reach SHA-256 as few large updates. The hash's length rule is applied to what the hash has taken
// plus what waits here, so a write is refused exactly when an unbuffered hash would refuse it.
class HashSink final : public ByteSink {
 public:
  // Keeps a plain pointer, so the hash must outlive the sink.
  explicit HashSink(Sha256& hash) : hash_(&hash) {}

  std::optional<IdentityLimit> write(std::span<const std::uint8_t> bytes) override {
    if (auto limit = check_hash_length(hash_->byte_count() + used_, bytes.size())) return limit;
    // Chunks of bodies go to the hash directly, behind whatever waits here; small writes are gathered.
    if (bytes.size() >= kDirectBytes || bytes.size() > buffer_.size() - used_) {
      // What waits in the buffer came earlier in the stream, so it must reach the hash before
      // these bytes do.
      if (auto limit = flush()) return limit;
      // After the flush the buffer is empty, so a write below the direct size is sure to fit. With
      // 16000 bytes waiting, a write of 500 finds room for only 384, so the buffer is flushed and
      // the 500 bytes are copied to its start.
      if (bytes.size() >= kDirectBytes) return hash_->update(bytes);
    }
    std::memcpy(buffer_.data() + used_, bytes.data(), bytes.size());
    used_ += bytes.size();
    return std::nullopt;
  }

  // Hands everything buffered to the hash; called before the digest is taken.
  [[nodiscard]] std::optional<IdentityLimit> flush() {
    // The count is cleared before the hash is called, so the same bytes cannot be handed over
    // twice.
    const std::size_t used = std::exchange(used_, 0);
    return used == 0 ? std::nullopt : hash_->update(std::span<const std::uint8_t>(buffer_.data(), used));
  }

 private:
  // Must stay no larger than the buffer, because write() copies anything below this size after a
  // flush without checking the room again.
  static constexpr std::size_t kDirectBytes = 1024;
  Sha256* hash_;
  // Left uninitialised. Only the first used_ bytes hold data.
  std::array<std::uint8_t, 16384> buffer_;
  std::size_t used_ = 0;
};

// The stored tag of the alternative `T` of `Variant`: its position, which the headers pin with static_asserts.
template <class T, class Variant>
struct TagOf;

template <class T, class... Alternatives>
struct TagOf<T, std::variant<Alternatives...>> {
  static_assert((std::is_same_v<T, Alternatives> + ...) == 1, "a tag names exactly one alternative");
  static constexpr std::uint8_t value = [] {
    // Marks which alternative is T, and the loop below stops at the first mark. For the third of
    // three alternatives the marks are false, false, true and the value is 2. The assertion above
    // guarantees a match, so the search cannot run off the end.
    constexpr bool same[] = {std::is_same_v<T, Alternatives>...};
    std::uint8_t position = 0;
    while (!same[position]) ++position;
    return position;
  }();
};

template <class T, class Variant>
inline constexpr std::uint8_t kTag = TagOf<T, Variant>::value;

// The canonical bit pattern of a value: +0.0 and −0.0 compare equal, so both are written as +0.0. Decided on
// the bits (only the two zeros have every bit but the sign clear), so that runs of values convert without a
// branch or a floating-point compare.
std::uint64_t canonical_bits(double value) {
  const auto bits = std::bit_cast<std::uint64_t>(value);
  // The shift drops the sign bit, so −0.0, whose only set bit is the sign, becomes 0 just as +0.0
  // does. Other values, NaNs included, keep their exact bits.
  return (bits << 1) == 0 ? 0 : bits;
}

void write_schedule_point(CanonicalEncoder& encoder, const model::SchedulePoint& point) {
  encoder.write_u64(point.stage);
  // Anything other than state_phase is written as 1, so a further kind of point would need a new
  // encoding to stay distinct.
  encoder.write_flag(point.kind != model::PointKind::state_phase);
}

void write_quantifier(CanonicalEncoder& encoder, Quantifier quantifier) {
  // The enumerators' values (1 existential, 2 universal) are the stored tag.
  encoder.write_byte(static_cast<std::uint8_t>(quantifier));
}

// A CSR spelling is expanded: the encoding never depends on how a matrix is stored.
void write_authored(CanonicalEncoder& encoder, model::AuthoredMatrixRef matrix) {
  std::visit([&encoder](const auto* m) { encoder.write_matrix(*m); }, matrix);
}

void write_dynamics_record(CanonicalEncoder& encoder, const model::DynamicsCoefficients& record) {
  write_authored(encoder, model::authored_matrix(record.a, record.sparse.a));
  write_authored(encoder, model::authored_matrix(record.b, record.sparse.b));
  write_authored(encoder, model::authored_matrix(record.e, record.sparse.e));
  encoder.write_f64_vector(record.offset);
}

void write_observation_record(CanonicalEncoder& encoder, const model::ObservationCoefficients& record) {
  encoder.write_matrix(record.c);
  encoder.write_matrix(record.du);
  encoder.write_matrix(record.dw);
  encoder.write_matrix(record.f);
  encoder.write_f64_vector(record.offset);
}

// Only the content of the native set enters the encoding: its identity, labels, representation text and
// affine-dimension claim do not.
void write_set(CanonicalEncoder& encoder, const sets::SetHandle& handle) {
  // Resolving comes before the first write, so a domain that is not a native set throws without
  // leaving a half-written entry. It is an exception and not an IdentityLimit because it concerns
  // the kind of input, not its size.
  const auto resolved = sets::native_set(handle);
  if (std::holds_alternative<Diagnostic>(resolved)) {
    throw std::invalid_argument("canonical encoding needs native set domains");
  }
  const sets::NativeSet& set = std::get<sets::NativeSet>(resolved);
  encoder.write_byte(kTag<SetDomain, StageDomain>);
  encoder.write_u64(set->descriptor.ambient_dimension);
  // A second tag for the kind of set, after the domain tag and the dimension. It keeps sets of
  // different kinds apart even where their numbers agree.
  encoder.write_byte(static_cast<std::uint8_t>(set->content.index()));
  // There is no final else, so a kind of content without a branch adds only its index to the
  // stream. A new kind that carries data needs its own branch, or sets that differ in that data
  // would share an encoding.
  std::visit(
      [&encoder](const auto& content) {
        using T = std::decay_t<decltype(content)>;
        if constexpr (std::is_same_v<T, sets::HPolyhedron>) {
          encoder.write_matrix(content.inequality_matrix);
          encoder.write_f64_vector(content.inequality_rhs.values());
          encoder.write_matrix(content.equality_matrix);
          encoder.write_f64_vector(content.equality_rhs.values());
        } else if constexpr (std::is_same_v<T, sets::VPolyhedron>) {
          encoder.write_matrix(content.vertices);
          encoder.write_matrix(content.rays);
        } else if constexpr (std::is_same_v<T, sets::Singleton>) {
          encoder.write_f64_vector(content.point.values());
        }
      },
      set->content);
}

void write_domain(CanonicalEncoder& encoder, const StageDomain& domain) {
  std::visit(
      [&encoder](const auto& alternative) {
        using T = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<T, EmptyDomain> || std::is_same_v<T, UnconstrainedDomain>) {
          // An empty and an unconstrained domain of equal dimension differ in this byte alone.
          // Each takes 9 bytes, one for the tag and eight for the dimension.
          encoder.write_byte(kTag<T, StageDomain>);
          encoder.write_u64(alternative.dimension);
        } else if constexpr (std::is_same_v<T, FixedPoint>) {
          encoder.write_byte(kTag<T, StageDomain>);
          // The dimension is not written separately, as the vector starts with its length.
          encoder.write_f64_vector(alternative.point);
        } else {
          write_set(encoder, alternative.set);  // writes its own tag once the set is resolved
        }
      },
      domain);
}

void write_domains(CanonicalEncoder& encoder, std::span<const StageDomain> domains) {
  // The count marks where the list ends, so the last domain of one list cannot be read as the
  // start of what follows.
  encoder.write_u64(domains.size());
  for (const StageDomain& domain : domains) {
    // Once a limit has been exceeded further writes have no effect, so the remaining sets are not
    // resolved for nothing.
    if (encoder.failed()) return;
    write_domain(encoder, domain);
  }
}

void write_catalogue(CanonicalEncoder& encoder, const ActionCatalogue& catalogue) {
  // The dimension is written even though each action carries its length, so that two empty
  // catalogues of different dimension stay distinct.
  encoder.write_u64(catalogue.dimension);
  encoder.write_u64(catalogue.actions.size());
  for (const std::vector<double>& action : catalogue.actions) encoder.write_f64_vector(action);
}

void write_dynamics(CanonicalEncoder& encoder, const model::DynamicsSpecification& dynamics) {
  using Staged = std::vector<model::DynamicsCoefficients>;
  // A shared record and a list of equal records per stage get different tags, so they have
  // different identities even when they describe the same dynamics.
  if (const auto* shared = std::get_if<model::DynamicsCoefficients>(&dynamics)) {
    encoder.write_byte(kTag<model::DynamicsCoefficients, model::DynamicsSpecification>);
    write_dynamics_record(encoder, *shared);
    return;
  }
  const auto& staged = std::get<Staged>(dynamics);
  encoder.write_byte(kTag<Staged, model::DynamicsSpecification>);
  encoder.write_u64(staged.size());
  for (const auto& record : staged) write_dynamics_record(encoder, record);
}

// Each channel writes its coefficients and then its own samples.
void write_channels(CanonicalEncoder& encoder, std::span<const model::ObservationChannel> channels) {
  encoder.write_u64(channels.size());
  for (const model::ObservationChannel& channel : channels) {
    // The index tells a reader whether one shared record follows or a count and then one record
    // per sample.
    encoder.write_byte(static_cast<std::uint8_t>(channel.coefficients.index()));
    if (const auto* shared = std::get_if<model::ObservationCoefficients>(&channel.coefficients)) {
      write_observation_record(encoder, *shared);
    } else {
      const auto& per_sample = std::get<std::vector<model::ObservationCoefficients>>(channel.coefficients);
      encoder.write_u64(per_sample.size());
      for (const auto& record : per_sample) write_observation_record(encoder, record);
    }
    encoder.write_u64(channel.samples.size());
    for (const model::ObservationSample& sample : channel.samples) {
      encoder.write_u64(sample.state_stage);
      write_schedule_point(encoder, sample.measurement);
      write_schedule_point(encoder, sample.availability);
      // The flag comes first, so an absent input stage differs from stage 0. Absent takes 1 byte,
      // present takes 9.
      encoder.write_flag(sample.input_stage.has_value());
      if (sample.input_stage) encoder.write_u64(*sample.input_stage);
    }
  }
}

void write_initial(CanonicalEncoder& encoder, const InitialCondition& initial) {
  encoder.write_byte(static_cast<std::uint8_t>(initial.index()));
  if (const auto* known = std::get_if<KnownInitial>(&initial)) {
    encoder.write_f64_vector(known->state);
    return;
  }
  const auto& quantified = std::get<QuantifiedInitial>(initial);
  write_quantifier(encoder, quantified.quantifier);
  write_domain(encoder, quantified.domain);
}

void write_controls(CanonicalEncoder& encoder, const ControlSpecification& controls) {
  // The index separates the three forms, since continuous and mixed controls both begin with a
  // list of domains.
  encoder.write_byte(static_cast<std::uint8_t>(controls.index()));
  std::visit(
      [&encoder](const auto& alternative) {
        using T = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<T, ContinuousControls>) {
          write_domains(encoder, alternative.stages);
        } else if constexpr (std::is_same_v<T, FiniteControls>) {
          write_catalogue(encoder, alternative.catalogue);
        } else {
          write_domains(encoder, alternative.stages);
          write_catalogue(encoder, alternative.catalogue);
        }
      },
      controls);
}

// The authored CSR arrays go in as they stand, so an explicitly stored zero is part of the identity here.
void write_temporal(CanonicalEncoder& encoder, const std::optional<TemporalConstraints>& temporal) {
  // An absent block is the single byte 0, which differs from a present block with no rows.
  encoder.write_flag(temporal.has_value());
  if (!temporal) return;
  const numeric::CsrMatrix& matrix = temporal->matrix;
  encoder.write_u64(matrix.rows);
  encoder.write_u64(matrix.cols);
  encoder.write_u64_list(matrix.offsets);
  encoder.write_u64_list(matrix.indices);
  encoder.write_f64_vector(matrix.values);
  encoder.write_u64(temporal->bounds.size());
  for (const Interval& bound : temporal->bounds) {
    // Each endpoint has its own flag, so a lower-only and an upper-only interval with the same
    // number differ. Absent to 5.0 is written as 0, 1 and the eight bytes of 5.0, ten bytes in
    // all.
    encoder.write_flag(bound.lower.has_value());
    if (bound.lower) encoder.write_f64(*bound.lower);
    encoder.write_flag(bound.upper.has_value());
    if (bound.upper) encoder.write_f64(*bound.upper);
  }
}

void write_external(CanonicalEncoder& encoder, const std::optional<ExternalDescription>& external) {
  if (!external) {
    // Zero is reserved for an absent description, which is why the index is shifted by one further
    // down.
    encoder.write_byte(0);
    return;
  }
  encoder.write_byte(static_cast<std::uint8_t>(external->index() + 1));
  std::visit(
      [&encoder](const auto& alternative) {
        using T = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<T, KnownExternal>) {
          encoder.write_u64(alternative.values.size());
          for (const std::vector<double>& value : alternative.values) encoder.write_f64_vector(value);
        } else {
          // Uncertain and adversarial descriptions share this branch, and only the latter goes on
          // to add its reference text. The leading tag tells the two apart.
          write_quantifier(encoder, alternative.quantifier);
          write_domains(encoder, alternative.stages);
          if constexpr (std::is_same_v<T, AdversarialExternal>) encoder.write_text(alternative.semantics_reference);
        }
      },
      *external);
}

void write_objective(CanonicalEncoder& encoder, const optimization::ObjectiveDefinition& objective) {
  // The tag also separates a linear objective from a quadratic one. The last branch takes the
  // remaining alternative, the one with a map and a target.
  encoder.write_byte(static_cast<std::uint8_t>(objective.index()));
  std::visit(
      [&encoder](const auto& alternative) {
        using T = std::decay_t<decltype(alternative)>;
        if constexpr (std::is_same_v<T, optimization::LinearObjective>) {
          encoder.write_f64_vector(alternative.c);
          encoder.write_f64(alternative.offset);
        } else if constexpr (std::is_same_v<T, optimization::QuadraticObjective>) {
          encoder.write_matrix(alternative.q);
          encoder.write_f64_vector(alternative.c);
          encoder.write_f64(alternative.offset);
        } else {
          encoder.write_matrix(alternative.map);
          encoder.write_f64_vector(alternative.target);
        }
      },
      objective);
}

void write_stage_cost(CanonicalEncoder& encoder, const optimization::StageCost& cost) {
  encoder.write_byte(static_cast<std::uint8_t>(cost.index()));
  if (const auto* quadratic = std::get_if<optimization::QuadraticStageCost>(&cost)) {
    encoder.write_matrix(quadratic->state_weight);
    encoder.write_matrix(quadratic->cross_weight);
    encoder.write_matrix(quadratic->input_weight);
  }
  std::visit(
      [&encoder](const auto& alternative) {
        encoder.write_f64_vector(alternative.q);
        encoder.write_f64_vector(alternative.r);
        encoder.write_f64(alternative.c);
      },
      cost);
}

// The stage costs follow the objective as one record behind the marker byte 1. The byte after the objective
// is 0 when there is no such record, so a problem without stage costs keeps the stream it always had.
void write_stage_costs(CanonicalEncoder& encoder, const std::optional<optimization::StageCostSpecification>& costs) {
  if (!costs) return;
  encoder.write_byte(kStageCostMarker);
  encoder.write_byte(static_cast<std::uint8_t>(costs->index()));
  if (const auto* shared = std::get_if<optimization::StageCost>(&*costs)) {
    write_stage_cost(encoder, *shared);
    return;
  }
  const auto& staged = std::get<std::vector<optimization::StageCost>>(*costs);
  encoder.write_u64(staged.size());
  for (const optimization::StageCost& cost : staged) {
    if (encoder.failed()) return;
    write_stage_cost(encoder, cost);
  }
}

// Only the content's length and digest are written: the bytes themselves are bound through their digest.
void write_bindings(CanonicalEncoder& encoder, std::span<const ContentBinding> bindings) {
  // The bindings are written in the order given and are not sorted here. The caller must pass them
  // sorted, or the same bindings in another order would yield another identity.
  encoder.write_u64(bindings.size());
  for (const ContentBinding& binding : bindings) {
    if (!binding.content) throw std::invalid_argument("canonical encoding needs content for every binding");
    encoder.write_text(binding.key);
    encoder.write_u64(binding.content->bytes().size());
    // The digest has a fixed size, so it needs no length in front.
    for (std::uint8_t byte : binding.content->digest()) encoder.write_byte(byte);
  }
}

}  // namespace

// A body's bytes on their way to the sink, converted kChunkBytes at a time.
class CanonicalEncoder::Chunk {
 public:
  // The chunk checks no limits, so the writer must have the whole body admitted first. Nothing is
  // flushed on destruction either, so each writer has to end with flush() or lose the last partial
  // chunk.
  explicit Chunk(CanonicalEncoder& encoder) : encoder_(&encoder) {}

  void u64(std::uint64_t value) {
    // Comparing for equality is enough because entries are 8 bytes and the chunk size is a
    // multiple of 8, so the fill level cannot step over the end.
    if (used_ == bytes_.size()) flush();
    // The stream is big-endian on every machine. The swap makes the value 1 come out as seven zero
    // bytes followed by a 1 on a little-endian host, the same bytes that emit_u64 forms with
    // shifts.
    if constexpr (std::endian::native == std::endian::little) value = __builtin_bswap64(value);
    std::memcpy(bytes_.data() + used_, &value, sizeof value);
    used_ += sizeof value;
  }

  void f64(double value) { u64(canonical_bits(value)); }

  // A run of values, converted a chunk at a time in one tight loop.
  void f64s(std::span<const double> values) {
    while (!values.empty()) {
      if (used_ == bytes_.size()) flush();
      // After the flush above there is room for at least one value, so each pass makes progress.
      // Ten values with room left for four are split into four, a flush, and then the rest as room
      // allows.
      const std::size_t take = std::min(values.size(), (bytes_.size() - used_) / 8);
      std::uint8_t* out = bytes_.data() + used_;
      for (std::size_t i = 0; i < take; ++i) {
        std::uint64_t bits = canonical_bits(values[i]);
        if constexpr (std::endian::native == std::endian::little) bits = __builtin_bswap64(bits);
        std::memcpy(out + 8 * i, &bits, sizeof bits);
      }
      used_ += 8 * take;
      values = values.subspan(take);
    }
  }

  // `count` values +0.0. Long runs (the unstored entries of a sparse matrix) reach the sink as whole blocks of
  // zero bytes, so that expanding a sparse matrix costs what hashing its bytes costs.
  void zeros(std::size_t count) {
    static constexpr std::array<std::uint8_t, 65536> kZeroBlock{};
    constexpr std::size_t kBlockValues = kZeroBlock.size() / 8;
    while (count > 0) {
      if (used_ == bytes_.size()) flush();
      if (used_ == 0 && count >= kBlockValues) {
        encoder_->emit(kZeroBlock);
        count -= kBlockValues;
        continue;
      }
      const std::size_t take = std::min(count, (bytes_.size() - used_) / 8);
      std::memset(bytes_.data() + used_, 0, 8 * take);
      used_ += 8 * take;
      count -= take;
    }
  }

  // A CSR matrix expanded row by row: each row's sorted stored columns, 0.0 for every column in between.
  // Throws std::invalid_argument for arrays that no validated matrix has (the encoder never reads outside them).
  void csr(const numeric::CsrView& matrix) {
    if (matrix.offsets.size() != matrix.rows + 1 || matrix.indices.size() != matrix.values.size()) {
      throw std::invalid_argument("canonical encoding needs validated sparse matrices");
    }
    for (std::size_t row = 0; row < matrix.rows; ++row) {
      const std::size_t first = matrix.offsets[row];
      const std::size_t last = matrix.offsets[row + 1];
      if (first > last || last > matrix.values.size()) {
        throw std::invalid_argument("canonical encoding needs validated sparse matrices");
      }
      std::size_t next_col = 0;
      for (std::size_t k = first; k < last; ++k) {
        const std::size_t col = matrix.indices[k];
        if (col < next_col || col >= matrix.cols) {
          throw std::invalid_argument("canonical encoding needs validated sparse matrices");
        }
        zeros(col - next_col);
        f64(matrix.values[k]);
        next_col = col + 1;
      }
      zeros(matrix.cols - next_col);
    }
  }

  void flush() {
    // An empty chunk needs no special case, since emit ignores an empty span. After a failure emit
    // drops the bytes as well.
    encoder_->emit(std::span<const std::uint8_t>(bytes_.data(), used_));
    used_ = 0;
  }

 private:
  static_assert(kChunkBytes % 8 == 0, "a chunk holds whole values");
  CanonicalEncoder* encoder_;
  std::array<std::uint8_t, kChunkBytes> bytes_;
  std::size_t used_ = 0;
};

std::string_view limit_message(IdentityLimit limit) {
  switch (limit) {
    case IdentityLimit::vector_width:
      return "canonical vector width overflow";
    case IdentityLimit::matrix_width:
      return "canonical matrix width overflow";
    case IdentityLimit::stream_bytes:
      return "canonical problem exceeds SHA-256 byte count";
    case IdentityLimit::hash_bytes:
      return "SHA-256 byte count exceeds its bit-length encoding";
  }
  // Reached only by a value that is none of the enumerators. The switch has no default label, so a
  // compiler can warn when a new limit lacks its message.
  throw std::logic_error("unknown identity limit");
}

// `written` never exceeds the bound, so the subtraction cannot wrap and no sum is ever formed.
std::optional<IdentityLimit> check_write(std::uint64_t written, std::uint64_t size) {
  // Reaching the bound exactly is allowed. With 3 bytes left a write of 3 passes and a write of 4
  // is refused.
  if (written > kMaxStreamBytes || size > kMaxStreamBytes - written) return IdentityLimit::stream_bytes;
  return std::nullopt;
}

std::optional<IdentityLimit> check_vector_body(std::uint64_t written, std::uint64_t count) {
  // The count is bounded before it is multiplied, because 8 · count can wrap: 2^61 values would
  // come out as 0 bytes and pass the stream check.
  if (count > kMaxBodyWidth) return IdentityLimit::vector_width;
  return check_write(written, 8 * count);
}

std::optional<IdentityLimit> check_matrix_body(std::uint64_t written, std::uint64_t rows, std::uint64_t cols) {
  // Without columns there is no body, whatever the number of rows. Returning here also keeps the
  // next line from dividing by zero.
  if (cols == 0) return check_write(written, 0);
  // Tests rows · cols against the bound without forming the product. With a bound of 10 and 3
  // columns, 10 / 3 is 3, so 4 rows are refused, and 12 would indeed exceed 10.
  if (rows > kMaxBodyWidth / cols) return IdentityLimit::matrix_width;
  // rows × cols ≤ kMaxBodyWidth here, so eight bytes per value fit in 64 bits.
  return check_write(written, 8 * rows * cols);
}

std::optional<IdentityLimit> check_hash_length(std::uint64_t hashed, std::uint64_t size) {
  // The same arithmetic as check_write with its own limit value, so the caller can tell a refusal
  // by the hash from one by the encoder.
  if (hashed > kMaxStreamBytes || size > kMaxStreamBytes - hashed) return IdentityLimit::hash_bytes;
  return std::nullopt;
}

// SHA-256 from a library context of our own that holds only OpenSSL's built-in default provider, loaded
// explicitly. The machine's OpenSSL configuration (openssl.cnf, OPENSSL_CONF) governs only the process-wide
// default context, so it can neither remove nor replace the digest. Fetched once, on first use (a failure
// throws and the next use tries again), then shared read-only by every thread; the context and the
// algorithm stay until the process ends.
namespace {

const EVP_MD* sha256_algorithm() {
  // A function-local static is initialised by one thread while others wait, so concurrent first
  // uses do not fetch twice.
  static const EVP_MD* const algorithm = [] {
    OSSL_LIB_CTX* library = OSSL_LIB_CTX_new();
    if (library == nullptr) throw std::runtime_error("SHA-256 could not be initialised");
    EVP_MD* fetched = nullptr;
    if (OSSL_PROVIDER_load(library, "default") != nullptr) {
      fetched = EVP_MD_fetch(library, "SHA256", nullptr);
    }
    if (fetched == nullptr) {
      // Covers both a provider that did not load and a digest that was not found. The context is
      // released because the next attempt creates a new one.
      OSSL_LIB_CTX_free(library);
      throw std::runtime_error("SHA-256 could not be initialised");
    }
    return fetched;
  }();
  return algorithm;
}

}  // namespace

Sha256::Sha256() {
  const EVP_MD* algorithm = sha256_algorithm();
  context_ = EVP_MD_CTX_new();
  if (context_ == nullptr) throw std::runtime_error("SHA-256 context could not be created");
  if (EVP_DigestInit_ex(context_, algorithm, nullptr) != 1) {
    // The destructor does not run when a constructor throws, so the context must be freed by hand
    // here.
    EVP_MD_CTX_free(context_);
    throw std::runtime_error("SHA-256 could not be initialised");
  }
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

std::optional<IdentityLimit> Sha256::update(std::span<const std::uint8_t> bytes) {
  // Taking the digest finalises the OpenSSL context, which then accepts no more data, so a late
  // update is a programming error.
  if (finished_) throw std::logic_error("SHA-256 updated after its digest was taken");
  // A refused update leaves both the context and the count as they were.
  if (auto limit = check_hash_length(byte_count_, bytes.size())) return limit;
  if (bytes.empty()) return std::nullopt;
  if (EVP_DigestUpdate(context_, bytes.data(), bytes.size()) != 1) {
    throw std::runtime_error("SHA-256 update failed");
  }
  // Counted only after OpenSSL has taken the bytes. HashSink adds its waiting bytes to this number
  // for its own length check.
  byte_count_ += bytes.size();
  return std::nullopt;
}

Sha256Digest Sha256::finish() {
  if (finished_) throw std::logic_error("SHA-256 digest taken twice");
  // Set before the OpenSSL call, so a finalisation that fails cannot be tried again on a spent
  // context.
  finished_ = true;
  Sha256Digest digest{};
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size()) {
    throw std::runtime_error("SHA-256 finalisation failed");
  }
  return digest;
}

std::string hex_digest(const Sha256Digest& digest) {
  static constexpr char kAlphabet[] = "0123456789abcdef";
  std::string text(2 * digest.size(), '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    // The high half of the byte comes first, so 0xA7 becomes "a7".
    text[2 * i] = kAlphabet[digest[i] >> 4];
    text[2 * i + 1] = kAlphabet[digest[i] & 0x0F];
  }
  return text;
}

bool CanonicalEncoder::admit(std::optional<IdentityLimit> limit) {
  // The first failure is kept and later limits do not replace it, so the reported reason is the
  // one that stopped the stream. Callers can therefore write a length and a body in sequence and
  // test only once.
  if (failure_) return false;
  if (limit) {
    failure_ = limit;
    return false;
  }
  return true;
}

void CanonicalEncoder::emit(std::span<const std::uint8_t> bytes) {
  if (failure_ || bytes.empty()) return;
  // A limit reported by the sink becomes the encoder's own failure. The byte count grows only for
  // bytes that the sink has accepted.
  if (auto limit = sink_->write(bytes)) {
    failure_ = limit;
    return;
  }
  bytes_written_ += bytes.size();
}

void CanonicalEncoder::emit_u64(std::uint64_t value) {
  std::array<std::uint8_t, 8> bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // The shift runs from 56 down to 0, which puts the most significant byte first. The value 258
    // ends in the bytes 1 and 2.
    bytes[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  }
  emit(bytes);
}

void CanonicalEncoder::write_byte(std::uint8_t value) {
  if (!admit(check_write(bytes_written_, 1))) return;
  emit(std::span<const std::uint8_t>(&value, 1));
}

void CanonicalEncoder::write_flag(bool value) { write_byte(value ? 1 : 0); }

void CanonicalEncoder::write_u64(std::uint64_t value) {
  if (!admit(check_write(bytes_written_, 8))) return;
  emit_u64(value);
}

void CanonicalEncoder::write_f64(double value) {
  if (!admit(check_write(bytes_written_, 8))) return;
  // Uses the same conversion as the vector path, so a single number and a vector element are
  // written alike.
  emit_u64(canonical_bits(value));
}

void CanonicalEncoder::write_text(std::string_view text) {
  write_u64(text.size());
  // If writing the length has failed, admit returns false here and the text is skipped too.
  if (!admit(check_write(bytes_written_, text.size()))) return;
  emit(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void CanonicalEncoder::write_u64_list(std::span<const std::size_t> values) {
  write_u64(values.size());
  // The whole body is checked at once before any of it is converted. The count is already in the
  // stream by then, which does no harm because a failed encoder yields no identity.
  if (!admit(check_vector_body(bytes_written_, values.size()))) return;
  Chunk chunk(*this);
  for (std::size_t value : values) chunk.u64(value);
  chunk.flush();
}

void CanonicalEncoder::write_f64_vector(std::span<const double> values) {
  write_u64(values.size());
  if (!admit(check_vector_body(bytes_written_, values.size()))) return;
  Chunk chunk(*this);
  chunk.f64s(values);
  chunk.flush();
}

void CanonicalEncoder::write_matrix(const numeric::AuthoredDenseMatrix& matrix) {
  write_u64(matrix.rows);
  write_u64(matrix.cols);
  // The limits come before the comparison with the stored values, so an oversized shape is
  // reported as a limit, and the product below cannot wrap for an admitted one.
  if (!admit(check_matrix_body(bytes_written_, matrix.rows, matrix.cols))) return;
  // The limits hold, so rows × cols does not overflow.
  if (matrix.values.size() != matrix.rows * matrix.cols) {
    throw std::invalid_argument("canonical encoding needs matrices whose values match their shape");
  }
  Chunk chunk(*this);
  chunk.f64s(matrix.values);
  chunk.flush();
}

void CanonicalEncoder::write_matrix(const numeric::Matrix& matrix) {
  const std::size_t rows = matrix.rows();
  const std::size_t cols = matrix.cols();
  write_u64(rows);
  write_u64(cols);
  if (!admit(check_matrix_body(bytes_written_, rows, cols))) return;
  if (rows == 0 || cols == 0) return;
  const numeric::MatrixView view = matrix.view();
  Chunk chunk(*this);
  if (const auto* csr = std::get_if<numeric::CsrView>(&view)) {
    chunk.csr(*csr);
  } else {
    // Row-major order whatever the storage layout; gapless row-major storage is that order already.
    const numeric::DenseView& dense = std::get<numeric::DenseView>(view);
    if (dense.col_stride == 1 && dense.row_stride == static_cast<std::ptrdiff_t>(cols)) {
      chunk.f64s(std::span<const double>(dense.data, rows * cols));
      chunk.flush();
      return;
    }
    for (std::size_t row = 0; row < rows; ++row) {
      const double* start = dense.data + static_cast<std::ptrdiff_t>(row) * dense.row_stride;
      for (std::size_t col = 0; col < cols; ++col) chunk.f64(start[static_cast<std::ptrdiff_t>(col) * dense.col_stride]);
    }
  }
  chunk.flush();
}

void CanonicalEncoder::write_matrix(const numeric::CsrMatrix& matrix) {
  write_u64(matrix.rows);
  write_u64(matrix.cols);
  if (!admit(check_matrix_body(bytes_written_, matrix.rows, matrix.cols))) return;
  if (matrix.rows == 0 || matrix.cols == 0) return;
  Chunk chunk(*this);
  chunk.csr(numeric::CsrView{matrix.rows, matrix.cols, matrix.offsets, matrix.indices, matrix.values});
  chunk.flush();
}

void encode_problem(CanonicalEncoder& encoder, const ProblemDefinition& definition,
                    std::span<const ContentBinding> sorted_bindings) {
  if (!definition.model) throw std::invalid_argument("canonical encoding needs a model");
  const model::SystemModel& model = *definition.model;
  // "QEL-PROBLEM" and a zero byte, the format version 1 as a big-endian 32-bit value, then a zero byte.
  static constexpr std::array<std::uint8_t, 17> kHeader = {'Q', 'E', 'L', '-', 'P', 'R', 'O', 'B', 'L',
                                                           'E', 'M', 0,   0,   0,   0,   1,   0};
  for (std::uint8_t byte : kHeader) encoder.write_byte(byte);
  encoder.write_u64(model.state_dimension);
  encoder.write_u64(model.input_dimension);
  encoder.write_u64(model.external_dimension);
  encoder.write_f64_vector(definition.state_times);
  write_dynamics(encoder, model.dynamics);
  write_channels(encoder, model.channels);
  write_initial(encoder, definition.initial);
  write_controls(encoder, definition.controls);
  write_domains(encoder, definition.states);
  write_temporal(encoder, definition.temporal);
  write_external(encoder, definition.external);
  encoder.write_flag(definition.information != InformationPattern::observation_free);
  write_objective(encoder, definition.objective);
  write_stage_costs(encoder, definition.stage_cost);
  encoder.write_byte(0);
  write_bindings(encoder, sorted_bindings);
}

std::variant<std::string, IdentityLimit> problem_identity(const ProblemDefinition& definition,
                                                          std::span<const ContentBinding> sorted_bindings) {
  Sha256 hash;
  HashSink sink(hash);
  CanonicalEncoder encoder(sink);
  encode_problem(encoder, definition, sorted_bindings);
  // Checked before the digest is taken: a stream that stopped at a limit is incomplete and must
  // not become an identity.
  if (auto limit = encoder.failure()) return *limit;
  // Up to a full buffer of bytes may still be waiting in the sink. Without this step the digest
  // would miss the end of the stream, and a small problem might not reach the hash at all.
  if (auto limit = sink.flush()) return *limit;
  std::string text(kIdentityPrefix);
  text += hex_digest(hash.finish());
  return text;
}

}  // namespace qel::problem
