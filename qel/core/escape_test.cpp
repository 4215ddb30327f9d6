/*
 * Tests escaping in two ways: a table of exact input and output pairs, and a sweep over two-byte
 * strings that checks what the output must not contain.
 */
#include "qel/core/escape.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace qel {
namespace {

using namespace std::string_literals;

TEST(Escaped, KeepsPrintableTextAndEscapesWhatWouldNotPrintAsItself) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // The `s` suffix keeps the text after the embedded NUL, where a plain literal would end.
  // Literals are split after some hex escapes because a following hex digit, such as the 2 in
  // "2J", would be read as part of the escape.
  const Case cases[] = {
      {"plain ASCII", "states[0].set ~/:-", "states[0].set ~/:-"},
      {"empty", "", ""},
      {"backslash doubled", "a\\n", "a\\\\n"},
      {"line breaks and tab", "x\nverified     yes\r\t", "x\\nverified     yes\\r\\t"},
      {"terminal escape sequence", "\x1b[2J", "\\x1b[2J"},
      {"NUL and DEL", "a\0b\x7f"s, "a\\x00b\\x7f"},
      {"well-formed UTF-8 kept", "v\xc3\xa9locit\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80",
       "v\xc3\xa9locit\xc3\xa9 \xe2\x82\xac \xf0\x9f\x9a\x80"},
      {"C1 control (CSI)", "\xc2\x9b" "2J", "\\u{009b}2J"},
      {"line separator", "a\xe2\x80\xa8" "b", "a\\u{2028}b"},
      {"right-to-left override", "\xe2\x80\xae" "abc", "\\u{202e}abc"},
      {"stray continuation byte", "a\x80", "a\\x80"},
      {"truncated sequence", "\xe2\x82", "\\xe2\\x82"},
      {"overlong slash", "\xc0\xaf", "\\xc0\\xaf"},
      {"surrogate", "\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(escaped(c.text), c.expected);
  }
}

// Every byte value, alone and after a lead byte: the result holds no control character and no line break.
TEST(Escaped, NeverLeavesAControlByte) {
  for (int first = 0; first < 256; ++first) {
    // These cover two control bytes, three continuation bytes and a lead byte with nothing after
    // it. After 0xc2, the bytes 0x80 and 0x9b form C1 controls, while 0xbf forms U+00BF, which is
    // kept.
    for (const int second : {0x0a, 0x1b, 0x80, 0x9b, 0xbf, 0xc2}) {
      const std::string text{static_cast<char>(first), static_cast<char>(second)};
      for (const char c : escaped(text)) {
        // Where char is signed, bytes from 0x80 up would be negative and wrongly count as below
        // 0x20.
        const auto byte = static_cast<unsigned char>(c);
        EXPECT_FALSE(byte < 0x20 || byte == 0x7f) << "bytes " << first << ", " << second;
      }
      // A C1 control never survives as its two UTF-8 bytes.
      EXPECT_EQ(escaped(text).find("\xc2\x9b"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace qel
