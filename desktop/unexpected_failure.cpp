#include "desktop/unexpected_failure.h"

#include <cstdio>

#include "desktop/render_state.h"

namespace zorva::desktop {

void ReportUnexpectedFailure(App& app) noexcept {
  try {
    app.status_error = true;
    app.status_text = app.texts->err_unexpected;
    if (app.running) {
      app.cancel_requested.store(true);
    } else if (app.batch_active) {
      app.batch.stopped = true;
      app.batch_active = false;
    }
    RenderState(app);
  } catch (...) {
    std::fputs(kWindowUpdateFailedLine, stderr);
  }
}

}  // namespace zorva::desktop
