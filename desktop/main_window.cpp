/*
 * Builds the main window and handles its closing. BuildMainWindow creates the toplevel window and
 * connects its close, destroy, key and drop handlers. It then stacks the brand card, heading row,
 * file card and controls, in that order, in one column inside a vertically scrolling area. Each
 * builder stores its widget handles in the App for later rendering, and every handler gets the App
 * as its signal user data. Closing goes through the controller, which decides whether the window
 * closes, stays or waits for the worker. Destruction stops the hover animation, informs the
 * controller, releases the suspend hold and, without a session application, ends the main loop.
 */
#include "desktop/main_window.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "desktop/batch_control.h"
#include "desktop/brand_card.h"
#include "desktop/drop_target.h"
#include "desktop/file_chooser.h"
#include "desktop/file_icon.h"
#include "desktop/labels.h"
#include "desktop/render_state.h"
#include "desktop/session_notice.h"
#include "desktop/shortcuts.h"
#include "desktop/toolkit_owners.h"
#include "desktop/unexpected_failure.h"
#include "storage/paths.h"
#include "text/wide_text.h"

namespace zorva::desktop {
namespace {

// Shown both at the end of the heading row and as the file card's subtitle at start.
constexpr const wchar_t* kDirectionText = L"NSZ  \u2192  NSP";

template <typename Handler>
void Connect(const App& app, GtkWidget* widget, const char* signal, Handler handler) {
  // No destroy notify is given, so nothing is freed on disconnect; the App must outlive every
  // widget it is connected to.
  app.api->g_signal_connect_data(widget, signal, G_CALLBACK(handler), const_cast<App*>(&app), nullptr,
                                 static_cast<GConnectFlags>(0));
}

void AddClass(const App& app, GtkWidget* widget, const char* css_class) {
  app.api->gtk_style_context_add_class(app.api->gtk_widget_get_style_context(widget), css_class);
}

// What assistive technologies call a widget that shows no text of its own.
void SetAccessibleName(const App& app, GtkWidget* widget, const wchar_t* name) {
  app.api->atk_object_set_name(app.api->gtk_widget_get_accessible(widget), WideToUtf8(name).c_str());
}

// The program's own path, or an empty string when the link cannot be read.
std::string ReadOwnExecutable() {
  // readlink neither terminates the text nor reports truncation, so a result that fills the whole
  // buffer may be cut short.
  std::vector<char> buffer(4096);
  for (;;) {
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (length < 0) return {};
    // Only a length below the buffer size proves the whole link fit; otherwise the buffer doubles
    // (4096, 8192, ...) and the read repeats.
    if (static_cast<std::size_t>(length) < buffer.size()) return std::string(buffer.data(), static_cast<std::size_t>(length));
    buffer.resize(buffer.size() * 2);
  }
}

std::string CurrentDirectoryOrEmpty() {
  std::vector<char> buffer(4096);
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    // ERANGE means the buffer was too small, so it doubles and the call repeats; any other error
    // gives an empty string.
    if (errno != ERANGE) return {};
    buffer.resize(buffer.size() * 2);
  }
  return buffer.data();
}

void SetWindowIcon(App& app, const std::string& program_path) {
  const ToolkitApi& api = *app.api;
  // The error is collected and then dropped with its owner, because a missing icon is not
  // reported.
  OwnedError error(api);
  // Optional: without the file the window simply has no icon.
  api.gtk_window_set_icon_from_file(GTK_WINDOW(app.window), IconPath(program_path).c_str(), error.OutParameter());
}

void BuildBrandCard(App& app, GtkWidget* main_column) {
  const ToolkitApi& api = *app.api;
  const UiTexts& texts = app.texts();
  app.brand_card = api.gtk_button_new();
  AddClass(app, app.brand_card, "brand-card");
  api.gtk_widget_set_tooltip_text(app.brand_card, WideToUtf8(texts.open_site).c_str());
  api.atk_object_set_name(api.gtk_widget_get_accessible(app.brand_card),
                          WideToUtf8(std::wstring(texts.open_site) + L". " + texts.download).c_str());
  Connect(app, app.brand_card, "clicked", OnBrandCardClicked);
  Connect(app, app.brand_card, "state-flags-changed", OnBrandCardStateFlagsChanged);
  Connect(app, app.brand_card, "map", OnBrandCardMap);
  Connect(app, app.brand_card, "unmap", OnBrandCardUnmap);
  Connect(app, app.brand_card, "destroy", OnBrandCardDestroy);

  GtkWidget* overlay = api.gtk_overlay_new();
  // Fixes the card's size; the drawing area beneath and the text column above both fill this
  // overlay.
  api.gtk_widget_set_size_request(overlay, 664, 252);
  api.gtk_container_add(GTK_CONTAINER(app.brand_card), overlay);

  app.card_canvas = api.gtk_drawing_area_new();
  api.gtk_container_add(GTK_CONTAINER(overlay), app.card_canvas);
  // The canvas is the overlay's main child, so it is drawn beneath the text column.
  Connect(app, app.card_canvas, "draw", DrawBrandPanel);

  // The text layer lets pointer events through, so hovering and clicking reach the button.
  GtkWidget* card_column = api.gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  api.gtk_overlay_add_overlay(GTK_OVERLAY(overlay), card_column);
  // Without pass-through the column would take pointer events, and the card button would neither
  // highlight on hover nor receive clicks.
  api.gtk_overlay_set_overlay_pass_through(GTK_OVERLAY(overlay), card_column, TRUE);

  GtkWidget* header = api.gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  api.gtk_widget_set_margin_start(header, 24);
  api.gtk_widget_set_margin_end(header, 24);
  api.gtk_widget_set_margin_top(header, 14);
  api.gtk_widget_set_size_request(header, -1, 42);
  // The name expands to fill the header, which pushes the logo to the far end.
  api.gtk_box_pack_start(GTK_BOX(header), MakeLabel(app, kWebsiteName, "brand-name", false), TRUE, TRUE, 0);
  app.logo_canvas = api.gtk_drawing_area_new();
  api.gtk_widget_set_size_request(app.logo_canvas, 42, 42);
  Connect(app, app.logo_canvas, "draw", DrawBrandLogo);
  api.gtk_box_pack_end(GTK_BOX(header), app.logo_canvas, FALSE, FALSE, 0);
  api.gtk_box_pack_start(GTK_BOX(card_column), header, FALSE, FALSE, 0);

  AddCardLabel(app, card_column, texts.hero, "hero", 39, false);
  AddCardLabel(app, card_column, texts.no_ads, "no-ads", 39, false);
  AddCardLabel(app, card_column, texts.slogan, "slogan", 27, false);
  GtkWidget* download = AddCardLabel(app, card_column, texts.download, "download", 30, false);
  api.gtk_widget_set_margin_top(download, 15);
  GtkWidget* platforms = AddCardLabel(app, card_column, texts.platforms, "platforms", 35, true);
  // Limits how wide the platforms label asks to be.
  api.gtk_label_set_max_width_chars(GTK_LABEL(platforms), 75);
  api.gtk_widget_set_margin_bottom(platforms, 11);

  api.gtk_box_pack_start(GTK_BOX(main_column), app.brand_card, FALSE, FALSE, 0);
}

void BuildHeadingRow(App& app, GtkWidget* main_column) {
  const ToolkitApi& api = *app.api;
  GtkWidget* row = api.gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 12);
  api.gtk_widget_set_margin_top(row, 25);
  api.gtk_widget_set_size_request(row, -1, 24);
  api.gtk_box_pack_start(GTK_BOX(row), MakeLabel(app, app.texts().nsz_files, "section-heading", false), TRUE, TRUE, 0);
  // The direction of a conversion reads left to right in every language. With its own direction
  // fixed to left-to-right, its alignment is no longer mirrored: 0.0 is the left edge.
  GtkWidget* direction = MakeLabel(app, kDirectionText, "muted", false);
  api.gtk_widget_set_direction(direction, GTK_TEXT_DIR_LTR);
  // pack_end follows the row's own direction, so the label sits on the left in right-to-left
  // layouts. Its text is aligned to that outer edge, or to the right edge otherwise.
  api.gtk_label_set_xalign(GTK_LABEL(direction), app.right_to_left() ? 0.0f : 1.0f);
  api.gtk_box_pack_end(GTK_BOX(row), direction, FALSE, FALSE, 0);
  api.gtk_box_pack_start(GTK_BOX(main_column), row, FALSE, FALSE, 0);
}

