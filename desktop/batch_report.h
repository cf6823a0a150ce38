// The end of a batch in words: the summary for the status line and the problems worth a dialog.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "desktop/batch.h"
#include "text/localization.h"

namespace zorva::desktop {

// What the user is told beyond the status line once a batch has ended.
struct BatchReport {
  enum class Kind {
    Nothing,        // no failure and no kept source
    OneFailure,     // an error message
    OneKeptSource,  // a warning that offers the NSP's folder
    List,           // two or more problems: one entry each in a scrolling list
  };
  Kind kind = Kind::Nothing;
  std::wstring title;
  // One problem: the file's name, a blank line and its reason. A list: the entries, each the
  // name and its reason on two lines, separated by blank lines.
  std::wstring text;
  std::size_t entries = 0;
  bool has_failures = false;
  // The path bytes of the NSP whose folder "Open folder" shows: the kept source's NSP, or for
  // failures the last NSP the batch saved; empty when it saved none.
  std::string nsp;
};

// The status line once `batch` has ended, or nullopt when it stays as it is (a single item that
// was cancelled, whose line already says so).
std::optional<std::wstring> BatchSummary(const Batch& batch, const UiTexts& texts);

// Failures and kept sources in batch order; file names isolated inside right-to-left text.
BatchReport ReportFor(const Batch& batch, const UiTexts& texts, bool right_to_left);

}  // namespace zorva::desktop
