// The common reaction of every front-end handler to an exception it did not expect.
#pragma once

#include "desktop/app.h"

namespace zorva::desktop {

// Shows texts err_unexpected in the error style and stops what runs: asks a running worker to
// stop, or stops an active batch. Never throws; if even this fails, one line goes to standard
// error.
void ReportUnexpectedFailure(App& app) noexcept;

inline constexpr const char* kWindowUpdateFailedLine = "Could not update the converter window.\n";

}  // namespace zorva::desktop
