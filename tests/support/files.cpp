/*
 * Helpers for test data on disk: a scratch directory that removes itself, whole-file reads, writes
 * and appends over raw descriptors that retry interrupted calls, lstat checks, sorted listings, a
 * page-cache residency count and deterministic bytes. Read and write failures throw
 * std::system_error, while the inspection helpers return empty or zeroed results instead.
 */
#include "tests/support/files.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/mman.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "base/unique_fd.h"

namespace zorva::test {

TempDir::TempDir(const std::string& base) {
  std::string pattern = base + "/zorva-test-XXXXXX";
  // mkdtemp replaces the six X's of the pattern in place, so pattern then holds the created path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::system_error(errno, std::generic_category(), "mkdtemp in " + base);
  }
  // mkdtemp creates the directory with mode 0700, which the following chmod widens.
  path_ = pattern;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  // Errors are collected rather than thrown, so destruction during stack unwinding cannot end the
  // program.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string ReadFile(const std::string& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.IsOpen()) throw std::system_error(errno, std::generic_category(), "open " + path);
  std::string bytes;
  char chunk[65536];
  for (;;) {
    const ssize_t got = ::read(fd.Get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "read " + path);
    if (got == 0) return bytes;
    bytes.append(chunk, static_cast<std::size_t>(got));
  }
}

void WriteFile(const std::string& path, std::string_view content, mode_t mode) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (!fd.IsOpen()) throw std::system_error(errno, std::generic_category(), "create " + path);
  WriteAll(fd.Get(), content);
}

void WriteFile(const std::string& path, const std::vector<std::uint8_t>& content, mode_t mode) {
  WriteFile(path, std::string_view(reinterpret_cast<const char*>(content.data()), content.size()), mode);
}

void AppendFile(const std::string& path, std::string_view content) {
  // No O_CREAT here: appending to a missing file throws instead of creating it.
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC));
  if (!fd.IsOpen()) throw std::system_error(errno, std::generic_category(), "open " + path);
  WriteAll(fd.Get(), content);
}

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    // A zero-byte write is taken as failure too, so the loop either advances or stops.
    if (written <= 0) throw std::system_error(errno, std::generic_category(), "write");
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
}

bool Exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

struct stat StatOf(const std::string& path) {
  struct stat status {};
  // Any failure, a missing path included, yields an all-zero stat.
  if (::lstat(path.c_str(), &status) != 0) status = {};
  return status;
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  // With an error_code, an unreadable directory gives an end iterator instead of an exception, so
  // the result is simply empty.
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::size_t CachedPages(int fd, std::uint64_t offset, std::uint64_t length) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  void* const map = ::mmap(nullptr, length, PROT_READ, MAP_SHARED, fd, static_cast<off_t>(offset));
  if (map == MAP_FAILED) throw std::system_error(errno, std::generic_category(), "mmap for mincore");
  // One status byte per page, rounded up: a length of 10000 with 4096-byte pages needs 3.
  std::vector<unsigned char> resident((length + page - 1) / page);
  const int result = ::mincore(map, length, resident.data());
  // errno is saved before munmap, which may overwrite it.
  const int error = errno;
  ::munmap(map, length);
  if (result != 0) throw std::system_error(error, std::generic_category(), "mincore");
  // Only bit 0 of each status byte means the page is resident; the other bits are masked off.
  return static_cast<std::size_t>(std::count_if(resident.begin(), resident.end(), [](unsigned char r) { return r & 1; }));
}

std::string PageCacheUnobservable(const std::string& path) {
  struct statfs volume {};
  if (::statfs(path.c_str(), &volume) != 0) return "cannot inspect the file system of " + path;
  if (volume.f_type == TMPFS_MAGIC || volume.f_type == RAMFS_MAGIC) {
    return path + " is on a memory file system, which keeps every page it holds";
  }
  return {};
}

std::string PatternBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  // The seed is multiplied into the starting state, then each byte advances a 32-bit linear
  // congruential state and keeps its top 8 bits, so equal size and seed give equal bytes.
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

}  // namespace zorva::test
