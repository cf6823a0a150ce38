#include "desktop/dropped_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/ascii.h"
#include "base/directory_stream.h"
#include "base/unique_fd.h"

namespace zorva::desktop {
namespace {

bool IsNszName(const std::string& name) { return EndsWith(AsciiLower(name), ".nsz"); }

bool IsRegularFile(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

// The NSZ files directly inside `folder`, in name order; empty when it cannot be read.
std::vector<std::string> NszFilesIn(const std::string& folder) {
  UniqueFd descriptor(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!descriptor.IsOpen()) return {};
  const DirectoryStream stream(::fdopendir(descriptor.Get()));
  if (!stream.IsOpen()) return {};
  descriptor.Release();  // the stream closes it now
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(stream.Get())) {
    const std::string name = entry->d_name;
    if (IsNszName(name) && IsRegularFile(folder + "/" + name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end());
  std::vector<std::string> files;
  const std::string prefix = folder.ends_with('/') ? folder : folder + "/";
  for (const std::string& name : names) files.push_back(prefix + name);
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
