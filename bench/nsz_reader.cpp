/*
 * Reads the first file of a PFS0 container as an NCZ entry and returns its layout. It reads the
 * 16-byte fixed header, then the whole header including records and string table, then the section
 * table that follows the NCA header area, then an optional NCZBLOCK header, so the body's offset
 * and length are whatever remains. NspHeaderFor does the reverse for output, building a one-file
 * PFS0 header for the rebuilt NCA. PreadExact is the read primitive used by both this file and the
 * pipeline.
 */
#include "bench/nsz_reader.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "base/little_endian.h"

namespace zorva::bench {
namespace {


// Allocates exactly `length` bytes; any read failure propagates from PreadExact.
std::vector<std::uint8_t> ReadAt(int fd, std::uint64_t offset, std::size_t length) {
  std::vector<std::uint8_t> bytes(length);
  PreadExact(fd, bytes.data(), length, offset);
  return bytes;
}

}  // namespace

// A zero return means end of file was reached before `length` bytes were read, which is reported
// as a short file.
void PreadExact(int fd, void* buffer, std::size_t length, std::uint64_t offset) {
  auto* at = static_cast<std::uint8_t*>(buffer);
  while (length > 0) {
    const ssize_t got = ::pread(fd, at, length, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) throw std::system_error(errno, std::generic_category(), "pread");
    if (got == 0) throw std::runtime_error("the NSZ is shorter than its header says");
    at += got;
    offset += static_cast<std::uint64_t>(got);
    length -= static_cast<std::size_t>(got);
  }
}

ReferenceEntry ReadReferenceEntry(int fd) {
  const std::vector<std::uint8_t> fixed = ReadAt(fd, 0, 16);
  if (std::memcmp(fixed.data(), "PFS0", 4) != 0) throw std::runtime_error("not a PFS0 container");
  const std::uint32_t file_count = LoadLe32(fixed.data() + 4);
  const std::uint32_t strings_size = LoadLe32(fixed.data() + 8);
  // Rejecting zero files and capping the string table at 1 MiB bounds the header read below. For
  // example, 1 file with 32 bytes of strings gives header_end = 16 + 24 + 32 = 72.
  if (file_count == 0 || strings_size > (1u << 20)) throw std::runtime_error("unexpected container header");
  const std::uint64_t header_end = 16 + 24ull * file_count + strings_size;
  const std::vector<std::uint8_t> header = ReadAt(fd, 0, header_end);

  ReferenceEntry entry;
  const std::uint8_t* record = header.data() + 16;
  // Only the first 24-byte record is used: its data offset is relative to the end of the header,
  // its size is at +8, and its name offset into the string table is at +16.
  entry.entry_offset = header_end + LoadLe64(record);
  const std::uint64_t entry_size = LoadLe64(record + 8);
  const char* name = reinterpret_cast<const char*>(header.data() + 16 + 24ull * file_count + LoadLe32(record + 16));
  // strnlen stops at 64 bytes, so a name without a NUL cannot read past that length.
  entry.nca_name = std::string(name, strnlen(name, 64));
  // 32 characters plus ".ncz" make 36; the same hash name with ".nca" becomes the output name.
  if (entry.nca_name.size() != 36 || entry.nca_name.substr(32) != ".ncz") throw std::runtime_error("not a hash-named NCZ");
  entry.nca_name.replace(32, 4, ".nca");

  const std::vector<std::uint8_t> table_head = ReadAt(fd, entry.entry_offset + kNcaHeaderArea, 16);
  if (std::memcmp(table_head.data(), "NCZSECTN", 8) != 0) throw std::runtime_error("no NCZ section table");
  const std::uint64_t section_count = LoadLe64(table_head.data() + 8);
  if (section_count == 0 || section_count > 1024) throw std::runtime_error("unexpected section count");
  const std::uint64_t records_at = entry.entry_offset + kNcaHeaderArea + 16;
  const std::vector<std::uint8_t> records = ReadAt(fd, records_at, 64 * section_count);
  // Each record is 64 bytes: offset, size, a type at +16 where only 1 counts as unencrypted, key
  // at +32 and counter high at +48. nca_size is overwritten on every pass, so it ends as the end
  // of the last record.
  for (std::uint64_t i = 0; i < section_count; ++i) {
    const std::uint8_t* at = records.data() + 64 * i;
    ReferenceSection section;
    section.offset = LoadLe64(at);
    section.size = LoadLe64(at + 8);
    section.encrypted = LoadLe64(at + 16) != 1;
    std::memcpy(section.key.data(), at + 32, 16);
    std::memcpy(section.counter_high.data(), at + 48, 8);
    entry.sections.push_back(section);
    entry.nca_size = section.offset + section.size;
  }

  std::uint64_t body = records_at + 64 * section_count;
  const std::vector<std::uint8_t> block_header = ReadAt(fd, body, 24);
  // Without this magic the entry is in stream mode and block_size stays 0. Byte 11 holds log2 of
  // the block size, so 20 means 1 MiB, and 32-bit stored sizes follow the 24-byte header.
  if (std::memcmp(block_header.data(), "NCZBLOCK", 8) == 0) {
    entry.block_size = std::uint64_t{1} << block_header[11];
    const std::uint32_t block_count = LoadLe32(block_header.data() + 12);
    const std::vector<std::uint8_t> sizes = ReadAt(fd, body + 24, 4ull * block_count);
    for (std::uint32_t i = 0; i < block_count; ++i) entry.block_sizes.push_back(LoadLe32(sizes.data() + 4 * i));
    body += 24 + 4ull * block_count;
  }
  entry.body_offset = body;
  // The body runs from here to the end of the entry as the container record states.
  entry.body_length = entry.entry_offset + entry_size - body;
  return entry;
}

// names counts the NUL. For a 36-character name, 16 + 24 + 37 = 77 rounds up to 80, so the string
// table is 40 bytes; the zero fill supplies both the NUL and the padding. Data offset and name
// offset are both 0.
std::vector<std::uint8_t> NspHeaderFor(const ReferenceEntry& entry) {
  const std::uint64_t names = entry.nca_name.size() + 1;
  const std::uint64_t padded = (16 + 24 + names + 15) / 16 * 16;
  std::vector<std::uint8_t> header(padded, 0);
  std::memcpy(header.data(), "PFS0", 4);
  StoreLe32(header.data() + 4, 1);
  StoreLe32(header.data() + 8, static_cast<std::uint32_t>(padded - 16 - 24));
  StoreLe64(header.data() + 16, 0);
  StoreLe64(header.data() + 24, entry.nca_size);
  StoreLe32(header.data() + 32, 0);
  std::memcpy(header.data() + 40, entry.nca_name.data(), entry.nca_name.size());
  return header;
}

}  // namespace zorva::bench