void BuildFileCard(App& app, GtkWidget* main_column) {
  const ToolkitApi& api = *app.api;
  GtkWidget* card = api.gtk_event_box_new();
  AddClass(app, card, "file-card");
  api.gtk_widget_set_margin_top(card, 6);

  GtkWidget* row = api.gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 16);
  api.gtk_widget_set_margin_start(row, 16);
  api.gtk_widget_set_margin_end(row, 16);
  api.gtk_widget_set_margin_top(row, 14);
  api.gtk_widget_set_margin_bottom(row, 14);
  api.gtk_container_add(GTK_CONTAINER(card), row);

  app.file_icon = api.gtk_drawing_area_new();
  GtkWidget* icon = app.file_icon;
  api.gtk_widget_set_size_request(icon, 32, 32);
  api.gtk_widget_set_valign(icon, GTK_ALIGN_CENTER);
  Connect(app, icon, "draw", DrawFileIcon);
  // The icon shows no text, so screen readers get the section name instead.
  SetAccessibleName(app, icon, app.texts().nsz_files);
  api.gtk_box_pack_start(GTK_BOX(row), icon, FALSE, FALSE, 0);

  GtkWidget* text_column = api.gtk_box_new(GTK_ORIENTATION_VERTICAL, 5);
  api.gtk_widget_set_valign(text_column, GTK_ALIGN_CENTER);
  app.file_title_label = MakeLabel(app, app.texts().choose_nsz_files, nullptr, false);
  // Long file titles are cut with an ellipsis at 36 characters, so a long name cannot widen the
  // window.
  api.gtk_label_set_ellipsize(GTK_LABEL(app.file_title_label), PANGO_ELLIPSIZE_END);
  api.gtk_label_set_max_width_chars(GTK_LABEL(app.file_title_label), 36);
  app.file_subtitle_label = MakeLabel(app, kDirectionText, "muted", false);
  api.gtk_box_pack_start(GTK_BOX(text_column), app.file_title_label, FALSE, FALSE, 0);
  api.gtk_box_pack_start(GTK_BOX(text_column), app.file_subtitle_label, FALSE, FALSE, 0);
  api.gtk_box_pack_start(GTK_BOX(row), text_column, TRUE, TRUE, 0);

  app.pick_button = api.gtk_button_new_with_label(WideToUtf8(app.texts().choose_nsz).c_str());
  // The label's "_" marks its Alt key.
  api.gtk_button_set_use_underline(GTK_BUTTON(app.pick_button), TRUE);  // the text's "_" marks its Alt key
  AddClass(app, app.pick_button, "pick");
  api.gtk_widget_set_size_request(app.pick_button, 128, 42);
  api.gtk_box_pack_end(GTK_BOX(row), app.pick_button, FALSE, FALSE, 0);
  Connect(app, app.pick_button, "clicked", OnPickClicked);

  api.gtk_box_pack_start(GTK_BOX(main_column), card, FALSE, FALSE, 0);
}

