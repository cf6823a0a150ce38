// Opening a finished NSP's folder, or the maker's website, through the desktop's default
// handlers, asynchronously.
#pragma once

#include <string>

#include "desktop/app.h"

namespace zorva::desktop {

// Owned by one asynchronous launch: created when the launch starts, freed first thing by
// OnLaunchFinished.
struct LaunchRequest {
  App* app = nullptr;
  bool folder = false;  // true: an output folder; false: the maker's website
};

// Asks the desktop to show the folder that contains `file` (path bytes). The URI is made from
// those bytes by the toolkit's file object, which escapes each byte that needs it, so a folder
// whose name is not UTF-8 opens too. Returns at once; a folder that cannot become a URI is
// reported here, a failed launch by OnLaunchFinished. Empty: nothing.
void OpenFolder(App& app, const std::string& file);

// Starts the asynchronous launch of `uri`; the request travels to OnLaunchFinished.
void LaunchDefaultHandler(App& app, const char* uri, bool folder);

// Completion of the launch. Reports a failure in an error dialog unless the window is closing
// or gone. Never throws into the toolkit.
void OnLaunchFinished(GObject* source, GAsyncResult* result, gpointer request);

}  // namespace zorva::desktop
