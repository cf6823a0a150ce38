#include "storage/rename_without_replacing.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/posix_calls.h"

namespace zorva {

int RenameWithoutReplacing(int directory, const char* from, const char* to) noexcept {
  if (RetryOnEintr([&] { return ::renameat2(directory, from, directory, to, RENAME_NOREPLACE); }) == 0) return 0;
  int error = errno;
  // The answers of a file system (or kernel) without an exclusive rename.
  if (error != EINVAL && error != EOPNOTSUPP && error != ENOSYS) return error;
  // A hard link is just as exclusive.
  if (RetryOnEintr([&] { return ::linkat(directory, from, directory, to, 0); }) == 0) {
    return ::unlinkat(directory, from, 0) == 0 ? 0 : errno;
  }
  error = errno;
  if (error != EPERM && error != EOPNOTSUPP && error != EMLINK) return error;
  // Neither (the FAT family). Left under `from` the file may be lost to its owner, so it goes
  // to `to` if that name is still free.
  struct stat taken {};
  if (::fstatat(directory, to, &taken, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return RetryOnEintr([&] { return ::renameat2(directory, from, directory, to, 0); }) == 0 ? 0 : errno;
}

}  // namespace zorva
