/*
 * Checks the per-language tables of interface texts and the functions that pick among them.
 * UiTexts is an aggregate of wide-string pointers, one table per language returned by TextsFor,
 * and kUiTextKeys pairs each key name with a pointer to the matching member, so most tests loop
 * over every language and every key and read texts.*key.text. Other tests cover choosing a
 * language from a locale tag or the locale environment variables, mapping a ConversionError's kind
 * and code to a message, and deciding which failures another output folder could cure.
 * LocaleEnvironment saves and restores the environment around the tests that change it.
 */
#include "text/localization.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cwctype>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "conversion/conversion_driver.h"
#include "conversion/output_path.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

// Every language with its own table; the loops below run each check on all six.
constexpr Language kAllLanguages[] = {Language::English, Language::Russian, Language::Spanish,
                                      Language::Portuguese, Language::Arabic, Language::Italian};

// Used only in trace and failure messages; values outside the enum, which some tests cast from
// integers, print as "other".
const char* NameOf(Language language) {
  switch (language) {
    case Language::English: return "English";
    case Language::Russian: return "Russian";
    case Language::Spanish: return "Spanish";
    case Language::Portuguese: return "Portuguese";
    case Language::Arabic: return "Arabic";
    case Language::Italian: return "Italian";
  }
  return "other";
}

// Counts the fields of an aggregate by how many initializers it accepts, independently of any
// list of keys kept in the code under test.
struct AnyPointer {
  // Declared and never defined: it appears only inside the requires-expression, which is never
  // evaluated, so it only has to make AnyPointer convertible to any pointer type.
  template <class T>
  operator T*() const;
};
// Adds one AnyPointer initializer per step while T still accepts the list; for a struct of three
// pointers, three initializers succeed and a fourth fails, so the result is 3.
template <class T, class... Initializers>
constexpr std::size_t CountAggregateFields(Initializers... initializers) {
  if constexpr (requires { T{initializers..., AnyPointer{}}; }) {
    return CountAggregateFields<T>(initializers..., AnyPointer{});
  } else {
    return sizeof...(Initializers);
  }
}

TEST(UiTextKeys, NameEveryFieldOnceInTableOrder) {
  // The count is worked out at compile time from UiTexts itself, not from kUiTextKeys, so a field
  // left out of the key list shows up as a size mismatch.
  constexpr std::size_t fields = CountAggregateFields<UiTexts>();
  EXPECT_EQ(fields, 74u);
  // The size check fails if UiTexts gains any member that is not a single text pointer.
  EXPECT_EQ(sizeof(UiTexts), fields * sizeof(const wchar_t*));
  ASSERT_EQ(kUiTextKeys.size(), fields);

  // Only the addresses of the probe's members are taken, never their values.
  const UiTexts probe{};
  std::set<std::string> names;
  const void* previous = nullptr;
  for (const UiTextKey& key : kUiTextKeys) {
    ASSERT_NE(key.name, nullptr);
    EXPECT_TRUE(names.insert(key.name).second) << "duplicate key " << key.name;
    // Applying the member pointer to the probe gives that field's address; strictly rising
    // addresses mean the keys follow declaration order with none repeated.
    const void* address = &(probe.*key.text);
    if (previous != nullptr) {
      // std::less gives a total order on pointers, which the plain < operator does not guarantee
      // for unrelated pointers.
      EXPECT_TRUE(std::less<const void*>()(previous, address)) << key.name << " is out of declaration order or listed twice";
    }
    previous = address;
  }
  // The ends and one fixed position in between: other code indexes by these keys.
  EXPECT_STREQ(kUiTextKeys.front().name, "hero");
  // Other code indexes by these positions, so a key inserted before them shifts them and fails
  // here.
  EXPECT_STREQ(kUiTextKeys[53].name, "required");
  EXPECT_STREQ(kUiTextKeys[69].name, "completed_with_warnings");
  EXPECT_STREQ(kUiTextKeys.back().name, "files_not_added");
}

