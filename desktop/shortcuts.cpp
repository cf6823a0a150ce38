/*
 * Maps key presses in the main window to shortcuts and carries them out. LatinKeyval turns the
 * hardware keycode into the symbol of the first layout group. ShortcutFor reduces that symbol and
 * the modifiers to a Shortcut. OnWindowKeyPress acts through the same paths as the buttons and the
 * window's close request, and it consumes the key only when it acted.
 */
#include "desktop/shortcuts.h"

#include "desktop/batch_control.h"
#include "desktop/file_chooser.h"
#include "desktop/unexpected_failure.h"

namespace zorva::desktop {
namespace {

// The key's symbol in the first layout group: a Cyrillic layout's key under O is still O there.
guint LatinKeyval(const ToolkitApi& api, const GdkEventKey& event) {
  guint keyval = event.keyval;
  GdkKeymap* keymap = api.gdk_keymap_get_for_display(api.gdk_display_get_default());
  guint translated = 0;
  // Group 0 is the first layout group; if there is no keymap or the translation fails, the event's
  // own keyval is kept.
  if (keymap != nullptr && api.gdk_keymap_translate_keyboard_state(keymap, event.hardware_keycode,
                                                                    static_cast<GdkModifierType>(event.state), 0,
                                                                    &translated, nullptr, nullptr, nullptr)) {
    keyval = translated;
  }
  return keyval;
}

}  // namespace

Shortcut ShortcutFor(guint latin_keyval, GdkModifierType state) noexcept {
  // Shift and the lock masks are left out of this mask, so Ctrl+Shift+O still counts as Ctrl+O.
  const guint modifiers = state & (GDK_CONTROL_MASK | GDK_MOD1_MASK | GDK_SUPER_MASK | GDK_META_MASK | GDK_HYPER_MASK);
  if (modifiers == GDK_CONTROL_MASK) {
    switch (latin_keyval) {
      case GDK_KEY_o:
      case GDK_KEY_O:
        return Shortcut::ChooseFiles;
      case GDK_KEY_w:
      case GDK_KEY_W:
      case GDK_KEY_q:
      case GDK_KEY_Q:
        return Shortcut::Close;
      default:
        return Shortcut::None;
    }
  }
  // Plain keys only: any Alt, Super, Meta or Hyper makes the key no shortcut, so Alt mnemonics
  // reach their buttons.
  if (modifiers != 0) return Shortcut::None;
  switch (latin_keyval) {
    case GDK_KEY_Return:
    case GDK_KEY_KP_Enter:
    case GDK_KEY_ISO_Enter:
      return Shortcut::Convert;
    case GDK_KEY_Escape:
      return Shortcut::Cancel;
    default:
      return Shortcut::None;
  }
}

gboolean OnWindowKeyPress(GtkWidget*, GdkEventKey* event, gpointer app) {
  App& self = *static_cast<App*>(app);
  try {
    const Controller& controller = self.controller;
    switch (ShortcutFor(LatinKeyval(*self.api, *event), static_cast<GdkModifierType>(event->state))) {
      case Shortcut::ChooseFiles:
        ChooseFiles(self);
        return TRUE;
      case Shortcut::Convert:
        // Otherwise Enter stays the focused button's own key.
        if (controller.primary_action() != PrimaryAction::Convert) return FALSE;
        OnPrimaryClicked(nullptr, app);
        return TRUE;
      case Shortcut::Cancel:
        // Outside a conversion Esc is not taken, so the focused widget still gets it.
        if (controller.phase() != Phase::Converting) return FALSE;
        OnPrimaryClicked(nullptr, app);
        return TRUE;
      case Shortcut::Close:
        // The same request as the window's close button, with the same rules.
        self.api->gtk_window_close(GTK_WINDOW(self.window));
        return TRUE;
      case Shortcut::None:
        break;
    }
  } catch (...) {
    ReportUnexpectedFailure(self);
    // After a failure the key is consumed, so it does not also reach the focused widget.
    return TRUE;
  }
  return FALSE;
}

}  // namespace zorva::desktop
