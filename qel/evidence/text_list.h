// TextList: an ordered list of texts that holds one text in place.
//
// Geometry evidence names its inputs in such a list, and nearly every claim names exactly one input: a list
// of at most one text lives in the object itself, so copying or moving it never touches the heap. Longer
// lists keep their texts in one heap array. The texts are always contiguous and in order; the interface is
// the part of a vector's that evidence needs. Equal when both hold equal texts in the same order.
#pragma once

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "qel/core/text.h"

namespace qel::evidence {

class TextList {
 public:
  using value_type = Text;
  using iterator = const Text*;
  using const_iterator = const Text*;

  TextList() = default;
  TextList(std::initializer_list<Text> texts) { assign(texts); }
  TextList& operator=(std::initializer_list<Text> texts) {
    assign(texts);
    return *this;
  }

  [[nodiscard]] std::size_t size() const noexcept { return many_.empty() ? (one_ ? 1 : 0) : many_.size(); }
  [[nodiscard]] bool empty() const noexcept { return size() == 0; }
  [[nodiscard]] const Text* data() const noexcept {
    return many_.empty() ? (one_ ? &*one_ : nullptr) : many_.data();
  }
  [[nodiscard]] const Text* begin() const noexcept { return data(); }
  [[nodiscard]] const Text* end() const noexcept { return data() + size(); }
  [[nodiscard]] const Text& operator[](std::size_t i) const noexcept { return data()[i]; }
  operator std::span<const Text>() const noexcept { return {data(), size()}; }

  void push_back(Text text) {
    if (many_.empty() && !one_) {
      one_.emplace(std::move(text));
      return;
    }
    if (many_.empty()) {
      many_.reserve(2);
      many_.push_back(std::move(*one_));
      one_.reset();
    }
    many_.push_back(std::move(text));
  }
  void clear() noexcept {
    one_.reset();
    many_.clear();
  }

  [[nodiscard]] friend bool operator==(const TextList& a, const TextList& b) noexcept {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
  }

 private:
  void assign(std::initializer_list<Text> texts) {
    clear();
    if (texts.size() > 1) many_.reserve(texts.size());
    for (const Text& text : texts) push_back(text);
  }

  // A list of one text holds it in `one_`; a longer list holds all of them in `many_`, and `one_` is empty.
  std::optional<Text> one_;
  std::vector<Text> many_;
};

}  // namespace qel::evidence
