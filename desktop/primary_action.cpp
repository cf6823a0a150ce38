#include "desktop/batch_control.h"
#include "desktop/open_folder.h"
#include "desktop/render_state.h"
#include "desktop/selection.h"
#include "desktop/unexpected_failure.h"

namespace zorva::desktop {

void OnPrimaryClicked(GtkButton*, gpointer app) {
  App& self = *static_cast<App*>(app);
  try {
    if (self.running) {
      // The worker stops at the driver's next cancellation check; the poll takes it from there.
      self.cancel_requested.store(true);
      self.status_text = self.texts->cancelling;
      RenderState(self);
    } else if (self.status_success) {
      OpenFolder(self, self.last_output);
    } else if (!self.selected_files.empty()) {
      std::vector<std::wstring> items = self.selected_files;
      const bool delete_sources =
          self.api->gtk_toggle_button_get_active(GTK_TOGGLE_BUTTON(self.delete_sources_check)) != FALSE;
      self.batch.Start(std::move(items), delete_sources);
      self.batch_active = true;
      self.LaunchCurrent();
    } else {
      ChooseFiles(self);
    }
  } catch (...) {
    ReportUnexpectedFailure(self);
  }
}

}  // namespace zorva::desktop
