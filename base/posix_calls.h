// Thin wrappers over the system calls the storage code repeats, each retrying EINTR so no
// caller ever reports an interrupted call as a failure.
#pragma once

#include <sys/types.h>

#include <cerrno>

namespace zorva {

// Repeats a call that returns -1 with errno EINTR; an interrupted call did nothing.
template <typename Call>
auto RetryOnEintr(Call call) -> decltype(call()) {
  for (;;) {
    const auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// fsync; returns 0 or the errno of the failure.
int SyncDescriptor(int fd) noexcept;

// openat; returns the descriptor, or -1 with errno set.
int OpenAtRetrying(int directory_fd, const char* name, int flags, mode_t mode = 0) noexcept;

// Opens a directory read-only, close-on-exec, refusing a final symbolic link.
int OpenDirectoryNoFollow(int directory_fd, const char* name) noexcept;

}  // namespace zorva
