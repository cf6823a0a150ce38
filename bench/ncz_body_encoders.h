// Writers of the two NCZ body forms the benchmark converts, fed 1 MiB of plain NCA body at a
// time: one Zstandard stream over the whole body, or 1 MiB blocks compressed one by one
// (stored raw where compression would not shrink them).
#pragma once

#include <zstd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace zorva::bench {

// A new file written front to back, with room left for headers that are known only at the end.
class GeneratedFile {
 public:
  // Creates `path` (which must not exist) and starts appending at `start`.
  GeneratedFile(const std::string& path, std::uint64_t start);
  void Append(const void* bytes, std::size_t length);
  void WriteAt(std::uint64_t offset, const void* bytes, std::size_t length);
  std::uint64_t End() const noexcept { return end_; }

 private:
  std::string path_;
  UniqueFd fd_;
  std::uint64_t end_;
};

struct CompressionContextDeleter {
  void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};
using CompressionContext = std::unique_ptr<ZSTD_CCtx, CompressionContextDeleter>;

// Level 3, the library's default: the level a user's compressor most often leaves alone.
inline constexpr int kCompressionLevel = 3;

class StreamBodyEncoder {
 public:
  StreamBodyEncoder(GeneratedFile& file, std::uint64_t body_size);
  // Compresses the next piece; `last` ends the frame.
  void Add(const std::uint8_t* bytes, std::size_t length, bool last);

 private:
  GeneratedFile& file_;
  CompressionContext context_;
  std::vector<std::uint8_t> output_;
};

class BlockBodyEncoder {
 public:
  BlockBodyEncoder(GeneratedFile& file, std::uint64_t block_size);
  // Compresses one whole block (the last may be shorter).
  void Add(const std::uint8_t* bytes, std::size_t length);
  const std::vector<std::uint32_t>& StoredSizes() const noexcept { return stored_sizes_; }
  std::uint64_t RawBlocks() const noexcept { return raw_blocks_; }

 private:
  GeneratedFile& file_;
  CompressionContext context_;
  std::vector<std::uint8_t> output_;
  std::vector<std::uint32_t> stored_sizes_;
  std::uint64_t raw_blocks_ = 0;
};

}  // namespace zorva::bench
