#include "desktop/dropped_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <utility>

#include "base/directory_stream.h"
#include "base/unique_fd.h"
#include "conversion/nsz_folder.h"
#include "storage/paths.h"

namespace zorva::desktop {
namespace {

bool IsRegularFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The NSZ files directly inside `folder`, in name order, as the terminal converter lists them,
// each one a regular file (also through a link); empty when it cannot be read.
std::vector<std::string> NszFilesIn(const std::string& folder) {
  UniqueFd descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!descriptor.IsOpen()) return {};
  const DirectoryStream stream(::fdopendir(descriptor.Get()));
  if (!stream.IsOpen()) return {};
  descriptor.Release();  // the stream closes it now
  std::vector<FolderEntry> entries;
  if (!ReadVisibleEntries(stream.Get(), &entries)) return {};
  std::vector<std::string> files;
  for (const FolderEntry& entry : entries) {
    std::string path = PathInFolder(folder, entry.name);
    if (IsNszName(entry.name) && IsRegularFile(path)) files.push_back(std::move(path));
  }
  return files;
}

}  // namespace

DroppedFiles SortDroppedPaths(const std::vector<std::string>& paths) {
  DroppedFiles dropped;
  for (const std::string& path : paths) {
    struct stat status {};
    // A NUL byte would cut the name short and look at another file.
    const bool readable = path.find('\0') == std::string::npos && ::stat(path.c_str(), &status) == 0;
    std::vector<std::string> found;
    if (readable && S_ISDIR(status.st_mode)) {
      found = NszFilesIn(path);
    } else if (readable && S_ISREG(status.st_mode) && IsNszName(path)) {
      found.push_back(path);
    }
    if (found.empty()) return DroppedFiles{{}, true};
    dropped.files.insert(dropped.files.end(), found.begin(), found.end());
  }
  return dropped;
}

}  // namespace zorva::desktop
