// The main window built by the real toolkit inside this process, on a private Xvfb display: what
// only the toolkit decides, such as how tall the status line may grow and what assistive
// technologies are told about the window's parts. The toolkit is opened through the program's own
// loader; the test looks at the widgets through the same table, and through a few read-only
// toolkit functions it resolves from the same library.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <string>

#include "desktop/app.h"
#include "desktop/main_window.h"
#include "desktop/render_state.h"
#include "desktop/style_sheet.h"
#include "desktop/toolkit_api.h"
#include "tests/desktop/x_session.h"
#include "text/wide_text.h"

// The toolkit's libraries keep caches until the process ends; that is no leak of ours.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libglib-2.0.so\nleak:libgio-2.0.so\nleak:libgdk_pixbuf-2.0.so\n"
         "leak:libgtk-3.so\nleak:libgdk-3.so\nleak:libpango\nleak:libatk\nleak:libcairo\n";
}

namespace zorva::desktop {
namespace {

using window_test::XSession;

// One display and one initialised toolkit for the whole program: the toolkit cannot be set up
// twice in a process.
struct Toolkit {
  std::unique_ptr<XSession> session;
  ToolkitApi api{};
  std::string unavailable;  // why the toolkit could not be set up; empty when it was
};

Toolkit* g_toolkit = nullptr;  // set up by the first test that needs it

Toolkit& Shared() {
  static Toolkit* toolkit = [] {
    auto* made = new Toolkit;  // lives as long as the toolkit's own state: to the process end
    made->session = XSession::Start(&made->unavailable);
    if (!made->session) return made;
    for (const auto& [name, value] : made->session->ProgramEnvironment()) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    if (::dlopen(kToolkitLibraryName, RTLD_NOW | RTLD_NOLOAD) == nullptr &&
        ::dlopen(kToolkitLibraryName, RTLD_NOW) == nullptr) {
      made->unavailable = "no GTK 3 runtime installed";
      return made;
    }
    LoadToolkit(made->api);
    if (!made->api.gtk_init_check(nullptr, nullptr)) made->unavailable = "the toolkit cannot open the test display";
    return made;
  }();
  g_toolkit = toolkit;
  return *toolkit;
}

// Lets the toolkit lay out and draw what changed: the main loop runs for a moment.
void Settle(const ToolkitApi& api) {
  static const ToolkitApi* running = nullptr;
  running = &api;
  api.g_timeout_add(
      300,
      [](gpointer) -> gboolean {
        running->gtk_main_quit();
        return G_SOURCE_REMOVE;
      },
      nullptr);
  api.gtk_main();
}

// Ends the display after the last test, so the server and the bus never outlive the program.
class SessionEnd : public ::testing::Environment {
 public:
  void TearDown() override {
    if (g_toolkit != nullptr) g_toolkit->session.reset();
  }
};
[[maybe_unused]] const ::testing::Environment* const kSessionEnd = ::testing::AddGlobalTestEnvironment(new SessionEnd);

template <typename Function>
Function Lookup(const ToolkitApi& api, const char* name) {
  return reinterpret_cast<Function>(::dlsym(api.handle, name));
}

class DesktopWidgetsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Toolkit& toolkit = Shared();
    if (!toolkit.unavailable.empty()) GTEST_SKIP() << toolkit.unavailable;
    api_ = &toolkit.api;
  }
  void TearDown() override { Close(); }

  // Destroys the window from inside the main loop, as a close would: its "destroy" handler ends
  // the loop. Nothing of the window may outlive the App its handlers point to.
  void Close() {
    if (!app_) return;
    if (app_->window != nullptr && !app_->WindowGone()) {
      api_->g_timeout_add(
          10,
          [](gpointer app) -> gboolean {
            App& self = *static_cast<App*>(app);
            self.api->gtk_widget_destroy(self.window);
            return G_SOURCE_REMOVE;
          },
          app_.get());
      api_->gtk_main();
    }
    TearDownApp(*app_);
    app_.reset();
  }

  App& Open(Language language) {
    app_ = std::make_unique<App>(language);
    app_->api = api_;
    InstallStyleSheet(*app_);
    BuildMainWindow(*app_, "zorva-nsz-converter");
    RenderState(*app_);
    api_->gtk_widget_show_all(app_->window);
    Settle(*api_);
    return *app_;
  }

  int StatusHeightFor(const std::wstring& text) {
    app_->controller.ShowError(text);
    RenderState(*app_);
    Settle(*api_);
    return api_->gtk_widget_get_allocated_height(app_->status_label);
  }

  ToolkitApi* api_ = nullptr;
  std::unique_ptr<App> app_;
};

TEST_F(DesktopWidgetsTest, TheStatusLineNeverGrowsBeyondThreeLines) {
  for (Language language : {Language::English, Language::Arabic}) {
    SCOPED_TRACE(static_cast<int>(language));
    Open(language);
    const int one = StatusHeightFor(L"One line");
    const int three = StatusHeightFor(L"First line\nSecond line\nThird line");
    EXPECT_GT(three, one);
    std::wstring many_lines;
    for (int i = 1; i <= 10; ++i) many_lines += L"Line " + std::to_wstring(i) + L"\n";
    EXPECT_EQ(StatusHeightFor(many_lines), three);
    // One paragraph that wraps many times is cut after three lines as well.
    std::wstring long_paragraph;
    for (int i = 0; i < 200; ++i) long_paragraph += L"word ";
    EXPECT_EQ(StatusHeightFor(long_paragraph), three);
    Close();
  }
}

}  // namespace
}  // namespace zorva::desktop
