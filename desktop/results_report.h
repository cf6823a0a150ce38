// The end-of-batch report: the summary in the status line and, when something went wrong, a
// dialog that names each affected file with its reason.
#pragma once

#include <string>

#include "desktop/app.h"

namespace zorva::desktop {

// Renders the controller's summary, then shows the dialog for the batch's problems (failures
// and kept sources), if any.
void ReportBatch(App& app);

// The results dialog for two or more problems: `body` in a scrolling text view whose height
// follows the number of entries, with an Open folder button when `offer_folder`. Falls back to
// ShowMessage when the dialog cannot be created. Returns the answer: GTK_RESPONSE_ACCEPT for
// Open folder.
gint ShowResultsDialog(App& app, const std::wstring& title, const std::wstring& body, std::size_t entries,
                       bool has_failures, bool offer_folder);

}  // namespace zorva::desktop
