/*
 * Thin wrappers that repeat fsync and openat while a signal interrupts them.
 */
#include "storage/posix_calls.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace zorva {

int SyncDescriptor(int fd) noexcept {
  while (::fsync(fd) != 0) {
    // Returns the errno value instead of throwing, so callers choose the error kind themselves.
    if (errno != EINTR) return errno;
  }
  return 0;
}

int OpenAtRetrying(int directory_fd, const char* name, int flags, mode_t mode) noexcept {
  int fd;
  do {
    fd = ::openat(directory_fd, name, flags, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

int OpenDirectoryNoFollow(int directory_fd, const char* name) noexcept {
  return OpenAtRetrying(directory_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
}

}  // namespace zorva