TEST(UiTexts, EveryTableHasEveryEntryAsValidNonEmptyText) {
  for (Language language : kAllLanguages) {
    const UiTexts& texts = TextsFor(language);
    for (const UiTextKey& key : kUiTextKeys) {
      SCOPED_TRACE(std::string(NameOf(language)) + "." + key.name);
      const wchar_t* text = texts.*key.text;
      ASSERT_NE(text, nullptr);
      const std::wstring value(text);
      EXPECT_FALSE(value.empty());
      EXPECT_NE(value.front(), L' ');
      EXPECT_NE(value.back(), L' ');
      for (wchar_t unit : value) {
        // Each unit is checked as a whole code point: surrogates 0xD800 to 0xDFFF and values above
        // 0x10FFFF are refused.
        const auto code_point = static_cast<std::uint32_t>(unit);
        // The toolkit boundary converts to UTF-8 and refuses anything else.
        EXPECT_TRUE(code_point <= 0x10FFFF && (code_point < 0xD800 || code_point > 0xDFFF)) << code_point;
      }
    }
  }
}

// Button texts carry one mnemonic (the letter after "_", which Alt presses); the buttons shown
// together never share one, or Alt with that letter would reach only the first.
TEST(UiTexts, ButtonsShownTogetherHaveOneMnemonicEachAndNoneShared) {
  using Key = const wchar_t* UiTexts::*;
  // The same button can belong to several groups (cancel, choose_nsz), so its mnemonic must fit
  // with every group it appears in.
  const std::vector<std::pair<const char*, std::vector<Key>>> groups = {
      {"main window", {&UiTexts::convert, &UiTexts::choose_nsz, &UiTexts::delete_sources}},
      {"file chooser", {&UiTexts::cancel, &UiTexts::choose_nsz}},
      {"another folder", {&UiTexts::cancel, &UiTexts::choose_folder}},
      {"messages", {&UiTexts::close}},
  };
  for (Language language : kAllLanguages) {
    const UiTexts& texts = TextsFor(language);
    for (const auto& [group, keys] : groups) {
      SCOPED_TRACE(std::string(NameOf(language)) + ", " + group);
      std::set<wchar_t> letters;
      for (const Key key : keys) {
        const std::wstring text = texts.*key;
        // The mnemonic is the character right after the first underscore; the checks after this
        // require exactly one underscore and a character after it.
        const std::size_t underscore = text.find(L'_');
        ASSERT_NE(underscore, std::wstring::npos) << "no mnemonic";
        EXPECT_EQ(text.find(L'_', underscore + 1), std::wstring::npos) << "two mnemonics";
        ASSERT_LT(underscore + 1, text.size());
        // Lowered first, so "_A" and "_a" in the same group count as a shared mnemonic.
        const wchar_t letter = static_cast<wchar_t>(std::towlower(static_cast<wint_t>(text[underscore + 1])));
        // Non-ASCII units are accepted without classifying them; ASCII ones must be a letter or a
        // digit.
        EXPECT_TRUE(std::iswalnum(static_cast<wint_t>(letter)) || letter > 0x7F) << "mnemonic on a sign";
        EXPECT_TRUE(letters.insert(letter).second) << "shared mnemonic";
      }
    }
  }
}

TEST(UiTexts, TranslationsAreNotLeftInEnglish) {
  const UiTexts& english = TextsFor(Language::English);
  for (Language language : kAllLanguages) {
    if (language == Language::English) continue;
    const UiTexts& texts = TextsFor(language);
    for (const UiTextKey& key : kUiTextKeys) {
      const std::string name = key.name;
      // The same word in both languages: the units, and Italian's "File".
      const bool may_match = name == "unit_mb" || name == "unit_gb" || (language == Language::Italian && name == "file");
      if (may_match) continue;
      EXPECT_NE(std::wstring(texts.*key.text), std::wstring(english.*key.text))
          << NameOf(language) << "." << name << " is still the English text";
    }
  }
}

