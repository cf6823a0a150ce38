/*
 * Reduces a list of paths to one entry per file, in the order given: keyed by device and inode
 * when stat succeeds, otherwise by spelling.
 */
#include "storage/same_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>
#include <utility>

#include "base/conversion_error.h"
#include "storage/paths.h"

namespace zorva {

std::vector<std::string> DistinctFiles(const std::vector<std::string>& paths) {
  std::vector<std::string> distinct;
  std::set<std::pair<dev_t, ino_t>> seen_files;
  std::set<std::string> seen_names;
  for (const std::string& path : paths) {
    std::string absolute;
    try {
      absolute = MakeAbsolutePath(path);
    } catch (const ConversionError&) {
      if (seen_names.insert(path).second) distinct.push_back(path);
      continue;
    }
    struct stat status {};
    // Paths stat reaches and paths it does not are kept in separate sets, so the two never match
    // each other; the normalised form is only a key, and the absolute form is what gets kept.
    const bool inserted =
        ::stat(absolute.c_str(), &status) == 0
            ? seen_files.emplace(status.st_dev, status.st_ino).second
            : seen_names.insert(std::filesystem::path(absolute).lexically_normal().string()).second;
    if (inserted) distinct.push_back(std::move(absolute));
  }
  return distinct;
}

}  // namespace zorva
