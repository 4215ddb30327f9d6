/*
 * Hashes the caller's bytes, then stores a copy of them beside the digest.
 */
#include "qel/problem/problem_definition.h"

#include <stdexcept>

#include "qel/problem/identity.h"

namespace qel::problem {

std::shared_ptr<const ContentBytes> make_content_bytes(std::span<const std::uint8_t> bytes) {
  Sha256 hash;
  if (hash.update(bytes)) throw std::length_error("content exceeds SHA-256 byte count");
  const Sha256Digest digest = hash.finish();
  // The constructor is public so make_shared can reach it; the private key restricts callers.
  return std::make_shared<const ContentBytes>(ContentBytes::Key{},
                                              std::vector<std::uint8_t>(bytes.begin(), bytes.end()), digest);
}

}  // namespace qel::problem