TEST(UiTexts, SiteLinksNameTheSiteAfterTheOpeningVerb) {
  // Each language's opening verb with its trailing space; the site name must follow it directly.
  const std::pair<Language, std::wstring> verbs[] = {
      {Language::English, L"Open "},   {Language::Russian, L"Открыть "}, {Language::Spanish, L"Abrir "},
      {Language::Portuguese, L"Abrir "}, {Language::Arabic, L"افتح "},    {Language::Italian, L"Apri "},
  };
  for (const auto& [language, verb] : verbs) {
    SCOPED_TRACE(NameOf(language));
    const UiTexts& texts = TextsFor(language);
    EXPECT_EQ(std::wstring(texts.open_site), verb + L"ZORVA.EXAMPLE");
    // The browser error must name the same site so the user can reach it by hand.
    EXPECT_NE(std::wstring(texts.err_browser).find(L"ZORVA.EXAMPLE"), std::wstring::npos);
  }
}

TEST(TextsFor, GivesEachLanguageItsOwnTableAndEnglishForAnythingElse) {
  std::set<const UiTexts*> tables;
  for (Language language : kAllLanguages) tables.insert(&TextsFor(language));
  // Six distinct addresses: no two languages share a table.
  EXPECT_EQ(tables.size(), std::size(kAllLanguages));
  // Values outside the enum fall back to the English table itself, the same object, not a copy.
  for (std::int32_t value : {-1, 6, 1000}) {
    EXPECT_EQ(&TextsFor(static_cast<Language>(value)), &TextsFor(Language::English)) << value;
  }
}

TEST(IsRightToLeft, OnlyArabic) {
  // Runs one value past each end of the enum; the test expects only the value 4 to be
  // right-to-left.
  for (std::int32_t value = -1; value <= 6; ++value) {
    EXPECT_EQ(IsRightToLeft(static_cast<Language>(value)), value == 4) << value;
  }
}

TEST(LanguageFromTag, CutsAtTheFirstSeparatorAndMatchesOnlyTwoLetterCodes) {
  // The tag is cut at the first "_", ".", ":", "-" or "@", and only a two-letter ASCII code before
  // it, in any case, counts: "rus" has three letters, "_ru" has none before the cut, and "de:ru"
  // stops at "de", so all three give English.
  const std::pair<std::wstring, Language> cases[] = {
      {L"ru_RU.UTF-8", Language::Russian}, {L"pt_BR", Language::Portuguese}, {L"AR", Language::Arabic},
      {L"it_IT", Language::Italian},       {L"es:en", Language::Spanish},     {L"ru", Language::Russian},
      {L"Ru-ru", Language::Russian},       {L"es.UTF-8", Language::Spanish},  {L"ar@latin", Language::Arabic},
      {L"pt_PT.UTF-8", Language::Portuguese},
      {L"en_US", Language::English},       {L"C", Language::English},         {L"POSIX", Language::English},
      {L"zh_TW", Language::English},       {L"rus", Language::English},       {L"r", Language::English},
      {L"", Language::English},            {L"de:ru", Language::English},     {L"_ru", Language::English},
      {L"ru ", Language::English},         // a blank is not a separator
      {L"\u0130T", Language::English},      // only ASCII letters are lowered (U+0130 is not 'i')
      {L"\u00C9S", Language::English},
  };
  for (const auto& [tag, expected] : cases) {
    EXPECT_EQ(LanguageFromTag(tag), expected) << std::string(tag.begin(), tag.end());
  }
}

