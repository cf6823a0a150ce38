// How one conversion ended and the line that tells the user, decided here once for both front
// ends: the terminal converter and the desktop program.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "conversion/conversion_driver.h"
#include "text/localization.h"

namespace zorva {

enum class OutcomeStatus : std::uint32_t {
  Converted = 0,        // the NSP is published (and the source removed, when that was asked)
  SourceKept = 1,       // the NSP is published, but the source that was to be removed was kept
  Cancelled = 2,
  Failed = 3,
  LocationProblem = 4,  // failed, and another output folder could cure it (IsOutputLocationError)
};

struct ConversionOutcome {
  OutcomeStatus status = OutcomeStatus::Failed;
  ConversionResult result;  // the driver's result when the NSP is published, empty otherwise
  // Cancelled and failed: the user's text. ErrorLine for a ConversionError (for a full disk with
  // known sizes a second line follows), the cancelled, memory or unexpected text otherwise.
  std::wstring reason;
  // Failed: the exception's own message, for those who ask for technical details; none for
  // std::bad_alloc and for exceptions that are not std::exception.
  std::optional<std::string> technical;

  bool Published() const noexcept {
    return status == OutcomeStatus::Converted || status == OutcomeStatus::SourceKept;
  }
};

// Runs `convert` (a ConvertNszToNsp call) and turns however it ends into an outcome: its result
// (SourceKept when removal_requested and the source stayed), Cancelled, a ConversionError, a
// std::bad_alloc or any other exception (the unexpected text). A reason that cannot be composed
// falls back to the memory text; only a std::bad_alloc while storing that can escape.
ConversionOutcome RunConversion(const std::function<ConversionResult()>& convert, bool removal_requested,
                                Language language);

// The terminal converter's line for one source, always a single line whatever the names hold:
//   "<source>: Saved to <published path>[ · <source deleted>][ · <source kept>]" or
//   "<source>: <reason with its line breaks as spaces>".
// Paths appear as DisplayText, isolated in right-to-left languages. With technical_details a
// kept source adds " [system code N]" and a failure " [<technical>]".
std::wstring TerminalLine(const std::string& source, const ConversionOutcome& outcome, Language language,
                          bool technical_details);

// The desktop's outcome message: "Done: <NSP name>" when published (just "Done" when the name
// cannot be composed), the reason otherwise.
std::wstring WindowLine(const ConversionOutcome& outcome, Language language);

}  // namespace zorva
