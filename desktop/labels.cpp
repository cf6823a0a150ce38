#include "desktop/labels.h"

#include "text/wide_text.h"

namespace zorva::desktop {

GtkWidget* MakeLabel(App& app, const std::wstring& text, const char* css_class, bool wrap) {
  const ToolkitApi& api = *app.api;
  GtkWidget* widget = api.gtk_label_new(WideToUtf8(text).c_str());
  GtkLabel* label = GTK_LABEL(widget);
  // The toolkit reads a label's alignment and justification relative to its text direction and
  // mirrors both in right-to-left layout, so "start" is 0.0 and left in either direction. Passing
  // 1.0 and right for Arabic would mirror them twice and put Arabic text at the left edge.
  api.gtk_label_set_xalign(label, 0.0f);
  api.gtk_label_set_justify(label, GTK_JUSTIFY_LEFT);
  if (css_class != nullptr) api.gtk_style_context_add_class(api.gtk_widget_get_style_context(widget), css_class);
  if (wrap) {
    api.gtk_label_set_line_wrap(label, TRUE);
    api.gtk_label_set_line_wrap_mode(label, PANGO_WRAP_WORD_CHAR);
  }
  return widget;
}

GtkWidget* AddCardLabel(App& app, GtkWidget* card_column, const std::wstring& text, const char* css_class,
                        gint height, bool wrap) {
  const ToolkitApi& api = *app.api;
  GtkWidget* label = MakeLabel(app, text, css_class, wrap);
  api.gtk_widget_set_margin_start(label, 24);
  api.gtk_widget_set_margin_end(label, 24);
  api.gtk_widget_set_size_request(label, -1, height);
  api.gtk_box_pack_start(GTK_BOX(card_column), label, FALSE, FALSE, 0);
  return label;
}

}  // namespace zorva::desktop
