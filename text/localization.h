// The interface languages: choosing one from the locale environment, the compiled-in text
// tables, and the lookups that turn a conversion error into the text the user sees.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "base/conversion_error.h"

namespace zorva {

// The values are fixed; any value outside them is treated as English by every lookup.
enum class Language : std::int32_t {
  English = 0,
  Russian = 1,
  Spanish = 2,
  Portuguese = 3,  // Brazilian Portuguese
  Arabic = 4,
  Italian = 5,
};

// Every visible text of one language. Each table is static, complete (no entry is null or
// empty, so no per-entry fallback exists) and never freed. Texts carry no placeholders and no
// plural forms: counts, sizes and names are appended after them with untranslated separators.
struct UiTexts {
  const wchar_t* hero;
  const wchar_t* no_ads;
  const wchar_t* slogan;
  const wchar_t* download;
  const wchar_t* platforms;
  const wchar_t* open_site;
  const wchar_t* nsz_files;
  const wchar_t* choose_nsz;
  const wchar_t* choose_nsz_files;
  const wchar_t* nsz_filter;
  const wchar_t* convert;
  const wchar_t* cancel;
  const wchar_t* choose_another_file;
  const wchar_t* saved_alongside;
  const wchar_t* preparing;
  const wchar_t* cancelling;
  const wchar_t* cancelled;
  const wchar_t* converting;
  const wchar_t* done;
  const wchar_t* err_unexpected;
  const wchar_t* err_read;
  const wchar_t* err_save;
  const wchar_t* err_damaged;
  const wchar_t* err_unsupported;
  const wchar_t* err_name_in_use;
  const wchar_t* err_internal;
  const wchar_t* err_verification;
  const wchar_t* err_memory;
  const wchar_t* err_path;
  const wchar_t* err_source_changed;
  const wchar_t* err_no_free_name;
  const wchar_t* err_start;
  const wchar_t* unit_mb;
  const wchar_t* unit_gb;
  const wchar_t* conversion_error;
  const wchar_t* err_folder_not_writable;
  const wchar_t* choose_folder_title;
  const wchar_t* choose_folder;
  const wchar_t* no_folder;
  const wchar_t* saved_to;
  const wchar_t* err_disk_full;
  const wchar_t* err_file_too_large;
  const wchar_t* err_file_busy;
  const wchar_t* err_source_gone;
  const wchar_t* err_read_denied;
  const wchar_t* err_drive_unavailable;
  const wchar_t* err_browser;
  const wchar_t* err_folder_chooser;
  const wchar_t* err_file_chooser;
  const wchar_t* err_not_nsz;
  const wchar_t* finishing;
  const wchar_t* open_folder;
  const wchar_t* err_open_folder;
  const wchar_t* required;
  const wchar_t* available;
  const wchar_t* err_recovery_records;
  const wchar_t* delete_sources;
  const wchar_t* selected_files;
  const wchar_t* file;
  const wchar_t* saved;
  const wchar_t* failed;
  const wchar_t* not_processed;
  const wchar_t* source_not_deleted;
  const wchar_t* source_deleted;
  const wchar_t* results_title;
  const wchar_t* close;
  const wchar_t* sources_kept;
  const wchar_t* source_busy_kept;
  const wchar_t* nsp_created_source_kept;
  const wchar_t* completed_with_warnings;
  // The source is named like its NSP (it ends in .nsp): the NSP would replace it.
  const wchar_t* err_output_is_input;
  // Accessible names of the progress bar and the status line.
  const wchar_t* progress_name;
  const wchar_t* status_name;
  // Files opened from outside the window while a batch runs, which cannot join it.
  const wchar_t* files_not_added;
};

// One entry per UiTexts field, in declaration order, for code that walks every text.
struct UiTextKey {
  const char* name;
  const wchar_t* UiTexts::*text;
};
extern const std::array<UiTextKey, 74> kUiTextKeys;

// The first of LANGUAGE, LC_ALL, LC_MESSAGES and LANG that is set and not empty, matched with
// LanguageFromTag; English when there is none. The order is fixed whatever the values, so a set
// LANGUAGE wins even over LC_ALL=C.
Language DetectLanguage();

// Only the language code counts: the tag is cut at the first '-', '.', ':', '@' or '_', ASCII
// letters are lowered, and exactly "ru", "es", "pt", "ar" or "it" select a translation.
Language LanguageFromTag(const std::wstring& tag);

const UiTexts& TextsFor(Language language) noexcept;
bool IsRightToLeft(Language language) noexcept;

// The text for a failed conversion, chosen from its kind and system code.
std::wstring ErrorText(const ConversionError& error, const UiTexts& texts);

// Whether another output folder could cure the failure: access denied, a full disk or a file
// too large for the target file system.
bool IsOutputLocationError(const ConversionError& error) noexcept;

// The results text for a source that was to be deleted but was kept, from the removal's code.
std::wstring SourceKeptText(std::uint32_t system_code, const UiTexts& texts);

}  // namespace zorva
