/*
 * Implements ReadFull, PreadFull and WriteFull over one loop. It keeps calling read, pread or
 * write until the requested length has moved, the call returns 0, or a call fails with anything
 * other than EINTR.
 */
#include "base/full_io.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

namespace zorva {
namespace {

// One loop for all three: `transfer` moves up to `left` bytes at `done` and returns the
// system call's result.
template <typename Transfer>
IoResult Repeat(std::size_t length, bool zero_is_failure, Transfer transfer) noexcept {
  IoResult result;
  while (result.done < length) {
    const ssize_t moved = transfer(result.done, length - result.done);
    if (moved < 0) {
      // EINTR moved nothing, so the same piece is retried without advancing done.
      if (errno == EINTR) continue;
      result.error = errno;
      return result;
    }
    if (moved == 0) {
      // For reads a return of 0 is the end of the file and leaves error at 0; only the write form
      // turns it into EIO.
      if (zero_is_failure) result.error = EIO;
      return result;
    }
    result.done += static_cast<std::size_t>(moved);
  }
  return result;
}

}  // namespace

IoResult ReadFull(int fd, void* buffer, std::size_t length) noexcept {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  return Repeat(length, false, [&](std::size_t done, std::size_t left) { return ::read(fd, bytes + done, left); });
}

IoResult PreadFull(int fd, void* buffer, std::size_t length, off_t offset) noexcept {
  auto* bytes = static_cast<std::uint8_t*>(buffer);
  return Repeat(length, false, [&](std::size_t done, std::size_t left) {
    // pread keeps no file position, so each retry adds done to the start; for example, offset 4096
    // after 1000 bytes resumes at 5096.
    return ::pread(fd, bytes + done, left, offset + static_cast<off_t>(done));
  });
}

IoResult WriteFull(int fd, const void* bytes, std::size_t length) noexcept {
  const auto* from = static_cast<const std::uint8_t*>(bytes);
  return Repeat(length, true, [&](std::size_t done, std::size_t left) { return ::write(fd, from + done, left); });
}

}  // namespace zorva
