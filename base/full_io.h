// Reads and writes that finish what they start. Each retries EINTR and carries on after a short
// count, so a caller sees only three outcomes: all of it, the end of the file after `done` bytes,
// or the errno of a failed call. Callers keep pieces small enough to test cancellation between
// them; nothing here blocks longer than one system call.
#pragma once

#include <sys/types.h>

#include <cstddef>

namespace zorva {

struct IoResult {
  std::size_t done = 0;  // bytes transferred before the end or the failure
  int error = 0;         // errno of the failed call; 0 when complete or at the end of the file
};

IoResult ReadFull(int fd, void* buffer, std::size_t length) noexcept;
IoResult PreadFull(int fd, void* buffer, std::size_t length, off_t offset) noexcept;

// A write that makes no progress (returns 0) ends with EIO instead of looping for ever.
IoResult WriteFull(int fd, const void* bytes, std::size_t length) noexcept;

}  // namespace zorva
