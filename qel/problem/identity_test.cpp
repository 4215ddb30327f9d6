#include "qel/problem/identity.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "qel/problem/problem_test_support.h"

namespace qel::problem {
namespace {

using namespace test_support;

constexpr std::uint64_t kU64Max = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kBytes = kMaxStreamBytes;  // 2^61 − 1
constexpr std::uint64_t kWidth = kMaxBodyWidth;    // 2^58 − 1

std::vector<std::uint8_t> ascii_bytes(const std::string& text) { return {text.begin(), text.end()}; }

// Feeds `message` in pieces whose sizes cycle through an uneven pattern (empty pieces included).
Sha256Digest hash_in_pieces(const std::vector<std::uint8_t>& message) {
  static constexpr std::array<std::size_t, 9> kPieces = {1, 0, 7, 64, 3, 55, 129, 63, 1000};
  Sha256 hash;
  std::size_t at = 0;
  for (std::size_t i = 0; at < message.size(); ++i) {
    const std::size_t size = std::min(kPieces[i % kPieces.size()], message.size() - at);
    EXPECT_FALSE(hash.update(std::span<const std::uint8_t>(message).subspan(at, size)));
    at += size;
  }
  EXPECT_EQ(hash.byte_count(), message.size());
  return hash.finish();
}

// The streaming hash gives the FIPS 180-4 digests whatever the split of the message into pieces.
TEST(Sha256, MatchesTheStandardTestVectorsFedInUnevenPieces) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> message;
    const char* digest;
  };
  const Case cases[] = {
      {"empty", {}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", ascii_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"448 bits", ascii_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {"a million a", std::vector<std::uint8_t>(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex_digest(hash_in_pieces(c.message)), c.digest);
    EXPECT_EQ(hex_digest(make_content_bytes(c.message)->digest()), c.digest);
  }
}

// A digest is taken once; using the hash afterwards is a programming error, not a silent wrong digest.
TEST(Sha256, RejectsUseAfterTheDigestWasTaken) {
  Sha256 hash;
  (void)hash.finish();
  const std::array<std::uint8_t, 1> byte = {1};
  EXPECT_THROW((void)hash.update(byte), std::logic_error);
  EXPECT_THROW((void)hash.finish(), std::logic_error);
}

// CTest runs this program once more with OPENSSL_CONF naming a configuration that activates only the null
// provider, and QEL_OPENSSL_NULL_PROVIDER set. Under it the process's default context offers no SHA-256,
// yet the digest, taken from a library context of its own, still works (the test vectors and pinned
// identities of this program are run the same way).
TEST(Sha256, IndependentOfTheOpenSslConfiguration) {
  if (std::getenv("QEL_OPENSSL_NULL_PROVIDER") == nullptr) {
    GTEST_SKIP() << "run by CTest under the null-provider configuration";
  }
  EVP_MD* from_default_context = EVP_MD_fetch(nullptr, "SHA256", nullptr);
  EXPECT_EQ(from_default_context, nullptr) << "the null-provider configuration did not take effect";
  EVP_MD_free(from_default_context);

  Sha256 hash;
  ASSERT_FALSE(hash.update(ascii_bytes("abc")));
  EXPECT_EQ(hex_digest(hash.finish()), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

// Hexadecimal digits are lower case, high nibble first, two per byte.
TEST(HexDigest, WritesLowerCaseHighNibbleFirst) {
  Sha256Digest digest{};
  for (std::size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<std::uint8_t>(i * 8 + 1);
  digest[0] = 0x0f;
  digest[31] = 0xf0;
  EXPECT_EQ(hex_digest(digest), "0f09111921293139414951596169717981899199a1a9b1b9c1c9d1d9e1e9f1f0");
}

// The four limit rules at their boundaries, including counts whose naive products or sums wrap around.
TEST(IdentityLimits, ArithmeticAtTheBoundaries) {
  using L = std::optional<IdentityLimit>;
  const L ok;
  const L vector = IdentityLimit::vector_width;
  const L matrix = IdentityLimit::matrix_width;
  const L bytes = IdentityLimit::stream_bytes;
  const L hash = IdentityLimit::hash_bytes;
  struct Case {
    const char* name;
    std::function<L()> check;
    L expected;
  };
  const Case cases[] = {
      {"write fills the stream exactly", [] { return check_write(0, kBytes); }, ok},
      {"write one past the stream", [] { return check_write(1, kBytes); }, bytes},
      {"nothing more on a full stream", [] { return check_write(kBytes, 0); }, ok},
      {"one byte on a full stream", [] { return check_write(kBytes, 1); }, bytes},
      {"write size that would wrap", [] { return check_write(16, kU64Max); }, bytes},
      {"widest vector on an almost empty stream", [] { return check_vector_body(7, kWidth); }, ok},
      {"widest vector one byte too late", [] { return check_vector_body(8, kWidth); }, bytes},
      {"vector one wider than allowed", [] { return check_vector_body(0, kWidth + 1); }, vector},
      {"vector whose byte count would wrap", [] { return check_vector_body(0, kU64Max / 8 + 1); }, vector},
      {"small vector on a nearly full stream", [] { return check_vector_body(kBytes - 16, 2); }, ok},
      {"small vector past a nearly full stream", [] { return check_vector_body(kBytes - 16, 3); }, bytes},
      {"widest single column", [] { return check_matrix_body(7, kWidth, 1); }, ok},
      {"widest single column one byte too late", [] { return check_matrix_body(8, kWidth, 1); }, bytes},
      {"widest single row", [] { return check_matrix_body(0, 1, kWidth); }, ok},
      {"2^29 by 2^29", [] { return check_matrix_body(0, std::uint64_t{1} << 29, std::uint64_t{1} << 29); }, matrix},
      {"2^29 by 2^29 - 1", [] { return check_matrix_body(0, std::uint64_t{1} << 29, (std::uint64_t{1} << 29) - 1); },
       ok},
      {"product that wraps to zero", [] { return check_matrix_body(0, std::uint64_t{1} << 32, std::uint64_t{1} << 32); },
       matrix},
      {"two rows of 2^57", [] { return check_matrix_body(0, 2, std::uint64_t{1} << 57); }, matrix},
      {"huge rows, no columns", [] { return check_matrix_body(0, kU64Max, 0); }, ok},
      {"no rows, huge columns", [] { return check_matrix_body(0, 0, kU64Max); }, ok},
      {"hash fills its length exactly", [] { return check_hash_length(0, kBytes); }, ok},
      {"hash one byte past its length", [] { return check_hash_length(kBytes, 1); }, hash},
      {"hash size that would wrap", [] { return check_hash_length(5, kU64Max); }, hash},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.check(), c.expected);
  }
  EXPECT_EQ(limit_message(IdentityLimit::vector_width), "canonical vector width overflow");
  EXPECT_EQ(limit_message(IdentityLimit::matrix_width), "canonical matrix width overflow");
  EXPECT_EQ(limit_message(IdentityLimit::stream_bytes), "canonical problem exceeds SHA-256 byte count");
  EXPECT_EQ(limit_message(IdentityLimit::hash_bytes), "SHA-256 byte count exceeds its bit-length encoding");
  EXPECT_THROW((void)limit_message(static_cast<IdentityLimit>(4)), std::logic_error);
}

std::vector<std::uint8_t> encoded(const std::function<void(CanonicalEncoder&)>& write) {
  CaptureSink sink;
  CanonicalEncoder encoder(sink);
  write(encoder);
  EXPECT_FALSE(encoder.failed());
  EXPECT_EQ(encoder.bytes_written(), sink.bytes().size());
  return sink.bytes();
}

// A column-major dense matrix, so that reading stored values in storage order would give the transpose.
numeric::Matrix column_major_2x3() {
  // Column-major values of [[1, 2, 3], [4, 5, 6]].
  static const double values[] = {1.0, 4.0, 2.0, 5.0, 3.0, 6.0};
  const numeric::DenseView view{values, 6, 2, 3, 1, 2, numeric::DenseLayout::column_major};
  return unwrap(numeric::detail::make_dense_view_matrix(view));
}

// Each primitive writes exactly its bytes: big-endian counts, −0.0 as +0.0, matrices row-major whatever their
// storage, CSR gaps as 0.0, empty matrices as their two counts.
TEST(CanonicalEncoder, PrimitiveEncodings) {
  const std::uint64_t k123 = 0x0123456789ABCDEF;
  struct Case {
    const char* name;
    std::function<void(CanonicalEncoder&)> write;
    std::vector<std::uint8_t> expected;
  };
  const Case cases[] = {
      {"byte", [](CanonicalEncoder& e) { e.write_byte(0xA7); }, Bytes().byte(0xA7).data()},
      {"flags", [](CanonicalEncoder& e) { e.write_flag(true); e.write_flag(false); }, Bytes().hex("0100").data()},
      {"u64 big-endian", [k123](CanonicalEncoder& e) { e.write_u64(k123); }, Bytes().hex("0123456789abcdef").data()},
      {"f64 one", [](CanonicalEncoder& e) { e.write_f64(1.0); }, Bytes().hex("3ff0000000000000").data()},
      {"f64 negative zero", [](CanonicalEncoder& e) { e.write_f64(-0.0); }, Bytes().hex("0000000000000000").data()},
      {"f64 smallest subnormal", [](CanonicalEncoder& e) { e.write_f64(std::numeric_limits<double>::denorm_min()); },
       Bytes().hex("0000000000000001").data()},
      {"f64 negative smallest subnormal",
       [](CanonicalEncoder& e) { e.write_f64(-std::numeric_limits<double>::denorm_min()); },
       Bytes().hex("8000000000000001").data()},
      {"text", [](CanonicalEncoder& e) { e.write_text("k:1"); }, Bytes().hex("0000000000000003").ascii("k:1").data()},
      {"empty text", [](CanonicalEncoder& e) { e.write_text(""); }, Bytes().u64(0).data()},
      {"u64 list",
       [](CanonicalEncoder& e) {
         const std::vector<std::size_t> list = {1, kU64Max};
         e.write_u64_list(list);
       },
       Bytes().u64(2).u64(1).hex("ffffffffffffffff").data()},
      {"f64 vector of negative zero",
       [](CanonicalEncoder& e) {
         const std::vector<double> v = {-0.0};
         e.write_f64_vector(v);
       },
       Bytes().hex("0000000000000001").hex("0000000000000000").data()},
      {"authored 2x1",
       [](CanonicalEncoder& e) { e.write_matrix(numeric::AuthoredDenseMatrix{2, 1, {1.0, -1.0}}); },
       Bytes().hex("0000000000000002").hex("0000000000000001").hex("3ff0000000000000").hex("bff0000000000000").data()},
      {"authored 0x3", [](CanonicalEncoder& e) { e.write_matrix(numeric::AuthoredDenseMatrix{0, 3, {}}); },
       Bytes().u64(0).u64(3).data()},
      {"dense 2x1 handle", [](CanonicalEncoder& e) { e.write_matrix(dense(2, 1, {1.0, -1.0})); },
       Bytes().u64(2).u64(1).f64(kOne).f64(kMinusOne).data()},
      {"column-major handle", [](CanonicalEncoder& e) { e.write_matrix(column_major_2x3()); },
       Bytes().u64(2).u64(3).f64(kOne).f64(kTwo).f64(kThree).f64(kFour).f64(0x4014000000000000).f64(0x4018000000000000)
           .data()},
      {"csr with gaps and an empty row",
       [](CanonicalEncoder& e) { e.write_matrix(csr(3, 3, {0, 1, 1, 3}, {1, 0, 2}, {-2.0, 4.0, -0.0})); },
       Bytes().u64(3).u64(3)
           .f64(kZero).f64(kMinusTwo).f64(kZero)
           .f64(kZero).f64(kZero).f64(kZero)
           .f64(kFour).f64(kZero).f64(kZero).data()},
      {"csr 0x2 handle", [](CanonicalEncoder& e) { e.write_matrix(csr(0, 2, {0}, {}, {})); },
       Bytes().u64(0).u64(2).data()},
      {"dense 2x0 handle", [](CanonicalEncoder& e) { e.write_matrix(dense(2, 0, {})); }, Bytes().u64(2).u64(0).data()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(encoded(c.write), c.expected);
  }
}

// The first limit abandons the stream: nothing more reaches the sink and the count stays where it stopped.
TEST(CanonicalEncoder, StopsAtTheFirstLimit) {
  struct Case {
    const char* name;
    numeric::AuthoredDenseMatrix matrix;  // declared shapes only: no values are ever read
    IdentityLimit limit;
  };
  const Case cases[] = {
      {"2^29 x 2^29", {std::size_t{1} << 29, std::size_t{1} << 29, {}}, IdentityLimit::matrix_width},
      {"2^32 x 2^32", {std::size_t{1} << 32, std::size_t{1} << 32, {}}, IdentityLimit::matrix_width},
      {"widest column after the counts", {kWidth, 1, {}}, IdentityLimit::stream_bytes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CaptureSink sink;
    CanonicalEncoder encoder(sink);
    encoder.write_matrix(c.matrix);
    EXPECT_EQ(encoder.failure(), c.limit);
    EXPECT_EQ(encoder.bytes_written(), 16u);
    const std::size_t writes = sink.writes();
    encoder.write_byte(1);
    encoder.write_text("more");
    encoder.write_matrix(numeric::AuthoredDenseMatrix{1, 1, {}});  // would throw if it were still read
    EXPECT_EQ(sink.writes(), writes);
    EXPECT_EQ(encoder.bytes_written(), 16u);
    EXPECT_EQ(encoder.failure(), c.limit);
  }
}

// A sink that refuses bytes (the hash past its length) stops the stream with the sink's own limit.
TEST(CanonicalEncoder, PassesOnTheSinksLimit) {
  CaptureSink sink(12);
  CanonicalEncoder encoder(sink);
  encoder.write_u64(1);
  encoder.write_u64(2);
  encoder.write_u64(3);
  EXPECT_EQ(encoder.failure(), IdentityLimit::hash_bytes);
  EXPECT_EQ(encoder.bytes_written(), 8u);
  EXPECT_EQ(sink.bytes(), Bytes().u64(1).data());
}

// Bodies longer than one conversion chunk keep every byte in order (−0.0 still written as +0.0), whatever
// the storage, and reach the sink in a few large writes rather than one write per value.
TEST(CanonicalEncoder, LongBodiesCrossChunkBoundaries) {
  std::vector<double> values(1537);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = i % 7 == 0 ? -0.0 : 0.25 * static_cast<double>(i) - 100;
  const auto bits = [](double v) { return std::bit_cast<std::uint64_t>(v == 0.0 ? 0.0 : v); };

  Bytes vector_bytes = Bytes().u64(values.size());
  for (double v : values) vector_bytes.f64(bits(v));
  // 53 × 29, column-major storage, read back row-major.
  const std::size_t rows = 53;
  const std::size_t cols = 29;
  std::vector<double> column_major(rows * cols);
  Bytes dense_bytes = Bytes().u64(rows).u64(cols);
  for (std::size_t i = 0; i < rows; ++i) {
    for (std::size_t j = 0; j < cols; ++j) {
      column_major[j * rows + i] = values[(i * cols + j) % values.size()];
      dense_bytes.f64(bits(values[(i * cols + j) % values.size()]));
    }
  }
  const numeric::DenseView view{column_major.data(), column_major.size(), rows, cols, 1,
                                static_cast<std::ptrdiff_t>(rows), numeric::DenseLayout::column_major};
  const numeric::Matrix by_column = unwrap(numeric::detail::make_dense_view_matrix(view));
  // A 40 × 700 CSR matrix with one stored value per row, the gaps written as zeros.
  std::vector<std::size_t> offsets = {0};
  std::vector<std::size_t> indices;
  std::vector<double> stored;
  Bytes csr_bytes = Bytes().u64(40).u64(700);
  for (std::size_t i = 0; i < 40; ++i) {
    indices.push_back((i * 37) % 700);
    stored.push_back(values[i + 1]);
    offsets.push_back(i + 1);
    for (std::size_t j = 0; j < 700; ++j) csr_bytes.f64(j == indices.back() ? bits(stored.back()) : kZero);
  }
  const numeric::Matrix sparse = csr(40, 700, offsets, indices, stored);

  CaptureSink sink;
  CanonicalEncoder encoder(sink);
  encoder.write_f64_vector(values);
  encoder.write_matrix(by_column);
  encoder.write_matrix(sparse);
  ASSERT_FALSE(encoder.failed());
  EXPECT_EQ(sink.bytes(), Bytes().append(vector_bytes.data()).append(dense_bytes.data()).append(csr_bytes.data()).data());
  EXPECT_EQ(encoder.bytes_written(), sink.bytes().size());
  // Counts are single writes; each body is cut into 4 KiB chunks.
  EXPECT_LE(sink.writes(), 5u + (sink.bytes().size() + 4095) / 4096 + 3);
}

// A matrix whose values do not match its declared shape was never validated: the encoder refuses to read it.
TEST(CanonicalEncoder, RefusesAnUnvalidatedAuthoredMatrix) {
  CaptureSink sink;
  CanonicalEncoder encoder(sink);
  EXPECT_THROW(encoder.write_matrix(numeric::AuthoredDenseMatrix{2, 2, {1.0}}), std::invalid_argument);
}

// An authored CSR matrix encodes as the dense matrix of the same values, whatever the length of its runs of
// unstored entries (runs of whole 64 KiB zero blocks and the pieces around them), and so does its handle.
TEST(CanonicalEncoder, AuthoredCsrMatrixEncodesAsItsDenseValues) {
  const std::size_t cols = 3 * 8192 + 5;
  numeric::CsrMatrix sparse{3, cols, {0, 2, 2, 5}, {1, cols - 1, 0, 8193, 8194}, {-0.0, 2.5, -1.0, 0x1p-1074, 7.0}};
  numeric::AuthoredDenseMatrix dense{3, cols, std::vector<double>(3 * cols, 0.0)};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t k = sparse.offsets[r]; k < sparse.offsets[r + 1]; ++k) {
      dense.values[r * cols + sparse.indices[k]] = sparse.values[k];
    }
  }
  const auto encoded = [](const auto& matrix) {
    CaptureSink sink;
    CanonicalEncoder encoder(sink);
    encoder.write_matrix(matrix);
    EXPECT_FALSE(encoder.failed());
    EXPECT_EQ(encoder.bytes_written(), sink.bytes().size());
    return sink.bytes();
  };
  const std::vector<std::uint8_t> expected = encoded(dense);
  EXPECT_EQ(encoded(sparse), expected);
  EXPECT_EQ(encoded(unwrap(numeric::make_csr_matrix(sparse))), expected);

  // The same matrix as a model's A, dense or CSR: one identity.
  ProblemDefinition with_dense = fixture_problem();
  auto dense_model = std::make_shared<model::SystemModel>(*with_dense.model);
  auto& record = std::get<model::DynamicsCoefficients>(dense_model->dynamics);
  record.a = {1, 1, {-0.0}};
  with_dense.model = dense_model;
  ProblemDefinition with_sparse = fixture_problem();
  auto sparse_model = std::make_shared<model::SystemModel>(*with_sparse.model);
  auto& sparse_record = std::get<model::DynamicsCoefficients>(sparse_model->dynamics);
  sparse_record.a = {};
  sparse_record.sparse.a = numeric::CsrMatrix{1, 1, {0, 0}, {}, {}};
  with_sparse.model = sparse_model;
  EXPECT_EQ(capture_stream(with_sparse, {}), capture_stream(with_dense, {}));
  EXPECT_EQ(problem_identity(with_sparse, {}), problem_identity(with_dense, {}));
}

// CSR arrays that no validated matrix has are refused before anything outside them is read.
TEST(CanonicalEncoder, RefusesAnUnvalidatedCsrMatrix) {
  const numeric::CsrMatrix cases[] = {
      {2, 3, {0, 1}, {0}, {1.0}},        // too few offsets
      {1, 3, {0, 2}, {0}, {1.0}},        // an offset past the entries
      {1, 3, {0, 2}, {2, 1}, {1.0, 1.0}},  // columns out of order
      {1, 3, {0, 1}, {3}, {1.0}},        // a column out of range
  };
  for (const numeric::CsrMatrix& matrix : cases) {
    CaptureSink sink;
    CanonicalEncoder encoder(sink);
    EXPECT_THROW(encoder.write_matrix(matrix), std::invalid_argument);
  }
}

const Bytes kHeader = Bytes().ascii("QEL-PROBLEM").byte(0).hex("00000001").byte(0);

Bytes unconstrained_1() { return Bytes().byte(1).u64(1); }
Bytes no_temporal() { return Bytes().byte(0); }

// The report program's problem, written out by hand; the second state domain and the temporal block vary.
std::vector<std::uint8_t> fixture_stream(const Bytes& second_state = unconstrained_1(),
                                         const Bytes& temporal = no_temporal()) {
  return Bytes()
      .append(kHeader.data())
      .u64(1).u64(1).u64(0)                    // n, m, p
      .u64(2).f64(kZero).f64(kOne)             // state times
      .byte(0)                                 // one dynamics record for every stage
      .u64(1).u64(1).f64(kZero)                // A
      .u64(1).u64(1).f64(kOne)                 // B
      .u64(1).u64(0)                           // E, 1 x 0
      .u64(1).f64(kZero)                       // offset
      .u64(0)                                  // no observation channels
      .byte(0).u64(1).f64(kTwo)                // known initial state [2]
      .byte(0).u64(1).byte(2).u64(1).f64(kThree)  // continuous controls: one fixed point [3]
      .u64(2).append(unconstrained_1().data()).append(second_state.data())
      .append(temporal.data())
      .byte(0)                                 // no external description
      .byte(0)                                 // observation-free
      .byte(0).u64(1).f64(kOne).f64(kZero)     // linear objective c = [1], offset 0
      .byte(0)
      .u64(0)                                  // no bindings
      .data();
}

constexpr const char* kFixtureIdentity =
    "qel.problem.v1.sha256:6bd170cc8b5b837b4a159c364aea5341360e2d919b4c2351dc6c8da67fd62f3e";

// The report program's problem encodes to the hand-written bytes and hashes to its pinned identity text.
TEST(CanonicalStream, ReportProblemByteByByte) {
  const ProblemDefinition definition = fixture_problem();
  const std::vector<std::uint8_t> expected = fixture_stream();
  EXPECT_EQ(capture_stream(definition, {}), expected);

  Sha256 hash;
  ASSERT_FALSE(hash.update(expected));
  const auto identity = problem_identity(definition, {});
  ASSERT_TRUE(std::holds_alternative<std::string>(identity));
  EXPECT_EQ(std::get<std::string>(identity), std::string(kIdentityPrefix) + hex_digest(hash.finish()));
  EXPECT_EQ(std::get<std::string>(identity), kFixtureIdentity);
  EXPECT_EQ(std::get<std::string>(identity).size(), kIdentityTextLength);
  EXPECT_EQ(kIdentityTextLength, 86u);
}

// A stream of many small writes and long bodies, several times the hash's input buffer, hashes to the digest
// of exactly the bytes the encoder writes.
TEST(CanonicalStream, LargeProblemHashesItsWholeStream) {
  const std::size_t rows = 5000;
  std::vector<double> a(rows);
  std::vector<double> b(rows);
  for (std::size_t i = 0; i < rows; ++i) {
    a[i] = i % 2 == 0 ? 1.0 : -1.0;
    b[i] = i % 2 == 0 ? 4.0 + static_cast<double>(i) : -2.0;
  }
  ProblemDefinition definition = fixture_problem();
  definition.states[1] = set_domain(unwrap(sets::make_h_polyhedron(
      set_definition("wide", 1), sets::HPolyhedron{dense(rows, 1, a), vec(b), dense(0, 1, {}), vec({})})));
  const std::vector<std::uint8_t> stream = capture_stream(definition, {});
  ASSERT_GT(stream.size(), 4u * 16384u);
  Sha256 hash;
  ASSERT_FALSE(hash.update(stream));
  const auto identity = problem_identity(definition, {});
  ASSERT_TRUE(std::holds_alternative<std::string>(identity));
  EXPECT_EQ(std::get<std::string>(identity), std::string(kIdentityPrefix) + hex_digest(hash.finish()));
}

// Every record kind of the stream, in order, against bytes written by hand.
TEST(CanonicalStream, EveryRecordKindByteByByte) {
  RichProblem rich = rich_problem();
  const std::vector<ContentBinding> sorted = {rich.bindings[1], rich.bindings[0]};
  const Bytes expected =
      Bytes()
          .append(kHeader.data())
          .u64(1).u64(2).u64(1)                       // n, m, p
          .u64(2).f64(kZero).f64(kHalf)               // state times
          .byte(1).u64(1)                             // one record per stage, T = 1 of them
          .u64(1).u64(1).f64(kOne)                    // A
          .u64(1).u64(2).f64(kHalf).f64(kZero)        // B, its −0.0 written as +0.0
          .u64(1).u64(1).f64(kTwo)                    // E
          .u64(1).f64(kZero)                          // offset
          .u64(1)                                     // one channel
          .byte(0)                                    // one observation record for every sample
          .u64(1).u64(1).f64(kOne)                    // C
          .u64(1).u64(2).f64(kZero).f64(kZero)        // Du
          .u64(1).u64(1).f64(kZero)                   // Dw
          .u64(1).u64(1).f64(kOne)                    // F
          .u64(1).f64(kZero)                          // offset −0.0
          .u64(2)                                     // two samples
          .u64(0).u64(0).byte(0).u64(0).byte(1).byte(0)        // x0, measured (0, state), available (0, input)
          .u64(1).u64(1).byte(0).u64(1).byte(0).byte(1).u64(0)  // x1, (1, state) twice, input stage 0
          .byte(1).byte(1)                            // quantified initial, existential
          .byte(3).u64(1).byte(0)                     // set of dimension 1, H content
          .u64(2).u64(1).f64(kOne).f64(kMinusOne)     // A (stored as CSR)
          .u64(2).f64(kFour).f64(kMinusTwo)           // b
          .u64(0).u64(1)                              // E, 0 x 1
          .u64(0)                                     // f
          .byte(2).u64(1).byte(1).u64(1)              // mixed controls: one unconstrained domain of dimension 1
          .u64(1).u64(2).u64(1).f64(kZero).u64(1).f64(kOne)  // catalogue d = 1, actions [0], [1]
          .u64(2)                                     // two state domains
          .byte(2).u64(1).f64(kTwo)                   // fixed point [2]
          .byte(3).u64(1).byte(4).u64(1).f64(kThree)  // singleton set [3]
          .byte(1).u64(1).u64(4)                      // temporal: 1 x 4
          .u64(2).u64(0).u64(2)                       // offsets
          .u64(2).u64(0).u64(3)                       // column indices
          .u64(2).f64(kOne).f64(kZero)                // values, the stored zero included
          .u64(1).byte(1).f64(kOne).byte(0)           // [1, +inf)
          .byte(3).byte(2).u64(1).byte(1).u64(1)      // adversarial, universal, one unconstrained domain
          .text("adv/semantics")
          .byte(1)                                    // observation-dependent
          .byte(1).u64(1).u64(1).f64(kTwo)            // quadratic: Q = [2]
          .u64(1).f64(kOne).f64(kHalf)                // c = [1], offset 0.5
          .byte(0)
          .u64(2)                                     // two bindings, ascending keys
          .text("adv/semantics").u64(3).hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad")
          .text("b").u64(0).hex("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(capture_stream(rich.definition, sorted), expected.data());
}

// Each native content tag writes its own body; the representation text and the set's name never appear.
TEST(CanonicalStream, EverySetContentTag) {
  const auto v = unwrap(sets::make_v_polyhedron(set_definition("v", 1), sets::VPolyhedron{dense(1, 1, {2.0}),
                                                                                          dense(1, 1, {-1.0})}));
  const auto empty = unwrap(sets::detail::make_empty_set(set_definition("e", 1)));
  const auto whole = unwrap(sets::detail::make_whole_space(set_definition("w", 1)));
  const auto single = unwrap(sets::make_singleton(set_definition("s", 1), vec({-0.0})));
  struct Case {
    const char* name;
    sets::NativeSet set;
    Bytes expected;
  };
  const Case cases[] = {
      {"h", interval_2_4(false),
       Bytes().byte(3).u64(1).byte(0).u64(2).u64(1).f64(kOne).f64(kMinusOne).u64(2).f64(kFour).f64(kMinusTwo)
           .u64(0).u64(1).u64(0)},
      {"v", v, Bytes().byte(3).u64(1).byte(1).u64(1).u64(1).f64(kTwo).u64(1).u64(1).f64(kMinusOne)},
      {"empty", empty, Bytes().byte(3).u64(1).byte(2)},
      {"whole space", whole, Bytes().byte(3).u64(1).byte(3)},
      {"singleton", single, Bytes().byte(3).u64(1).byte(4).u64(1).f64(kZero)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProblemDefinition definition = fixture_problem();
    definition.states[1] = set_domain(c.set);
    EXPECT_EQ(capture_stream(definition, {}), fixture_stream(c.expected));
  }
}

// An absent temporal block is the single byte 0; a present block with no rows still writes its counts.
TEST(CanonicalStream, TemporalBlockWithNoRows) {
  ProblemDefinition definition = fixture_problem();
  definition.temporal = TemporalConstraints{numeric::CsrMatrix{0, 3, {0}, {}, {}}, {}};
  const Bytes temporal = Bytes().byte(1).u64(0).u64(3).u64(1).u64(0).u64(0).u64(0).u64(0);
  EXPECT_EQ(capture_stream(definition, {}), fixture_stream(unconstrained_1(), temporal));
}

// The encoder reads only validated definitions: a missing model or a foreign set payload is a caller's error.
// Stage costs follow the objective behind the marker byte 1, before the zero separator; without them the
// stream is the one the problem always had.
TEST(CanonicalStream, StageCostsFollowTheObjective) {
  const std::vector<std::uint8_t> base = fixture_stream();
  // The fixture's stream ends with the separator and an empty binding list: nine bytes.
  const std::vector<std::uint8_t> before_separator(base.begin(), base.end() - 9);
  const Bytes tail = Bytes().byte(0).u64(0);
  struct Case {
    const char* name;
    std::optional<optimization::StageCostSpecification> costs;
    Bytes expected;
  };
  const optimization::QuadraticStageCost quadratic{{1, 1, {2.0}}, {1, 1, {0.5}}, {1, 1, {1.0}}, {1.0}, {-1.0}, 0.5};
  const optimization::LinearStageCost linear{{1.0}, {-1.0}, 0.5};
  const Case cases[] = {
      {"none", std::nullopt, Bytes()},
      {"one quadratic for every stage", optimization::StageCost{quadratic},
       Bytes()
           .byte(1)                           // stage-cost marker
           .byte(0)                           // one cost for every stage
           .byte(1)                           // quadratic
           .u64(1).u64(1).f64(kTwo)           // Q
           .u64(1).u64(1).f64(kHalf)          // S
           .u64(1).u64(1).f64(kOne)           // R
           .u64(1).f64(kOne)                  // q
           .u64(1).f64(kMinusOne)             // r
           .f64(kHalf)},                      // c
      {"one linear per stage", std::vector<optimization::StageCost>{linear},
       Bytes()
           .byte(1)                           // stage-cost marker
           .byte(1).u64(1)                    // one per stage, one stage
           .byte(0)                           // linear
           .u64(1).f64(kOne)                  // q
           .u64(1).f64(kMinusOne)             // r
           .f64(kHalf)},                      // c
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProblemDefinition definition = fixture_problem();
    definition.stage_cost = c.costs;
    const std::vector<std::uint8_t> expected =
        Bytes().append(before_separator).append(c.expected.data()).append(tail.data()).data();
    EXPECT_EQ(capture_stream(definition, {}), expected);
  }
  ProblemDefinition none = fixture_problem();
  none.stage_cost.reset();
  EXPECT_EQ(std::get<std::string>(problem_identity(none, {})), kFixtureIdentity);
}

// The identity of a problem with stage costs, pinned; the Python tests reproduce it with an encoder of their
// own.
TEST(CanonicalStream, StageCostIdentityIsPinned) {
  const auto identity = problem_identity(stage_cost_problem(), {});
  ASSERT_TRUE(std::holds_alternative<std::string>(identity));
  EXPECT_EQ(std::get<std::string>(identity), kStageCostIdentity);
}

TEST(CanonicalStream, RefusesDefinitionsThatWereNeverValidated) {
  struct Foreign final : sets::SetPayload {};
  ProblemDefinition no_model = fixture_problem();
  no_model.model = nullptr;
  ProblemDefinition foreign = fixture_problem();
  sets::SetHandle handle = sets::handle(interval_2_4(false));
  handle.payload = std::make_shared<const Foreign>();
  foreign.states[0] = SetDomain{handle};
  const std::vector<ContentBinding> empty_binding = {ContentBinding{"k", nullptr, ""}};
  EXPECT_THROW((void)problem_identity(no_model, {}), std::invalid_argument);
  EXPECT_THROW((void)problem_identity(foreign, {}), std::invalid_argument);
  EXPECT_THROW((void)problem_identity(fixture_problem(), empty_binding), std::invalid_argument);
}

}  // namespace
}  // namespace qel::problem
