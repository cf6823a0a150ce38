// What only the terminal converter says beyond a conversion's outcome: the line of a verified
// file and the lines of folders that gave no file to work on. Kept apart from the window's
// tables; the same six languages, each table complete.
#pragma once

#include <array>
#include <string>

#include "text/conversion_outcome.h"
#include "text/localization.h"

namespace zorva {

struct TerminalTexts {
  const wchar_t* verified;             // the file would convert: every check passed
  const wchar_t* verify_cancelled;
  const wchar_t* folder_without_nsz;
  const wchar_t* folder_unreadable;
};

// One entry per TerminalTexts field, for code that walks every text.
extern const std::array<const wchar_t* TerminalTexts::*, 4> kTerminalTextFields;

const TerminalTexts& TerminalTextsFor(Language language) noexcept;

// "<source>: <verified text>" for a sound file, the verify-cancelled text when stopped, and
// otherwise exactly the failure line TerminalLine gives a conversion.
std::wstring TerminalVerifyLine(const std::string& source, const ConversionOutcome& outcome, Language language,
                                bool technical_details);

// "<folder>: <text>", with " [<technical>]" when technical_details and one is given.
std::wstring TerminalFolderLine(const std::string& folder, const wchar_t* text, const std::string& technical,
                                Language language, bool technical_details);

}  // namespace zorva
