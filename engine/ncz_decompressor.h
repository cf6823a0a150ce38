// Decompression of an NCZ body (one Zstandard stream, or independently compressed blocks,
// some stored raw) into the section writer.
#pragma once

#include <zstd.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "base/cancellation.h"
#include "engine/input_file.h"
#include "engine/ncz_layout.h"
#include "engine/output_writer.h"

namespace zorva {

class Sha256Context;
class SectionWriter;

// Owns the Zstandard context and its 1 MiB input buffer for one NCZ entry; the output goes
// straight into the writer's piece buffers. Frames that need a window above 2^29 bytes are
// refused (Unsupported) instead of allocating for them.
class ZstdDecompressor {
 public:
  ZstdDecompressor();
  ZstdDecompressor(ZstdDecompressor&&) noexcept = default;
  ZstdDecompressor& operator=(ZstdDecompressor&&) noexcept = default;

  ZSTD_DCtx* Context() const noexcept { return context_.get(); }
  std::vector<std::uint8_t>& InputBuffer() noexcept { return input_; }

 private:
  struct ContextDeleter {
    void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
  };
  std::unique_ptr<ZSTD_DCtx, ContextDeleter> context_;
  std::vector<std::uint8_t> input_;
};

inline constexpr int kMaxZstdWindowLog = 29;

// Decompresses exactly one frame occupying exactly [offset, offset + length) of the input,
// which must produce exactly `expected` bytes, into the section writer. The input read is
// reported to `behind`.
void DecompressStream(ZstdDecompressor& decompressor, const InputHandle& input, std::uint64_t offset,
                      std::uint64_t length, std::uint64_t expected, SectionWriter& sink, ReadBehind& behind,
                      const CancelFlag* cancel_flag);

// Called after the driver copied the first 16,384 bytes of the entry (with hashing).
// Returns the section writer's final position (the driver compares it with the NCA size).
std::uint64_t RebuildNczEntry(const InputHandle& input, const NczLayout& layout, OutputWriter& writer,
                              Sha256Context* hash, const CancelFlag* cancel_flag);

}  // namespace zorva
