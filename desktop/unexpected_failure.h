// The common reaction of every front-end handler to an exception it did not expect.
#pragma once

#include "desktop/app.h"

namespace zorva::desktop {

// Has the controller show texts err_unexpected as an error and stop what runs (a running worker
// is asked to stop, a batch between items ends), then renders. Never throws; if even this fails, one line goes to standard
// error.
void ReportUnexpectedFailure(App& app) noexcept;

inline constexpr const char* kWindowUpdateFailedLine = "Could not update the converter window.\n";

}  // namespace zorva::desktop