void BuildControls(App& app, GtkWidget* main_column) {
  const ToolkitApi& api = *app.api;
  const UiTexts& texts = app.texts();
  app.delete_sources_check = api.gtk_check_button_new_with_label(WideToUtf8(texts.delete_sources).c_str());
  api.gtk_button_set_use_underline(GTK_BUTTON(app.delete_sources_check), TRUE);
  // Every start begins with source deletion turned off.
  api.gtk_toggle_button_set_active(GTK_TOGGLE_BUTTON(app.delete_sources_check), FALSE);
  api.gtk_widget_set_margin_top(app.delete_sources_check, 16);
  api.gtk_widget_set_size_request(app.delete_sources_check, -1, 24);
  api.gtk_box_pack_start(GTK_BOX(main_column), app.delete_sources_check, FALSE, FALSE, 0);

  // Starts with the controller's current status text; the name "status" is its style class.
  app.status_label = MakeLabel(app, app.controller.status_text(), "status", true);
  GtkLabel* status = GTK_LABEL(app.status_label);
  api.gtk_label_set_yalign(status, 0.0f);
  api.gtk_label_set_max_width_chars(status, 70);
  // The line limit only holds for an ellipsized label: without it the label grows with its text.
  api.gtk_label_set_ellipsize(status, PANGO_ELLIPSIZE_END);
  // Together with the ellipsis above, limits the label to three lines; the size request reserves
  // its height.
  api.gtk_label_set_lines(status, 3);
  // Its name is the line it shows, so a screen reader reads the status itself; what the line is
  // goes into the description. As a status bar, each new line (the label tells its name and text
  // changes) can be spoken when it appears, wherever the focus is.
  AtkObject* status_accessible = api.gtk_widget_get_accessible(app.status_label);
  api.atk_object_set_description(status_accessible, WideToUtf8(texts.status_name).c_str());
  api.atk_object_set_role(status_accessible, ATK_ROLE_STATUSBAR);
  api.gtk_widget_set_margin_top(app.status_label, 19);
  api.gtk_widget_set_size_request(app.status_label, -1, 43);
  api.gtk_box_pack_start(GTK_BOX(main_column), app.status_label, FALSE, FALSE, 0);

  app.progress_bar = api.gtk_progress_bar_new();
  api.gtk_widget_set_size_request(app.progress_bar, -1, 6);
  api.gtk_progress_bar_set_inverted(GTK_PROGRESS_BAR(app.progress_bar), FALSE);
  api.gtk_widget_set_margin_top(app.progress_bar, 10);
  // The bar shows no text, so it gets a name from the interface texts.
  SetAccessibleName(app, app.progress_bar, texts.progress_name);
  api.gtk_box_pack_start(GTK_BOX(main_column), app.progress_bar, FALSE, FALSE, 0);

  app.primary_button = api.gtk_button_new_with_label(WideToUtf8(texts.convert).c_str());
  // Kept through every later relabelling (Convert, Cancel, Open folder).
  api.gtk_button_set_use_underline(GTK_BUTTON(app.primary_button), TRUE);
  AddClass(app, app.primary_button, "primary");
  api.gtk_widget_set_size_request(app.primary_button, -1, 44);
  api.gtk_widget_set_margin_top(app.primary_button, 26);
  // The one click handler serves whatever the button currently says.
  Connect(app, app.primary_button, "clicked", OnPrimaryClicked);
  api.gtk_box_pack_start(GTK_BOX(main_column), app.primary_button, FALSE, FALSE, 0);
}

}  // namespace

