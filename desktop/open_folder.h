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

// Asks the desktop to show the folder that contains `file` (path bytes): first the file
// manager's ShowItems call on the session bus, which opens the folder with the file selected;
// when no file manager answers it, the folder through the desktop's default handler. URIs are
// made from the bytes by the toolkit's file object, which escapes each byte that needs it, so a
// folder whose name is not UTF-8 opens too. Returns at once; a folder that cannot become a URI
// is reported here, a failed launch by OnLaunchFinished. Empty: nothing.
void OpenFolder(App& app, const std::string& file);

// Owned by one ShowItems call: created when the call starts, freed first thing by
// OnShowItemsFinished.
struct ShowItemsRequest {
  App* app = nullptr;
  std::string folder_uri;  // opened instead when the file manager does not answer
};

// Completion of the ShowItems call: nothing more on success; otherwise the folder is opened
// through the default handler, unless the window is closing or gone. Never throws into the
// toolkit.
void OnShowItemsFinished(GObject* connection, GAsyncResult* result, gpointer request);

// Starts the asynchronous launch of `uri`; the request travels to OnLaunchFinished.
void LaunchDefaultHandler(App& app, const char* uri, bool folder);

// Completion of the launch. Reports a failure in an error dialog unless the window is closing
// or gone. Never throws into the toolkit.
void OnLaunchFinished(GObject* source, GAsyncResult* result, gpointer request);

}  // namespace zorva::desktop
