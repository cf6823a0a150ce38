/*
 * Parses and validates the layout of an NCZ entry. After the NCA header comes the "NCZSECTN" magic
 * with a section count, then 64-byte section records, then either a plain Zstandard body or an
 * "NCZBLOCK" header followed by a table of 32-bit compressed block sizes. ParseNcz checks the
 * entry range and the count, then calls ParseSections, which sets nca_size, and then
 * ParseBlockTable, which needs nca_size, so this order is required. Every position is
 * entry-relative and read through ReadInEntry. Key and counter bytes are wiped from stack copies,
 * and from the layout on destruction and move-assignment.
 */
#include "engine/ncz_layout.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/conversion_error.h"
#include "base/little_endian.h"
#include "base/wipe.h"
#include "engine/file_range.h"

namespace zorva {
namespace {

// The 16 bytes are the 8-byte magic and the 8-byte section count.
constexpr std::uint64_t kSectionTableStart = kNcaHeaderSize + 16;  // after magic and count
constexpr std::uint64_t kSectionRecordSize = 64;
constexpr std::uint64_t kBlockHeaderSize = 24;
// 16,384 sizes of 4 bytes each make 64 KiB.
constexpr std::uint64_t kBlockSizesPerChunk = 16384;  // 64 KiB of the size table at a time

constexpr const char* kTruncatedMessage = "Повреждённый файл: данные обрезаны.";

[[noreturn]] void Fail(const char* message, std::uint32_t kind = Corrupt) { ThrowConversionError(message, kind); }

// Reads `length` bytes at entry-relative `position` with the overflow test on O + position.
void ReadInEntry(const InputHandle& input, std::uint64_t entry_offset, std::uint64_t position, void* buffer,
                 std::uint64_t length) {
  // CheckedEnd guards entry_offset + position; ReadExactAt then checks the end of the whole read.
  ReadExactAt(input, CheckedEnd(entry_offset, position), buffer, length);
}

void ParseSections(const InputHandle& input, std::uint64_t entry_offset, std::uint64_t entry_size,
                   std::uint64_t count, const CancelFlag* cancel_flag, NczLayout& layout) {
  // count is already at most kMaxNczSections, so this reservation is bounded.
  layout.sections.reserve(static_cast<std::size_t>(count));
  std::uint64_t running_end = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    ThrowIfCancelled(cancel_flag);
    const std::uint64_t record_position = kSectionTableStart + kSectionRecordSize * i;
    // Record i starts at kSectionTableStart + 64·i and must lie wholly inside the entry.
    if (entry_size - record_position < kSectionRecordSize) Fail(kTruncatedMessage);
    std::uint8_t record[kSectionRecordSize];
    ReadInEntry(input, entry_offset, record_position, record, sizeof record);

    NczSection section;
    // Record layout: offset at 0, size at 8, crypto type at 16, key at 32, counter at 48. Bytes 24
    // to 31 are not read.
    section.offset = LoadLe64(record);
    section.size = LoadLe64(record + 8);
    section.crypto_type = LoadLe64(record + 16);
    std::memcpy(section.key.data(), record + 32, 16);
    std::memcpy(section.counter.data(), record + 48, 16);
    WipeBytes(record, sizeof record);

    if (section.size == 0) Fail("Повреждённый NCZ: пустая секция.");
    if (!RangeFits(section.offset, section.size)) Fail(kSizeOrOffsetMessage);
    // Sections must be contiguous, but the first may start anywhere. For example, after a section
    // at 16,384 of size 1,000, the next must start at 17,384; starting at 17,000 fails.
    if (i > 0 && section.offset != running_end) Fail("Повреждённый NCZ: секции пересекаются или имеют пропуски.");
    // Types 1, 3 and 4 are the only ones accepted. Any other type is reported as Unsupported
    // rather than Corrupt.
    if (section.crypto_type != 1 && section.crypto_type != 3 && section.crypto_type != 4) {
      Fail("Этот тип шифрования секции NCZ не поддерживается.", Unsupported);
    }
    // This cannot overflow, because RangeFits passed above.
    running_end = section.offset + section.size;
    layout.sections.push_back(section);
    // The vector holds its own copy, so the local copy is wiped.
    WipeBytes(&section, sizeof section);
  }
  // nca_size is the end of the last section; it must pass the header, or there is no body to
  // decompress.
  if (running_end <= kNcaHeaderSize) Fail("Повреждённый NCZ: отсутствуют данные после заголовка NCA.");
  layout.nca_size = running_end;
}

// Validates the NCZBLOCK header at entry position `header` and its size table; returns the
// entry position where the body begins.
std::uint64_t ParseBlockTable(const InputHandle& input, std::uint64_t entry_offset, std::uint64_t entry_size,
                              std::uint64_t header, const CancelFlag* cancel_flag, NczLayout& layout) {
  // header ≤ entry_size, since the caller saw at least 8 bytes there.
  if (entry_size - header < kBlockHeaderSize) Fail(kTruncatedMessage);
  std::uint8_t bytes[kBlockHeaderSize];
  ReadInEntry(input, entry_offset, header, bytes, sizeof bytes);
  // Header layout: magic at 0 (already matched), version at 8, type at 9, block-size exponent at
  // 11, block count at 12, decompressed size at 16. Byte 10 is not read.
  const std::uint8_t version = bytes[8];
  const std::uint8_t type = bytes[9];
  const std::uint8_t exponent = bytes[11];
  const std::uint32_t count = LoadLe32(bytes + 12);
  const std::uint64_t decompressed = LoadLe64(bytes + 16);

  if (version != 2 || type != 1) Fail("Неподдерживаемая версия или тип NCZBLOCK.", Unsupported);
  // Block sizes range from 2^14 to 2^32 bytes.
  if (exponent < 14 || exponent > 32) Fail("Повреждённый NCZBLOCK: некорректный размер блока.");
  if (decompressed != layout.nca_size - kNcaHeaderSize) {
    Fail("Повреждённый NCZBLOCK: размеры блоков и секций не совпадают.");
  }
  const std::uint64_t block_size = std::uint64_t{1} << exponent;
  // This rounds up. For example, 100,000 bytes in 16,384-byte blocks is 6 full blocks plus 1,696
  // bytes, so 7 blocks.
  const std::uint64_t needed = decompressed / block_size + (decompressed % block_size != 0 ? 1 : 0);
  // The last test ensures the table fits in the entry before its chunk buffer is sized.
  if (count == 0 || count != needed || count > (entry_size - header - kBlockHeaderSize) / 4) {
    Fail("Повреждённый NCZBLOCK: некорректное число блоков.");
  }

  const std::uint64_t table = header + kBlockHeaderSize;
  std::vector<std::uint8_t> chunk(static_cast<std::size_t>(std::min<std::uint64_t>(count, kBlockSizesPerChunk) * 4));
  std::uint64_t compressed_total = 0;
  for (std::uint64_t first = 0; first < count; first += kBlockSizesPerChunk) {
    ThrowIfCancelled(cancel_flag);
    const std::uint64_t sizes = std::min<std::uint64_t>(count - first, kBlockSizesPerChunk);
    const std::uint64_t chunk_position = table + 4 * first;
    if (chunk_position > entry_size || entry_size - chunk_position < 4 * sizes) Fail(kTruncatedMessage);
    ReadInEntry(input, entry_offset, chunk_position, chunk.data(), 4 * sizes);
    for (std::uint64_t j = 0; j < sizes; ++j) {
      const std::uint64_t block = first + j;
      const std::uint64_t block_output = std::min(block_size, decompressed - block * block_size);
      const std::uint32_t compressed = LoadLe32(chunk.data() + 4 * j);
      // A block may not compress to more than its output. Equal means stored raw, and zero is
      // invalid.
      if (compressed == 0 || compressed > block_output) Fail("Повреждённый NCZBLOCK: некорректная длина блока.");
      compressed_total = CheckedEnd(compressed_total, compressed);
    }
  }
  const std::uint64_t body = table + 4 * std::uint64_t{count};
  // The compressed sizes must fill the rest of the entry exactly, with no missing or extra bytes.
  if (compressed_total != entry_size - body) {
    Fail("Повреждённый NCZBLOCK: данные обрезаны или содержат лишние байты.");
  }
  layout.block_mode = true;
  layout.block_size = block_size;
  layout.block_count = count;
  // block_table_offset is an absolute file offset; the returned body position is entry-relative.
  layout.block_table_offset = entry_offset + table;
  return body;
}

}  // namespace

