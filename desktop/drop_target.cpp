#include "desktop/drop_target.h"

#include "desktop/dropped_files.h"
#include "desktop/render_state.h"
#include "desktop/single_instance.h"
#include "desktop/toolkit_owners.h"
#include "desktop/unexpected_failure.h"

namespace zorva::desktop {
namespace {

// The NULL-terminated array gtk_selection_data_get_uris returns, freed with its strings.
using OwnedStringArray = ToolkitResource<gchar*, &ToolkitApi::g_strfreev>;

char kUriListTarget[] = "text/uri-list";

// While a drag is over the window the toolkit marks it drop-active; the theme's own mark is a
// hairline at best, so the window's edge takes the brand colour instead.
constexpr const char* kDropHighlightSheet =
    "window.zorva-app:drop(active) { box-shadow: inset 0 0 0 4px #e3202d; }\n";

void InstallDropHighlight(const ToolkitApi& api) {
  const OwnedObject<GtkCssProvider> provider(api, api.gtk_css_provider_new());
  OwnedError error(api);
  // Without it the drop still works, only less visibly.
  if (api.gtk_css_provider_load_from_data(provider.Get(), kDropHighlightSheet, -1, error.OutParameter())) {
    api.gtk_style_context_add_provider_for_screen(api.gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider.Get()),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
}

}  // namespace

void MakeDropTarget(App& app) {
  // The toolkit answers the drag, highlights the window while the drag is over it, asks for the
  // list on the drop and finishes the drag after the handler.
  InstallDropHighlight(*app.api);
  const GtkTargetEntry targets[] = {{kUriListTarget, 0, 0}};
  app.api->gtk_drag_dest_set(app.window, GTK_DEST_DEFAULT_ALL, targets, 1, GDK_ACTION_COPY);
  app.api->g_signal_connect_data(app.window, "drag-data-received", G_CALLBACK(OnDragDataReceived), &app, nullptr,
                                 static_cast<GConnectFlags>(0));
}

void TakeDroppedPaths(App& app, const std::vector<std::string>& paths, bool unreadable) {
  if (!app.controller.CanChooseFiles()) {
    AddOpenedFiles(app, paths);  // refused there, with its message
    return;
  }
  const DroppedFiles dropped = SortDroppedPaths(paths);
  if (unreadable || dropped.refused || dropped.files.empty()) {
    app.controller.ShowError(app.texts().err_not_nsz);
    RenderState(app);
    return;
  }
  AddOpenedFiles(app, dropped.files);
}

void OnDragDataReceived(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer app) {
  App& self = *static_cast<App*>(app);
  try {
    const ToolkitApi& api = *self.api;
    const OwnedStringArray uris(api, api.gtk_selection_data_get_uris(data));
    std::vector<std::string> paths;
    bool unreadable = false;
    for (gchar** uri = uris.Get(); uri != nullptr && *uri != nullptr; ++uri) {
      // File names stay the bytes they are; anything that is not a local file is refused.
      const OwnedString path(api, api.g_filename_from_uri(*uri, nullptr, nullptr));
      if (path) {
        paths.emplace_back(path.Get());
      } else {
        unreadable = true;
      }
    }
    TakeDroppedPaths(self, paths, unreadable);
  } catch (...) {
    ReportUnexpectedFailure(self);
  }
}

}  // namespace zorva::desktop
