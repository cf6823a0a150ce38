// Puts what the controller says the window shows into the main window's workflow widgets.
#pragma once

#include "desktop/app.h"

namespace zorva::desktop {

// Idempotent: sets the file card, status line and its class, progress bar, sensitivities and
// the primary button from the controller's Shown(). Called after every change of state and,
// while a conversion runs, ten times a second. Does nothing once the window is destroyed.
void RenderState(App& app);

}  // namespace zorva::desktop
