// The layout of one NCZ entry: the NCA's first 16,384 bytes in the clear, the NCZSECTN section
// table, an optional NCZBLOCK table of compressed block sizes, then the compressed body.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "base/cancellation.h"
#include "engine/input_file.h"

namespace zorva {

inline constexpr std::uint64_t kNcaHeaderSize = 16384;

// One NCA section as the NCZ table lists it. Only crypto types 1, 3 and 4 survive parsing.
struct NczSection {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t crypto_type = 0;
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 16> counter{};  // only the first 8 bytes are used
};

// The parsed header. Move-only: it carries the sections' keys, which are wiped when the one
// copy is destroyed.
struct NczLayout {
  NczLayout() = default;
  ~NczLayout();
  NczLayout(NczLayout&&) noexcept = default;
  NczLayout& operator=(NczLayout&& other) noexcept;
  NczLayout(const NczLayout&) = delete;
  NczLayout& operator=(const NczLayout&) = delete;

  std::vector<NczSection> sections;
  std::uint64_t nca_size = 0;      // end of the last section
  std::uint64_t body_offset = 0;   // absolute offset of the compressed body in the NSZ
  std::uint64_t body_length = 0;
  bool block_mode = false;
  std::uint64_t block_size = 0;    // block mode only
  std::uint32_t block_count = 0;   // block mode only
  std::uint64_t block_table_offset = 0;  // absolute; block mode only

 private:
  void WipeKeys() noexcept;
};

inline constexpr std::uint64_t kMaxNczSections = 1048576;

// Validates the NCZ header of the entry [entry_offset, entry_offset + entry_size) completely,
// including the block size table, without touching the body.
NczLayout ParseNcz(const InputHandle& input, std::uint64_t entry_offset, std::uint64_t entry_size,
                   const CancelFlag* cancel_flag);

}  // namespace zorva
