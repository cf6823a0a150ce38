#include "desktop/render_state.h"

#include <algorithm>
#include <atomic>
#include <string>

#include "engine/progress.h"
#include "text/text_format.h"
#include "text/wide_text.h"

namespace zorva::desktop {
namespace {

constexpr const wchar_t* kDirectionSubtitle = L"NSZ  \u2192  NSP";
constexpr const wchar_t* kSizePrefix = L"NSZ  \u00B7  ";
constexpr double kRunningFractionCap = 0.99;

void RenderFileCard(App& app) {
  const ToolkitApi& api = *app.api;
  const UiTexts& texts = *app.texts;
  std::wstring title = texts.choose_nsz_files;
  std::wstring subtitle = kDirectionSubtitle;
  if (!app.current_source.empty()) {
    if (app.selected_files.size() >= 2 && !app.batch_active) {
      title = std::wstring(texts.selected_files) + L": " + std::to_wstring(app.selected_files.size());
    } else {
      title = DisplayNameOf(WidePathToBytes(app.current_source));
    }
    if (app.batch_active) {
      subtitle = std::wstring(texts.file) + L" " + std::to_wstring(app.batch.index + 1) + L" / " +
                 std::to_wstring(app.batch.items.size());
    } else if (app.selected_files.size() == 1) {
      subtitle = kSizePrefix + FormatSize(app.single_file_size, kRoundNearest, app.language);
    }
  }
  api.gtk_label_set_text(GTK_LABEL(app.file_title_label), WideToUtf8(title).c_str());
  api.gtk_label_set_text(GTK_LABEL(app.file_subtitle_label), WideToUtf8(subtitle).c_str());
  if (app.current_source.empty()) {
    api.gtk_widget_set_tooltip_text(app.file_title_label, nullptr);
  } else {
    api.gtk_widget_set_tooltip_text(app.file_title_label, WideToUtf8(app.current_source).c_str());
  }
}

// While the total is unknown ("Preparing file…") or after a cancel request ("Cancelling…") the
// stored status text is shown; otherwise the live stage. The stored text is not changed.
std::wstring StatusLine(const App& app) {
  const UiTexts& texts = *app.texts;
  if (app.running && app.progress_total.load() != 0 && !app.cancel_requested.load(std::memory_order_acquire)) {
    if (app.progress_stage.load(std::memory_order_acquire) == zorva::Finishing) return texts.finishing;
    return std::wstring(texts.converting) + L"  " +
           IsolateForRtl(FormatSize(app.progress_done.load(), kRoundNearest, app.language) + L" / " +
                             FormatSize(app.progress_total.load(), kRoundNearest, app.language),
                         app.right_to_left);
  }
  return app.status_text;
}

void RenderStatusClass(App& app) {
  const ToolkitApi& api = *app.api;
  const char* wanted = app.status_error ? "error" : app.status_warning ? "warning" : app.status_success ? "success" : "";
  if (app.status_class == wanted) return;
  GtkStyleContext* style = api.gtk_widget_get_style_context(app.status_label);
  if (!app.status_class.empty()) api.gtk_style_context_remove_class(style, app.status_class.c_str());
  if (*wanted != '\0') api.gtk_style_context_add_class(style, wanted);
  app.status_class = wanted;
}

// Done and total are separate atomics and may come from neighbouring reports, so the fraction
// is clamped; while the worker runs it never reaches 1.0, which is kept for a finished save.
void RenderProgress(App& app) {
  const ToolkitApi& api = *app.api;
  const std::uint64_t done = app.progress_done.load();
  const std::uint64_t total = app.progress_total.load();
  double fraction = 0.0;
  if (app.status_success) {
    fraction = 1.0;
  } else if (total != 0) {
    fraction = std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
  }
  GtkProgressBar* bar = GTK_PROGRESS_BAR(app.progress_bar);
  if (app.running) {
    fraction = std::min(fraction, kRunningFractionCap);
    if (total == 0 && !app.cancel_requested.load(std::memory_order_acquire)) {
      api.gtk_progress_bar_pulse(bar);
    } else {
      api.gtk_progress_bar_set_fraction(bar, fraction);
    }
  } else {
    api.gtk_progress_bar_set_fraction(bar, fraction);
  }
  GtkStyleContext* style = api.gtk_widget_get_style_context(app.progress_bar);
  if (app.status_success) {
    api.gtk_style_context_add_class(style, "success");
  } else {
    api.gtk_style_context_remove_class(style, "success");
  }
}

void RenderControls(App& app) {
  const ToolkitApi& api = *app.api;
  const UiTexts& texts = *app.texts;
  const bool choosing_allowed = !app.running && !app.batch_active && !app.close_requested;
  api.gtk_widget_set_sensitive(app.pick_button, choosing_allowed);
  api.gtk_widget_set_sensitive(app.delete_sources_check, choosing_allowed);

  bool primary_usable;
  if (app.close_requested) {
    primary_usable = false;
  } else if (app.running) {
    primary_usable = !app.cancel_requested.load(std::memory_order_acquire);
  } else {
    primary_usable = !app.selected_files.empty();
  }
  api.gtk_widget_set_sensitive(app.primary_button, primary_usable);

  GtkStyleContext* style = api.gtk_widget_get_style_context(app.primary_button);
  if (app.running) {
    api.gtk_style_context_add_class(style, "cancel-action");
  } else {
    api.gtk_style_context_remove_class(style, "cancel-action");
  }

  const wchar_t* label = app.running ? texts.cancel : app.status_success ? texts.open_folder : texts.convert;
  std::string label_utf8 = WideToUtf8(label);
  if (label_utf8 != app.primary_label) {
    api.gtk_button_set_label(GTK_BUTTON(app.primary_button), label_utf8.c_str());
    app.primary_label = std::move(label_utf8);
  }
}

}  // namespace

void RenderState(App& app) {
  if (app.window_destroyed) return;
  RenderFileCard(app);
  const std::string line = WideToUtf8(StatusLine(app));
  app.api->gtk_label_set_text(GTK_LABEL(app.status_label), line.c_str());
  app.api->gtk_widget_set_tooltip_text(app.status_label, line.c_str());
  RenderStatusClass(app);
  RenderProgress(app);
  RenderControls(app);
}

}  // namespace zorva::desktop
