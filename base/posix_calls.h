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

// mkdirat with mode 0700 whatever the umask: under 0177 mkdirat alone would leave 0600, which
// cannot even be entered. The mode is set outright on what was just made, never through a
// symbolic link; a file system without modes may refuse or ignore that, and needs none of it.
// Returns 0, or -1 with the errno of mkdirat.
int MakePrivateDirectoryAt(int directory_fd, const char* name) noexcept;

// Opens a directory read-only, close-on-exec, refusing a final symbolic link.
int OpenDirectoryNoFollow(int directory_fd, const char* name) noexcept;

}  // namespace zorva
