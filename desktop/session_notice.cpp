/*
 * Holds the session's suspend and logout inhibition while a batch runs, and calls the user back
 * when a batch ends while the window is not active. App::inhibit_cookie is the shared state: it is
 * nonzero while a request is held, so the hold asks only once and the release withdraws only what
 * is held.
 */
#include "desktop/session_notice.h"

#include "desktop/toolkit_owners.h"
#include "text/wide_text.h"

namespace zorva::desktop {
namespace {

// One notification at a time: a newer batch's outcome replaces an older one still shown.
constexpr const char* kBatchEndedNotification = "batch-ended";

gboolean OnWindowFocusIn(GtkWidget* window, GdkEvent*, gpointer app) {
  static_cast<App*>(app)->api->gtk_window_set_urgency_hint(GTK_WINDOW(window), FALSE);
  // Returning FALSE lets the focus event go on to the window's other handlers.
  return FALSE;
}

}  // namespace

void ConnectSessionNotices(App& app) {
  app.api->g_signal_connect_data(app.window, "focus-in-event", G_CALLBACK(OnWindowFocusIn), &app, nullptr,
                                 static_cast<GConnectFlags>(0));
}

void HoldOffSuspend(App& app) {
  // Without an application there is nothing to ask, and a held cookie means this batch has already
  // asked.
  if (app.application == nullptr || app.inhibit_cookie != 0) return;
  // 0 when the session offers no way to ask; the batch runs all the same.
  app.inhibit_cookie = app.api->gtk_application_inhibit(
      app.application, GTK_WINDOW(app.window),
      static_cast<GtkApplicationInhibitFlags>(GTK_APPLICATION_INHIBIT_SUSPEND | GTK_APPLICATION_INHIBIT_LOGOUT),
      WideToUtf8(app.texts().converting).c_str());
}

void ReleaseSuspend(App& app) noexcept {
  if (app.inhibit_cookie == 0) return;
  app.api->gtk_application_uninhibit(app.application, app.inhibit_cookie);
  app.inhibit_cookie = 0;
}

void ReleaseSuspendAfterBatch(App& app) noexcept {
  if (!app.controller.BatchRunning()) ReleaseSuspend(app);
}

void NoticeBatchEnd(App& app) {
  ReleaseSuspend(app);
  const ToolkitApi& api = *app.api;
  // An active window needs no call back, and a destroyed one gets none.
  if (app.WindowGone() || api.gtk_window_is_active(GTK_WINDOW(app.window))) return;
  if (app.application == nullptr) {
    // The hint stays until OnWindowFocusIn clears it.
    api.gtk_window_set_urgency_hint(GTK_WINDOW(app.window), TRUE);
    return;
  }
  const OwnedObject<GNotification> notification(api,
                                                api.g_notification_new(WideToUtf8(app.texts().results_title).c_str()));
  api.g_notification_set_body(notification.Get(), WideToUtf8(app.controller.status_text()).c_str());
  api.g_application_send_notification(G_APPLICATION(app.application), kBatchEndedNotification, notification.Get());
}

}  // namespace zorva::desktop
