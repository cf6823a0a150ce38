/*
 * Turns the way one conversion ends into a ConversionOutcome and renders it as a terminal line or
 * a window message. RunConversion calls the supplied convert function inside a try block and maps
 * each way it can end to a status plus a localized reason taken from TextsFor. TerminalLine and
 * WindowLine then read only status, result, reason and technical, so both front ends word an
 * outcome the same way. Both renderers branch on Published(), which covers Converted and
 * SourceKept.
 */
#include "text/conversion_outcome.h"

#include <exception>
#include <new>

#include "base/conversion_error.h"
#include "text/display_text.h"
#include "text/text_format.h"

namespace zorva {
namespace {

constexpr const wchar_t* kSeparator = L" \u00B7 ";

// Builds an outcome with an empty result and no technical text; callers add technical text
// afterwards when there is a message to keep.
ConversionOutcome Failure(OutcomeStatus status, const wchar_t* reason) {
  ConversionOutcome outcome;
  outcome.status = status;
  outcome.reason = reason;
  return outcome;
}

// Takes the text by value and turns each line feed into a space, so a two-line reason such as
// ErrorLine's full-disk text stays on one terminal line.
std::wstring OneLine(std::wstring text) {
  for (wchar_t& c : text) {
    if (c == L'\n') c = L' ';
  }
  return text;
}

}  // namespace

ConversionOutcome RunConversion(const std::function<ConversionResult()>& convert, bool removal_requested,
                                Language language) {
  const UiTexts& texts = TextsFor(language);
  try {
    ConversionOutcome outcome;
    outcome.result = convert();
    // SourceKept only when removal was asked for and the driver reports the source still present;
    // without removal_requested, a kept source is simply Converted.
    outcome.status = removal_requested && !outcome.result.source_removed ? OutcomeStatus::SourceKept
                                                                         : OutcomeStatus::Converted;
    return outcome;
  } catch (const Cancelled&) {
    return Failure(OutcomeStatus::Cancelled, texts.cancelled);
  } catch (const ConversionError& error) {
    // The status is chosen before any text is composed, so the fallback below returns the same
    // status.
    const OutcomeStatus status = IsOutputLocationError(error) ? OutcomeStatus::LocationProblem : OutcomeStatus::Failed;
    // Composing the reason allocates; if that throws, the nested catch still returns this status
    // with the memory text and lets nothing escape.
    try {
      ConversionOutcome outcome = Failure(status, L"");
      outcome.reason = ErrorLine(error, language);
      outcome.technical = error.what();
      return outcome;
    } catch (...) {
      return Failure(status, texts.err_memory);  // composing the line is the only thing that can fail
    }
  } catch (const std::bad_alloc&) {
    // A std::bad_alloc from convert gives the memory text and leaves technical empty.
    return Failure(OutcomeStatus::Failed, texts.err_memory);
  } catch (const std::exception& error) {
    ConversionOutcome outcome = Failure(OutcomeStatus::Failed, texts.err_unexpected);
    outcome.technical = error.what();
    return outcome;
  } catch (...) {
    // A throw that is not a std::exception carries no message, so only the unexpected text is set.
    return Failure(OutcomeStatus::Failed, texts.err_unexpected);
  }
}

std::wstring TerminalLine(const std::string& source, const ConversionOutcome& outcome, Language language,
                          bool technical_details) {
  const UiTexts& texts = TextsFor(language);
  const bool right_to_left = IsRightToLeft(language);
  // Every line starts with the source as DisplayText, wrapped in marks for right-to-left
  // languages, then a colon.
  std::wstring line = IsolateForRtl(source, right_to_left) + L": ";
  if (!outcome.Published()) {
    line += OneLine(outcome.reason);
    if (technical_details && outcome.technical) line += L" [" + DisplayTextWide(*outcome.technical) + L"]";
    return line;
  }
  const ConversionResult& result = outcome.result;
  line += std::wstring(texts.saved_to) + L" " + IsolateForRtl(result.published_path, right_to_left);
  // When RunConversion sets it, SourceKept implies that source_removed is false, so at most one of
  // these two suffixes appears.
  if (result.source_removed) line += kSeparator + std::wstring(texts.source_deleted);
  if (outcome.status == OutcomeStatus::SourceKept) {
    line += kSeparator + SourceKeptText(result.source_removal_code, texts);
    // The removal's system code is written in decimal.
    if (technical_details) line += L" [system code " + std::to_wstring(result.source_removal_code) + L"]";
  }
  return line;
}

std::wstring WindowLine(const ConversionOutcome& outcome, Language language) {
  const UiTexts& texts = TextsFor(language);
  // Unlike TerminalLine, the window gets the reason with its line breaks kept.
  if (!outcome.Published()) return outcome.reason;
  try {
    // DisplayNameOf keeps only the last path component, so a published path ending in Game.nsp
    // shows the done text, a colon and Game.nsp.
    return std::wstring(texts.done) + L": " +
           IsolateForRtl(DisplayNameOf(outcome.result.published_path), IsRightToLeft(language));
  } catch (...) {
    // The NSP exists; a name that cannot be shown must not turn the save into a failure.
    return texts.done;
  }
}

}  // namespace zorva
