/*
 * Runs what the controller says the primary button stands for right now: it cancels a running
 * batch, opens the last output folder, starts a conversion or chooses files. Any exception from
 * these steps goes to ReportUnexpectedFailure, so none leaves the toolkit's signal handler.
 */
#include "desktop/batch_control.h"
#include "desktop/file_chooser.h"
#include "desktop/open_folder.h"
#include "desktop/render_state.h"
#include "desktop/unexpected_failure.h"

namespace zorva::desktop {

void OnPrimaryClicked(GtkButton*, gpointer app) {
  App& self = *static_cast<App*>(app);
  Controller& controller = self.controller;
  try {
    switch (controller.primary_action()) {
      case PrimaryAction::Cancel:
        // The worker stops at the driver's next cancellation check; the poll takes it from there.
        controller.RequestCancel();
        RenderState(self);
        break;
      case PrimaryAction::OpenFolder:
        OpenFolder(self, controller.last_output());
        break;
      case PrimaryAction::Convert: {
        const bool delete_sources =
            self.api->gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(self.delete_sources_check)) != FALSE;
        // The check box is read at the moment of the click, and a conversion is launched only when
        // the controller accepts the batch.
        if (controller.StartBatch(delete_sources)) self.LaunchCurrent();
        break;
      }
      case PrimaryAction::ChooseFiles:
        ChooseFiles(self);
        break;
    }
  } catch (...) {
    ReportUnexpectedFailure(self);
  }
}

}  // namespace zorva::desktop
