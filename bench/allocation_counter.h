// Counts the heap allocations of a benchmark program by replacing its global allocation functions.
//
// Include it in exactly one source file of a program (a benchmark is one file): the replacements are
// ordinary definitions, as replacement allocation functions must be. `allocation_count()` is the number of
// operator new calls so far.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <new>

namespace qel::bench::detail {

inline std::atomic<std::uint64_t> allocations{0};

}  // namespace qel::bench::detail

// Kept out of line like the deallocation functions below: once inlined, the compiler sees malloc on one
// side and operator delete on the other and takes them for a mismatched pair.
[[gnu::noinline]] void* operator new(std::size_t size) {
  qel::bench::detail::allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) {
    return p;
  }
  throw std::bad_alloc();
}

[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace qel::bench {

[[nodiscard]] inline std::uint64_t allocation_count() {
  return detail::allocations.load(std::memory_order_relaxed);
}

}  // namespace qel::bench
