// The program as a user installs it: `cmake --install` under a prefix, with the desktop entry,
// the metainfo and the mime definition checked by the desktop's own validators, and the Debian
// package built from the same rules installed on this machine with apt-get, started under Xvfb
// and removed again without a trace.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <optional>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "tests/desktop/x_session.h"
#include "tests/support/storage_test_util.h"
#include "tests/support/subprocess.h"

namespace zorva::desktop::window_test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::ReadFile;
using test::TempDir;
using test::ProcessResult;
using test::RunProcess;

constexpr const char* kPackage = "zorva-nsz-converter";
constexpr const char* kAppId = "example.zorva.NszConverter";

// Every path under `root`, relative to it; links are listed as "path -> target" and not followed.
std::set<std::string> InstalledPaths(const std::string& root) {
  std::set<std::string> paths;
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    std::string line = entry.path().lexically_relative(root).string();
    if (entry.is_symlink()) line += " -> " + fs::read_symlink(entry.path()).string();
    if (entry.is_directory() && !entry.is_symlink()) continue;
    paths.insert(line);
  }
  return paths;
}

// The value of `key` in the [Desktop Entry] group of a desktop entry.
std::string DesktopKey(const std::string& entry, const std::string& key) {
  std::istringstream lines(entry);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind(key + "=", 0) == 0) return line.substr(key.size() + 1);
  }
  return "";
}

std::string Described(const std::vector<std::string>& argv, const test::ProcessResult& result) {
  std::string text;
  for (const std::string& word : argv) text += word + " ";
  return text + "-> " + std::to_string(result.exit_status) + "\n" + result.standard_output + result.standard_error;
}

TEST(InstallTest, TheInstallPutsBothProgramsTheIconAndTheDesktopFilesUnderThePrefix) {
  TempDir prefix;
  const std::vector<std::string> install{ZORVA_CMAKE, "--install", ZORVA_BUILD_DIR, "--prefix", prefix.path()};
  const ProcessResult installed = RunProcess(install);
  ASSERT_EQ(installed.exit_status, 0) << Described(install, installed);

  const std::string app = std::string(kAppId);
  EXPECT_EQ(InstalledPaths(prefix.path()), (std::set<std::string>{
                                     "bin/zorva-nsz-convert",
                                     "bin/zorva-nsz-converter -> ../lib/zorva-nsz-converter/zorva-nsz-converter",
                                     "lib/zorva-nsz-converter/zorva-nsz-converter",
                                     "lib/zorva-nsz-converter/zorva-converter.png",
                                     "share/applications/" + app + ".desktop",
                                     "share/icons/hicolor/256x256/apps/zorva-converter.png",
                                     "share/metainfo/" + app + ".metainfo.xml",
                                     "share/mime/packages/" + app + ".xml",
                                 }));
  // The icon beside the program and the theme's are the build's drawing.
  const std::string icon = ReadFile(ZORVA_PROGRAM_ICON);
  EXPECT_EQ(icon.substr(0, 8), "\x89PNG\r\n\x1a\n");
  EXPECT_TRUE(ReadFile(prefix / "lib/zorva-nsz-converter/zorva-converter.png") == icon);
  EXPECT_TRUE(ReadFile(prefix / "share/icons/hicolor/256x256/apps/zorva-converter.png") == icon);
  // Both programs run from bin/; the desktop one through its link.
  for (const char* program : {"zorva-nsz-convert", "zorva-nsz-converter"}) {
    struct stat status {};
    ASSERT_EQ(::stat((prefix / "bin/" + program).c_str(), &status), 0) << program;
    EXPECT_TRUE(S_ISREG(status.st_mode) && (status.st_mode & S_IXOTH) != 0) << program;
  }
  const ProcessResult version = RunProcess({prefix / "bin/zorva-nsz-convert", "--version"});
  EXPECT_EQ(version.exit_status, 0) << version.standard_error;
  EXPECT_NE(version.standard_output.find(ZORVA_VERSION), std::string::npos) << version.standard_output;

  // The files refer to each other by the same names: the program, the icon, the media type.
  const std::string entry = ReadFile(prefix / "share/applications/" + app + ".desktop");
  EXPECT_EQ(DesktopKey(entry, "Name"), kTitle);
  EXPECT_EQ(DesktopKey(entry, "Exec"), "zorva-nsz-converter %F");
  EXPECT_EQ(DesktopKey(entry, "Icon"), "zorva-converter");
  EXPECT_EQ(DesktopKey(entry, "MimeType"), "application/x-nsz;");
  // Docks tie the window to this entry by its class, which the program sets to the entry's id.
  EXPECT_EQ(DesktopKey(entry, "StartupWMClass"), app);
  const std::string mime = ReadFile(prefix / "share/mime/packages/" + app + ".xml");
  EXPECT_NE(mime.find("<mime-type type=\"application/x-nsz\">"), std::string::npos) << mime;
  EXPECT_NE(mime.find("<glob pattern=\"*.nsz\"/>"), std::string::npos) << mime;
  const std::string metainfo = ReadFile(prefix / "share/metainfo/" + app + ".metainfo.xml");
  EXPECT_NE(metainfo.find("<launchable type=\"desktop-id\">" + app + ".desktop</launchable>"), std::string::npos);
  EXPECT_NE(metainfo.find("<release version=\"" ZORVA_VERSION "\""), std::string::npos) << metainfo;

  // The desktop's own validators.
  for (const std::string tool : {"desktop-file-validate", "appstreamcli", "update-mime-database"}) {
    if (test::FindOnPath(tool).empty()) GTEST_SKIP() << tool << " is not installed (Debian packages desktop-file-utils, appstream, shared-mime-info)";
  }
  const std::vector<std::vector<std::string>> validations{
      {"desktop-file-validate", prefix / "share/applications/" + app + ".desktop"},
      {"appstreamcli", "validate", "--no-net", prefix / "share/metainfo/" + app + ".metainfo.xml"},
  };
  for (const auto& argv : validations) {
    const ProcessResult result = RunProcess(argv);
    EXPECT_EQ(result.exit_status, 0) << Described(argv, result);
    EXPECT_EQ(result.standard_output.find("E:"), std::string::npos) << Described(argv, result);
    EXPECT_EQ(result.standard_output.find("W:"), std::string::npos) << Described(argv, result);
  }
  // The mime definition compiles into a database that names the type.
  const std::vector<std::string> compile{"update-mime-database", prefix / "share/mime"};
  const ProcessResult compiled = RunProcess(compile);
  EXPECT_EQ(compiled.exit_status, 0) << Described(compile, compiled);
  EXPECT_NE(ReadFile(prefix / "share/mime/globs2").find(":application/x-nsz:*.nsz"), std::string::npos);
}

