// Text: an immutable string shared by reference count.
//
// Identity texts (of problems, sets, operations and declared outputs) are named by values that every check
// copies: requests, evidence, witnesses and reports. A copy of a Text shares the one immutable string instead
// of copying its bytes, so those copies never touch the heap; only building a Text from other characters
// allocates. A Text reads as std::string_view or const std::string&, is built implicitly from any string, and
// compares by content (byte-wise) with Text and every kind of string. The empty Text holds nothing.
//
// The count lives in the one block that also holds the string, and a Text is that block's address alone:
// copying one is a test and an increment, releasing one a test and a decrement, with none of the weak count
// and type-erased deleter of a std::shared_ptr. Copies may be made, read and released on several threads
// at once: the count changes atomically (std::atomic_ref; increments relaxed, the last decrement ordered
// before the delete), and the string itself is never modified. While the process has a single thread
// (glibc's __libc_single_threaded, the test libstdc++ makes for its own shared pointers) the count is plain
// arithmetic instead: a reachable-plan check copies texts so often that the locked instructions cost it a
// third of its time (valid_plan: 460 against 317 ns a call, pinned, the two builds alternated). The
// flag turns false before a second thread starts, and thread creation orders every earlier change before
// that thread's first. A standard library without std::atomic_ref (libc++ 14) gets the compilers' own atomic
// built-ins on the same plain count.
#pragma once

#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <version>
#if __has_include(<sys/single_threaded.h>)
#include <sys/single_threaded.h>
#define QEL_TEXT_SINGLE_THREADED_TEST 1
#endif

namespace qel {

class Text {
 public:
  Text() noexcept = default;
  Text(std::string text) : block_(text.empty() ? nullptr : new Block{1, std::move(text)}) {}
  Text(std::string_view text) : Text(std::string(text)) {}
  Text(const char* text) : Text(std::string_view(text)) {}

  Text(const Text& other) noexcept : block_(other.block_) {
    if (block_ != nullptr) add(block_->count, 1, std::memory_order_relaxed);
  }
  Text(Text&& other) noexcept : block_(std::exchange(other.block_, nullptr)) {}
  // Both assignments go through a local that takes the old block along, so self-assignment is harmless.
  Text& operator=(const Text& other) noexcept {
    Text copy(other);
    std::swap(block_, copy.block_);
    return *this;
  }
  Text& operator=(Text&& other) noexcept {
    Text taken(std::move(other));
    std::swap(block_, taken.block_);
    return *this;
  }
  ~Text() {
    if (block_ != nullptr && add(block_->count, -1, std::memory_order_acq_rel) == 1) delete block_;
  }

  [[nodiscard]] const std::string& str() const noexcept { return block_ != nullptr ? block_->text : empty_string(); }
  operator const std::string&() const noexcept { return str(); }
  operator std::string_view() const noexcept { return str(); }

  [[nodiscard]] bool empty() const noexcept { return block_ == nullptr; }
  [[nodiscard]] std::size_t size() const noexcept { return str().size(); }
  [[nodiscard]] const char* data() const noexcept { return str().data(); }
  [[nodiscard]] const char* c_str() const noexcept { return str().c_str(); }
  [[nodiscard]] std::string::const_iterator begin() const noexcept { return str().begin(); }
  [[nodiscard]] std::string::const_iterator end() const noexcept { return str().end(); }

  void clear() noexcept { *this = Text(); }
  // A new text: this one followed by `tail`. Other copies keep the old text.
  Text& operator+=(std::string_view tail) {
    std::string joined = str();
    joined.append(tail);
    return *this = Text(std::move(joined));
  }

  // Copies of one Text are equal without reading their bytes.
  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  [[nodiscard]] friend bool operator==(const Text& a, const T& b) noexcept {
    if constexpr (std::same_as<T, Text>) {
      if (a.block_ == b.block_) return true;
    }
    return std::string_view(a) == std::string_view(b);
  }
  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  [[nodiscard]] friend std::strong_ordering operator<=>(const Text& a, const T& b) noexcept {
    // Through compare: libc++ 14 has no three-way comparison of string views.
    return std::string_view(a).compare(std::string_view(b)) <=> 0;
  }

  friend std::ostream& operator<<(std::ostream& out, const Text& text) { return out << text.str(); }

 private:
  [[nodiscard]] static const std::string& empty_string() noexcept {
    static const std::string empty;
    return empty;
  }

  // Adds `delta` to `count` and returns the value before; `order` is that of the atomic form.
  static long add(long& count, long delta, std::memory_order order) noexcept {
#if QEL_TEXT_SINGLE_THREADED_TEST
    if (__libc_single_threaded != 0) {
      const long before = count;
      count = before + delta;
      return before;
    }
#endif
#if defined(__cpp_lib_atomic_ref)
    return std::atomic_ref<long>(count).fetch_add(delta, order);
#else
    return __atomic_fetch_add(&count, delta,
                              order == std::memory_order_relaxed ? __ATOMIC_RELAXED : __ATOMIC_ACQ_REL);
#endif
  }

  // One immutable nonempty string and the number of Texts that hold it.
  struct Block {
#if defined(__cpp_lib_atomic_ref)
    alignas(std::atomic_ref<long>::required_alignment) long count;
#else
    long count;
#endif
    const std::string text;
  };

  Block* block_ = nullptr;  // null for the empty Text
};

}  // namespace qel
