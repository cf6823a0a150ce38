// When two status records describe the same, unchanged file.
#pragma once

#include <sys/stat.h>

namespace zorva {

// Device and inode name the file; size and both times show whether anyone wrote to it or
// changed its metadata in between.
inline bool DescribesSameFile(const struct stat& a, const struct stat& b) noexcept {
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_dev == b.st_dev && a.st_ino == b.st_ino &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace zorva
