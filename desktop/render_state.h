// Keeps the workflow widgets of the main window in line with the App's state.
#pragma once

#include "desktop/app.h"

namespace zorva::desktop {

// Idempotent: recomputes the file card, status line, progress bar, sensitivities and the
// primary button from the App fields. Called after every change of state and, while a
// conversion runs, ten times a second. Does nothing once the window is destroyed.
void RenderState(App& app);

}  // namespace zorva::desktop
