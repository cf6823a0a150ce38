// What the reference pipeline needs to know about a benchmark NSZ (one NCZ entry), read with a
// handful of positioned reads and no validation beyond what keeps the reads in the file: the
// input is our own generator's output, and checking it is the converter's job.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

namespace zorva::bench {

// The NCA header area, stored as is in front of an NCZ entry's section table.
inline constexpr std::uint64_t kNcaHeaderArea = 16384;

struct ReferenceSection {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  bool encrypted = false;
  std::array<std::uint8_t, 16> key{};
  std::array<std::uint8_t, 8> counter_high{};
};

struct ReferenceEntry {
  std::string nca_name;       // "<32 hex digits>.nca"
  std::uint64_t entry_offset = 0;
  std::uint64_t nca_size = 0;
  std::vector<ReferenceSection> sections;
  std::uint64_t body_offset = 0;  // absolute
  std::uint64_t body_length = 0;
  std::uint64_t block_size = 0;   // 0 in stream mode
  std::vector<std::uint32_t> block_sizes;
};

// Reads the first entry of the NSZ open on `fd`.
ReferenceEntry ReadReferenceEntry(int fd);

// The NSP's container header for this one entry: what the converter writes before the NCA.
std::vector<std::uint8_t> NspHeaderFor(const ReferenceEntry& entry);

// Positioned read of exactly `length` bytes, EINTR retried.
void PreadExact(int fd, void* buffer, std::size_t length, std::uint64_t offset);

}  // namespace zorva::bench