// Sets the four locale variables for one test and restores what was there before.
class LocaleEnvironment : public ::testing::Test {
 protected:
  // In order of precedence: the first one set to a non-empty value decides.
  static constexpr const char* kVariables[] = {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"};

  // An unset variable is saved as nullopt so TearDown unsets it again rather than leaving it
  // empty.
  void SetUp() override {
    for (const char* name : kVariables) {
      const char* value = std::getenv(name);
      saved_.push_back(value == nullptr ? std::nullopt : std::optional<std::string>(value));
    }
  }
  void TearDown() override {
    for (std::size_t i = 0; i < saved_.size(); ++i) Set(kVariables[i], saved_[i] ? saved_[i]->c_str() : nullptr);
  }
  // A null value unsets the variable; an empty string leaves it set but empty, and the detection
  // treats that like unset.
  static void Set(const char* name, const char* value) {
    if (value == nullptr) {
      ::unsetenv(name);
    } else {
      ::setenv(name, value, 1);
    }
  }

 private:
  std::vector<std::optional<std::string>> saved_;
};

TEST_F(LocaleEnvironment, TheFirstSetNonEmptyVariableDecides) {
  struct Case {
    const char* language;
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    Language expected;
  };
  // An empty variable is skipped ("" then LANG=ru gives Russian), but a set one decides even when
  // it names no supported language: LC_ALL=C gives English over LANG=ru.
  const Case cases[] = {
      {nullptr, nullptr, nullptr, nullptr, Language::English},
      {"", "", "", "", Language::English},
      {"", nullptr, nullptr, "ru_RU.UTF-8", Language::Russian},
      {"it", "C", nullptr, nullptr, Language::Italian},  // LANGUAGE wins even over LC_ALL=C
      {nullptr, "C", nullptr, "ru_RU.UTF-8", Language::English},
      {nullptr, "AR_EG", "es_ES", "ru_RU", Language::Arabic},
      {nullptr, "", "es_ES.UTF-8", "ru_RU", Language::Spanish},
      {nullptr, nullptr, nullptr, "pt_PT.UTF-8", Language::Portuguese},
      {"de:ru", nullptr, nullptr, "ru_RU.UTF-8", Language::English},  // only the first entry counts
      {"\xc3\xa9s", nullptr, nullptr, "es", Language::English},         // bytes, not decoded text
  };
  // All four are set for every case so nothing carries over from the case before.
  for (const Case& c : cases) {
    Set("LANGUAGE", c.language);
    Set("LC_ALL", c.lc_all);
    Set("LC_MESSAGES", c.lc_messages);
    Set("LANG", c.lang);
    EXPECT_EQ(DetectLanguage(), c.expected)
        << (c.language ? c.language : "-") << " " << (c.lc_all ? c.lc_all : "-") << " "
        << (c.lc_messages ? c.lc_messages : "-") << " " << (c.lang ? c.lang : "-");
  }
}

using TextKey = const wchar_t* UiTexts::*;

// One row of the error-text table: a kind, a code and the member of UiTexts expected for them.
struct ErrorCase {
  std::uint32_t kind;
  std::uint32_t code;
  TextKey expected;
};

std::vector<ErrorCase> ErrorCases() {
  // Raw kinds 13 and 0xFFFFFFFF fall to err_unexpected; for InputRead, OutputWrite and PathError
  // the code picks the text, so the same code can map differently per kind, as 112 does.
  std::vector<ErrorCase> cases = {
      // Kinds with one text whatever the code.
      {Corrupt, 0, &UiTexts::err_damaged},
      {Corrupt, 32, &UiTexts::err_damaged},
      {Unsupported, 0, &UiTexts::err_unsupported},
      {OutputName, 183, &UiTexts::err_no_free_name},
      {SystemFailure, 0, &UiTexts::err_internal},
      {VerificationFailed, 0, &UiTexts::err_verification},
      {OutOfMemory, 0, &UiTexts::err_memory},
      {SourceChanged, 1006, &UiTexts::err_source_changed},
      {AccessDenied, 5, &UiTexts::err_folder_not_writable},
      {AccessDenied, 112, &UiTexts::err_folder_not_writable},
      {NotNsz, 0, &UiTexts::err_not_nsz},
      {RecoveryStorage, 5, &UiTexts::err_recovery_records},
      {RecoveryStorage, 112, &UiTexts::err_recovery_records},
      {13, 32, &UiTexts::err_unexpected},
      {0xFFFFFFFF, 0, &UiTexts::err_unexpected},
      // Input side.
      {InputRead, 2, &UiTexts::err_source_gone},
      {InputRead, 3, &UiTexts::err_source_gone},
      {InputRead, 5, &UiTexts::err_read_denied},
      {InputRead, 65, &UiTexts::err_read_denied},
      {InputRead, 1314, &UiTexts::err_read_denied},
      {InputRead, 0, &UiTexts::err_read},
      {InputRead, 31, &UiTexts::err_read},
      {InputRead, 112, &UiTexts::err_read},
      {InputRead, 223, &UiTexts::err_read},
      // Output side and paths.
      {OutputWrite, 39, &UiTexts::err_disk_full},
      {OutputWrite, 112, &UiTexts::err_disk_full},
      {OutputWrite, 1295, &UiTexts::err_disk_full},
      {OutputWrite, 223, &UiTexts::err_file_too_large},
      {OutputWrite, 0, &UiTexts::err_save},
      {OutputWrite, 2, &UiTexts::err_save},
      {OutputWrite, 5, &UiTexts::err_save},
      {PathError, 39, &UiTexts::err_disk_full},
      {PathError, 112, &UiTexts::err_disk_full},
      {PathError, 1295, &UiTexts::err_disk_full},
      {PathError, 223, &UiTexts::err_file_too_large},
      {PathError, 123, &UiTexts::err_path},
      {PathError, 206, &UiTexts::err_path},
      {PathError, 3, &UiTexts::err_path},
  };
  // Codes the three system-level kinds share, tested before the kind-specific ones.
  for (std::uint32_t kind : {InputRead, OutputWrite, PathError}) {
    // Appended for each of the three kinds, so these codes must give the same text whatever the
    // kind.
    for (std::uint32_t code : {32u, 33u}) cases.push_back({kind, code, &UiTexts::err_file_busy});
    for (std::uint32_t code : {8u, 14u, 1816u}) cases.push_back({kind, code, &UiTexts::err_memory});
    for (std::uint32_t code : {21u, 55u, 1117u, 1167u}) cases.push_back({kind, code, &UiTexts::err_drive_unavailable});
  }
  return cases;
}

TEST(ErrorText, ChoosesTheTextFromKindAndCodeInTheGivenTable) {
  for (Language language : kAllLanguages) {
    const UiTexts& texts = TextsFor(language);
    for (const ErrorCase& c : ErrorCases()) {
      // The message plays no part for most kinds; for OutputName 183 a message that names neither
      // cause below still gives err_no_free_name.
      const ConversionError error("not shown to the user", c.kind, c.code);
      EXPECT_EQ(ErrorText(error, texts), std::wstring(texts.*c.expected))
          << NameOf(language) << " kind " << c.kind << " code " << c.code;
    }
  }
}

// A name that cannot be used has three causes; only a name taken without numbering is cured by
// saving under a new name, so only its text says so.
TEST(ErrorText, TellsTheCausesOfAnUnusableOutputNameApart) {
  // The driver's own refusal: a source whose name already ends in .nsp.
  test::TempDir dir;
  test::WriteFile(dir / "Game.nsp", "whatever it holds");
  std::optional<ConversionError> same_file;
  try {
    // The output path is worked out from the source's own name, so the driver refuses to write
    // over its input and throws.
    ConvertNszToNsp(dir / "Game.nsp", RequestedOutputPath(dir / "Game.nsp", ""), {}, nullptr, true, false);
  } catch (const ConversionError& error) {
    same_file = error;
  }
  // Fails here if the driver did not throw, rather than reading an empty optional below.
  ASSERT_TRUE(same_file.has_value());
  // The last three errors share one kind and code, so ErrorText can only tell them apart by the
  // message, with or without the errno part.
  const std::pair<ConversionError, const wchar_t* UiTexts::*> cases[] = {
      {*same_file, &UiTexts::err_output_is_input},
      {ConversionError("Cannot find an unused output file name (errno 17)", OutputName, 183), &UiTexts::err_no_free_name},
      {ConversionError("The output file already exists (errno 17)", OutputName, 183), &UiTexts::err_name_in_use},
      {ConversionError("The output file already exists", OutputName, 183), &UiTexts::err_name_in_use},
  };
  for (Language language : kAllLanguages) {
    const UiTexts& texts = TextsFor(language);
    for (const auto& [error, expected] : cases) {
      EXPECT_EQ(ErrorText(error, texts), std::wstring(texts.*expected)) << NameOf(language) << ": " << error.what();
    }
    // The three causes must read differently in every language, not only map to different keys.
    std::set<std::wstring> distinct{texts.err_output_is_input, texts.err_no_free_name, texts.err_name_in_use};
    EXPECT_EQ(distinct.size(), 3u) << NameOf(language);
  }
  // In line with the rule above, the English same-file text offers no "Retry", which would only
  // meet the same refusal.
  EXPECT_EQ(std::wstring(TextsFor(Language::English).err_output_is_input).find(L"Retry"), std::wstring::npos);
}

// The desktop's file manager is whatever the user runs: no text names one product.
TEST(UiTexts, NameNoParticularFileManager) {
  // Searched as substrings in every text of every table.
  const std::wstring product_names[] = {L"Explorer", L"Проводник", L"Esplora", L"Explorador", L"مستكشف"};
  for (Language language : kAllLanguages) {
    const UiTexts& texts = TextsFor(language);
    for (const UiTextKey& key : kUiTextKeys) {
      for (const std::wstring& name : product_names) {
        EXPECT_EQ(std::wstring(texts.*key.text).find(name), std::wstring::npos) << NameOf(language) << "." << key.name;
      }
    }
  }
  // Each language's open-folder error must use its generic phrase for a file manager instead.
  const std::pair<Language, std::wstring> file_manager[] = {
      {Language::English, L"file manager"}, {Language::Russian, L"файловом менеджере"},
      {Language::Spanish, L"gestor de archivos"}, {Language::Portuguese, L"gerenciador de arquivos"},
      {Language::Arabic, L"مدير الملفات"}, {Language::Italian, L"gestore di file"},
  };
  for (const auto& [language, words] : file_manager) {
    EXPECT_NE(std::wstring(TextsFor(language).err_open_folder).find(words), std::wstring::npos) << NameOf(language);
  }
}

// AccessDenied counts whatever its code; OutputWrite and PathError count only for 39, 112, 223 and
// 1295; the same codes under any other kind do not count.
TEST(IsOutputLocationError, OnlyFailuresAnotherFolderCouldCure) {
  struct Case {
    std::uint32_t kind;
    std::uint32_t code;
    bool expected;
  };
  const Case cases[] = {
      {AccessDenied, 5, true},   {AccessDenied, 0, true},    {AccessDenied, 19, true},
      {OutputWrite, 39, true},   {OutputWrite, 112, true},   {OutputWrite, 223, true},  {OutputWrite, 1295, true},
      {PathError, 39, true},     {PathError, 112, true},     {PathError, 223, true},    {PathError, 1295, true},
      {OutputWrite, 0, false},   {OutputWrite, 5, false},    {OutputWrite, 32, false},  {PathError, 123, false},
      {InputRead, 112, false},   {InputRead, 223, false},    {RecoveryStorage, 112, false},
      {OutputName, 183, false},  {Corrupt, 112, false},      {13, 112, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsOutputLocationError(ConversionError("", c.kind, c.code)), c.expected)
        << "kind " << c.kind << " code " << c.code;
  }
}

// Only codes 32 and 33 give the busy text; every other listed code, zero included, gives the plain
// not-deleted text.
TEST(SourceKeptText, BusySourcesGetTheirOwnText) {
  for (Language language : kAllLanguages) {
    const UiTexts& texts = TextsFor(language);
    for (std::uint32_t code : {32u, 33u}) {
      EXPECT_EQ(SourceKeptText(code, texts), std::wstring(texts.source_busy_kept)) << code;
    }
    for (std::uint32_t code : {0u, 2u, 5u, 8u, 19u, 31u, 34u, 50u, 1006u, 1223u, 1920u}) {
      EXPECT_EQ(SourceKeptText(code, texts), std::wstring(texts.source_not_deleted)) << code;
    }
  }
}

}  // namespace
}  // namespace zorva
