#include "desktop/open_folder.h"

#include <memory>
#include <string>

#include "desktop/brand_card.h"
#include "desktop/message_dialog.h"
#include "desktop/toolkit_owners.h"
#include "desktop/unexpected_failure.h"
#include "storage/paths.h"

namespace zorva::desktop {

namespace {

// The freedesktop file manager interface: its name, object and interface.
constexpr const char* kFileManager = "org.freedesktop.FileManager1";
constexpr const char* kFileManagerObject = "/org/freedesktop/FileManager1";
// Long enough for a file manager that the bus starts on demand; a missing one answers at once.
constexpr gint kShowItemsTimeoutMs = 5000;

// The URI of a path (bytes); empty when the toolkit cannot make one.
std::string UriOf(const ToolkitApi& api, const std::string& path) {
  const OwnedObject<GFile> location(api, api.g_file_new_for_path(path.c_str()));
  const OwnedString uri(api, api.g_file_get_uri(location.Get()));
  return uri ? std::string(uri.Get()) : std::string();
}

}  // namespace

void OpenFolder(App& app, const std::string& file) {
  if (file.empty()) return;
  const ToolkitApi& api = *app.api;
  const std::string folder_uri = UriOf(api, ParentDirectoryOf(file));
  if (folder_uri.empty()) {
    ShowMessage(app, app.texts().open_folder, app.texts().err_open_folder, GTK_MESSAGE_ERROR, nullptr, nullptr);
    return;
  }
  OwnedError error(api);
  const OwnedObject<GDBusConnection> bus(api, api.g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, error.OutParameter()));
  const std::string file_uri = bus ? UriOf(api, file) : std::string();
  if (file_uri.empty()) {
    LaunchDefaultHandler(app, folder_uri.c_str(), true);
    return;
  }
  auto request = std::make_unique<ShowItemsRequest>(ShowItemsRequest{&app, folder_uri});
  const char* const items[] = {file_uri.c_str(), nullptr};
  // The call takes the floating parameters; no startup notification id is at hand.
  // From here the toolkit holds the request until OnShowItemsFinished takes it back.
  api.g_dbus_connection_call(bus.Get(), kFileManager, kFileManagerObject, kFileManager, "ShowItems",
                             api.g_variant_new("(^ass)", items, ""), nullptr, G_DBUS_CALL_FLAGS_NONE,
                             kShowItemsTimeoutMs, nullptr, OnShowItemsFinished, request.release());
}

void OnShowItemsFinished(GObject* connection, GAsyncResult* result, gpointer request) {
  const std::unique_ptr<ShowItemsRequest> owned(static_cast<ShowItemsRequest*>(request));
  App& app = *owned->app;
  const ToolkitApi& api = *app.api;
  OwnedError error(api);
  GVariant* reply = api.g_dbus_connection_call_finish(G_DBUS_CONNECTION(connection), result, error.OutParameter());
  if (reply != nullptr) {
    api.g_variant_unref(reply);
    return;
  }
  // No file manager on the bus, or one that refused: the folder, as the desktop opens folders.
  error.Reset();
  if (app.controller.WindowClosing()) return;
  try {
    LaunchDefaultHandler(app, owned->folder_uri.c_str(), true);
  } catch (...) {
    ReportUnexpectedFailure(app);
  }
}

void LaunchDefaultHandler(App& app, const char* uri, bool folder) {
  auto request = std::make_unique<LaunchRequest>(LaunchRequest{&app, folder});
  // From here the toolkit holds the request until OnLaunchFinished takes it back.
  app.api->g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, OnLaunchFinished, request.release());
}

void OnLaunchFinished(GObject*, GAsyncResult* result, gpointer request) {
  const std::unique_ptr<LaunchRequest> owned(static_cast<LaunchRequest*>(request));
  App& app = *owned->app;
  const bool folder = owned->folder;
  const ToolkitApi& api = *app.api;
  OwnedError error(api);
  const gboolean launched = api.g_app_info_launch_default_for_uri_finish(result, error.OutParameter());
  error.Reset();
  if (launched || app.controller.WindowClosing()) return;
  try {
    if (folder) {
      ShowMessage(app, app.texts().open_folder, app.texts().err_open_folder, GTK_MESSAGE_ERROR, nullptr, nullptr);
    } else {
      ShowMessage(app, kWebsiteName, app.texts().err_browser, GTK_MESSAGE_ERROR, nullptr, nullptr);
    }
  } catch (...) {
    ReportUnexpectedFailure(app);
  }
}

}  // namespace zorva::desktop
