// `FieldText`: the path text of one residual entry, e.g. "controls[0].singleton[0]".
//
// An owned, immutable-by-interface run of characters that reads, compares and prints like a
// std::string_view. Texts of up to `kInlineCapacity` characters are kept inside the object, so that the paths
// a verification records (stage, member and index) are made without touching the heap; a longer text is kept
// in one heap block of exactly its length. A moved-from text is empty.
//
// Kept instead of std::string, whose short form holds only 15 characters: with std::string a reachable-plan
// check (valid_plan) runs 6,164 instead of 5,371 instructions a call, 15 % more, and makes one allocation more.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iosfwd>
#include <string>
#include <string_view>

namespace qel::verification {

class FieldText {
 public:
  static constexpr std::size_t kInlineCapacity = 40;

  FieldText() noexcept = default;
  // Implicit, so that a path is passed wherever a text is: "objective", a view or a string.
  FieldText(std::string_view text) { copy_in(reserve(text.size()), text); }
  FieldText(const char* text) : FieldText(std::string_view(text)) {}
  FieldText(const std::string& text) : FieldText(std::string_view(text)) {}

  FieldText(const FieldText& other) : FieldText(other.view()) {}
  FieldText(FieldText&& other) noexcept { take(other); }
  FieldText& operator=(const FieldText& other);
  FieldText& operator=(FieldText&& other) noexcept;
  ~FieldText() { release(); }

  // `first`, `second` and `third` run together, made in one piece.
  [[nodiscard]] static FieldText joined(std::string_view first, std::string_view second, std::string_view third) {
    FieldText text;
    copy_in(copy_in(copy_in(text.reserve(first.size() + second.size() + third.size()), first), second), third);
    return text;
  }

  // `first` and `second` run together, then "[", the decimal digits of `index` without leading zeros, and "]".
  [[nodiscard]] static FieldText indexed(std::string_view first, std::string_view second, std::uint64_t index) {
    // Most indices have one digit: it is counted with one comparison and written without a division.
    std::size_t digits = 1;
    for (std::uint64_t rest = index; rest >= 10; rest /= 10) ++digits;
    FieldText text;
    char* const out = copy_in(copy_in(text.reserve(first.size() + second.size() + digits + 2), first), second);
    *out = '[';
    char* digit = out + digits + 1;
    *digit = ']';
    for (; index >= 10; index /= 10) *--digit = static_cast<char>('0' + index % 10);
    *--digit = static_cast<char>('0' + index);
    return text;
  }

  [[nodiscard]] const char* data() const noexcept { return is_long() ? storage_.heap : storage_.local; }
  [[nodiscard]] std::size_t size() const noexcept { return size_; }
  [[nodiscard]] bool empty() const noexcept { return size_ == 0; }
  [[nodiscard]] std::string_view view() const noexcept { return {data(), size_}; }
  operator std::string_view() const noexcept { return view(); }
  [[nodiscard]] std::string str() const { return std::string(view()); }
  [[nodiscard]] char operator[](std::size_t i) const noexcept { return data()[i]; }
  [[nodiscard]] const char* begin() const noexcept { return data(); }
  [[nodiscard]] const char* end() const noexcept { return data() + size_; }

  // Views, strings and literals are compared as views. Two texts have their own overloads, exact matches for
  // both operands (a template, so that a literal is never converted to a text to match them).
  friend bool operator==(const FieldText& a, std::string_view b) noexcept { return a.view() == b; }
  friend std::strong_ordering operator<=>(const FieldText& a, std::string_view b) noexcept {
    return a.view().compare(b) <=> 0;  // through compare: libc++ 14 has no <=> of string views
  }
  template <std::same_as<FieldText> Other>
  friend bool operator==(const FieldText& a, const Other& b) noexcept {
    return a.view() == b.view();
  }
  template <std::same_as<FieldText> Other>
  friend std::strong_ordering operator<=>(const FieldText& a, const Other& b) noexcept {
    return a.view().compare(b.view()) <=> 0;
  }

 private:
  [[nodiscard]] bool is_long() const noexcept { return size_ > kInlineCapacity; }
  // Room for `size` characters, inline or on the heap; the object must hold nothing.
  char* reserve(std::size_t size) {
    size_ = size;
    return is_long() ? (storage_.heap = allocate(size)) : storage_.local;
  }
  [[nodiscard]] static char* allocate(std::size_t size);
  void release() noexcept {
    if (is_long()) deallocate(storage_.heap);
    size_ = 0;
  }
  static void deallocate(char* heap) noexcept;
  // Takes over other's characters and leaves it empty; the object must hold nothing. The whole buffer is
  // copied, a handful of fixed-size moves, instead of a loop over the characters in use.
  void take(FieldText& other) noexcept {
    storage_ = other.storage_;
    size_ = other.size_;
    other.size_ = 0;
  }
  // A text of 8 to 16 characters, as most path parts are, is copied as two overlapping words in place, without
  // a library call; any other length goes to memcpy, which must not see the null pointer an empty view may
  // carry. The words save 4.2 % of the instructions of verifying a 1000-stage plan into a kept report
  // (per_stage/reused/1000: 13,956,504 against 14,569,649 a call with memcpy for every length).
  static char* copy_in(char* out, std::string_view text) noexcept {
    const std::size_t n = text.size();
    if (n >= 8 && n <= 16) {
      std::uint64_t head = 0;
      std::uint64_t tail = 0;
      std::memcpy(&head, text.data(), 8);
      std::memcpy(&tail, text.data() + n - 8, 8);
      std::memcpy(out, &head, 8);
      std::memcpy(out + n - 8, &tail, 8);
    } else if (n != 0) {
      std::memcpy(out, text.data(), n);
    }
    return out + n;
  }

  union Storage {
    char local[kInlineCapacity];
    char* heap;
  };
  // `local` when size_ ≤ kInlineCapacity, else `heap`.
  Storage storage_{};
  std::size_t size_ = 0;
};

std::ostream& operator<<(std::ostream& out, const FieldText& text);

}  // namespace qel::verification
