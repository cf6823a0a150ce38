/*
 * Walks a tree depth first with lstat, turning each entry into one line of relative path, mode,
 * size and nanosecond times, then sorts the lines so snapshots taken before and after an action
 * can be compared directly.
 */
#include "tests/support/tree_snapshot.h"

#include <sys/stat.h>

#include <algorithm>

#include "tests/support/files.h"

namespace zorva::test {
namespace {

void Add(const std::string& root, const std::string& relative, std::vector<std::string>& lines) {
  // An empty relative path stands for the root itself, which is written as ".".
  const std::string path = relative.empty() ? root : root + "/" + relative;
  struct stat status {};
  // An entry that cannot be examined, a missing root included, adds no line and is not descended
  // into.
  if (::lstat(path.c_str(), &status) != 0) return;
  lines.push_back((relative.empty() ? "." : relative) + " mode=" + std::to_string(status.st_mode) +
                  " size=" + std::to_string(status.st_size) + " mtime=" + std::to_string(status.st_mtim.tv_sec) +
                  "." + std::to_string(status.st_mtim.tv_nsec) + " ctime=" + std::to_string(status.st_ctim.tv_sec) +
                  "." + std::to_string(status.st_ctim.tv_nsec));
  if (!S_ISDIR(status.st_mode)) return;
  // Only directories recurse; a child's path extends its parent's, for example "a" then "a/b".
  for (const std::string& name : ListDirectory(path)) Add(root, relative.empty() ? name : relative + "/" + name, lines);
}

}  // namespace

std::vector<std::string> TreeSnapshot(const std::string& root) {
  std::vector<std::string> lines;
  Add(root, "", lines);
  // Sorting makes the result independent of the order ListDirectory returns names in.
  std::sort(lines.begin(), lines.end());
  return lines;
}

}  // namespace zorva::test