// Every path under the system folders a package may touch, skipping the package manager's own
// records and caches, which change with any installation.
std::set<std::string> SystemFiles() {
  std::set<std::string> paths;
  const std::vector<std::string> skipped{"/var/lib/dpkg", "/var/lib/apt", "/var/cache", "/var/log"};
  for (const char* root : {"/usr", "/etc", "/opt", "/var/lib"}) {
    if (!fs::exists(root)) continue;
    for (auto it = fs::recursive_directory_iterator(root, fs::directory_options::skip_permission_denied);
         it != fs::recursive_directory_iterator(); ++it) {
      const std::string path = it->path().string();
      if (std::any_of(skipped.begin(), skipped.end(), [&](const std::string& skip) { return path.rfind(skip, 0) == 0; })) {
        it.disable_recursion_pending();
        continue;
      }
      paths.insert(path);
    }
  }
  return paths;
}

std::vector<std::string> Difference(const std::set<std::string>& a, const std::set<std::string>& b) {
  std::vector<std::string> only;
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(only));
  return only;
}

bool PackageInstalled() {
  const ProcessResult query = RunProcess({"dpkg-query", "-W", "-f=${Status}", kPackage});
  return query.exit_status == 0 && query.standard_output.find("installed") != std::string::npos &&
         query.standard_output.find("not-installed") == std::string::npos;
}

const std::map<std::string, std::optional<std::string>> kAptEnvironment{{"DEBIAN_FRONTEND", "noninteractive"}};

// Purges the package if the test installed it and did not get to remove it.
class PackageGuard {
 public:
  ~PackageGuard() {
    if (installed_) RunProcess({"apt-get", "purge", "-y", kPackage}, kAptEnvironment);
  }
  void Installed(bool installed) { installed_ = installed; }

 private:
  bool installed_ = false;
};

