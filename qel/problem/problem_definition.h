// What a caller authors to publish a planning problem: the problem definition, and the content bindings
// that attach opaque byte content (for example an adversary's deferred semantics) to a problem by key.
//
// `ContentBytes` is built only by `make_content_bytes`, which computes the SHA-256 digest of the bytes it
// copies, so a digest always matches its content and two different contents never claim one digest.
// Everything here is plain data except `ContentBytes`, which is immutable once made.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "qel/model/system_model.h"
#include "qel/optimization/objective.h"
#include "qel/optimization/stage_cost.h"
#include "qel/problem/components.h"
#include "qel/problem/stage_domain.h"

namespace qel::problem {

// Whether decisions may depend on observations. Any other 32-bit value is undefined and is rejected by
// publication; the enumeration can carry such values so that authored input is checked, not cast.
enum class InformationPattern : std::int32_t {
  observation_free = 0,       // open loop: decisions are fixed in advance
  observation_dependent = 1,  // decisions may depend on the observation channels
};

struct ProblemDefinition {
  std::string name;  // the caller's name; not part of the identity
  std::shared_ptr<const model::SystemModel> model;  // required
  std::vector<double> state_times;  // t0 < t1 < … < tT; T + 1 values fix the horizon T
  InitialCondition initial;
  ControlSpecification controls;
  std::vector<StageDomain> states;  // T + 1 state domains
  std::optional<TemporalConstraints> temporal;
  std::optional<ExternalDescription> external;
  InformationPattern information = InformationPattern::observation_free;
  optimization::ObjectiveDefinition objective;  // terminal objective, a function of xT
  // Costs paid at the transition stages k = 0 … T−1, ℓₖ(xₖ, uₖ), beside the terminal objective; the problem's
  // whole objective is then Σₖ ℓₖ(xₖ, uₖ) + φ(xT). Absent: the terminal objective alone.
  std::optional<optimization::StageCostSpecification> stage_cost;
};

// A SHA-256 digest, most significant byte first as the algorithm emits it.
using Sha256Digest = std::array<std::uint8_t, 32>;

class ContentBytes;

// Copies `bytes` and computes their SHA-256 digest. Throws std::length_error only for a content too long
// for SHA-256's length field (2^61 bytes or more), which no machine can hold.
[[nodiscard]] std::shared_ptr<const ContentBytes> make_content_bytes(std::span<const std::uint8_t> bytes);

// Immutable bytes together with their SHA-256 digest.
class ContentBytes {
 public:
  [[nodiscard]] std::span<const std::uint8_t> bytes() const { return bytes_; }
  [[nodiscard]] const Sha256Digest& digest() const { return digest_; }

 private:
  // Only the factory can name this key, so every digest in existence was computed from its bytes.
  struct Key {
    explicit Key() = default;
  };
  friend std::shared_ptr<const ContentBytes> make_content_bytes(std::span<const std::uint8_t> bytes);

 public:
  ContentBytes(Key, std::vector<std::uint8_t> bytes, const Sha256Digest& digest)
      : bytes_(std::move(bytes)), digest_(digest) {}
  ContentBytes(const ContentBytes&) = delete;
  ContentBytes& operator=(const ContentBytes&) = delete;

 private:
  std::vector<std::uint8_t> bytes_;
  Sha256Digest digest_{};
};

// Attaches content to a problem under a key. Keys are nonempty, made only of A–Z, a–z, 0–9, '.', '_', '/',
// ':' and '-', and distinct within one publication; the description is carried unchanged and does not
// enter the identity.
struct ContentBinding {
  std::string key;
  std::shared_ptr<const ContentBytes> content;  // required
  std::string description;
};

}  // namespace qel::problem
