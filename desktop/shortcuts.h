// The main window's keys: Ctrl+O chooses files, Enter converts the selection, Esc cancels a
// running conversion (as the Cancel button does), and Ctrl+W or Ctrl+Q closes the window under
// the usual rules (during a conversion it waits for the worker). Buttons have their own Alt
// mnemonics in their texts.
#pragma once

#include "desktop/app.h"

namespace zorva::desktop {

enum class Shortcut { None, ChooseFiles, Convert, Cancel, Close };

// The shortcut a key stands for. `latin_keyval` is the key's symbol in the keyboard's first
// layout group, so Ctrl+O is the same key under a Cyrillic layout; Shift, Caps Lock and
// Num Lock do not matter, any other modifier than Ctrl makes it no shortcut.
Shortcut ShortcutFor(guint latin_keyval, GdkModifierType state) noexcept;

// "key-press-event" of the window: does the shortcut when the window's phase allows it and
// returns TRUE; otherwise FALSE, so the key goes on to the focused widget.
gboolean OnWindowKeyPress(GtkWidget* window, GdkEventKey* event, gpointer app);

}  // namespace zorva::desktop
