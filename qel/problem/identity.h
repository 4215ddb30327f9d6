// The canonical identity of a problem: a fixed byte encoding of its mathematical content and its content
// bindings, streamed into SHA-256, and the identity text "qel.problem.v1.sha256:" + 64 lower-case hex digits.
//
// Names, set identities, coordinate labels, representation identifiers, affine-dimension claims, the
// objective policy and the storage format of matrices never enter the encoding, so problems that differ
// only in those share one identity. The encoder writes each primitive straight to a `ByteSink` (the hash,
// or a test's capture) and never builds a buffer of the whole problem: vector and matrix bodies are
// converted in bounded chunks, and the hash takes its input through a bounded buffer, so memory stays
// constant whatever the problem's size. Before every write and every vector or matrix body it checks the
// four size limits that keep the stream's bit length within SHA-256's 64-bit length field; the first limit
// hit abandons the stream and is reported as a value, never thrown.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "qel/model/system_model.h"
#include "qel/numeric/matrix.h"
#include "qel/problem/components.h"
#include "qel/problem/problem_definition.h"
#include "qel/problem/stage_domain.h"

struct evp_md_ctx_st;

namespace qel::problem {

inline constexpr std::string_view kIdentityPrefix = "qel.problem.v1.sha256:";
inline constexpr std::size_t kIdentityTextLength = kIdentityPrefix.size() + 64;

// The largest byte count of a stream whose bit length fits a 64-bit field.
inline constexpr std::uint64_t kMaxStreamBytes = (std::uint64_t{1} << 61) - 1;
// The largest element count of one vector or matrix body.
inline constexpr std::uint64_t kMaxBodyWidth = (std::uint64_t{1} << 58) - 1;

// The byte that introduces the stage-cost record after the objective. The stream of a problem without stage
// costs has the zero separator there, so its bytes, and its identity, are those of a problem of the format
// before stage costs existed.
inline constexpr std::uint8_t kStageCostMarker = 1;

// Which size limit stopped an encoding.
enum class IdentityLimit : std::int32_t {
  vector_width = 0,  // "canonical vector width overflow"
  matrix_width = 1,  // "canonical matrix width overflow"
  stream_bytes = 2,  // "canonical problem exceeds SHA-256 byte count"
  hash_bytes = 3,    // "SHA-256 byte count exceeds its bit-length encoding"
};

// The fixed message of a limit; throws std::logic_error("unknown identity limit") outside the table.
[[nodiscard]] std::string_view limit_message(IdentityLimit limit);

// The limit rules as plain arithmetic on counts, so that sizes no machine can hold can be checked without
// building them. `written` is the number of bytes already in the stream (at most kMaxStreamBytes).
//
// A write of `size` more bytes: stream_bytes when the total would exceed kMaxStreamBytes.
[[nodiscard]] std::optional<IdentityLimit> check_write(std::uint64_t written, std::uint64_t size);
// A body of `count` eight-byte values: vector_width when count > kMaxBodyWidth, then stream_bytes.
[[nodiscard]] std::optional<IdentityLimit> check_vector_body(std::uint64_t written, std::uint64_t count);
// A rows × cols body: matrix_width when cols ≠ 0 and rows > kMaxBodyWidth ÷ cols, then stream_bytes.
[[nodiscard]] std::optional<IdentityLimit> check_matrix_body(std::uint64_t written, std::uint64_t rows,
                                                             std::uint64_t cols);
// The hash's own message length: hash_bytes when `hashed` + `size` would exceed kMaxStreamBytes.
[[nodiscard]] std::optional<IdentityLimit> check_hash_length(std::uint64_t hashed, std::uint64_t size);

// Incremental SHA-256 (FIPS 180-4) that keeps its own message length. Throws std::runtime_error only when
// the underlying digest library cannot run (out of resources).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  // Appends `bytes` to the message; hash_bytes, with nothing appended, when the message would grow past
  // kMaxStreamBytes. Throws std::logic_error after `finish`.
  [[nodiscard]] std::optional<IdentityLimit> update(std::span<const std::uint8_t> bytes);
  // The digest of everything appended. Throws std::logic_error when called twice.
  [[nodiscard]] Sha256Digest finish();
  [[nodiscard]] std::uint64_t byte_count() const { return byte_count_; }

