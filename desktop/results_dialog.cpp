/*
 * Builds and runs the modal results dialog. It has a Close button and an optional Open folder
 * button that answers GTK_RESPONSE_ACCEPT. The report body sits in a read-only, wrapping text view
 * inside a scroller that scrolls only vertically. The scroller's height grows with the entry count
 * up to four entries, and the dialog's default height adds fixed room for its chrome. RunModal
 * returns the user's answer.
 */
#include <algorithm>

#include "desktop/message_dialog.h"
#include "desktop/modal_run.h"
#include "desktop/results_report.h"
#include "desktop/toolkit_owners.h"
#include "text/wide_text.h"

namespace zorva::desktop {
namespace {

constexpr gint kEntryHeight = 85;        // room for a name and a two-line reason
constexpr std::size_t kVisibleEntries = 4;  // more entries scroll
constexpr gint kDialogWidth = 688;
constexpr gint kTextAreaWidth = 620;
constexpr gint kDialogChromeHeight = 80;  // title bar, button row and border around the text

}  // namespace

gint ShowResultsDialog(App& app, const std::wstring& title, const std::wstring& body, std::size_t entries,
                       bool has_failures, bool offer_folder) {
  const ToolkitApi& api = *app.api;
  const std::string title_utf8 = WideToUtf8(title);
  OwnedDialog dialog(api, api.gtk_dialog_new_with_buttons(
                              title_utf8.c_str(), GTK_WINDOW(app.window),
                              static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
                              WideToUtf8(app.texts().close).c_str(), GTK_RESPONSE_CLOSE, nullptr));
  // The same label goes to the fallback message and to the extra button, so both paths offer Open
  // folder under the same condition.
  const wchar_t* open_folder = offer_folder ? app.texts().open_folder : nullptr;
  // If the dialog cannot be created, the plain message shows the same text: as an error when there
  // are failures, otherwise as a warning.
  if (!dialog) {
    return ShowMessage(app, title, body, has_failures ? GTK_MESSAGE_ERROR : GTK_MESSAGE_WARNING, open_folder,
                       nullptr);
  }
  if (open_folder != nullptr) {
    api.gtk_dialog_add_button(GTK_DIALOG(dialog.Get()), WideToUtf8(open_folder).c_str(), GTK_RESPONSE_ACCEPT);
  }
  // Zero entries still get one entry's height. For example, 2 entries give 170, and 7 entries give
  // 4 × 85 = 340; the window's default height is that value plus 80.
  const gint height = entries == 0 ? kEntryHeight
                                   : static_cast<gint>(std::min(entries, kVisibleEntries)) * kEntryHeight;

  api.gtk_style_context_add_class(api.gtk_widget_get_style_context(dialog.Get()), "zorva-dialog");
  api.gtk_window_set_default_size(GTK_WINDOW(dialog.Get()), kDialogWidth, height + kDialogChromeHeight);

  GtkWidget* scroller = api.gtk_scrolled_window_new(nullptr, nullptr);
  // There is no horizontal scrollbar because the text view wraps at word or character boundaries
  // instead.
  api.gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  api.gtk_widget_set_size_request(scroller, kTextAreaWidth, height);
  api.gtk_widget_set_hexpand(scroller, TRUE);
  api.gtk_widget_set_vexpand(scroller, TRUE);

  GtkWidget* content = api.gtk_dialog_get_content_area(GTK_DIALOG(dialog.Get()));
  api.gtk_container_set_border_width(GTK_CONTAINER(content), 16);

  GtkWidget* text_view = api.gtk_text_view_new();
  GtkTextView* view = GTK_TEXT_VIEW(text_view);
  api.gtk_text_view_set_editable(view, FALSE);
  api.gtk_text_view_set_cursor_visible(view, FALSE);
  api.gtk_text_view_set_wrap_mode(view, GTK_WRAP_WORD_CHAR);
  api.gtk_text_view_set_left_margin(view, 12);
  api.gtk_text_view_set_right_margin(view, 12);
  api.gtk_text_view_set_top_margin(view, 12);
  // A length of -1 makes the toolkit read the UTF-8 text up to its terminating NUL.
  api.gtk_text_buffer_set_text(api.gtk_text_view_get_buffer(view), WideToUtf8(body).c_str(), -1);

  api.gtk_container_add(GTK_CONTAINER(scroller), text_view);
  api.gtk_box_pack_start(GTK_BOX(content), scroller, TRUE, TRUE, 0);
  api.gtk_widget_show_all(dialog.Get());
  return RunModal(app, dialog.Get());
}

}  // namespace zorva::desktop
