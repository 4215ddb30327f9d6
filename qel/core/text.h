// Text: an immutable string shared by reference count.
//
// Identity texts (of problems, sets, operations and declared outputs) are named by values that every check
// copies: requests, evidence, witnesses and reports. A copy of a Text shares the one immutable string instead
// of copying its bytes, so those copies never touch the heap; only building a Text from other characters
// allocates. A Text reads as std::string_view or const std::string&, is built implicitly from any string, and
// compares by content (byte-wise) with Text and every kind of string. The empty Text holds nothing.
//
// Copies may be made and read on several threads at once; the string itself is never modified.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>

namespace qel {

class Text {
 public:
  Text() noexcept = default;
  Text(std::string text)
      : text_(text.empty() ? nullptr : std::make_shared<const std::string>(std::move(text))) {}
  Text(std::string_view text) : Text(std::string(text)) {}
  Text(const char* text) : Text(std::string_view(text)) {}

  [[nodiscard]] const std::string& str() const noexcept { return text_ ? *text_ : empty_string(); }
  operator const std::string&() const noexcept { return str(); }
  operator std::string_view() const noexcept { return str(); }

  [[nodiscard]] bool empty() const noexcept { return text_ == nullptr; }
  [[nodiscard]] std::size_t size() const noexcept { return str().size(); }
  [[nodiscard]] const char* data() const noexcept { return str().data(); }
  [[nodiscard]] const char* c_str() const noexcept { return str().c_str(); }
  [[nodiscard]] std::string::const_iterator begin() const noexcept { return str().begin(); }
  [[nodiscard]] std::string::const_iterator end() const noexcept { return str().end(); }

  void clear() noexcept { text_.reset(); }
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
      if (a.text_ == b.text_) return true;
    }
    return std::string_view(a) == std::string_view(b);
  }
  template <class T>
    requires std::convertible_to<const T&, std::string_view>
  [[nodiscard]] friend std::strong_ordering operator<=>(const Text& a, const T& b) noexcept {
    return std::string_view(a) <=> std::string_view(b);
  }

  friend std::ostream& operator<<(std::ostream& out, const Text& text) { return out << text.str(); }

 private:
  [[nodiscard]] static const std::string& empty_string() noexcept {
    static const std::string empty;
    return empty;
  }

  std::shared_ptr<const std::string> text_;
};

}  // namespace qel
