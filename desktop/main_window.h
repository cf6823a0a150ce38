// The main window: its widget tree, its icon and what happens when it is closed.
#pragma once

#include <string>

#include "desktop/app.h"

namespace zorva::desktop {

inline constexpr const char* kWindowTitle = "ZORVA NSZ Converter";
inline constexpr const char* kIconFileName = "zorva-converter.png";

// Builds the window and every widget in it, stores the handles in the App and connects the
// handlers. `program_path` is used to find the icon when /proc/self/exe cannot be read.
void BuildMainWindow(App& app, const std::string& program_path);

// Where the window icon is looked up: beside the running program.
std::string IconPath(const std::string& program_path);

// "delete-event": refused while a modal dialog runs; during a conversion the window stays until
// the worker has stopped (the poll destroys it then).
gboolean OnWindowDeleteEvent(GtkWidget* window, GdkEvent* event, gpointer app);
// "destroy": from here on nothing touches a widget; the worker is asked to stop and the main
// loop ends.
void OnWindowDestroy(GtkWidget* window, gpointer app);

}  // namespace zorva::desktop
