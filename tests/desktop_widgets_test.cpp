// The main window built by the real toolkit inside this process, on a private Xvfb display: what
// only the toolkit decides, such as how tall the status line may grow and what assistive
// technologies are told about the window's parts. The toolkit is opened through the program's own
// loader; the test looks at the widgets through the same table, and through a few read-only
// toolkit functions it resolves from the same library.
#include <dlfcn.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "desktop/app.h"
#include "desktop/main_window.h"
#include "desktop/open_folder.h"
#include "desktop/render_state.h"
#include "desktop/style_sheet.h"
#include "desktop/toolkit_api.h"
#include "tests/desktop/x_session.h"
#include "tests/support/storage_test_util.h"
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

// Parts without text of their own carry names for assistive technologies, in the window's
// language; the status line is read as the line it shows, and says what it is in its description.
TEST_F(DesktopWidgetsTest, ThePartsWithoutTextHaveAccessibleNames) {
  const auto name_of = Lookup<decltype(&::atk_object_get_name)>(*api_, "atk_object_get_name");
  const auto description_of = Lookup<decltype(&::atk_object_get_description)>(*api_, "atk_object_get_description");
  for (Language language : {Language::English, Language::Arabic}) {
    SCOPED_TRACE(static_cast<int>(language));
    App& app = Open(language);
    const UiTexts& texts = app.texts();
    const auto name = [&](GtkWidget* widget) { return std::string(name_of(api_->gtk_widget_get_accessible(widget))); };
    EXPECT_EQ(name(app.progress_bar), WideToUtf8(texts.progress_name));
    EXPECT_EQ(name(app.file_icon), WideToUtf8(texts.nsz_files));
    AtkObject* status = api_->gtk_widget_get_accessible(app.status_label);
    EXPECT_EQ(std::string(description_of(status)), WideToUtf8(texts.status_name));
    app.controller.ShowError(L"Something to read");
    RenderState(app);
    EXPECT_EQ(name(app.status_label), "Something to read");
    Close();
  }
}

// The status line is a status bar to assistive technologies, and each new line it shows changes
// its accessible name and text: the events on which a screen reader speaks a status bar.
TEST_F(DesktopWidgetsTest, EachNewStatusLineIsToldToAssistiveTechnologies) {
  const auto role_of = Lookup<decltype(&::atk_object_get_role)>(*api_, "atk_object_get_role");
  const auto name_of = Lookup<decltype(&::atk_object_get_name)>(*api_, "atk_object_get_name");
  const auto disconnect = Lookup<decltype(&::g_signal_handler_disconnect)>(*api_, "g_signal_handler_disconnect");
  struct Heard {
    int names = 0;
    int insertions = 0;
  };
  for (Language language : {Language::English, Language::Arabic}) {
    SCOPED_TRACE(static_cast<int>(language));
    App& app = Open(language);
    AtkObject* status = api_->gtk_widget_get_accessible(app.status_label);
    EXPECT_EQ(role_of(status), ATK_ROLE_STATUSBAR);

    Heard heard;
    const gulong on_name = api_->g_signal_connect_data(
        status, "notify::accessible-name",
        G_CALLBACK(+[](GObject*, GParamSpec*, gpointer heard) { ++static_cast<Heard*>(heard)->names; }), &heard,
        nullptr, static_cast<GConnectFlags>(0));
    const gulong on_text = api_->g_signal_connect_data(
        status, "text-changed::insert",
        G_CALLBACK(+[](AtkObject*, gint, gint, gpointer heard) { ++static_cast<Heard*>(heard)->insertions; }),
        &heard, nullptr, static_cast<GConnectFlags>(0));
    for (const wchar_t* line : {L"First news", L"Second news"}) {
      app.controller.ShowError(line);
      RenderState(app);
      EXPECT_EQ(std::string(name_of(status)), WideToUtf8(line));
    }
    EXPECT_EQ(heard.names, 2);
    EXPECT_EQ(heard.insertions, 2);
    disconnect(status, on_name);
    disconnect(status, on_text);
    Close();
  }
}

// A file manager of the test's own on the session bus: it owns the freedesktop name, answers
// ShowItems and keeps what it was asked to show.
class FileManagerOnTheBus {
 public:
  explicit FileManagerOnTheBus(const ToolkitApi& api) : api_(api) {
    static constexpr const char* kInterface =
        "<node><interface name='org.freedesktop.FileManager1'><method name='ShowItems'>"
        "<arg type='as' name='uris' direction='in'/><arg type='s' name='startup_id' direction='in'/>"
        "</method></interface></node>";
    bus_ = api.g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (bus_ == nullptr) return;
    info_ = Lookup<decltype(&::g_dbus_node_info_new_for_xml)>(api, "g_dbus_node_info_new_for_xml")(kInterface, nullptr);
    static const GDBusInterfaceVTable vtable = {ShowItems, nullptr, nullptr, {}};
    registration_ = Lookup<decltype(&::g_dbus_connection_register_object)>(api, "g_dbus_connection_register_object")(
        bus_, "/org/freedesktop/FileManager1", info_->interfaces[0], &vtable, this, nullptr, nullptr);
    owned_ = CallBus("RequestName", api.g_variant_new("(su)", "org.freedesktop.FileManager1", 4u));
  }
  ~FileManagerOnTheBus() { Leave(); }

