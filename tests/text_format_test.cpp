/*
 * Table-driven checks of the text helpers that turn byte counts, paths and conversion errors into
 * wide display strings. FormatSize picks MB or GB, rounds in the asked direction and uses each
 * language's separator and units, and it must not depend on the C locale. IsolateForRtl and
 * NameLineForRtl add direction marks only when asked for right-to-left text. DisplayNameOf and
 * DisplayText make raw path bytes printable. ErrorLine adds the sizes to a full-disk message only
 * for one error code and only when sizes are known.
 */
#include "text/text_format.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <string>

#include "text/display_text.h"
#include "text/wide_text.h"
#include "tests/support/conversion_outcome.h"
#include "tests/support/files.h"
#include "tests/support/subprocess.h"

namespace zorva {
namespace {

// 2^20 and 2^30 bytes; the boundary cases below use these plus or minus one byte.
constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;

// Makes a wide string printable in a failure message: units below 0x80 are kept and every other
// unit is shown as its decimal value, so L"é" becomes "<U+233>".
std::string Narrow(const std::wstring& text) {
  std::string out;
  for (wchar_t unit : text) {
    const auto c = static_cast<std::uint32_t>(unit);
    out += c < 0x80 ? std::string(1, static_cast<char>(c)) : "<U+" + std::to_string(c) + ">";
  }
  return out;
}

// 1572864 is exactly 1.5 * 2^20, so it is an exact tenth. 1992294 / 2^20 is just under 1.9.
// UINT64_MAX / 2^30 is a hair under 2^34 = 17179869184, so nearest rounding reaches the whole
// number. A language value of 9 is expected to format as English does.
TEST(FormatSize, ChoosesUnitRoundsInTheAskedDirectionAndUsesTheLanguagesSeparator) {
  struct Case {
    std::uint64_t bytes;
    int direction;
    Language language;
    std::wstring expected;
  };
  const Case cases[] = {
      {0, 0, Language::English, L"0.0 MB"},
      {1572864, 0, Language::English, L"1.5 MB"},
      // The unit changes at exactly 2^30 bytes.
      {kGiB, 0, Language::English, L"1.0 GB"},
      {kGiB - 1, 0, Language::English, L"1024.0 MB"},
      // One byte over a tenth: up takes the next tenth, nearest and down stay.
      {kMiB + 1, kRoundUp, Language::English, L"1.1 MB"},
      {kMiB + 1, kRoundNearest, Language::English, L"1.0 MB"},
      {kMiB + 1, kRoundDown, Language::English, L"1.0 MB"},
      // Just under a tenth (1.8999996 MB): down drops to the tenth below, nearest and up reach 1.9.
      {1992294, kRoundDown, Language::English, L"1.8 MB"},
      {1992294, kRoundNearest, Language::English, L"1.9 MB"},
      {1992294, kRoundUp, Language::English, L"1.9 MB"},
      // An exact tenth is not moved by either direction.
      {1572864, kRoundUp, Language::English, L"1.5 MB"},
      {1572864, kRoundDown, Language::English, L"1.5 MB"},
      {kGiB - 1, kRoundDown, Language::English, L"1023.9 MB"},
      {kGiB - 1, kRoundUp, Language::English, L"1024.0 MB"},
      {kGiB + 1, kRoundUp, Language::English, L"1.1 GB"},
      {kGiB + 1, kRoundDown, Language::English, L"1.0 GB"},
      {1, kRoundUp, Language::English, L"0.1 MB"},
      {1, kRoundDown, Language::English, L"0.0 MB"},
      {UINT64_MAX, kRoundNearest, Language::English, L"17179869184.0 GB"},
      // Decimal comma and the table's units.
      {13207024435, 0, Language::Russian, L"12,3 ГБ"},
      {1572864, 0, Language::Russian, L"1,5 МБ"},
      {1572864, 0, Language::Spanish, L"1,5 MB"},
      {1572864, 0, Language::Portuguese, L"1,5 MB"},
      {1572864, 0, Language::Italian, L"1,5 MB"},
      {kGiB, 0, Language::Italian, L"1,0 GB"},
      {1572864, 0, Language::Arabic, L"1.5 م.ب"},
      {kGiB, 0, Language::Arabic, L"1.0 غ.ب"},
      {1572864, 0, static_cast<Language>(9), L"1.5 MB"},
  };
  // The streamed values name the failing case, since a table loop otherwise reports only the line
  // of the check.
  for (const Case& c : cases) {
    EXPECT_EQ(FormatSize(c.bytes, c.direction, c.language), c.expected)
        << c.bytes << " bytes, direction " << c.direction << ", language " << static_cast<int>(c.language);
  }
}

TEST(FormatSize, IgnoresTheProcessLocale) {
  // printf and friends follow the C locale, which a toolkit sets from the environment. Compile a
  // locale whose decimal separator is a comma into a private directory; LOCPATH makes the C
  // library find it there.
  const test::TempDir directory;
  // localedef writes the compiled locale into the temporary directory; a host where it cannot be
  // built skips the test instead of failing it.
  if (test::RunProcess({"localedef", "-i", "de_DE", "-f", "UTF-8", directory / "de_DE.UTF-8"}).exit_status != 0) {
    GTEST_SKIP() << "localedef cannot build de_DE.UTF-8 here";
  }
  ::setenv("LOCPATH", directory.path().c_str(), 1);
  // setlocale returns null when the locale cannot be found. LOCPATH is removed before skipping so
  // the rest of the process does not search the temporary directory.
  const char* applied = std::setlocale(LC_ALL, "de_DE.UTF-8");
  if (applied == nullptr) {
    ::unsetenv("LOCPATH");
    GTEST_SKIP() << "the compiled locale could not be selected";
  }

  // Both sizes are formatted while the comma locale is active; 1073741823 is 2^30 - 1, which shows
  // "1024.0" rather than a comma.
  const std::wstring english = FormatSize(1073741823, 0, Language::English);
  const std::wstring arabic = FormatSize(1572864, 0, Language::Arabic);

  // The C locale and the environment are restored before the checks, so the rest of the process
  // runs under the C locale whatever the results.
  std::setlocale(LC_ALL, "C");
  ::unsetenv("LOCPATH");
  EXPECT_EQ(english, L"1024.0 MB");
  EXPECT_EQ(arabic, L"1.5 م.ب");
}

// U+200E is the left-to-right mark. With the flag set, even an empty string gets both marks.
TEST(IsolateForRtl, WrapsInLeftToRightMarksOnlyForRightToLeftText) {
  EXPECT_EQ(IsolateForRtl(L"Game.nsp", true), L"\u200EGame.nsp\u200E");
  EXPECT_EQ(IsolateForRtl(L"1.5 MB / 3.0 GB", true), L"\u200E1.5 MB / 3.0 GB\u200E");
  EXPECT_EQ(IsolateForRtl(L"Game.nsp", false), L"Game.nsp");
  EXPECT_EQ(IsolateForRtl(L"", true), L"\u200E\u200E");
  // A path given as bytes is isolated as its display text.
  EXPECT_EQ(IsolateForRtl(std::string("/a/Caf\xE9.nsz"), true), L"\u200E/a/Caf\uFFFD.nsz\u200E");
  EXPECT_EQ(IsolateForRtl(std::string("/a/Caf\xE9.nsz"), false), L"/a/Caf\uFFFD.nsz");
}

// The line opens with a right-to-left mark (U+200F) and wraps the name in first-strong isolate
// (U+2068) and pop directional isolate (U+2069).
TEST(NameLineForRtl, StartsTheLineRightToLeftAndIsolatesTheName) {
  EXPECT_EQ(NameLineForRtl(L"Game.nsz", true), L"\u200F\u2068Game.nsz\u2069");
  EXPECT_EQ(NameLineForRtl(L"Game.nsz", false), L"Game.nsz");
}

// Only the text after the last slash is converted, so an invalid byte in a folder name is dropped.
// A trailing slash, the root and an empty path all give an empty name.
TEST(DisplayNameOf, GivesTheLastComponentReadably) {
  const std::pair<std::string, std::wstring> cases[] = {
      {"/home/u/Game.nsp", L"Game.nsp"},
      {"Game.nsp", L"Game.nsp"},
      {"/data/Игра — обновление.nsp", L"Игра — обновление.nsp"},
      {"/data/Demo [0100ABCD00010000][v0] (1).nsp", L"Demo [0100ABCD00010000][v0] (1).nsp"},
      {"relative/dir/x", L"x"},
      {"/d\xFF/Caf\xE9.nsp", L"Caf\uFFFD.nsp"},
      {"/d/two\nlines.nsz", L"two\\nlines.nsz"},
      {"/a/b/", L""},
      {"/", L""},
      {"", L""},
  };
  for (const auto& [path, expected] : cases) {
    EXPECT_EQ(DisplayNameOf(path), expected) << testing::PrintToString(path);
  }
}

// Every result must be valid UTF-8 on one line; the wide form is the same text.
TEST(DisplayText, ReplacesEveryInvalidByteAndEscapesControlCharacters) {
  // The UTF-8 encoding of U+FFFD, the replacement character.
  const std::string fffd = "\xEF\xBF\xBD";
  // Each byte of a bad or cut-off sequence gets its own replacement. For example, the 9 bytes of
  // the three overlong encodings give 9 replacements, and "\xE2\x28\xA1" keeps "(" between two
  // replacements.
  const struct {
    const char* what;
    std::string bytes;
    std::string expected;
  } cases[] = {
      {"plain ASCII", "/games/Game [v0].nsz", "/games/Game [v0].nsz"},
      {"valid multibyte of every length", "\xC3\xA9\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80",
       "\xC3\xA9\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"the edges of the valid ranges", "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF",
       "\xC2\x80\xDF\xBF\xE0\xA0\x80\xED\x9F\xBF\xEE\x80\x80\xEF\xBF\xBF\xF4\x8F\xBF\xBF"},
      {"a Latin-1 byte", "Caf\xE9.nsz", "Caf" + fffd + ".nsz"},
      {"bytes no sequence starts with", "\xFF\xFE\xF8\x88", fffd + fffd + fffd + fffd},
      {"a stray continuation byte", "a\x80" "b", "a" + fffd + "b"},
      {"a sequence cut off at the end", "a\xE2\x82", "a" + fffd + fffd},
      {"a sequence cut off by the next character", "\xE2\x82/x\xF0\x9F\x98", fffd + fffd + "/x" + fffd + fffd + fffd},
      {"a continuation byte missing in the middle", "\xE2\x28\xA1", fffd + "(" + fffd},
      {"overlong encodings", "\xC0\xAF\xE0\x80\xAF\xF0\x80\x80\xAF", std::string() + fffd + fffd + fffd + fffd + fffd +
                                                                        fffd + fffd + fffd + fffd},
      {"encoded surrogates", "\xED\xA0\x80\xED\xBF\xBF", fffd + fffd + fffd + fffd + fffd + fffd},
      {"above U+10FFFF", "\xF4\x90\x80\x80", fffd + fffd + fffd + fffd},
      {"a newline", "two\nlines.nsz", "two\\nlines.nsz"},
      {"other C0 controls and DEL", std::string("\t\r\x1B[2J\x7F\0", 8), "\\x09\\x0d\\x1b[2J\\x7f\\x00"},
      {"backslashes and C1 characters are not controls here", "a\\n\xC2\x85", "a\\n\xC2\x85"},
      {"nothing", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string shown = DisplayText(c.bytes);
    EXPECT_EQ(shown, c.expected) << testing::PrintToString(shown);
    // The wide form, turned back into UTF-8, must equal the narrow result for every case.
    EXPECT_EQ(WideToUtf8(DisplayTextWide(c.bytes)), c.expected);
  }
}

// Every space error shares one message, so only the kind, code and two sizes differ between cases.
ConversionError SpaceError(std::uint32_t kind, std::uint32_t code, std::uint64_t required, std::uint64_t available) {
  return ConversionError("There is not enough free space for the NSP", kind, code, required, available);
}

// Required rounds up and available rounds down. For example, 2^20 + 1 bytes shows as 1.1 MB and
// 2^20 - 1 bytes as 0.9 MB. Only code 112 with nonzero sizes adds the second line, and codes 223,
// 39 and 1117 map to other fixed texts.
TEST(ErrorLine, AddsRequiredAndAvailableSpaceForAFullDisk) {
  struct Case {
    const char* what;
    ConversionError error;
    Language language;
    std::wstring expected;
  };
  const UiTexts& en = TextsFor(Language::English);
  const UiTexts& ru = TextsFor(Language::Russian);
  const UiTexts& ar = TextsFor(Language::Arabic);
  // In Arabic each size is wrapped in left-to-right marks so its digits and unit keep their order.
  const std::wstring mark = L"\u200E";
  const Case cases[] = {
      {"needed rounds up, available rounds down", SpaceError(OutputWrite, 112, kMiB + 1, kMiB - 1), Language::English,
       std::wstring(en.err_disk_full) + L"\nRequired: 1.1 MB · Available: 0.9 MB"},
      {"each size picks its own unit", SpaceError(OutputWrite, 112, kGiB + 1, kGiB - 1), Language::English,
       std::wstring(en.err_disk_full) + L"\nRequired: 1.1 GB · Available: 1023.9 MB"},
      {"nothing available", SpaceError(OutputWrite, 112, 3 * kGiB, 0), Language::English,
       std::wstring(en.err_disk_full) + L"\nRequired: 3.0 GB · Available: 0.0 MB"},
      {"the language's words and decimal comma", SpaceError(OutputWrite, 112, kMiB + 1, kMiB - 1), Language::Russian,
       std::wstring(ru.err_disk_full) + L"\nТребуется: 1,1 МБ · Доступно: 0,9 МБ"},
      {"sizes kept left-to-right inside Arabic", SpaceError(OutputWrite, 112, kMiB + 1, kMiB - 1), Language::Arabic,
       std::wstring(ar.err_disk_full) + L"\n" + ar.required + L": " + mark + L"1.1 م.ب" + mark + L" · " +
           ar.available + L": " + mark + L"0.9 م.ب" + mark},
      {"the code decides, not the kind", SpaceError(PathError, 112, kMiB, kMiB / 2), Language::English,
       std::wstring(en.err_disk_full) + L"\nRequired: 1.0 MB · Available: 0.5 MB"},
      {"file too large for the file system: no sizes", SpaceError(OutputWrite, 223, 5 * kGiB, 4 * kGiB - 1),
       Language::English, en.err_file_too_large},
      {"another disk-full code: no sizes", SpaceError(OutputWrite, 39, kMiB, 0), Language::English, en.err_disk_full},
      {"full disk with unknown sizes", SpaceError(OutputWrite, 112, 0, 0), Language::English, en.err_disk_full},
      {"not a space failure", ConversionError("Cannot write the NSP (errno 5)", OutputWrite, 1117), Language::Italian,
       TextsFor(Language::Italian).err_drive_unavailable},
  };
  for (const Case& c : cases) {
    // Narrow is applied to the actual line so that Cyrillic or Arabic output stays readable in the
    // failure log.
    EXPECT_EQ(ErrorLine(c.error, c.language), c.expected) << c.what << ": " << Narrow(ErrorLine(c.error, c.language));
  }
}

}  // namespace
}  // namespace zorva
