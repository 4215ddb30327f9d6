// Stage domains, problem components, publication and the canonical identity: a fuzzed definition
// publishes or gives one finding, never an exception; a published problem carries a well-formed identity
// text; and the same content with other names, labels, set identities, storage formats and binding order
// publishes to the same identity. The canonical byte count that publication weighs against its work limit
// is the length of the stream the encoder writes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "fuzz_support.h"
#include "problem_builder.h"
#include "qel/problem/canonical_size.h"
#include "qel/problem/identity.h"
#include "qel/problem/publication.h"

namespace {

class CountingSink final : public qel::problem::ByteSink {
 public:
  std::optional<qel::problem::IdentityLimit> write(std::span<const std::uint8_t> bytes) override {
    count += bytes.size();
    return std::nullopt;
  }
  std::uint64_t count = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace qel;
  fuzz::Reader first_input(data, size);
  const fuzz::FuzzedProblem first = fuzz::ProblemBuilder(first_input, false).build();
  const auto published = fuzz::publish(first);
  if (!published) return 0;

  const std::string& identity = (*published)->identity();
  QEL_FUZZ_REQUIRE(identity.size() == problem::kIdentityTextLength &&
                   identity.starts_with(problem::kIdentityPrefix));
  for (std::size_t i = problem::kIdentityPrefix.size(); i < identity.size(); ++i) {
    const char c = identity[i];
    QEL_FUZZ_REQUIRE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'));
  }
  QEL_FUZZ_REQUIRE((*published)->name() == first.definition.name);

  CountingSink sink;
  problem::CanonicalEncoder encoder(sink);
  problem::encode_problem(encoder, (*published)->definition(), (*published)->bindings());
  QEL_FUZZ_REQUIRE(!encoder.failed() && sink.count == encoder.bytes_written());
  QEL_FUZZ_REQUIRE(problem::canonical_byte_count((*published)->definition(), (*published)->bindings()) == sink.count);

  fuzz::Reader second_input(data, size);
  const fuzz::FuzzedProblem second = fuzz::ProblemBuilder(second_input, true).build();
  const auto republished = fuzz::publish(second);
  QEL_FUZZ_REQUIRE(republished.has_value() && (*republished)->identity() == identity);
  QEL_FUZZ_REQUIRE(republished->get() != published->get());
  return 0;
}