  bool ready() const { return owned_; }
  const std::vector<std::string>& shown() const { return shown_; }
  // Gives the name up: from now on nobody answers ShowItems.
  void Leave() {
    if (owned_) CallBus("ReleaseName", api_.g_variant_new("(s)", "org.freedesktop.FileManager1"));
    owned_ = false;
    if (registration_ != 0) {
      Lookup<decltype(&::g_dbus_connection_unregister_object)>(api_, "g_dbus_connection_unregister_object")(
          bus_, registration_);
    }
    registration_ = 0;
    if (info_ != nullptr) Lookup<decltype(&::g_dbus_node_info_unref)>(api_, "g_dbus_node_info_unref")(info_);
    info_ = nullptr;
    if (bus_ != nullptr) api_.g_object_unref(bus_);
    bus_ = nullptr;
  }

 private:
  bool CallBus(const char* method, GVariant* parameters) {
    GVariant* reply = Lookup<decltype(&::g_dbus_connection_call_sync)>(api_, "g_dbus_connection_call_sync")(
        bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", method, parameters, nullptr,
        G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
    if (reply == nullptr) return false;
    api_.g_variant_unref(reply);
    return true;
  }

  static void ShowItems(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* parameters,
                        GDBusMethodInvocation* invocation, gpointer self) {
    auto& manager = *static_cast<FileManagerOnTheBus*>(self);
    gchar** uris = nullptr;
    const gchar* startup_id = nullptr;
    Lookup<decltype(&::g_variant_get)>(manager.api_, "g_variant_get")(parameters, "(^as&s)", &uris, &startup_id);
    for (gchar** uri = uris; uri != nullptr && *uri != nullptr; ++uri) manager.shown_.push_back(*uri);
    Lookup<decltype(&::g_strfreev)>(manager.api_, "g_strfreev")(uris);
    Lookup<decltype(&::g_dbus_method_invocation_return_value)>(manager.api_, "g_dbus_method_invocation_return_value")(
        invocation, nullptr);
  }

  const ToolkitApi& api_;
  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint registration_ = 0;
  bool owned_ = false;
  std::vector<std::string> shown_;
};

// Open folder asks the file manager on the session bus to show the NSP; when no file manager
// owns the name, the folder opens through the desktop's handler for folders.
TEST_F(DesktopWidgetsTest, OpenFolderShowsTheNspInTheFileManagerOrOpensItsFolder) {
  // The desktop's handler for folders: writes the URI it was given into a file.
  test::TempDir handled;
  const std::string data_home = std::getenv("XDG_DATA_HOME");
  const std::string config_home = std::getenv("XDG_CONFIG_HOME");
  std::filesystem::create_directories(data_home + "/applications");
  std::filesystem::create_directories(config_home);
  test::WriteFile(data_home + "/applications/zorva-test-folders.desktop",
                  "[Desktop Entry]\nType=Application\nName=Folders\nMimeType=inode/directory;\n"
                  "Exec=/bin/sh -c 'printf %s \"$1\" > " + handled / "uri" + "' sh %u\n");
  test::WriteFile(config_home + "/mimeapps.list",
                  "[Default Applications]\ninode/directory=zorva-test-folders.desktop\n");

  Open(Language::English);
  // A dialog would run its own loop and hold the test: none may appear here.
  const guint watchdog = api_->g_timeout_add(
      60000,
      [](gpointer) -> gboolean {
        std::fputs("a dialog or a call never ended\n", stderr);
        std::_Exit(1);
      },
      nullptr);

  FileManagerOnTheBus file_manager(*api_);
  ASSERT_TRUE(file_manager.ready()) << "cannot own the file manager's name on the test bus";
  OpenFolder(*app_, handled / "Game \xE9.nsp");
  for (int i = 0; i < 20 && file_manager.shown().empty(); ++i) Settle(*api_);
  EXPECT_EQ(file_manager.shown(), std::vector<std::string>{"file://" + handled / "Game%20%E9.nsp"});

  file_manager.Leave();
  OpenFolder(*app_, handled / "Game.nsp");
  for (int i = 0; i < 40 && !test::Exists(handled / "uri"); ++i) Settle(*api_);
  ASSERT_TRUE(test::Exists(handled / "uri"));
  // The handler may still be writing when the file appears.
  for (int i = 0; i < 20 && test::ReadFile(handled / "uri").empty(); ++i) Settle(*api_);
  // The launcher hands a local folder to its handler as a path.
  EXPECT_EQ(test::ReadFile(handled / "uri"), handled.path());
  EXPECT_EQ(file_manager.shown().size(), 1u);
  api_->g_source_remove(watchdog);
}

}  // namespace
}  // namespace zorva::desktop
