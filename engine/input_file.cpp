#include "engine/input_file.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "base/cancellation.h"
#include "base/conversion_error.h"
#include "base/full_io.h"
#include "engine/file_range.h"

namespace zorva {

InputHandle::InputHandle(UniqueFd fd) : fd_(std::move(fd)) {}

int InputHandle::Fd() const noexcept { return fd_.Get(); }

bool InputHandle::IsOpen() const noexcept { return fd_.IsOpen(); }

void InputHandle::Close() noexcept { fd_.Reset(); }

namespace {
constexpr std::uint64_t kReadBehindChunk = 32u << 20;
}  // namespace

ReadBehind::ReadBehind(const InputHandle& input, std::uint64_t start) noexcept : fd_(input.Fd()), dropped_(start) {}

void ReadBehind::Consumed(std::uint64_t end) noexcept {
  if (end < dropped_ || end - dropped_ < kReadBehindChunk) return;
  // Offsets were range-checked by the reads that got this far.
  ::posix_fadvise(fd_, static_cast<off_t>(dropped_), static_cast<off_t>(end - dropped_), POSIX_FADV_DONTNEED);
  // The page the range ends in is dropped with the next one (only whole pages are dropped).
  dropped_ = end / 4096 * 4096;
}

void ReadExactAt(const InputHandle& input, std::uint64_t offset, void* buffer, std::uint64_t length) {
  if (!RangeFits(offset, length)) ThrowConversionError(kSizeOrOffsetMessage, Corrupt);
  auto* destination = static_cast<std::uint8_t*>(buffer);
  while (length > 0) {
    ThrowIfCancelled();
    const std::size_t wanted = static_cast<std::size_t>(std::min(length, kPieceSize));
    // RangeFits above keeps offset inside off_t.
    const IoResult read = PreadFull(input.Fd(), destination, wanted, static_cast<off_t>(offset));
    if (read.error != 0) ThrowSystemError(InputRead, "Cannot read the input file", read.error, false);
    if (read.done < wanted) ThrowConversionError("The input file is truncated: expected data is missing", Corrupt);
    destination += wanted;
    offset += wanted;
    length -= wanted;
  }
}

}  // namespace zorva
