/*
 * Reads a whole file into a string, and writes a byte buffer over a file, creating it with mode
 * 0644 or truncating it. Both retry interrupted calls and throw std::system_error naming the
 * operation and the path.
 */
#include "tests/support/file_bytes.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "base/unique_fd.h"

namespace zorva::test_support {

std::string ReadFileBytes(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) throw std::system_error(errno, std::generic_category(), "open " + path);
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), chunk, sizeof chunk);
    // An interrupted read loses no data, so it is simply retried; any other failure throws, and a
    // zero return marks the end of the file.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "read " + path);
    if (got == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

void WriteFileBytes(const std::string& path, const void* bytes, std::size_t length) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.IsOpen()) throw std::system_error(errno, std::generic_category(), "open " + path);
  const auto* at = static_cast<const char*>(bytes);
  while (length > 0) {
    const ssize_t written = ::write(fd.Get(), at, length);
    if (written < 0 && errno == EINTR) continue;
    // A zero-byte write also throws, so a descriptor that accepts nothing cannot loop forever; a
    // partial write advances the pointer and the rest is retried.
    if (written <= 0) throw std::system_error(errno, std::generic_category(), "write " + path);
    at += written;
    length -= static_cast<std::size_t>(written);
  }
}

}  // namespace zorva::test_support
