// UTF-8 both ways: the program's wide texts encoded, and bytes from outside read one valid
// sequence at a time, strictly.
#include "text/wide_text.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace zorva {
namespace {

TEST(WideToUtf8, EncodesEveryLengthInShortestFormAndReplacesWhatIsNoScalarValue) {
  EXPECT_EQ(WideToUtf8(L"/a\u00e9\u0416\u20ac\U0001F600\U0010FFFF"),
            "/a\xC3\xA9\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  EXPECT_EQ(WideToUtf8(L"\u007f\u0080\u07ff\u0800\uffff\U00010000"),
            "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80");
  EXPECT_EQ(WideToUtf8(std::wstring(L"a") + L'\0' + L"b"), std::string("a\0b", 3));
  const std::string fffd = "\xEF\xBF\xBD";
  for (const wchar_t unit : {static_cast<wchar_t>(0xD800), static_cast<wchar_t>(0xDFFF),
                             static_cast<wchar_t>(0x110000), static_cast<wchar_t>(-1)}) {
    EXPECT_EQ(WideToUtf8(std::wstring(L"x") + unit), "x" + fffd) << static_cast<std::uint32_t>(unit);
  }
}

TEST(Utf8SequenceLength, ReadsOnlyWholeShortestFormSequences) {
  struct Good {
    std::string bytes;
    std::size_t length;
    char32_t code;
  };
  const Good good[] = {
      {"a", 1, U'a'},
      {std::string(1, '\0'), 1, U'\0'},
      {"\xC3\xA9", 2, U'\u00E9'},
      {"\xED\x9F\xBF", 3, U'\uD7FF'},  // either side of the surrogates
      {"\xEE\x80\x80", 3, U'\uE000'},
      {"\xF4\x8F\xBF\xBF", 4, U'\U0010FFFF'},
      {"\xE2\x82\xAC rest", 3, U'\u20AC'},  // what follows the sequence is not read
  };
  for (const Good& g : good) {
    char32_t code = 0;
    EXPECT_EQ(Utf8SequenceLength(g.bytes, 0, &code), g.length) << testing::PrintToString(g.bytes);
    EXPECT_EQ(code, g.code) << testing::PrintToString(g.bytes);
  }
  const char* const bad[] = {
      "\xC0\xAF",          // overlong "/"
      "\xE0\x80\xAF",      // overlong, three bytes
      "\xF0\x80\x80\xAF",  // overlong, four bytes
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF8\x88\x80\x80\x80",
      "\x80",              // stray continuation byte
      "\xE2",              // cut off at the end
      "\xE2\x82",
      "\xE2\x28\xA1",      // continuation byte missing in the middle
      "\xFF",
      "\xE9.nsz",          // Latin-1
  };
  for (const char* bytes : bad) {
    char32_t code = U'?';
    EXPECT_EQ(Utf8SequenceLength(bytes, 0, &code), 0u) << testing::PrintToString(std::string(bytes));
    EXPECT_EQ(code, U'?') << "the code is only written for a valid sequence";
  }
  // Offsets: inside the text, and at or past its end.
  EXPECT_EQ(Utf8SequenceLength("Caf\xC3\xA9", 3), 2u);
  EXPECT_EQ(Utf8SequenceLength("Caf\xC3\xA9", 4), 0u);
  EXPECT_EQ(Utf8SequenceLength("abc", 3), 0u);
  EXPECT_EQ(Utf8SequenceLength("abc", 99), 0u);
}

}  // namespace
}  // namespace zorva
