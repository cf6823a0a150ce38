/*
 * Makes a fresh directory under /tmp on construction and removes it with all its contents on
 * destruction, and reads or writes whole files as raw bytes.
 */
#include "tests/support/temp_dir.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace zorva::test_support {

ScopedTempDir::ScopedTempDir() {
  std::string pattern = "/tmp/zorva-test-XXXXXX";
  // mkdtemp rewrites the trailing XXXXXX in place, so it needs a writable, NUL-terminated buffer.
  std::vector<char> buffer(pattern.begin(), pattern.end());
  buffer.push_back('\0');
  // On failure the constructor throws with mkdtemp's errno, so no object exists to remove
  // anything.
  if (::mkdtemp(buffer.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  path_ = buffer.data();
}

ScopedTempDir::~ScopedTempDir() {
  std::error_code ignored;
  // The error_code overload keeps the destructor from throwing; a failed removal is silently
  // dropped.
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFileBytes(const std::string& path) {
  std::ifstream stream(path, std::ios::binary);
  if (!stream) throw std::runtime_error("cannot read " + path);
  return std::string(std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>());
}

void WriteFileBytes(const std::string& path, const void* bytes, std::size_t length) {
  std::ofstream stream(path, std::ios::binary | std::ios::trunc);
  stream.write(static_cast<const char*>(bytes), static_cast<std::streamsize>(length));
  // The state is checked after writing, so a file that cannot be opened and a short write both
  // throw.
  if (!stream) throw std::runtime_error("cannot write " + path);
}

}  // namespace zorva::test_support
