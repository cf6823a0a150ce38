/*
 * Builds the application's CSS from tables of selector and declaration pairs and installs it for
 * the default screen. Compose writes each pair as one rule on its own line. The base sheet and the
 * right-to-left sheet are each composed once, on first use, and kept in function-local statics.
 * For right-to-left layouts the larger font sizes are appended after the base rules, so where
 * selectors are the same the later declarations win. A sheet that fails to load is not installed.
 */
#include "desktop/style_sheet.h"

#include <utility>
#include <vector>

#include "desktop/toolkit_owners.h"

namespace zorva::desktop {
namespace {

using Rule = std::pair<const char*, const char*>;  // selector, declarations

// Class names here must match those the renderer sets: error, success and warning on the status
// label from StatusClassFor, success and partial on the progress bar, and cancel-action on the
// primary button. The zorva-dialog class is the one ShowResultsDialog adds to its dialog. Renaming
// a class on one side only leaves that widget unstyled.
const std::vector<Rule> kBaseRules = {
    {"window.zorva-app", "background: #f8f9fc;"},
    {".zorva-app label",
     "color: #1c1f28; font-family: \"Segoe UI\", \"Noto Sans\", \"DejaVu Sans\", sans-serif; font-size: 14px;"},
    {".zorva-app .muted", "color: #686f80; font-size: 12px;"},
    {".zorva-app .section-heading", "font-weight: 600;"},
    {".zorva-app button", "box-shadow: none; text-shadow: none;"},
    {".zorva-app button.brand-card", "padding: 0; border: none; border-radius: 16px; background: transparent; transition: none;"},
    {".zorva-app .brand-name", "color: white; font-size: 20px; font-weight: 700;"},
    {".zorva-app .hero", "color: white; font-size: 28px; font-weight: 700;"},
    {".zorva-app .no-ads", "color: #ff6774; font-size: 28px; font-weight: 700;"},
    {".zorva-app .slogan", "color: #e1e2e9; font-size: 16px;"},
    {".zorva-app .download", "color: white; font-size: 21px; font-weight: 600;"},
    {".zorva-app .platforms", "color: #fff4f5; font-size: 12px;"},
    {".zorva-app .file-card", "background: white; border: 1px solid #dfe2ea; border-radius: 12px;"},
    {".zorva-app button.pick", "background: #f3f4f8; border: none; border-radius: 10px; padding: 0 16px;"},
    {".zorva-app button.pick:hover", "background: #ebeef5;"},
    {".zorva-app button.pick:active", "background: #e2e5ed;"},
    {".zorva-app button.pick label", "font-weight: 600;"},
    {".zorva-app checkbutton", "padding: 0;"},
    {".zorva-app checkbutton check", "min-width: 15px; min-height: 15px;"},
    {".zorva-app .status", "color: #686f80;"},
    {".zorva-app .status.error", "color: #bb2131;"},
    {".zorva-app .status.success", "color: #1f7e58;"},
    {".zorva-app .status.warning", "color: #995d0f;"},
    {".zorva-app progressbar", "padding: 0;"},
    {".zorva-app progressbar trough",
     "min-height: 6px; min-width: 0; border: none; border-radius: 3px; background: #e4e7ee;"},
    {".zorva-app progressbar progress", "min-height: 6px; border: none; border-radius: 3px; background: #e3202d;"},
    {".zorva-app progressbar.success progress", "background: #22996b;"},
    {".zorva-app button.primary", "background: #e3202d; border: none; border-radius: 10px; padding: 0 18px;"},
    {".zorva-app button.primary:hover", "background: #f12939;"},
    {".zorva-app button.primary:active", "background: #bf1928;"},
    {".zorva-app button.primary label", "color: white; font-weight: 700;"},
    {".zorva-app button.primary.cancel-action", "background: #e9ebf1;"},
    {".zorva-app button.primary.cancel-action label", "color: #1c1f28;"},
    {".zorva-app button.primary:disabled", "background: #e8eaf0;"},
    {".zorva-app button.primary:disabled label", "color: #9096a4;"},
    {".zorva-dialog textview", "font-family: \"Noto Sans\", \"DejaVu Sans\", sans-serif; font-size: 14px;"},
    // A batch that saved some files and failed others ends with a full bar that is not green.
    {".zorva-app progressbar.partial progress", "background: #c98a1b;"},
};

// Arabic script needs larger sizes to stay as legible as Latin text at the base sizes.
const std::vector<Rule> kArabicRules = {
    {".zorva-app label", "font-size: 15px;"},
    {".zorva-app .muted, .zorva-app .platforms", "font-size: 14px;"},
    {".zorva-app .brand-name", "font-size: 20px;"},
    {".zorva-app .hero, .zorva-app .no-ads", "font-size: 28px;"},
    {".zorva-app .slogan", "font-size: 18px;"},
    {".zorva-app .download", "font-size: 21px;"},
};

std::string Compose(const std::vector<Rule>& rules) {
  // The sheet starts with a newline, and each pair becomes one line such as ".zorva-app
  // .section-heading { font-weight: 600; }".
  std::string sheet = "\n";
  for (const auto& [selector, declarations] : rules) {
    sheet += selector;
    sheet += " { ";
    sheet += declarations;
    sheet += " }\n";
  }
  return sheet;
}

}  // namespace

const std::string& BaseStyleSheet() {
  // Composed on the first call only; every later call returns the same string by reference.
  static const std::string sheet = Compose(kBaseRules);
  return sheet;
}

const std::string& ArabicStyleSheet() {
  static const std::string sheet = Compose(kArabicRules);
  return sheet;
}

std::string StyleSheetFor(bool right_to_left) {
  // The Arabic rules go last and have the same specificity as the base rules, so the later rule
  // wins; for example, .zorva-app label gets 15px instead of 14px.
  return right_to_left ? BaseStyleSheet() + ArabicStyleSheet() : BaseStyleSheet();
}

void InstallStyleSheet(App& app) {
  const ToolkitApi& api = *app.api;
  const OwnedObject<GtkCssProvider> provider(api, api.gtk_css_provider_new());
  OwnedError error(api);
  const std::string sheet = StyleSheetFor(app.right_to_left());
  // A length of -1 means the sheet is read up to its NUL. If loading fails, nothing is added to
  // the screen and the error is not shown to the user.
  if (api.gtk_css_provider_load_from_data(provider.Get(), sheet.c_str(), -1, error.OutParameter())) {
    // The screen keeps its own reference; ours is dropped when the owner goes.
    api.gtk_style_context_add_provider_for_screen(api.gdk_screen_get_default(), GTK_STYLE_PROVIDER(provider.Get()),
                                                  GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  }
}

}  // namespace zorva::desktop
