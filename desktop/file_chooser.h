// Choosing NSZ files: the toolkit's file chooser and handing its choice to the controller.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "desktop/app.h"

namespace zorva::desktop {

// The toolkit's patterns are case-sensitive, so every spelling of the extension is listed: n
// changes fastest and z slowest, lower case first.
inline constexpr std::array<const char*, 8> kNszPatterns = {
    "*.nsz", "*.Nsz", "*.nSz", "*.NSz", "*.nsZ", "*.NsZ", "*.nSZ", "*.NSZ",
};

// Makes `files` (path bytes) the controller's selection and renders; an empty list, or one that
// arrives while choosing is not allowed, changes nothing.
void SetSelectedFiles(App& app, const std::vector<std::string>& files);

// Runs the file chooser (only while the controller allows choosing) and hands the chosen files
// to SetSelectedFiles. Cancel keeps the previous selection.
void ChooseFiles(App& app);

// The pick button's "clicked".
void OnPickClicked(GtkButton* button, gpointer app);

}  // namespace zorva::desktop
