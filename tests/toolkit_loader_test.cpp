// Loading the toolkit at run time: every entry resolves from the real library, and the program
// ends with its one-line message and status 1 when the library is missing or lacks an entry,
// or with status 2 when there is no display.
#include "desktop/toolkit_api.h"

#include <dlfcn.h>

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "tests/support/storage_test_util.h"
#include "tests/support/subprocess.h"

namespace zorva::desktop {
namespace {

using test::ReadFile;
using test::TempDir;
using test::RunProcess;

const std::map<std::string, std::optional<std::string>> kNoDisplay = {
    {"DISPLAY", std::nullopt}, {"WAYLAND_DISPLAY", std::nullopt}, {"LD_LIBRARY_PATH", std::nullopt}};

TEST(ToolkitLoader, EveryEntryOfTheRealToolkitResolvesInTableOrderThroughTheOneHandle) {
  void* installed = ::dlopen(kToolkitLibraryName, RTLD_NOW | RTLD_NOLOAD);
  if (installed == nullptr) installed = ::dlopen(kToolkitLibraryName, RTLD_NOW);
  if (installed == nullptr) GTEST_SKIP() << "no GTK 3 runtime installed: " << ::dlerror();

  ToolkitApi api{};
  LoadToolkit(api);
  EXPECT_EQ(api.handle, installed);
  std::size_t resolved = 0;
#define ZORVA_CHECK_ENTRY(name)                                                                 \
  EXPECT_EQ(reinterpret_cast<void*>(api.name), ::dlsym(installed, #name)) << #name;             \
  EXPECT_NE(reinterpret_cast<void*>(api.name), nullptr) << #name;                               \
  EXPECT_STREQ(kToolkitEntryNames[resolved], #name);                                            \
  ++resolved;
  ZORVA_TOOLKIT_ENTRY_POINTS(ZORVA_CHECK_ENTRY)
#undef ZORVA_CHECK_ENTRY
  EXPECT_EQ(resolved, 172u);
}

TEST(ToolkitLoader, TheProgramIsNotLinkedAgainstTheToolkit) {
  // The dynamic loader lists what the program needs and stops before running it.
  const auto result = RunProcess({ZORVA_DESKTOP_PATH}, {{"LD_TRACE_LOADED_OBJECTS", "1"}});
  ASSERT_EQ(result.exit_status, 0);
  ASSERT_NE(result.standard_output.find("libc.so"), std::string::npos) << result.standard_output;
  for (const char* library : {"libgtk", "libgdk", "libglib", "libgobject", "libgio", "libatk", "libcairo", "libpango"}) {
    EXPECT_EQ(result.standard_output.find(library), std::string::npos) << library << " in\n" << result.standard_output;
  }
}

TEST(ToolkitLoader, AToolkitThatCannotBeOpenedEndsTheProgramWithStatusOne) {
  // First on the library path: a file of the right name that is no shared object.
  TempDir broken;
  test::WriteFile(broken / "libgtk-3.so.0", "not a shared object\n");
  const auto result = RunProcess({ZORVA_DESKTOP_PATH}, {{"LD_LIBRARY_PATH", broken.path()}, {"DISPLAY", ":0"}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.standard_error,
            "ZORVA NSZ Converter: GTK 3 is required. Install the GTK 3 runtime package for your Linux "
            "distribution.\n");
  EXPECT_EQ(result.standard_output, "");
}

TEST(ToolkitLoader, AToolkitWithoutOneEntryIsNamedAndNothingAfterItIsLookedUp) {
  struct Case {
    const char* missing;
    const char* before;  // looked up just before the missing entry (none for the first)
    const char* after;   // the next one in table order, which must not be looked up
  };
  const Case cases[] = {
      {"gtk_init_check", nullptr, "gtk_main"},
      {"gtk_overlay_set_overlay_pass_through", "gtk_overlay_add_overlay", "gtk_event_box_new"},
      {"cairo_surface_destroy", "cairo_destroy", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.missing);
    TempDir trace;
    const auto result = RunProcess({ZORVA_DESKTOP_PATH},
                                   {{"LD_LIBRARY_PATH", std::string(ZORVA_STAND_IN_DIR) + "/without_" + c.missing},
                                    {"LD_DEBUG", "symbols"},
                                    {"LD_DEBUG_OUTPUT", trace / "lookups"},
                                    {"DISPLAY", ":0"}});
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_error,
              std::string("ZORVA NSZ Converter: GTK 3.22 or newer is required (missing ") + c.missing + ").\n");

    // The dynamic loader's own trace of every symbol lookup, one file per process.
    std::string lookups;
    for (const std::string& name : test::ListDirectory(trace.path())) lookups += ReadFile(trace / name);
    ASSERT_NE(lookups.find(std::string("symbol=") + c.missing + ";"), std::string::npos);
    if (c.before != nullptr) {
      EXPECT_NE(lookups.find(std::string("symbol=") + c.before + ";"), std::string::npos);
    }
    if (c.after != nullptr) {
      EXPECT_EQ(lookups.find(std::string("symbol=") + c.after + ";"), std::string::npos);
    }
  }
}

TEST(ToolkitLoader, WithoutADisplayTheProgramSaysItNeedsADesktopAndEndsWithStatusTwo) {
  struct Case {
    const char* name;
    std::map<std::string, std::optional<std::string>> environment;
  };
  std::map<std::string, std::optional<std::string>> unreachable = kNoDisplay;
  unreachable["DISPLAY"] = ":9999";
  const Case cases[] = {{"no display variable", kNoDisplay}, {"a display nobody serves", unreachable}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = RunProcess({ZORVA_DESKTOP_PATH, "/tmp/some.nsz"}, c.environment);
    EXPECT_EQ(result.exit_status, 2);
    EXPECT_EQ(result.standard_error, "ZORVA NSZ Converter needs a graphical Linux desktop (Wayland or X11).\n");
    EXPECT_EQ(result.standard_output, "");
  }
}

}  // namespace
}  // namespace zorva::desktop
