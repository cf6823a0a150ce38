// The folder the file chooser opens in: the last one NSZ files were chosen from, kept across runs
// in a small file under the user's configuration folder. Path bytes, as the system takes them.
#pragma once

#include <optional>
#include <string>

namespace zorva::desktop {

// $XDG_CONFIG_HOME/zorva-nsz-converter/last-folder, or ~/.config/... when the variable is unset,
// empty or not absolute; empty when neither gives an absolute folder.
std::string RememberedFolderFile();

// The remembered folder when the file names an absolute folder that still exists; nothing when
// the file is missing, unreadable, too long, or holds anything else.
std::optional<std::string> RememberedFolder();

// Replaces the remembered folder: the new file is written beside the old one and renamed over
// it, so a crash leaves either the old or the new folder, never a mix. Returns false when the
// folder could not be remembered; nothing else depends on it.
bool RememberFolder(const std::string& folder);

}  // namespace zorva::desktop
