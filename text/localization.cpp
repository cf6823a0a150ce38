/*
 * Picks an interface language from the locale environment and maps conversion errors to the
 * matching entry of that language's text table. DetectLanguage widens an environment value into a
 * tag for LanguageFromTag. TextsFor returns one of the static tables, which ErrorText and
 * SourceKeptText index by error kind and system code. kUiTextKeys pairs each UiTexts field name
 * with its member pointer so that other code can walk every text.
 */
#include "text/localization.h"

#include <cstdlib>
#include <cstring>

#include "conversion/conversion_driver.h"
#include "text/ui_texts.h"

namespace zorva {

// Stringizes the field name, so each entry's name always matches the member it points to.
#define ZORVA_UI_TEXT_KEY(key) UiTextKey{#key, &UiTexts::key}
// The size 74 has to equal the number of UiTexts fields. An array with fewer initializers still
// compiles and leaves its trailing entries null, so a new field also needs its line here.
const std::array<UiTextKey, 74> kUiTextKeys = {
    ZORVA_UI_TEXT_KEY(hero),
    ZORVA_UI_TEXT_KEY(no_ads),
    ZORVA_UI_TEXT_KEY(slogan),
    ZORVA_UI_TEXT_KEY(download),
    ZORVA_UI_TEXT_KEY(platforms),
    ZORVA_UI_TEXT_KEY(open_site),
    ZORVA_UI_TEXT_KEY(nsz_files),
    ZORVA_UI_TEXT_KEY(choose_nsz),
    ZORVA_UI_TEXT_KEY(choose_nsz_files),
    ZORVA_UI_TEXT_KEY(nsz_filter),
    ZORVA_UI_TEXT_KEY(convert),
    ZORVA_UI_TEXT_KEY(cancel),
    ZORVA_UI_TEXT_KEY(choose_another_file),
    ZORVA_UI_TEXT_KEY(saved_alongside),
    ZORVA_UI_TEXT_KEY(preparing),
    ZORVA_UI_TEXT_KEY(cancelling),
    ZORVA_UI_TEXT_KEY(cancelled),
    ZORVA_UI_TEXT_KEY(converting),
    ZORVA_UI_TEXT_KEY(done),
    ZORVA_UI_TEXT_KEY(err_unexpected),
    ZORVA_UI_TEXT_KEY(err_read),
    ZORVA_UI_TEXT_KEY(err_save),
    ZORVA_UI_TEXT_KEY(err_damaged),
    ZORVA_UI_TEXT_KEY(err_unsupported),
    ZORVA_UI_TEXT_KEY(err_name_in_use),
    ZORVA_UI_TEXT_KEY(err_internal),
    ZORVA_UI_TEXT_KEY(err_verification),
    ZORVA_UI_TEXT_KEY(err_memory),
    ZORVA_UI_TEXT_KEY(err_path),
    ZORVA_UI_TEXT_KEY(err_source_changed),
    ZORVA_UI_TEXT_KEY(err_no_free_name),
    ZORVA_UI_TEXT_KEY(err_start),
    ZORVA_UI_TEXT_KEY(unit_mb),
    ZORVA_UI_TEXT_KEY(unit_gb),
    ZORVA_UI_TEXT_KEY(conversion_error),
    ZORVA_UI_TEXT_KEY(err_folder_not_writable),
    ZORVA_UI_TEXT_KEY(choose_folder_title),
    ZORVA_UI_TEXT_KEY(choose_folder),
    ZORVA_UI_TEXT_KEY(no_folder),
    ZORVA_UI_TEXT_KEY(saved_to),
    ZORVA_UI_TEXT_KEY(err_disk_full),
    ZORVA_UI_TEXT_KEY(err_file_too_large),
    ZORVA_UI_TEXT_KEY(err_file_busy),
    ZORVA_UI_TEXT_KEY(err_source_gone),
    ZORVA_UI_TEXT_KEY(err_read_denied),
    ZORVA_UI_TEXT_KEY(err_drive_unavailable),
    ZORVA_UI_TEXT_KEY(err_browser),
    ZORVA_UI_TEXT_KEY(err_folder_chooser),
    ZORVA_UI_TEXT_KEY(err_file_chooser),
    ZORVA_UI_TEXT_KEY(err_not_nsz),
    ZORVA_UI_TEXT_KEY(finishing),
    ZORVA_UI_TEXT_KEY(open_folder),
    ZORVA_UI_TEXT_KEY(err_open_folder),
    ZORVA_UI_TEXT_KEY(required),
    ZORVA_UI_TEXT_KEY(available),
    ZORVA_UI_TEXT_KEY(err_recovery_records),
    ZORVA_UI_TEXT_KEY(delete_sources),
    ZORVA_UI_TEXT_KEY(selected_files),
    ZORVA_UI_TEXT_KEY(file),
    ZORVA_UI_TEXT_KEY(saved),
    ZORVA_UI_TEXT_KEY(failed),
    ZORVA_UI_TEXT_KEY(not_processed),
    ZORVA_UI_TEXT_KEY(source_not_deleted),
    ZORVA_UI_TEXT_KEY(source_deleted),
    ZORVA_UI_TEXT_KEY(results_title),
    ZORVA_UI_TEXT_KEY(close),
    ZORVA_UI_TEXT_KEY(sources_kept),
    ZORVA_UI_TEXT_KEY(source_busy_kept),
    ZORVA_UI_TEXT_KEY(nsp_created_source_kept),
    ZORVA_UI_TEXT_KEY(completed_with_warnings),
    ZORVA_UI_TEXT_KEY(err_output_is_input),
    ZORVA_UI_TEXT_KEY(progress_name),
    ZORVA_UI_TEXT_KEY(status_name),
    ZORVA_UI_TEXT_KEY(files_not_added),
};
#undef ZORVA_UI_TEXT_KEY

Language DetectLanguage() {
  // The first non-empty variable decides, even when it matches no translation: LANGUAGE=fr with
  // LANG=ru gives English.
  for (const char* variable : {"LANGUAGE", "LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(variable);
    if (value == nullptr || *value == '\0') continue;
    // Byte by byte, no decoding: only ASCII letters can ever match a language code.
    std::wstring tag;
    // Each byte widens to exactly one wchar_t, so a non-ASCII byte becomes a value that no
    // language code compares equal to.
    for (const char* byte = value; *byte != '\0'; ++byte) tag.push_back(static_cast<unsigned char>(*byte));
    return LanguageFromTag(tag);
  }
  return Language::English;
}

Language LanguageFromTag(const std::wstring& tag) {
  std::wstring code;
  for (wchar_t unit : tag) {
    // Example: "pt_BR.UTF-8" stops at '_' and leaves "pt". "C" gives "c", and "POSIX" is rejected
    // at its third letter; both give English.
    if (unit == L'-' || unit == L'.' || unit == L':' || unit == L'@' || unit == L'_') break;
    code.push_back(unit >= L'A' && unit <= L'Z' ? static_cast<wchar_t>(unit - L'A' + L'a') : unit);
    if (code.size() > 2) return Language::English;  // only two-letter codes match
  }
  if (code == L"ru") return Language::Russian;
  if (code == L"es") return Language::Spanish;
  if (code == L"pt") return Language::Portuguese;
  if (code == L"ar") return Language::Arabic;
  if (code == L"it") return Language::Italian;
  return Language::English;
}

const UiTexts& TextsFor(Language language) noexcept {
  switch (language) {
    case Language::Russian: return kRussianTexts;
    case Language::Spanish: return kSpanishTexts;
    case Language::Portuguese: return kPortugueseTexts;
    case Language::Arabic: return kArabicTexts;
    case Language::Italian: return kItalianTexts;
    // Values outside the enum also land here.
    default: return kEnglishTexts;
  }
}

bool IsRightToLeft(Language language) noexcept { return language == Language::Arabic; }

namespace {

// The system-code families the texts tell apart (Windows numbering, as MapErrno produces it).
bool IsBusyCode(std::uint32_t code) { return code == 32 || code == 33; }
bool IsMemoryCode(std::uint32_t code) { return code == 8 || code == 14 || code == 1816; }
bool IsDriveUnavailableCode(std::uint32_t code) {
  return code == 21 || code == 55 || code == 1117 || code == 1167;
}
bool IsDiskFullCode(std::uint32_t code) { return code == 39 || code == 112 || code == 1295; }

// Kinds that have their own text map straight to it. InputRead, OutputWrite and PathError break
// out of the switch to be refined by system code, and any unknown kind gets the unexpected text.
const wchar_t* ErrorTextOf(std::uint32_t kind, std::uint32_t code, const UiTexts& texts) {
  switch (kind) {
    case Corrupt: return texts.err_damaged;
    case Unsupported: return texts.err_unsupported;
    case OutputName: return texts.err_name_in_use;
    case SystemFailure: return texts.err_internal;
    case VerificationFailed: return texts.err_verification;
    case OutOfMemory: return texts.err_memory;
    case SourceChanged: return texts.err_source_changed;
    case AccessDenied: return texts.err_folder_not_writable;
    case NotNsz: return texts.err_not_nsz;
    case RecoveryStorage: return texts.err_recovery_records;
    case InputRead:
    case OutputWrite:
    case PathError: break;
    default: return texts.err_unexpected;
  }
  // The busy, memory and drive-unavailable codes are checked first and apply to all three refined
  // kinds. Read errors then get their own split, while disk-full and code 223 apply only to writes
  // and path errors.
  if (IsBusyCode(code)) return texts.err_file_busy;
  if (IsMemoryCode(code)) return texts.err_memory;
  if (IsDriveUnavailableCode(code)) return texts.err_drive_unavailable;
  if (kind == InputRead) {
    if (code == 2 || code == 3) return texts.err_source_gone;
    if (code == 5 || code == 65 || code == 1314) return texts.err_read_denied;
    return texts.err_read;
  }
  if (IsDiskFullCode(code)) return texts.err_disk_full;
  if (code == 223) return texts.err_file_too_large;
  // Example: OutputWrite with an unlisted code gives err_save, and PathError gives err_path.
  return kind == OutputWrite ? texts.err_save : texts.err_path;
}

}  // namespace

// The prefix of the OutputName failure when numbering was not allowed and the name is taken;
// only then can saving under a new name help.
constexpr const char* kOutputExistsPrefix = "The output file already exists";

std::wstring ErrorText(const ConversionError& error, const UiTexts& texts) {
  if (error.kind == OutputName) {
    // OutputName is split by the exception message, not by code. An exact match of
    // kSameFileMessage comes first, then the existing-file prefix, and anything else gives the
    // no-free-name text.
    if (std::strcmp(error.what(), kSameFileMessage) == 0) return texts.err_output_is_input;
    if (std::strncmp(error.what(), kOutputExistsPrefix, std::strlen(kOutputExistsPrefix)) == 0) {
      return texts.err_name_in_use;
    }
    return texts.err_no_free_name;
  }
  return ErrorTextOf(error.kind, error.system_code, texts);
}

// Matches ErrorTextOf: it is true exactly for the cases that yield the folder-not-writable,
// disk-full or too-large texts, which RunConversion reports as LocationProblem.
bool IsOutputLocationError(const ConversionError& error) noexcept {
  if (error.kind == AccessDenied) return true;
  if (error.kind != OutputWrite && error.kind != PathError) return false;
  return IsDiskFullCode(error.system_code) || error.system_code == 223;
}

std::wstring SourceKeptText(std::uint32_t system_code, const UiTexts& texts) {
  // Only the busy codes get their own text; every other code, zero included, gives
  // source_not_deleted.
  return IsBusyCode(system_code) ? texts.source_busy_kept : texts.source_not_deleted;
}

}  // namespace zorva
