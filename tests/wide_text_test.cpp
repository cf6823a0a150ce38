// The desktop program's wide paths and the bytes the rest of the program takes.
#include "text/wide_text.h"

#include <gtest/gtest.h>

#include <string>

#include "base/conversion_error.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

using test::ErrorLine;
using test::Outcome;

TEST(WidePathToBytes, EncodesEveryLengthInShortestForm) {
  const std::wstring path = L"/a\u00e9\u0416\u20ac\U0001F600\U0010FFFF";
  EXPECT_EQ(WidePathToBytes(path), "/a\xC3\xA9\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  EXPECT_EQ(BytesToWidePath(WidePathToBytes(path)), path);
  EXPECT_EQ(WidePathToBytes(L"\u007f\u0080\u07ff\u0800\uffff\U00010000"),
            "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80");
}

TEST(WidePathToBytes, RejectsWhatNoFileSystemCallCanCarry) {
  struct Case {
    std::wstring path;
    const char* message;
  };
  const Case cases[] = {
      {std::wstring(L"/a/b") + L'\0' + L".nsp", "A file path contains a null character"},
      // The null test comes first, even when an invalid code point precedes it.
      {std::wstring(1, static_cast<wchar_t>(0xD800)) + L'\0', "A file path contains a null character"},
      {std::wstring(L"/x") + static_cast<wchar_t>(0xD800), "A file path contains invalid Unicode"},
      {std::wstring(L"/x") + static_cast<wchar_t>(0xDFFF), "A file path contains invalid Unicode"},
      {std::wstring(L"/x") + static_cast<wchar_t>(0x110000), "A file path contains invalid Unicode"},
      {std::wstring(L"/x") + static_cast<wchar_t>(-1), "A file path contains invalid Unicode"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome([&] { WidePathToBytes(c.path); }), ErrorLine(PathError, 123, c.message)) << c.message;
  }
}

TEST(BytesToWidePath, DecodesStrictlyAndOnlyWholeSequences) {
  EXPECT_EQ(BytesToWidePath(std::string("a\0b", 3)), std::wstring(L"a") + L'\0' + L"b");
  EXPECT_EQ(BytesToWidePath("\xED\x9F\xBF\xEE\x80\x80"), L"\uD7FF\uE000");  // either side of the surrogates
  const char* const bad[] = {
      "\xC0\xAF",          // overlong "/"
      "\xE0\x80\xAF",      // overlong, three bytes
      "\xF0\x80\x80\xAF",  // overlong, four bytes
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF8\x88\x80\x80\x80",
      "\x80",              // stray continuation byte
      "a\xE2",             // cut off at the end
      "\xE2\x82",
      "\xE2\x28\xA1",      // continuation byte missing in the middle
      "\xFF",
      "Caf\xE9.nsz",       // Latin-1
  };
  for (const char* bytes : bad) {
    EXPECT_EQ(Outcome([&] { BytesToWidePath(bytes); }), ErrorLine(PathError, 123, "A file path is not valid UTF-8"))
        << testing::PrintToString(std::string(bytes));
  }
}

}  // namespace
}  // namespace zorva
