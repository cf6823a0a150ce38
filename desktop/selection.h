// The user's selection of NSZ files: the file chooser and what a new selection resets.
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

// Makes `files` the selection (an empty list changes nothing): resets the output folder, the
// last output, the outcome flags and the progress, reads the size of a single file, shows
// texts saved_alongside and renders.
void SetSelectedFiles(App& app, std::vector<std::wstring> files);

// Runs the file chooser (not while a batch runs or the window closes) and hands the chosen
// files, first occurrences only, to SetSelectedFiles. Cancel keeps the previous selection.
void ChooseFiles(App& app);

// The pick button's "clicked".
void OnPickClicked(GtkButton* button, gpointer app);

}  // namespace zorva::desktop
