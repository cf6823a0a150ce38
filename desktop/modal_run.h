// Runs a dialog modally with App::modal_depth raised for the duration, so the main window
// refuses to close while the dialog's nested main loop runs.
#pragma once

#include "desktop/app.h"

namespace zorva::desktop {

inline gint RunModal(App& app, GtkWidget* dialog) {
  struct DepthGuard {
    explicit DepthGuard(App& owner) : app(owner) { ++app.modal_depth; }
    ~DepthGuard() { --app.modal_depth; }
    App& app;
  } guard(app);
  return app.api->gtk_dialog_run(GTK_DIALOG(dialog));
}

}  // namespace zorva::desktop
