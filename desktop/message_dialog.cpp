/*
 * Builds and runs one modal message dialog over the main window, with a close button and an
 * optional accept button. It returns the toolkit's answer, or GTK_RESPONSE_CANCEL when the window
 * is closing or the dialog cannot be made.
 */
#include "desktop/message_dialog.h"

#include "desktop/modal_run.h"
#include "desktop/toolkit_owners.h"
#include "text/wide_text.h"

namespace zorva::desktop {

gint ShowMessage(App& app, const std::wstring& title, const std::wstring& text, GtkMessageType type,
                 const wchar_t* accept_label, const wchar_t* close_label) {
  // No dialog, and so no nested main loop, is started over a window that is closing.
  if (app.controller.WindowClosing()) return GTK_RESPONSE_CANCEL;
  const ToolkitApi& api = *app.api;
  const std::string title_utf8 = WideToUtf8(title);
  // Texts go through "%s": a file name may contain '%'.
  OwnedDialog dialog(api, api.gtk_message_dialog_new(GTK_WINDOW(app.window),
                                                     static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL |
                                                                                 GTK_DIALOG_DESTROY_WITH_PARENT),
                                                     type, GTK_BUTTONS_NONE, "%s", title_utf8.c_str()));
  // Failed creation is answered like a refusal, so callers take their declining path.
  if (!dialog) return GTK_RESPONSE_CANCEL;
  api.gtk_window_set_title(GTK_WINDOW(dialog.Get()), title_utf8.c_str());
  api.gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog.Get()), "%s", WideToUtf8(text).c_str());
  api.gtk_dialog_add_button(GTK_DIALOG(dialog.Get()),
                            WideToUtf8(close_label != nullptr ? close_label : app.texts().close).c_str(),
                            GTK_RESPONSE_CANCEL);
  if (accept_label != nullptr) {
    api.gtk_dialog_add_button(GTK_DIALOG(dialog.Get()), WideToUtf8(accept_label).c_str(), GTK_RESPONSE_ACCEPT);
  }
  // Enter answers with the close button, so accepting needs a deliberate choice of the accept
  // button.
  api.gtk_dialog_set_default_response(GTK_DIALOG(dialog.Get()), GTK_RESPONSE_CANCEL);
  // Callers compare only with GTK_RESPONSE_ACCEPT, so closing the dialog any other way counts as a
  // refusal.
  return RunModal(app, dialog.Get());
}

}  // namespace zorva::desktop
