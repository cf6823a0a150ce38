// Files dropped onto the window. The whole window takes URI lists from the file manager and is
// highlighted while a drag is over it; the drop selects the NSZ files it names, and the ones
// directly inside dropped folders (see SortDroppedPaths).
#pragma once

#include <string>
#include <vector>

#include "desktop/app.h"

namespace zorva::desktop {

// Makes the window a drop target for files.
void MakeDropTarget(App& app);

// What a drop of `paths` (local path bytes; `unreadable` when some dropped item was not a local
// file) does: during a batch it is refused with a message; anything but NSZ files and folders
// holding them shows texts err_not_nsz and selects nothing; otherwise the files are opened as
// from the file manager (AddOpenedFiles).
void TakeDroppedPaths(App& app, const std::vector<std::string>& paths, bool unreadable);

// "drag-data-received" of the window.
void OnDragDataReceived(GtkWidget* widget, GdkDragContext* context, gint x, gint y, GtkSelectionData* data,
                        guint info, guint time, gpointer app);

}  // namespace zorva::desktop
