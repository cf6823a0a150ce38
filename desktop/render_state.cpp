/*
 * Copies one WindowState snapshot from the controller into the window's widgets: the file card,
 * the status text with its tooltip and class, the progress bar, sensitivities and the primary
 * button. Each wide string is turned into UTF-8 at the toolkit call. The status class and the
 * primary label are cached in App, so they are changed only when they differ. Everything else is
 * set on every call.
 */
#include "desktop/render_state.h"

#include <string>
#include <utility>

#include "text/wide_text.h"

namespace zorva::desktop {
namespace {

// The status line's CSS class; empty for none.
const char* StatusClassFor(StatusKind kind) noexcept {
  switch (kind) {
    case StatusKind::Success:
      return "success";
    case StatusKind::Warning:
      return "warning";
    case StatusKind::Error:
      return "error";
    case StatusKind::Neutral:
      break;
  }
  // Neutral, and any value outside the enum, give the empty string, which means no class.
  return "";
}

void RenderFileCard(App& app, const WindowState& shown) {
  const ToolkitApi& api = *app.api;
  api.gtk_label_set_text(GTK_LABEL(app.file_title_label), WideToUtf8(shown.file_title).c_str());
  api.gtk_label_set_text(GTK_LABEL(app.file_subtitle_label), WideToUtf8(shown.file_subtitle).c_str());
  if (shown.file_tooltip.empty()) {
    // An empty tooltip is cleared with nullptr rather than set to an empty string.
    api.gtk_widget_set_tooltip_text(app.file_title_label, nullptr);
  } else {
    api.gtk_widget_set_tooltip_text(app.file_title_label, WideToUtf8(shown.file_tooltip).c_str());
  }
}

// The status label shows at most three lines, but the toolkit counts them per paragraph. Its
// line breaks become LINE SEPARATORs, which break the line without starting a paragraph, so the
// limit holds for the whole text. The tooltip keeps the text as it is, in full.
std::wstring OneParagraph(std::wstring text) {
  for (wchar_t& unit : text) {
    // For example, L"a\nb" shows as two lines that form one paragraph.
    if (unit == L'\n') unit = L'\u2028';
  }
  return text;
}

void RenderStatus(App& app, const WindowState& shown) {
  const ToolkitApi& api = *app.api;
  api.gtk_label_set_text(GTK_LABEL(app.status_label), WideToUtf8(OneParagraph(shown.status_line)).c_str());
  api.gtk_widget_set_tooltip_text(app.status_label, WideToUtf8(shown.status_line).c_str());

  const char* wanted = StatusClassFor(shown.status_kind);
  // This compares the cached std::string with the new C string; two renders in a row with Error
  // leave the style context untouched.
  if (app.status_class == wanted) return;
  GtkStyleContext* style = api.gtk_widget_get_style_context(app.status_label);
  // The old class goes before the new one is added, so the label carries at most one of the three.
  if (!app.status_class.empty()) api.gtk_style_context_remove_class(style, app.status_class.c_str());
  if (*wanted != '\0') api.gtk_style_context_add_class(style, wanted);
  app.status_class = wanted;
}

void RenderProgress(App& app, const WindowState& shown) {
  const ToolkitApi& api = *app.api;
  GtkProgressBar* bar = GTK_PROGRESS_BAR(app.progress_bar);
  // A pulse moves the bar one step per render, so its motion follows the render rate; otherwise
  // the fraction is set directly.
  if (shown.progress_pulses) {
    api.gtk_progress_bar_pulse(bar);
  } else {
    api.gtk_progress_bar_set_fraction(bar, shown.progress_fraction);
  }
  GtkStyleContext* style = api.gtk_widget_get_style_context(app.progress_bar);
  // Both classes are set or cleared on every render, so a success or partial class left from an
  // earlier batch does not stay.
  for (const auto& [css_class, on] : {std::pair{"success", shown.progress_saved}, std::pair{"partial", shown.progress_partial}}) {
    if (on) {
      api.gtk_style_context_add_class(style, css_class);
    } else {
      api.gtk_style_context_remove_class(style, css_class);
    }
  }
}

void RenderControls(App& app, const WindowState& shown) {
  const ToolkitApi& api = *app.api;
  api.gtk_widget_set_sensitive(app.pick_button, shown.choosing_allowed);
  api.gtk_widget_set_sensitive(app.delete_sources_check, shown.choosing_allowed);
  api.gtk_widget_set_sensitive(app.primary_button, shown.primary_enabled);

  GtkStyleContext* style = api.gtk_widget_get_style_context(app.primary_button);
  if (shown.primary_cancels) {
    api.gtk_style_context_add_class(style, "cancel-action");
  } else {
    api.gtk_style_context_remove_class(style, "cancel-action");
  }

  std::string label = WideToUtf8(shown.primary_label);
  // The label is set only when its UTF-8 text changed since the last render.
  if (label != app.primary_label) {
    api.gtk_button_set_label(GTK_BUTTON(app.primary_button), label.c_str());
    app.primary_label = std::move(label);
  }
}

}  // namespace

void RenderState(App& app) {
  if (app.WindowGone()) return;
  const WindowState shown = app.controller.Shown();
  RenderFileCard(app, shown);
  RenderStatus(app, shown);
  RenderProgress(app, shown);
  RenderControls(app, shown);
}

}  // namespace zorva::desktop
