// Offsets and sizes read from a file are unsigned 64-bit values that must stay inside the
// signed 64-bit range (off_t); every range is tested here before it reaches a system call.
#pragma once

#include <cstdint>
#include <limits>

#include "base/conversion_error.h"

namespace zorva {

inline constexpr std::uint64_t kMaxFileOffset =
    static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Every read, write and buffer of entry data works in pieces of at most 1 MiB.
inline constexpr std::uint64_t kPieceSize = 1u << 20;

// True when offset + length does not pass 2^63 - 1 (so neither does either part).
constexpr bool RangeFits(std::uint64_t offset, std::uint64_t length) noexcept {
  return offset <= kMaxFileOffset && length <= kMaxFileOffset - offset;
}

// offset + length, or the shared size-or-offset error.
inline std::uint64_t CheckedEnd(std::uint64_t offset, std::uint64_t length) {
  if (!RangeFits(offset, length)) ThrowConversionError(kSizeOrOffsetMessage, Corrupt);
  return offset + length;
}

}  // namespace zorva
