/*
 * Lets the controller report an unexpected failure, then redraws; if either throws, one line goes
 * to standard error.
 */
#include "desktop/unexpected_failure.h"

#include <cstdio>

#include "desktop/render_state.h"

namespace zorva::desktop {

void ReportUnexpectedFailure(App& app) noexcept {
  try {
    app.controller.OnUnexpectedFailure();
    RenderState(app);
  } catch (...) {
    std::fputs(kWindowUpdateFailedLine, stderr);
  }
}

}  // namespace zorva::desktop