std::string IconPath(const std::string& program_path) {
  // The link to the running program is used first, because program_path may be relative to a
  // changed directory or name a launcher.
  std::string program = ReadOwnExecutable();
  if (program.empty()) {
    // A relative program_path is joined to the current directory, so "bin/app" in /home/u becomes
    // "/home/u/bin/app". If the directory cannot be read either, it becomes "/bin/app".
    program = !program_path.empty() && program_path.front() == '/' ? program_path
                                                                    : CurrentDirectoryOrEmpty() + "/" + program_path;
  }
  // The icon file is looked up in the directory that holds the program.
  return ParentDirectoryOf(program) + "/" + kIconFileName;
}

void BuildMainWindow(App& app, const std::string& program_path) {
  const ToolkitApi& api = *app.api;
  app.window = api.gtk_window_new(GTK_WINDOW_TOPLEVEL);
  AddClass(app, app.window, "zorva-app");
  api.gtk_window_set_title(GTK_WINDOW(app.window), kWindowTitle);
  api.gtk_window_set_default_size(GTK_WINDOW(app.window), 720, 650);
  api.gtk_window_set_position(GTK_WINDOW(app.window), GTK_WIN_POS_CENTER);
  // Closing is decided in OnWindowDeleteEvent before any destruction; "destroy" runs only once the
  // window really goes.
  Connect(app, app.window, "delete-event", OnWindowDeleteEvent);
  Connect(app, app.window, "destroy", OnWindowDestroy);
  SetWindowIcon(app, program_path);
  MakeDropTarget(app);
  Connect(app, app.window, "key-press-event", OnWindowKeyPress);
  ConnectSessionNotices(app);

  GtkWidget* scroller = api.gtk_scrolled_window_new(nullptr, nullptr);
  // No horizontal scrolling, so the column always takes the window's width; vertical scrolling
  // appears only when the content is taller than the window.
  api.gtk_scrolled_window_set_policy(GTK_SCROLLED_WINDOW(scroller), GTK_POLICY_NEVER, GTK_POLICY_AUTOMATIC);
  api.gtk_container_add(GTK_CONTAINER(app.window), scroller);

  GtkWidget* main_column = api.gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  api.gtk_widget_set_margin_start(main_column, 28);
  api.gtk_widget_set_margin_end(main_column, 28);
  api.gtk_widget_set_margin_top(main_column, 24);
  api.gtk_widget_set_margin_bottom(main_column, 27);
  api.gtk_container_add(GTK_CONTAINER(scroller), main_column);

  // The call order is the top-to-bottom order on screen.
  BuildBrandCard(app, main_column);
  BuildHeadingRow(app, main_column);
  BuildFileCard(app, main_column);
  BuildControls(app, main_column);
}

gboolean OnWindowDeleteEvent(GtkWidget*, GdkEvent*, gpointer app) {
  App& self = *static_cast<App*>(app);
  try {
    // modal_depth is nonzero while RunModal runs a dialog, which lets the controller refuse to
    // close under a nested main loop.
    switch (self.controller.RequestClose(self.modal_depth != 0)) {
      case CloseAnswer::Close:
        // FALSE lets the toolkit's default handling destroy the window, which leads to
        // OnWindowDestroy.
        return FALSE;
      case CloseAnswer::Refuse:
        return TRUE;
      case CloseAnswer::WaitForWorker:
        // The window stays open, re-rendered so the waiting state shows; the poll destroys the
        // window once the worker has finished.
        RenderState(self);
        return TRUE;
    }
  } catch (...) {
    // An exception during the decision keeps the window open, reported like any unexpected
    // failure.
    ReportUnexpectedFailure(self);
  }
  // Reached only after a failure: the window stays open.
  return TRUE;
}

void OnWindowDestroy(GtkWidget*, gpointer app) {
  App& self = *static_cast<App*>(app);
  StopHoverAnimation(self);
  // Tells the controller the window is gone, so later completions and polls stop touching widgets.
  self.controller.WindowDestroyed();
  ReleaseSuspend(self);
  // A window of the session's application ends the application's loop by going away.
  if (self.application == nullptr) self.api->gtk_main_quit();
}

}  // namespace zorva::desktop
