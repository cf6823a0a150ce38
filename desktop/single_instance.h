// One window per session. The first start registers the application id on the session bus and
// keeps the window; a later start hands its files to that window (or only brings it to the
// front) and ends, so two converters never write into the same folder side by side. The id is
// also the program name and window class, so the desktop matches the window to its desktop file.
#pragma once

#include <string>
#include <vector>

#include "desktop/app.h"
#include "desktop/toolkit_owners.h"

namespace zorva::desktop {

inline constexpr const char* kApplicationId = "example.zorva.NszConverter";

// The line on standard error when the id cannot be registered.
std::string RegistrationFailedLine(const std::string& reason);

class SessionInstance {
 public:
  // Creates the application object and connects its "open" and "activate" to `app`.
  explicit SessionInstance(App& app);

  // Registers the id. When another instance holds it, `files` (path bytes, relative ones against
  // the working directory) go to that instance, or it is asked to show its window when there
  // are none, and true is returned: this process has nothing more to do. When registering fails
  // (no usable session bus), one line goes to standard error and this window runs on its own.
  bool HandOverToRunningInstance(const std::vector<std::string>& files);

  // Runs the main loop until the window is gone: the application's for the registered
  // instance, the toolkit's own when the window runs on its own.
  int Run();

  // Ties the window to the registered application (for the session's inhibitions and
  // notifications) and stores the application in `app`; nothing when it runs on its own.
  void Adopt(App& app);

 private:
  const ToolkitApi* api_;
  OwnedObject<GtkApplication> application_;
  enum class Role { OnItsOwn, Primary, Remote };
  Role role_ = Role::OnItsOwn;
};

// Files opened from outside the window (another start, a drop): they join or replace the
// selection as the controller decides. During a batch they are refused with a message.
void AddOpenedFiles(App& app, const std::vector<std::string>& files);

}  // namespace zorva::desktop
