// zorva-nsz-converter: the desktop window of ZORVA NSZ Converter.
#include <cstdio>
#include <exception>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app.h"
#include "desktop/batch_control.h"
#include "desktop/command_line_files.h"
#include "desktop/main_window.h"
#include "desktop/file_chooser.h"
#include "desktop/render_state.h"
#include "desktop/single_instance.h"
#include "desktop/style_sheet.h"
#include "desktop/toolkit_api.h"
#include "desktop/unexpected_failure.h"
#include "storage/recovery_sweep.h"

namespace {

constexpr const char* kNoDisplayLine = "ZORVA NSZ Converter needs a graphical Linux desktop (Wayland or X11).\n";
constexpr const char* kApplicationName = "ZORVA NSZ Converter";
constexpr const char* kProgramName = "zorva-nsz-converter";  // argv[0] when the system gives none
constexpr guint kPollIntervalMs = 100;

// Fixed for the whole run: the worker reads its texts. Reading the environment can only run out
// of memory, which leaves English.
zorva::Language InterfaceLanguage() noexcept {
  try {
    return zorva::DetectLanguage();
  } catch (...) {
    return zorva::Language::English;
  }
}

}  // namespace

int main(int argc, char** argv) {
  using namespace zorva::desktop;
  ToolkitApi api{};
  App app(InterfaceLanguage());
  try {
    LoadToolkit(api);
    app.api = &api;
    // The window's class is the application id, which also names the desktop file, so the
    // desktop ties the window to its launcher and icon. The name is set before the display is
    // opened, which already announces it; the class after, since opening derives its own.
    api.g_set_prgname(kApplicationId);
    // The toolkit removes its own options (a display option, for example) from argc and argv.
    if (!api.gtk_init_check(&argc, &argv)) {
      std::fputs(kNoDisplayLine, stderr);
      return 2;
    }
    api.gdk_set_program_class(kApplicationId);
    const std::string program_path = argc > 0 && argv[0] != nullptr ? argv[0] : kProgramName;
    api.gtk_widget_set_default_direction(app.right_to_left() ? GTK_TEXT_DIR_RTL : GTK_TEXT_DIR_LTR);
    api.g_set_application_name(kApplicationName);

    // A second start hands its files to the window that is already open, and ends.
    SessionInstance instance(app);
    const std::vector<std::string> files = CommandLineFiles(argc, argv);
    if (instance.HandOverToRunningInstance(files)) return 0;

    InstallStyleSheet(app);
    BuildMainWindow(app, program_path);
    instance.Adopt(app);
    RenderState(app);
    api.gtk_widget_show_all(app.window);
    api.gtk_widget_grab_focus(app.pick_button);
    app.poll_timer_id = api.g_timeout_add(kPollIntervalMs, OnPollTimer, &app);

    // Neither failure keeps the window from opening: it opens with the error in its status line.
    try {
      // Detached: the window never waits for the sweep and never learns its result.
      std::thread(zorva::SweepRecoveryLeftovers).detach();
      if (!files.empty()) SetSelectedFiles(app, files);
    } catch (...) {
      ReportUnexpectedFailure(app);
    }

    instance.Run();
    TearDownApp(app);
    return 0;
  } catch (const std::exception& error) {
    TearDownApp(app);
    std::fprintf(stderr, "ZORVA NSZ Converter: %s\n", error.what());
    return 1;
  }
}
