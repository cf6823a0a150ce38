// Test data on disk: scratch directories, whole-file reads and writes, and what a test looks at
// in a directory. Every test reads and writes its files through these.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace zorva::test {

// A fresh directory (mode 0755 so a dropped-privilege child can reach it), removed with all its
// content on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// The whole content of a file; throws std::system_error naming the path when it cannot be read.
std::string ReadFile(const std::string& path);
// Creates (with `mode`) or truncates `path` and writes all of `content`; throws on failure.
void WriteFile(const std::string& path, std::string_view content, mode_t mode = 0644);
void WriteFile(const std::string& path, const std::vector<std::uint8_t>& content, mode_t mode = 0644);
// Adds `content` to the end of an existing file, as a download that is still running does.
void AppendFile(const std::string& path, std::string_view content);
// write(2) until every byte is out, retrying interruptions; throws on failure.
void WriteAll(int fd, std::string_view bytes);

bool Exists(const std::string& path);  // lstat
struct stat StatOf(const std::string& path);  // lstat; zeroed when missing
// Sorted names in a directory ("." and ".." left out); empty when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& path);
// How many pages of [offset, offset + length) of the open file are in the page cache (mincore of
// a mapping); offset a multiple of the page size. Throws when the file cannot be mapped.
std::size_t CachedPages(int fd, std::uint64_t offset, std::uint64_t length);
// Why page-cache residency cannot be observed on the file system holding `path` (tmpfs keeps
// every page it has), or empty when it can.
std::string PageCacheUnobservable(const std::string& path);

// Deterministic bytes of a given size, so a published file can be compared byte for byte.
std::string PatternBytes(std::size_t size, unsigned seed);

}  // namespace zorva::test
