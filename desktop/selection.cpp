#include "desktop/selection.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "base/conversion_error.h"
#include "text/wide_text.h"

namespace zorva::desktop {
namespace {

std::uint64_t FileSizeOrZero(const std::wstring& path) {
  try {
    struct stat status {};
    if (::stat(WidePathToBytes(path).c_str(), &status) != 0 || status.st_size < 0) return 0;
    return static_cast<std::uint64_t>(status.st_size);
  } catch (const ConversionError&) {
    return 0;
  }
}

}  // namespace

bool Selection::Replace(const std::vector<std::wstring>& files) {
  if (files.empty()) return false;
  std::vector<std::wstring> unique;
  for (const std::wstring& file : files) {
    if (std::find(unique.begin(), unique.end(), file) == unique.end()) unique.push_back(file);
  }
  const std::uint64_t size = unique.size() == 1 ? FileSizeOrZero(unique.front()) : 0;
  files_ = std::move(unique);
  single_file_size_ = size;
  return true;
}

}  // namespace zorva::desktop
