#include "desktop/single_instance.h"

#include <cstdio>
#include <vector>

#include "desktop/message_dialog.h"
#include "desktop/render_state.h"
#include "desktop/unexpected_failure.h"

namespace zorva::desktop {
namespace {

void PresentWindow(App& app) {
  if (app.window != nullptr && !app.WindowGone()) app.api->gtk_window_present(GTK_WINDOW(app.window));
}

// "open" of the registered instance: another start's files, as local paths (bytes).
void OnOpen(GApplication*, gpointer files, gint count, gchar*, gpointer app) {
  App& self = *static_cast<App*>(app);
  try {
    std::vector<std::string> paths;
    GFile** opened = static_cast<GFile**>(files);
    for (gint i = 0; i < count; ++i) {
      const OwnedString path(*self.api, self.api->g_file_get_path(opened[i]));
      if (path) paths.emplace_back(path.Get());
    }
    AddOpenedFiles(self, paths);
    PresentWindow(self);
  } catch (...) {
    ReportUnexpectedFailure(self);
  }
}

// "activate": another start without files only brings the window to the front.
void OnActivate(GApplication*, gpointer app) { PresentWindow(*static_cast<App*>(app)); }

// Shown from the main loop, not from inside the handler that refused the files: the drop or
// the other start is answered at once, and the dialog does not hold it up.
gboolean ShowRefusal(gpointer app) {
  App& self = *static_cast<App*>(app);
  try {
    ShowMessage(self, self.texts().converting, self.texts().files_not_added, GTK_MESSAGE_INFO, nullptr,
                nullptr);
  } catch (...) {
    ReportUnexpectedFailure(self);
  }
  return G_SOURCE_REMOVE;
}

}  // namespace

std::string RegistrationFailedLine(const std::string& reason) {
  return "ZORVA NSZ Converter: could not register with the session (" + reason +
         "); this window runs on its own, and files opened later open another window.";
}

SessionInstance::SessionInstance(App& app)
    : api_(app.api), application_(*app.api, app.api->gtk_application_new(kApplicationId, G_APPLICATION_HANDLES_OPEN)) {
  api_->g_signal_connect_data(application_.Get(), "open", G_CALLBACK(OnOpen), &app, nullptr,
                              static_cast<GConnectFlags>(0));
  api_->g_signal_connect_data(application_.Get(), "activate", G_CALLBACK(OnActivate), &app, nullptr,
                              static_cast<GConnectFlags>(0));
}

bool SessionInstance::HandOverToRunningInstance(const std::vector<std::string>& files) {
  const ToolkitApi& api = *api_;
  GApplication* application = G_APPLICATION(application_.Get());
  OwnedError error(api);
  // Without a session bus at all the toolkit registers quietly as a lone instance; this is a
  // bus that refused the id, or failed while it was being taken.
  if (!api.g_application_register(application, nullptr, error.OutParameter())) {
    std::fprintf(stderr, "%s\n", RegistrationFailedLine(error ? error.Get()->message : "").c_str());
    return false;
  }
  if (!api.g_application_get_is_remote(application)) {
    role_ = Role::Primary;
    return false;
  }
  role_ = Role::Remote;
  if (files.empty()) {
    api.g_application_activate(application);
  } else {
    // Relative names are made absolute here, against this process's working directory.
    std::vector<OwnedObject<GFile>> owned;
    std::vector<GFile*> handed;
    for (const std::string& path : files) {
      owned.emplace_back(api, api.g_file_new_for_path(path.c_str()));
      handed.push_back(owned.back().Get());
    }
    api.g_application_open(application, handed.data(), static_cast<gint>(handed.size()), "");
  }
  // Runs no loop here: it sends its own activation, which only brings the window to the front,
  // and sends everything queued before it leaves the bus.
  Run();
  return true;
}

int SessionInstance::Run() {
  if (role_ == Role::OnItsOwn) {
    api_->gtk_main();
    return 0;
  }
  // No arguments: the command line was handled above, so the toolkit neither parses it as
  // options nor takes names for addresses. The primary runs until its window is gone.
  char* arguments[] = {const_cast<char*>(kApplicationId), nullptr};
  return api_->g_application_run(G_APPLICATION(application_.Get()), 1, arguments);
}

void SessionInstance::Adopt(App& app) {
  if (role_ != Role::Primary) return;
  app.api->gtk_window_set_application(GTK_WINDOW(app.window), application_.Get());
  app.application = application_.Get();
}

void AddOpenedFiles(App& app, const std::vector<std::string>& files) {
  if (files.empty()) return;
  if (app.controller.AddFiles(files)) {
    RenderState(app);
  } else if (!app.controller.CanChooseFiles() && !app.controller.WindowClosing()) {
    app.api->g_timeout_add(0, ShowRefusal, &app);
  }
}

}  // namespace zorva::desktop
