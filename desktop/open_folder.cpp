#include "desktop/open_folder.h"

#include <memory>
#include <string>

#include "desktop/brand_card.h"
#include "desktop/message_dialog.h"
#include "desktop/toolkit_owners.h"
#include "desktop/unexpected_failure.h"
#include "storage/paths.h"

namespace zorva::desktop {

void OpenFolder(App& app, const std::string& file) {
  if (file.empty()) return;
  const ToolkitApi& api = *app.api;
  const std::string folder = ParentDirectoryOf(file);
  std::string uri;
  {
    const OwnedObject<GFile> location(api, api.g_file_new_for_path(folder.c_str()));
    const OwnedString toolkit_uri(api, api.g_file_get_uri(location.Get()));
    if (toolkit_uri) uri = toolkit_uri.Get();
  }
  if (uri.empty()) {
    ShowMessage(app, app.texts().open_folder, app.texts().err_open_folder, GTK_MESSAGE_ERROR, nullptr, nullptr);
    return;
  }
  LaunchDefaultHandler(app, uri.c_str(), true);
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
