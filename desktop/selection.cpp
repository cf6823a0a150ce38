#include "desktop/selection.h"

#include <sys/stat.h>

#include <utility>

#include "storage/same_file.h"

namespace zorva::desktop {
namespace {

std::uint64_t FileSizeOrZero(const std::string& path) {
  struct stat status {};
  // A NUL byte would cut the name short and stat another file.
  if (path.find('\0') != std::string::npos) return 0;
  if (::stat(path.c_str(), &status) != 0 || status.st_size < 0) return 0;
  return static_cast<std::uint64_t>(status.st_size);
}

}  // namespace

bool Selection::Replace(const std::vector<std::string>& files) {
  if (files.empty()) return false;
  std::vector<std::string> distinct = DistinctFiles(files);
  const std::uint64_t size = distinct.size() == 1 ? FileSizeOrZero(distinct.front()) : 0;
  files_ = std::move(distinct);
  single_file_size_ = size;
  return true;
}

}  // namespace zorva::desktop
