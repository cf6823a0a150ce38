// Labels of the main window, aligned for the interface's reading direction.
#pragma once

#include <string>

#include "desktop/app.h"

namespace zorva::desktop {

// A label with `text`, aligned and justified to the start of the reading direction (the right
// edge in Arabic), with the CSS class when one is given, and word-or-character wrapping when
// `wrap` is set.
GtkWidget* MakeLabel(App& app, const std::wstring& text, const char* css_class, bool wrap);

// MakeLabel, then 24 px start and end margins and a fixed height, packed at the start of the
// brand card's column.
GtkWidget* AddCardLabel(App& app, GtkWidget* card_column, const std::wstring& text, const char* css_class,
                        gint height, bool wrap);

}  // namespace zorva::desktop
