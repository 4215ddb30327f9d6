// Native set factories and envelopes: refused definitions give one invalid finding; an accepted set is
// found again behind its own envelope, and an envelope that disagrees with its set in any field is refused.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "qel/sets/native_set.h"

namespace {

using namespace qel;
using qel::fuzz::Reader;

// Decodes one set definition from the input, hands it to one of five factories and follows an
// accepted result through its handle and back. The small builders share one Reader, so the order
// of draws decides what a given input means. Their mutations make ill-formed parts reachable while
// other draws stay consistent. Whichever factory ran, an accepted set ends in the same two checks:
// its ambient dimension, then the handle round trip.
sets::SetDefinition definition(Reader& in, std::size_t n) {
  sets::SetDefinition d{in.rarely(16) ? std::string() : "set." + in.text(4), n, {}};
  if (in.flag()) {
    for (std::size_t i = 0; i < n; ++i) d.labels.push_back("x" + std::to_string(i));
    // The emptiness test keeps `size() - 1` from wrapping when n is 0. Writing "x0" at index 0
    // changes nothing; at index 1 of {x0, x1} it makes a duplicate.
    if (in.rarely(8) && !d.labels.empty()) d.labels[in.size(d.labels.size() - 1)] = in.flag() ? "" : "x0";
    if (in.rarely(16)) d.labels.push_back("extra");
  }
  return d;
}

std::optional<sets::AffineDimensionClaim> claim(Reader& in, std::size_t n) {
  if (in.flag()) return std::nullopt;
  sets::AffineDimensionClaim c;
  // A claim may be present without a dimension. Drawing up to n + 1 lets it exceed the ambient
  // dimension by one.
  if (!in.rarely(4)) c.dimension = in.rarely(8) ? in.u64() : in.size(n + 1);
  return c;
}

void check_envelope(Reader& in, const sets::NativeSet& set) {
  const sets::SetHandle h = sets::handle(set);
  const auto found = fuzz::accepted(sets::native_set(h));
  // Compares addresses: the handle must lead back to the same object, not to an equal copy.
  QEL_FUZZ_REQUIRE(found && found->get() == set.get());
  QEL_FUZZ_REQUIRE(h.identity == set->descriptor.id && h.ambient_dimension == set->descriptor.ambient_dimension);

  sets::SetHandle changed = h;
  switch (in.size(5)) {
    case 0: changed.identity += "'"; break;
    case 1: changed.ambient_dimension += 1; break;
    case 2: changed.representation = in.text(); break;
    // The mask is at least 1, so the XOR always alters the kind; a mask of 0 would leave the
    // handle equal and skip the refusal check.
    case 3: changed.coordinate_kind ^= 1 + in.size(3); break;
    case 4: changed.boundedness ^= 1; break;
    default: changed.payload = nullptr; break;
  }
  if (changed == h) return;  // the random representation text may equal the real one
  const auto refused = sets::native_set(changed);
  const auto* d = std::get_if<Diagnostic>(&refused);
  QEL_FUZZ_REQUIRE(d != nullptr && fuzz::well_formed(*d));
  QEL_FUZZ_REQUIRE(d->field == "sets.handle.payload" || d->field == "sets.handle.metadata");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Reader in(data, size);
  const std::size_t n = in.size(4);
  std::optional<sets::NativeSet> set;
  switch (in.size(4)) {
    case 0: {
      const std::size_t m = in.size(4);
      const std::size_t k = in.size(2);
      // Rarely one part disagrees with the ambient dimension or with its partner's row count.
      const std::size_t cols = in.rarely(16) ? n + 1 : n;
      sets::HPolyhedron h{fuzz::matrix(in, m, cols), fuzz::vector(in, in.rarely(16) ? m + 1 : m),
                          fuzz::matrix(in, k, in.rarely(16) ? n + 1 : n), fuzz::vector(in, k)};
      set = fuzz::accepted(sets::make_h_polyhedron(definition(in, n), std::move(h), claim(in, n)));
      break;
    }
    case 1: {
      const std::size_t p = in.size(4);
      sets::VPolyhedron v{fuzz::matrix(in, p, n), fuzz::matrix(in, in.size(2), in.rarely(16) ? n + 1 : n)};
      const auto result = sets::make_v_polyhedron(definition(in, n), std::move(v), claim(in, n));
      set = fuzz::accepted(result);
      if (set) {
        const bool bounded = (*set)->descriptor.boundedness == sets::kBoundedByConstruction;
        const auto& stored = std::get<sets::VPolyhedron>((*set)->content);
        // Rays without vertices generate nothing, so either list being empty makes the set
        // bounded: 0 vertices with 2 rays is bounded, 2 vertices with 1 ray is not.
        QEL_FUZZ_REQUIRE(bounded == (stored.vertices.rows() == 0 || stored.rays.rows() == 0));
      }
      break;
    }
    case 2:
      set = fuzz::accepted(
          sets::make_singleton(definition(in, n), fuzz::vector(in, in.rarely(16) ? n + 1 : n)));
      // No claim is passed in, so the dimension 0 has to come from the factory, whatever n is.
      if (set) QEL_FUZZ_REQUIRE((*set)->descriptor.affine_dimension->dimension == std::optional<std::size_t>(0));
      break;
    case 3:
      set = fuzz::accepted(sets::detail::make_empty_set(definition(in, n)));
      break;
    default:
      set = fuzz::accepted(sets::detail::make_whole_space(definition(in, n)));
      break;
  }
  if (set) {
    QEL_FUZZ_REQUIRE((*set)->descriptor.ambient_dimension == n);
    check_envelope(in, *set);
  }
  return 0;
}