 private:
  evp_md_ctx_st* context_ = nullptr;
  std::uint64_t byte_count_ = 0;
  bool finished_ = false;
};

// 64 lower-case hexadecimal digits, high nibble first.
[[nodiscard]] std::string hex_digest(const Sha256Digest& digest);

// Where the canonical stream goes. A sink may refuse bytes with a limit, which stops the stream.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  [[nodiscard]] virtual std::optional<IdentityLimit> write(std::span<const std::uint8_t> bytes) = 0;

 protected:
  ByteSink() = default;
  ByteSink(const ByteSink&) = default;
  ByteSink& operator=(const ByteSink&) = default;
};

// Writes the canonical primitives to a sink and counts the bytes written. After the first limit failure
// every further write is dropped, so a caller checks `failure` once at the end.
class CanonicalEncoder {
 public:
  explicit CanonicalEncoder(ByteSink& sink) : sink_(&sink) {}

  void write_byte(std::uint8_t value);
  void write_flag(bool value);  // 1 or 0
  void write_u64(std::uint64_t value);  // big-endian
  void write_f64(double value);  // bit pattern as a big-endian u64, −0.0 written as +0.0
  void write_text(std::string_view text);  // u64 length, then the bytes
  void write_u64_list(std::span<const std::size_t> values);  // u64 count, then each value
  void write_f64_vector(std::span<const double> values);  // u64 count, then each value
  // u64 rows, u64 cols, then the values in row-major order. Throws std::invalid_argument when the value
  // count differs from rows × cols (the matrix was never validated); the limits are checked first.
  void write_matrix(const numeric::AuthoredDenseMatrix& matrix);
  // Dense handles read coefficient by coefficient; CSR handles expanded with 0.0 for entries not stored.
  void write_matrix(const numeric::Matrix& matrix);
  // An authored CSR matrix expanded the same way, so it encodes as the dense matrix of the same values.
  // Throws std::invalid_argument for arrays that no validated CSR matrix has; the limits are checked first.
  void write_matrix(const numeric::CsrMatrix& matrix);

  [[nodiscard]] std::uint64_t bytes_written() const { return bytes_written_; }
  [[nodiscard]] std::optional<IdentityLimit> failure() const { return failure_; }
  [[nodiscard]] bool failed() const { return failure_.has_value(); }

 private:
  // Bodies (vectors, lists, matrices) are converted into chunks of this many bytes before they reach the
  // sink, so that the sink sees few large writes; a chunk the sink refuses is dropped whole.
  static constexpr std::size_t kChunkBytes = 4096;
  class Chunk;
  friend class Chunk;

  [[nodiscard]] bool admit(std::optional<IdentityLimit> limit);
  void emit(std::span<const std::uint8_t> bytes);
  void emit_u64(std::uint64_t value);

  ByteSink* sink_;
  std::uint64_t bytes_written_ = 0;
  std::optional<IdentityLimit> failure_;
};

// Writes the canonical stream of a problem: header, model dimensions, state times, dynamics, observation
// channels, initial condition, controls, state domains, temporal block, external description, information
// pattern, objective, the stage costs when present, separator, then the bindings in the order given (the
// caller sorts them by key).
//
// The stage costs, present only when the problem has them: the byte kStageCostMarker (1), then the
// form's tag byte (0 one cost for every stage, followed by that cost; 1 one per stage, followed by
// u64 count and the costs in stage order). Each cost: its tag byte, then for a quadratic (1) the matrices
// Q, S, R, and for both kinds (0 linear, 1 quadratic) the f64 vectors q and r and the f64 c.
// `definition` must have passed publication's checks; a definition whose model is missing, whose set
// domains are not native sets, whose authored matrices disagree with their shapes or whose binding has no
// content is a programming error (std::invalid_argument).
void encode_problem(CanonicalEncoder& encoder, const ProblemDefinition& definition,
                    std::span<const ContentBinding> sorted_bindings);

// The identity text of a validated definition and its bindings sorted by key, or the limit that stopped the
// stream. Same preconditions as `encode_problem`.
[[nodiscard]] std::variant<std::string, IdentityLimit> problem_identity(const ProblemDefinition& definition,
                                                                        std::span<const ContentBinding> sorted_bindings);

}  // namespace qel::problem