NczLayout::~NczLayout() { WipeKeys(); }

NczLayout& NczLayout::operator=(NczLayout&& other) noexcept {
  if (this != &other) {
    // The keys this object holds now are wiped before its sections are replaced.
    WipeKeys();
    sections = std::move(other.sections);
    nca_size = other.nca_size;
    body_offset = other.body_offset;
    body_length = other.body_length;
    block_mode = other.block_mode;
    block_size = other.block_size;
    block_count = other.block_count;
    block_table_offset = other.block_table_offset;
  }
  return *this;
}

void NczLayout::WipeKeys() noexcept {
  for (NczSection& section : sections) {
    WipeBytes(section.key.data(), section.key.size());
    WipeBytes(section.counter.data(), section.counter.size());
  }
}

NczLayout ParseNcz(const InputHandle& input, std::uint64_t entry_offset, std::uint64_t entry_size,
                   const CancelFlag* cancel_flag) {
  NczLayout layout;
  if (!RangeFits(entry_offset, entry_size)) Fail(kSizeOrOffsetMessage);
  if (entry_size < kNcaHeaderSize) Fail("Повреждённый файл: заголовок выходит за границы данных.");
  if (entry_size < kSectionTableStart) Fail(kTruncatedMessage);
  // This keeps entry_offset plus the header inside off_t; later reads add their own checked
  // positions.
  if (entry_offset > kMaxFileOffset - kNcaHeaderSize) Fail(kSizeOrOffsetMessage);

  std::uint8_t magic_and_count[16];
  ReadInEntry(input, entry_offset, kNcaHeaderSize, magic_and_count, sizeof magic_and_count);
  if (std::memcmp(magic_and_count, "NCZSECTN", 8) != 0) Fail("В файле NCZ отсутствует заголовок NCZSECTN.");
  const std::uint64_t count = LoadLe64(magic_and_count + 8);
  // Each record takes 64 bytes, so count is limited by the bytes that follow the count field.
  if (count == 0 || count > (entry_size - kSectionTableStart) / kSectionRecordSize) {
    Fail("Повреждённый NCZ: некорректное число секций.");
  }
  // A count that fits in the entry but exceeds kMaxNczSections is reported as Unsupported, not
  // Corrupt.
  if (count > kMaxNczSections) Fail("Повреждённый NCZ: некорректное число секций.", Unsupported);

  ParseSections(input, entry_offset, entry_size, count, cancel_flag, layout);

  const std::uint64_t after_sections = kSectionTableStart + kSectionRecordSize * count;
  const std::uint64_t remaining = entry_size - after_sections;
  // Fewer than 4 bytes cannot hold even a Zstandard frame's magic number.
  if (remaining < 4) Fail("Повреждённый NCZ: отсутствуют сжатые данные.");
  std::uint64_t body = after_sections;
  // The "NCZBLOCK" magic needs 8 bytes; otherwise the body is a single stream.
  if (remaining >= 8) {
    std::uint8_t magic[8];
    ReadInEntry(input, entry_offset, after_sections, magic, sizeof magic);
    if (std::memcmp(magic, "NCZBLOCK", 8) == 0) {
      body = ParseBlockTable(input, entry_offset, entry_size, after_sections, cancel_flag, layout);
    }
  }
  // body_offset is absolute, and body_length is the rest of the entry.
  layout.body_offset = entry_offset + body;
  layout.body_length = entry_size - body;
  return layout;
}

}  // namespace zorva
