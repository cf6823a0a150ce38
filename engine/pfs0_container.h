// PFS0, the container of both NSZ and NSP: a 16-byte header, 24-byte file entries, a string
// table of NUL-terminated names, then the data. Reading validates the whole input container
// and plans every output entry and the NSP header before anything is written.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/cancellation.h"
#include "engine/input_file.h"

namespace zorva {

// One output entry. A table may list millions of entries, so this stays at 32 bytes and the
// name lives in the NSP header.
struct PlannedEntry {
  std::uint64_t input_offset = 0;   // absolute offset of the entry's data in the NSZ
  std::uint64_t input_size = 0;
  std::uint64_t output_size = 0;    // the NCA size for NCZ entries, else the input size
  std::uint32_t name_position = 0;  // where the output name starts in the NSP header
  std::uint16_t name_length = 0;
  bool is_ncz = false;
};

// Limit on the input's file and string tables together, and on the output header.
inline constexpr std::uint64_t kMaxPfs0TableBytes = 64u << 20;
inline constexpr std::size_t kMaxEntryNameLength = 4096;

struct NspHeader {
  std::vector<std::uint8_t> bytes;  // size() == padded size P, a multiple of 16
};

struct NspPlan {
  std::vector<PlannedEntry> entries;  // table order, which is also the NSP's order
  NspHeader header;
  std::uint64_t size = 0;  // the exact size of the NSP, header included

  // The stored name with ".ncz" (any case) replaced by ".nca".
  std::string_view OutputName(const PlannedEntry& entry) const;
};

// Checks the tables before any entry data is read, so a bad table costs no more than the
// table. When a container has several faults, the first of these steps to find one reports it:
//   1. each entry in table order: its data range, its name, and the NSP header it grows, which
//      fails as soon as it would pass kMaxPfs0TableBytes;
//   2. duplicate output names (letter case ignored);
//   3. overlapping data;
//   4. each NCZ header in table order;
//   5. the NSP's total size.
NspPlan ReadContainer(const InputHandle& input, std::uint64_t container_size, const CancelFlag* cancel_flag);

}  // namespace zorva