TEST(DebianPackageTest, InstallsWithItsDependenciesRunsWithItsIconAndIsRemovedWithoutATrace) {
#ifdef ZORVA_SANITIZER_BUILD
  GTEST_SKIP() << "the package is built and installed from the plain build, not a sanitizer build";
#endif
  if (::geteuid() != 0) GTEST_SKIP() << "installing a package needs root";
  for (const char* tool : {"apt-get", "dpkg-deb", "dpkg-shlibdeps"}) {
    if (test::FindOnPath(tool).empty()) GTEST_SKIP() << tool << " is not available";
  }
  if (PackageInstalled()) GTEST_SKIP() << kPackage << " is already installed here; the test leaves that installation alone";
#ifndef ZORVA_INSPECTOR_PATH
  GTEST_SKIP() << "window_inspector was not built (the accessibility, X11 or libpng development files are missing)";
#endif
  std::string reason;
  std::unique_ptr<XSession> session = XSession::Start(&reason);
  if (!session) GTEST_SKIP() << "no test display: " << reason;

  TempDir out;
  const std::vector<std::string> pack{ZORVA_CPACK, "-G", "DEB", "--config", std::string(ZORVA_BUILD_DIR) + "/CPackConfig.cmake",
                                      "-B", out.path()};
  const ProcessResult packed = RunProcess(pack);
  ASSERT_EQ(packed.exit_status, 0) << Described(pack, packed);
  std::string deb;
  for (const auto& entry : fs::directory_iterator(out.path())) {
    if (entry.path().extension() == ".deb") deb = entry.path().string();
  }
  ASSERT_FALSE(deb.empty()) << packed.standard_output;
  EXPECT_NE(deb.find(std::string(kPackage) + "_" ZORVA_VERSION "_"), std::string::npos) << deb;

  // What the programs link, found by dpkg-shlibdeps, and GTK 3, which nothing links.
  const std::string depends = RunProcess({"dpkg-deb", "-f", deb, "Depends"}).standard_output;
  for (const char* dependency : {"libzstd1", "libssl3", "libgtk-3-0 (>= 3.22)", "libc6", "libstdc++6"}) {
    EXPECT_NE(depends.find(dependency), std::string::npos) << dependency << " missing from: " << depends;
  }

  const std::set<std::string> before = SystemFiles();
  PackageGuard guard;
  const std::vector<std::string> install{"apt-get", "install", "-y", "--no-install-recommends", deb};
  const ProcessResult installed = RunProcess(install, kAptEnvironment);
  guard.Installed(PackageInstalled());
  ASSERT_EQ(installed.exit_status, 0) << Described(install, installed);
  ASSERT_TRUE(PackageInstalled());

  // The triggers of the desktop's packages picked up the new files.
  EXPECT_TRUE(fs::exists("/usr/share/mime/application/x-nsz.xml"));
  const ProcessResult version = RunProcess({"zorva-nsz-convert", "--version"});
  EXPECT_EQ(version.exit_status, 0) << version.standard_error;

  // The installed program, started by the name on PATH, opens its window with its icon.
  std::unique_ptr<Process> program = session->StartProgramAt("/usr/bin/zorva-nsz-converter", {}, {});
  session->WaitFor("the installed program's window", [](const Tree& tree) {
    const auto frame = tree.Find("frame", kTitle);
    return frame && frame->showing();
  });
  ExpectProgramIcon(*session, kTitle);
  EXPECT_EQ(session->WindowClass(kTitle), std::string(kAppId) + "\t" + kAppId);
  const std::string screenshot = std::string(ZORVA_ARTIFACTS_DIR) + "/installed_package.png";
  fs::create_directories(ZORVA_ARTIFACTS_DIR);
  session->Screenshot(screenshot);
  session->RequestClose(kTitle);
  EXPECT_EQ(program->WaitExit(30s), 0) << ReadFile(session->log_dir() + "/program.log");

  const std::vector<std::string> purge{"apt-get", "purge", "-y", kPackage};
  const ProcessResult purged = RunProcess(purge, kAptEnvironment);
  guard.Installed(PackageInstalled());
  ASSERT_EQ(purged.exit_status, 0) << Described(purge, purged);
  EXPECT_FALSE(PackageInstalled());

  const std::set<std::string> after = SystemFiles();
  EXPECT_EQ(Difference(after, before), std::vector<std::string>{}) << "left behind";
  EXPECT_EQ(Difference(before, after), std::vector<std::string>{}) << "removed by the package";
}

}  // namespace
}  // namespace zorva::desktop::window_test
