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

// Reads exactly `length` bytes at `offset` in pieces of at most 1 MiB, or throws: the range
// error, "Cannot read the input file" (InputRead, errno) or the truncation error.
// Tests the current thread's cancel flag before every read call.
void ReadExactAt(const InputHandle& input, std::uint64_t offset, void* buffer, std::uint64_t length);

}  // namespace zorva
