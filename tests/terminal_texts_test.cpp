// The terminal's own texts: complete and translated in every language, and the lines of a
// check and of a folder, which keep a conversion's failure line and isolate right-to-left paths.
#include "text/terminal_texts.h"

#include <gtest/gtest.h>

#include <functional>

#include "base/conversion_error.h"

namespace zorva {
namespace {

// Every language checked for completeness; English is the reference the others must differ from.
constexpr Language kAllLanguages[] = {Language::English, Language::Russian, Language::Spanish,
                                      Language::Portuguese, Language::Arabic,  Language::Italian};

TEST(TerminalTexts, EveryLanguageHasEveryTextTranslated) {
  const TerminalTexts& english = TerminalTextsFor(Language::English);
  for (const Language language : kAllLanguages) {
    for (std::size_t field = 0; field < kTerminalTextFields.size(); ++field) {
      SCOPED_TRACE(std::to_string(static_cast<int>(language)) + "/" + std::to_string(field));
      // kTerminalTextFields holds pointers to TerminalTexts members, so each text is read through
      // .* and the loop covers every field the table lists.
      const wchar_t* text = TerminalTextsFor(language).*kTerminalTextFields[field];
      ASSERT_NE(text, nullptr);
      const std::wstring value(text);
      EXPECT_FALSE(value.empty());
      // One terminal line each.
      EXPECT_EQ(value.find(L'\n'), std::wstring::npos);
      // A non-English text equal to the English one counts as untranslated, so even shared wording
      // fails here.
      if (language != Language::English) {
        EXPECT_NE(value, english.*kTerminalTextFields[field]);
      }
    }
  }
  // Anything that is not a known language reads English.
  EXPECT_EQ(&TerminalTextsFor(static_cast<Language>(42)), &english);
}

TEST(TerminalVerifyLine, SaysSoundCancelledOrTheConversionsFailure) {
  // Runs a check through RunConversion so each outcome comes from the same path a conversion
  // takes: a normal return, a thrown Cancelled, or a ConversionError with its category.
  const auto run = [](const std::function<void()>& check) {
    return RunConversion(
        [&] {
          check();
          return ConversionResult{};
        },
        false, Language::English);
  };
  const ConversionOutcome sound = run([] {});
  const ConversionOutcome cancelled = run([] { throw Cancelled(); });
  const ConversionOutcome damaged = run([] { ThrowConversionError("bad block", Corrupt); });
  EXPECT_EQ(TerminalVerifyLine("/g/A.nsz", sound, Language::English, true),
            L"/g/A.nsz: Verified: the file is sound and converts to a correct NSP.");
  EXPECT_EQ(TerminalVerifyLine("/g/A.nsz", cancelled, Language::English, false), L"/g/A.nsz: Verification cancelled.");
  // For a failure the verify line adds nothing of its own: it equals the ordinary conversion line
  // in both verbose settings.
  for (const bool verbose : {false, true}) {
    EXPECT_EQ(TerminalVerifyLine("/g/A.nsz", damaged, Language::English, verbose),
              TerminalLine("/g/A.nsz", damaged, Language::English, verbose));
  }
  // In verbose mode the failure's own detail follows in square brackets.
  EXPECT_EQ(TerminalVerifyLine("/g/A.nsz", damaged, Language::English, true),
            L"/g/A.nsz: The NSZ file is damaged or was not fully downloaded. Download it again. [bad block]");
  // Right to left: the path keeps its own order.
  EXPECT_EQ(TerminalVerifyLine("/g/A.nsz", sound, Language::Arabic, false),
            std::wstring(L"\u200E/g/A.nsz\u200E: ") + TerminalTextsFor(Language::Arabic).verified);
}

TEST(TerminalFolderLine, NamesTheFolderReadablyAndAddsTheReasonOnRequest) {
  const wchar_t* unreadable = TerminalTextsFor(Language::English).folder_unreadable;
  // The raw byte in the folder name comes out as U+FFFD, and with verbose off the reason is left
  // out.
  EXPECT_EQ(TerminalFolderLine("/g/Caf\xE9", unreadable, "Cannot open the folder (errno 13)", Language::English, false),
            std::wstring(L"/g/Caf\uFFFD: ") + unreadable);
  EXPECT_EQ(TerminalFolderLine("/g/x", unreadable, "Cannot open the folder (errno 13)", Language::English, true),
            std::wstring(L"/g/x: ") + unreadable + L" [Cannot open the folder (errno 13)]");
  const wchar_t* empty = TerminalTextsFor(Language::Arabic).folder_without_nsz;
  // With an empty reason verbose adds no brackets; the Arabic line wraps the path in U+200E marks
  // on both sides, as the verify line does.
  EXPECT_EQ(TerminalFolderLine("/g/x", empty, "", Language::Arabic, true), std::wstring(L"\u200E/g/x\u200E: ") + empty);
}

}  // namespace
}  // namespace zorva
