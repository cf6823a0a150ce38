// NCZ entries for tests, encoded with libzstd's compression API. Layout of an entry:
//
//   [0, 16384)        the NCA's first 16,384 bytes as stored (encrypted where sections are)
//   "NCZSECTN", C     then C records of 64 bytes: offset, size, crypto type, reserved, key, counter
//   "NCZBLOCK" ...    block mode only: version 2, type 1, reserved, exponent E, block count B,
//                     decompressed size D, then B 32-bit compressed sizes
//   body              one Zstandard frame of NCA bytes [16384, end), or B blocks each compressed
//                     on its own; a block that would not shrink is stored raw (its compressed
//                     size equals its decompressed size)
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/fixture_nca.h"

namespace zorva::fixture {

enum class Packing { Plain, Stream, Block };

struct NczOptions {
  Packing packing = Packing::Stream;
  unsigned block_exponent = 14;
  int level = 3;
  int window_log = 0;  // 0: the library's choice; 30 makes a frame that needs a 1 GiB window
  // The compressor flushes after every this many input bytes, as a compressor that emits data
  // as it arrives would: Zstandard blocks of odd sizes make the decompressor hand over pieces
  // that end at arbitrary offsets (inside AES blocks). 0 for no flushes.
  std::size_t flush_interval = 100003;
};

struct BlockInfo {
  std::uint64_t position;  // entry-relative
  std::uint32_t stored_size;
  bool raw;
};

struct NczEncoding {
  std::vector<std::uint8_t> bytes;   // the whole entry
  std::uint64_t after_sections = 0;  // entry position of the NCZBLOCK header, or of the body
  std::uint64_t body = 0;            // entry position where the body starts
  std::vector<BlockInfo> blocks;     // block mode only
};

// `body_plain` is what the body decompresses to: normally plain NCA bytes [16384, end).
NczEncoding EncodeNcz(const SyntheticNca& nca, const std::vector<std::uint8_t>& body_plain,
                      const NczOptions& options);

// One Zstandard frame. The data is fed without announcing its size, so with window_log set the
// frame announces that window rather than one shrunk to the input.
std::vector<std::uint8_t> ZstdCompress(const std::uint8_t* bytes, std::size_t length, int level, int window_log = 0,
                                       std::size_t flush_interval = 0);

// Entry positions of the fields tests patch.
inline constexpr std::uint64_t kSectionCountPosition = kNcaHeaderArea + 8;
inline constexpr std::uint64_t SectionRecordPosition(std::uint64_t index) { return kNcaHeaderArea + 16 + 64 * index; }

}  // namespace zorva::fixture
