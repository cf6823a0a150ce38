// PFS0 containers for tests, written independently of the engine's header builder.
//
//   0   "PFS0", file count N (u32), string table size S (u32), reserved (u32)
//   16  N records of 24 bytes: data offset (u64, relative to the data area), data size (u64),
//       name offset into the string table (u32), reserved (u32)
//   16 + 24N          string table: NUL-terminated names
//   16 + 24N + S      data area
//
// The canonical (NSP) form pads the string table with zeros so the data area starts on a
// multiple of 16 and packs the data in table order without gaps; an NSZ may differ.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zorva::fixture {

struct Pfs0File {
  std::string name;
  std::vector<std::uint8_t> data;
  std::uint64_t zero_tail = 0;  // zeros after `data`, left as a hole in the written file
  std::uint64_t Size() const { return data.size() + zero_tail; }
};

struct Pfs0Record {
  std::uint64_t data_offset = 0;
  std::uint64_t size = 0;
  std::uint32_t name_offset = 0;
  std::uint32_t reserved = 0;
};

struct Pfs0Image {
  std::array<char, 4> magic{'P', 'F', 'S', '0'};
  std::optional<std::uint32_t> file_count_field;         // default: records.size()
  std::optional<std::uint32_t> string_table_size_field;  // default: strings.size()
  std::vector<Pfs0Record> records;
  std::vector<std::uint8_t> strings;
  struct Placed {
    std::uint64_t offset;  // relative to the data area
    std::vector<std::uint8_t> bytes;
  };
  std::vector<Placed> data;
  std::uint64_t data_area_size = 0;

  std::uint64_t HeaderEnd() const { return 16 + 24 * records.size() + strings.size(); }
  std::uint64_t FileSize() const { return HeaderEnd() + data_area_size; }
};

struct LayoutOptions {
  bool canonical = true;
  // NSZ-only variations, all of which a reader must accept:
  std::uint64_t string_table_slack = 0;  // extra non-zero bytes after the names
  std::uint64_t data_gap = 0;            // unused bytes before each entry's data
  bool reverse_data_order = false;       // data placed in the reverse of table order
};

// Zero-size files point at the middle of the previous file's data in a non-canonical layout.
Pfs0Image LayOut(const std::vector<Pfs0File>& files, const LayoutOptions& options);

std::vector<std::uint8_t> HeaderBytes(const Pfs0Image& image);
std::vector<std::uint8_t> ImageBytes(const Pfs0Image& image);  // whole file in memory
void WriteImage(const std::string& path, const Pfs0Image& image);  // sparse where data is absent

}  // namespace zorva::fixture
