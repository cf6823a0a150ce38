// PFS0, the container of both NSZ and NSP: a 16-byte header, 24-byte file entries, a string
// table of NUL-terminated names, then the data. Reading validates the whole input container
// and plans every output entry before anything is written; building makes the NSP header.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "engine/input_file.h"

namespace zorva {

struct PlannedEntry {
  std::uint64_t input_offset = 0;  // absolute offset of the entry's data in the NSZ
  std::uint64_t input_size = 0;
  std::uint64_t output_size = 0;   // the NCA size for NCZ entries, else the input size
  std::string output_name;         // ".ncz" (any case) replaced by ".nca"
  bool is_ncz = false;
  bool has_expected_hash = false;
  std::array<std::uint8_t, 16> expected_hash{};
};

// Limit on the input's file and string tables together, and on the output header.
inline constexpr std::uint64_t kMaxPfs0TableBytes = 64u << 20;
inline constexpr std::size_t kMaxEntryNameLength = 4096;

std::vector<PlannedEntry> ReadContainer(const InputHandle& input, std::uint64_t container_size,
                                        const CancelFlag* cancel_flag);

struct NspHeader {
  std::vector<std::uint8_t> bytes;  // size() == padded size P, a multiple of 16
};

NspHeader BuildNspHeader(const std::vector<PlannedEntry>& entries);

// The planned NSP size: header plus every output size, or the size-or-offset error.
std::uint64_t PlannedNspSize(const NspHeader& header, const std::vector<PlannedEntry>& entries);

}  // namespace zorva
