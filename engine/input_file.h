// The input NSZ as the engine reads it: one owned descriptor and exact positioned reads, so
// parsing and copying never depend on a file position.
#pragma once

#include <cstdint>

#include "base/unique_fd.h"

namespace zorva {

// Owns the input descriptor; closed exactly once, by Close() or by the destructor.
class InputHandle {
 public:
  InputHandle() = default;
  explicit InputHandle(UniqueFd fd);

  int Fd() const noexcept;
  bool IsOpen() const noexcept;
  void Close() noexcept;

 private:
  UniqueFd fd_;
};

// Drops a range of the input from the page cache as it is read through, 32 MiB at a time: a
// conversion reads each byte of an entry once, and a large file would otherwise fill the cache
// and make the kernel reclaim under the NSP's writer. Advice only; nothing here fails.
class ReadBehind {
 public:
  ReadBehind(const InputHandle& input, std::uint64_t start) noexcept;
  // Everything from the start up to `end` has been read and is not needed again.
  void Consumed(std::uint64_t end) noexcept;

 private:
  int fd_;
  std::uint64_t dropped_;  // the input below this has been dropped
};

// Reads exactly `length` bytes at `offset` in pieces of at most 1 MiB, or throws: the range
// error, "Cannot read the input file" (InputRead, errno) or the truncation error.
// Tests the current thread's cancel flag before every read call.
void ReadExactAt(const InputHandle& input, std::uint64_t offset, void* buffer, std::uint64_t length);

}  // namespace zorva
