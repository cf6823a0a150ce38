/*
 * Defines the EINTR-retrying wrappers, each a single RetryOnEintr call except
 * MakePrivateDirectoryAt, which follows mkdirat with fchmodat.
 */
#include "base/posix_calls.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zorva {

int SyncDescriptor(int fd) noexcept {
  // errno is read straight after the failed fsync, before any other call can overwrite it.
  return RetryOnEintr([fd] { return ::fsync(fd); }) == 0 ? 0 : errno;
}

int OpenAtRetrying(int directory_fd, const char* name, int flags, mode_t mode) noexcept {
  return RetryOnEintr([&] { return ::openat(directory_fd, name, flags, mode); });
}

int MakePrivateDirectoryAt(int directory_fd, const char* name) noexcept {
  if (RetryOnEintr([&] { return ::mkdirat(directory_fd, name, 0700); }) != 0) return -1;
  // The fchmodat result is ignored, so a file system that refuses modes still reports success.
  RetryOnEintr([&] { return ::fchmodat(directory_fd, name, 0700, AT_SYMLINK_NOFOLLOW); });
  return 0;
}

int OpenDirectoryNoFollow(int directory_fd, const char* name) noexcept {
  return OpenAtRetrying(directory_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace zorva
