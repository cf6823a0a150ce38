/*
 * Holds the fuzz targets' checks: a breach is printed and aborts the process, and MemoryFile hands
 * the engine an in-memory descriptor to read. CheckInputError matches an error against a fixed
 * table of messages, each with the kinds it may carry and the earliest stage it may appear in.
 * CheckPlan walks an accepted plan entry by entry and parses every NCZ header again from the same
 * input. CheckNspHeader writes the planned header into a sparse memory file of the planned size
 * and reads it back as a container.
 */
#include "fuzz/fuzz_checks.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string_view>

#include "base/ascii.h"
#include "engine/entry_hash.h"
#include "engine/ncz_layout.h"

namespace zorva::fuzz {
namespace {

// Largest signed 64-bit value; a section whose offset stays at or below this minus its size has an
// end that fits in a signed file offset.
constexpr std::uint64_t kMaxSigned = 0x7FFFFFFFFFFFFFFFull;
// Round trips of headers whose NSP would be larger are skipped: the sparse file gets too large.
constexpr std::uint64_t kLargestRoundTrip = 1ull << 40;

// One row of the message table; the first row whose text matches decides the verdict.
struct KnownMessage {
  std::string_view text;
  bool prefix;            // the message continues with a name or a library text
  std::uint32_t kinds[3];  // the kinds that may carry it; unused slots repeat the first
  // Planning messages are accepted in either stage; Conversion messages are accepted only while
  // converting.
  Stage earliest;
};

// Every message the engine gives for a damaged input, with the kinds that go with it.
constexpr KnownMessage kKnownMessages[] = {
    {"Файл слишком короткий для NSZ.", false, {NotNsz, Corrupt, Corrupt}, Stage::Planning},
    {"Это не NSZ-контейнер PFS0.", false, {NotNsz, NotNsz, NotNsz}, Stage::Planning},
    {"Повреждённый PFS0: некорректный заголовок или слишком большая таблица файлов.", false,
     {Corrupt, Unsupported, Corrupt}, Stage::Planning},
    {"Повреждённый файл: слишком большой размер или смещение.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"Повреждённый PFS0: файл выходит за границы контейнера.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"Повреждённый PFS0: неверное имя файла.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"Повреждённый PFS0: некорректная строка имени файла.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"Повреждённый PFS0: имя элемента содержит путь.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"В контейнере обнаружены совпадающие имена файлов.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"Повреждённый PFS0: файлы пересекаются.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"Слишком большой заголовок выходного NSP.", false, {Unsupported, Unsupported, Unsupported}, Stage::Planning},
    {"Повреждённый файл: заголовок выходит за границы данных.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"Повреждённый файл: данные обрезаны.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"В файле NCZ отсутствует заголовок NCZSECTN.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"Повреждённый NCZ: некорректное число секций.", false, {Corrupt, Unsupported, Corrupt}, Stage::Planning},
    {"Повреждённый NCZ: пустая секция.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"Повреждённый NCZ: секции пересекаются или имеют пропуски.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"Этот тип шифрования секции NCZ не поддерживается.", false, {Unsupported, Unsupported, Unsupported},
     Stage::Planning},
    {"Повреждённый NCZ: отсутствуют данные после заголовка NCA.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"Повреждённый NCZ: отсутствуют сжатые данные.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"Неподдерживаемая версия или тип NCZBLOCK.", false, {Unsupported, Unsupported, Unsupported}, Stage::Planning},
    {"Повреждённый NCZBLOCK: некорректный размер блока.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"Повреждённый NCZBLOCK: размеры блоков и секций не совпадают.", false, {Corrupt, Corrupt, Corrupt},
     Stage::Planning},
    {"Повреждённый NCZBLOCK: некорректное число блоков.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"Повреждённый NCZBLOCK: некорректная длина блока.", false, {Corrupt, Corrupt, Corrupt}, Stage::Planning},
    {"Повреждённый NCZBLOCK: данные обрезаны или содержат лишние байты.", false, {Corrupt, Corrupt, Corrupt},
     Stage::Planning},
    // Found only while the data is rebuilt.
    {"Повреждённый NCZ: распакованный размер превышает ожидаемый.", false, {Corrupt, Corrupt, Corrupt},
     Stage::Conversion},
    {"Повреждённый NCZ: поток Zstandard обрезан.", false, {Corrupt, Corrupt, Corrupt}, Stage::Conversion},
    {"Повреждённый NCZ: распакованные данные обрезаны.", false, {Corrupt, Corrupt, Corrupt}, Stage::Conversion},
    {"Повреждённый NCZ: лишние данные после потока Zstandard.", false, {Corrupt, Corrupt, Corrupt}, Stage::Conversion},
    {"Ошибка распаковки Zstandard: ", true, {Corrupt, Unsupported, OutOfMemory}, Stage::Conversion},
    {"Недостаточно памяти для распаковки Zstandard.", false, {OutOfMemory, OutOfMemory, OutOfMemory},
     Stage::Conversion},
    {"NCZ распаковывается в больший размер, чем указан в заголовке.", false, {Corrupt, Corrupt, Corrupt},
     Stage::Conversion},
    {"Повреждённая таблица секций NCZ.", false, {Corrupt, Corrupt, Corrupt}, Stage::Conversion},
    {"Повреждённый NCZ: не все секции восстановлены.", false, {Corrupt, Corrupt, Corrupt}, Stage::Conversion},
    {"SHA-256 verification failed for ", true, {VerificationFailed, VerificationFailed, VerificationFailed},
     Stage::Conversion},
    // An NSZ may declare NCAs larger than any disk.
    {"There is not enough free space for the NSP", false, {OutputWrite, OutputWrite, OutputWrite}, Stage::Conversion},
};

// Lowercase only; CheckPlan calls it on the ASCII-lowered name, so uppercase digits in a name
// still count.
bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// Assumes a character that IsHexDigit accepted: '7' gives 7 and 'c' gives 12.
unsigned HexValue(char c) { return c <= '9' ? static_cast<unsigned>(c - '0') : static_cast<unsigned>(c - 'a' + 10); }

}  // namespace

// Prints to stderr and aborts without returning, as the header's [[noreturn]] requires; the
// leading newline keeps the message off any partly written line.
void Violation(const std::string& what) {
  std::fprintf(stderr, "\nINVARIANT VIOLATED: %s\n", what.c_str());
  std::abort();
}

// A failure here aborts through Require, so every MemoryFile holds an open descriptor.
MemoryFile::MemoryFile() : fd_(::memfd_create("zorva-fuzz-input", MFD_CLOEXEC)) {
  Require(fd_.IsOpen(), "memfd_create failed");
}

// Truncating to zero first drops the previous content and any hole; the loop resumes after short
// writes, and a write of zero or an error aborts.
void MemoryFile::Assign(const std::uint8_t* bytes, std::size_t size, std::uint64_t sparse_size) {
  Require(::ftruncate(fd_.Get(), 0) == 0, "ftruncate failed");
  std::size_t done = 0;
  while (done < size) {
    const ssize_t written = ::pwrite(fd_.Get(), bytes + done, size - done, static_cast<off_t>(done));
    Require(written > 0, "pwrite to the memory file failed");
    done += static_cast<std::size_t>(written);
  }
  // With the default sparse_size of 0 nothing is extended; a larger value adds a hole that reads
  // back as zeros.
  if (sparse_size > size) Require(::ftruncate(fd_.Get(), static_cast<off_t>(sparse_size)) == 0, "ftruncate failed");
}

// A duplicate made with F_DUPFD_CLOEXEC, so the engine can close its handle without closing fd_.
InputHandle MemoryFile::Open() const { return InputHandle(UniqueFd(::fcntl(fd_.Get(), F_DUPFD_CLOEXEC, 0))); }

// A prefix row matches only a message longer than the prefix, so a bare prefix with nothing after
// it counts as unknown.
void CheckInputError(const ConversionError& error, Stage stage) {
  const std::string_view message = error.what();
  for (const KnownMessage& known : kKnownMessages) {
    const bool matches = known.prefix ? message.substr(0, known.text.size()) == known.text && message.size() > known.text.size()
                                      : message == known.text;
    if (!matches) continue;
    // A rebuild-only message seen while only planning is itself a breach.
    if (known.earliest == Stage::Conversion && stage == Stage::Planning) {
      Violation("a rebuild error while planning: " + std::string(message));
    }
    // Unused kind slots repeat the first, so searching all three is enough: {NotNsz, Corrupt,
    // Corrupt} accepts NotNsz or Corrupt.
    if (std::find(std::begin(known.kinds), std::end(known.kinds), error.kind) == std::end(known.kinds)) {
      Violation("kind " + std::to_string(error.kind) + " for: " + std::string(message));
    }
    return;
  }
  // Reached only when no row matched.
  Violation("an error no validator gives (kind " + std::to_string(error.kind) + "): " + std::string(message));
}

void CheckPlan(const InputHandle& input, const NspPlan& plan, std::uint64_t container_size) {
  const std::vector<PlannedEntry>& entries = plan.entries;
  Require(!entries.empty(), "an empty plan");
  std::set<std::string> names;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> intervals;
  for (const PlannedEntry& entry : entries) {
    // Written as offset <= size and size <= size - offset so that offset + size cannot overflow.
    Require(entry.input_offset <= container_size && entry.input_size <= container_size - entry.input_offset,
            "an entry outside the container");
    const std::string name(plan.OutputName(entry));
    Require(!name.empty() && name.size() <= kMaxEntryNameLength, "an output name of a bad length");
    // The set is built with an explicit length of 4 so that the NUL byte is part of it.
    Require(name.find_first_of(std::string("/:\\\0", 4)) == std::string::npos && name != "." && name != "..",
            "an output name that is a path");
    // Names are compared after ASCII lowering, so "A.nca" and "a.nca" count as duplicates.
    const std::string lower = AsciiLower(name);
    Require(names.insert(lower).second, "two outputs with the same name");
    if (entry.is_ncz) {
      Require(EndsWith(name, ".nca"), "an NCZ entry whose output name does not end in .nca");
    }
    Require(!EndsWith(lower, ".ncz"), "an output name ending in .ncz");
    // Zero-size entries take no bytes and are left out of the overlap check.
    if (entry.input_size != 0) intervals.emplace_back(entry.input_offset, entry.input_offset + entry.input_size);

    // A hash name is exactly 32 hex digits followed by ".nca"; AnnouncedHash must agree in both
    // directions.
    const bool hash_name = lower.size() == 36 && lower.compare(32, 4, ".nca") == 0 &&
                           std::all_of(lower.begin(), lower.begin() + 32, IsHexDigit);
    const auto announced = AnnouncedHash(name);
    Require(announced.has_value() == hash_name, "the hash-name rule misread");
    if (hash_name) {
      // Byte i comes from digits 2i and 2i+1: a name starting "0f" gives 0x0F as the first byte.
      for (std::size_t i = 0; i < 16; ++i) {
        Require((*announced)[i] == (HexValue(lower[2 * i]) << 4 | HexValue(lower[2 * i + 1])),
                "an expected hash that is not the name's digits");
      }
    }

    if (!entry.is_ncz) {
      Require(entry.output_size == entry.input_size, "a plain entry that changes size");
      continue;
    }
    // Parsing the same input again must reproduce the NCA size that planning recorded.
    const NczLayout layout = ParseNcz(input, entry.input_offset, entry.input_size, nullptr);
    Require(layout.nca_size == entry.output_size, "a second parse gives another NCA size");
    Require(!layout.sections.empty() && layout.nca_size > kNcaHeaderSize, "an NCA without data");
    for (std::size_t i = 0; i < layout.sections.size(); ++i) {
      const NczSection& section = layout.sections[i];
      // Non-empty and with an end that cannot overflow, as for kMaxSigned.
      Require(section.size != 0 && section.offset <= kMaxSigned - section.size, "a bad section");
      // Only crypto types 1, 3 and 4 may pass the parser.
      Require(section.crypto_type == 1 || section.crypto_type == 3 || section.crypto_type == 4, "a bad crypto type");
      if (i > 0) {
        const NczSection& previous = layout.sections[i - 1];
        // Each section must begin exactly where the one before it ends, leaving no gap and no
        // overlap.
        Require(section.offset == previous.offset + previous.size, "sections that are not contiguous");
      }
    }
    const NczSection& last = layout.sections.back();
    Require(layout.nca_size == last.offset + last.size, "an NCA size that is not the last section's end");
    const std::uint64_t end = entry.input_offset + entry.input_size;
    // The body begins after the NCA header, 16 bytes and 64 per section (two sections: 144 bytes
    // past the header), and runs exactly to the entry's end with at least 4 bytes.
    Require(layout.body_offset >= entry.input_offset + kNcaHeaderSize + 16 + 64 * layout.sections.size() &&
                layout.body_offset <= end && layout.body_length == end - layout.body_offset &&
                layout.body_length >= 4,
            "a body outside its entry");
    if (layout.block_mode) {
      // A power of two from 16 KiB up to 4 GiB.
      Require(layout.block_size >= (1u << 14) && layout.block_size <= (1ull << 32) &&
                  (layout.block_size & (layout.block_size - 1)) == 0,
              "a bad block size");
      const std::uint64_t data = layout.nca_size - kNcaHeaderSize;
      // Ceiling division: 40,000 data bytes in 16,384-byte blocks gives 3 blocks.
      Require(layout.block_count == (data + layout.block_size - 1) / layout.block_size, "a bad block count");
      // The table holds 4 bytes per block and must end exactly where the body begins.
      Require(layout.block_table_offset + 4ull * layout.block_count == layout.body_offset,
              "a block table that does not end at the body");
    }
  }
  // After sorting by start, only neighbours need comparing: each end must not pass the next start.
  std::sort(intervals.begin(), intervals.end());
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    Require(intervals[i - 1].second <= intervals[i].first, "overlapping entries");
  }
}

void CheckNspHeader(const NspPlan& plan) {
  const std::vector<std::uint8_t>& bytes = plan.header.bytes;
  // A multiple of 16, within the table limit, and at least 16 bytes plus 24 per entry.
  Require(bytes.size() % 16 == 0 && bytes.size() <= kMaxPfs0TableBytes &&
              bytes.size() >= 16 + 24 * plan.entries.size(),
          "a bad NSP header size");
  Require(std::memcmp(bytes.data(), "PFS0", 4) == 0, "an NSP header without its magic");
  // Larger plans are left out, because the sparse file would get too large.
  if (plan.size > kLargestRoundTrip) return;

  MemoryFile nsp;
  // The header followed by a hole up to plan.size, so ReadContainer sees a file of the full size
  // with zero-filled entries.
  nsp.Assign(bytes.data(), bytes.size(), plan.size);
  const InputHandle input = nsp.Open();
  NspPlan read_back;
  try {
    read_back = ReadContainer(input, plan.size, nullptr);
  } catch (const ConversionError& error) {
    Violation(std::string("the NSP header does not read back: ") + error.what());
  }
  Require(read_back.header.bytes == bytes, "the NSP header plans another NSP header");
  Require(read_back.entries.size() == plan.entries.size(), "the NSP header lists another number of entries");
  // Entries must follow the header back to back; offset moves on by each planned output size.
  std::uint64_t offset = bytes.size();
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const PlannedEntry& planned = plan.entries[i];
    const PlannedEntry& got = read_back.entries[i];
    Require(read_back.OutputName(got) == plan.OutputName(planned), "an NSP entry under another name");
    Require(got.input_offset == offset && got.input_size == planned.output_size, "an NSP entry at the wrong place");
    Require(!got.is_ncz, "an NSP entry named as NCZ");
    offset += planned.output_size;
  }
  // The header plus every entry must add up to exactly the planned size.
  Require(offset == plan.size, "the planned size is not the header and the entries");
}

}  // namespace zorva::fuzz
