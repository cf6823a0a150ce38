// The application style sheet.
#pragma once

#include <string>

#include "desktop/app.h"

namespace zorva::desktop {

// The 36 base rules, each "selector { declarations }" on its own line, after a leading line break.
const std::string& BaseStyleSheet();
// The 6 larger-font rules appended for Arabic, in the same form.
const std::string& ArabicStyleSheet();
// What is loaded: the base sheet, plus the Arabic sheet for right-to-left.
std::string StyleSheetFor(bool right_to_left);

// Loads the sheet into one provider for the default screen at the application priority. A
// sheet the toolkit refuses leaves the window unstyled, silently.
void InstallStyleSheet(App& app);

}  // namespace zorva::desktop
