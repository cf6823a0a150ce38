/*
 * Stores one absolute folder path in a file under the user's configuration folder and reads it
 * back. RememberedFolderFile derives that file's path from the environment. RememberedFolder reads
 * the file with a bounded read and accepts it only as an absolute path without NUL bytes that
 * names an existing directory. RememberFolder creates both folder levels, writes a temporary file
 * and renames it over the old one.
 */
#include "desktop/remembered_folder.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/full_io.h"
#include "base/unique_fd.h"

namespace zorva::desktop {
namespace {

constexpr const char* kFolderName = "zorva-nsz-converter";
constexpr const char* kFileName = "last-folder";

std::string ConfigurationHome() {
  const char* configured = std::getenv("XDG_CONFIG_HOME");
  // Only an absolute value counts; an empty or relative XDG_CONFIG_HOME falls through to HOME.
  if (configured != nullptr && configured[0] == '/') return configured;
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config";
  return {};
}

// EEXIST is taken as success, so a later save does not fail on the folders an earlier one made;
// new folders get mode 0700.
bool MakeFolder(const std::string& path) { return ::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST; }

}  // namespace

std::string RememberedFolderFile() {
  const std::string home = ConfigurationHome();
  if (home.empty()) return {};
  return home + "/" + kFolderName + "/" + kFileName;
}

std::optional<std::string> RememberedFolder() {
  const std::string file = RememberedFolderFile();
  if (file.empty()) return std::nullopt;
  // O_NOFOLLOW makes the open fail when the file itself is a symbolic link.
  const UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd.IsOpen()) return std::nullopt;
  // One byte more than any path can have tells a file that is too long.
  std::string folder(PATH_MAX + 1, '\0');
  const IoResult read = ReadFull(fd.Get(), folder.data(), folder.size());
  // A read that fills all PATH_MAX + 1 bytes is over the limit and rejected, as is an empty file.
  if (read.error != 0 || read.done == 0 || read.done > PATH_MAX) return std::nullopt;
  folder.resize(read.done);
  if (folder.front() != '/' || folder.find('\0') != std::string::npos) return std::nullopt;
  struct stat status {};
  if (::stat(folder.c_str(), &status) != 0 || !S_ISDIR(status.st_mode)) return std::nullopt;
  return folder;
}

bool RememberFolder(const std::string& folder) {
  const std::string file = RememberedFolderFile();
  if (file.empty() || folder.empty() || folder.front() != '/' || folder.find('\0') != std::string::npos) {
    return false;
  }
  const std::string directory = file.substr(0, file.rfind('/'));
  // The parent is made before the program's folder; for
  // /home/u/.config/zorva-nsz-converter/last-folder these are /home/u/.config and then
  // /home/u/.config/zorva-nsz-converter.
  if (!MakeFolder(directory.substr(0, directory.rfind('/'))) || !MakeFolder(directory)) return false;

  std::string temporary = directory + "/." + kFileName + ".XXXXXX";
  const UniqueFd fd(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!fd.IsOpen()) return false;
  // The bytes are synced before the rename, so the renamed file is complete; if any step fails,
  // the temporary file is unlinked and the old file is left as it was.
  const bool written = WriteFull(fd.Get(), folder.data(), folder.size()).error == 0 && ::fsync(fd.Get()) == 0 &&
                       ::rename(temporary.c_str(), file.c_str()) == 0;
  if (!written) ::unlink(temporary.c_str());
  return written;
}

}  // namespace zorva::desktop
