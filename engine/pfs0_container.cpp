#include "engine/pfs0_container.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <string_view>
#include <utility>

#include "base/ascii.h"
#include "base/conversion_error.h"
#include "base/little_endian.h"
#include "engine/entry_hash.h"
#include "engine/file_range.h"
#include "engine/ncz_layout.h"

namespace zorva {
namespace {

constexpr std::uint64_t kHeaderSize = 16;
constexpr std::uint64_t kEntrySize = 24;
constexpr const char* kTooShortMessage = "Файл слишком короткий для NSZ.";
constexpr const char* kBadTableMessage =
    "Повреждённый PFS0: некорректный заголовок или слишком большая таблица файлов.";

[[noreturn]] void Fail(const char* message, std::uint32_t kind = Corrupt) { ThrowConversionError(message, kind); }

struct Interval {
  std::uint64_t start;
  std::uint64_t end;
};

// The name an entry points at, validated; `strings` is the whole string table.
std::string_view EntryName(const std::vector<std::uint8_t>& strings, std::uint32_t name_offset) {
  if (name_offset >= strings.size()) Fail("Повреждённый PFS0: неверное имя файла.");
  const auto* begin = reinterpret_cast<const char*>(strings.data()) + name_offset;
  const std::size_t available = strings.size() - name_offset;
  const void* terminator = std::memchr(begin, '\0', available);
  const std::size_t length =
      terminator != nullptr ? static_cast<std::size_t>(static_cast<const char*>(terminator) - begin) : 0;
  if (terminator == nullptr || length == 0 || length > kMaxEntryNameLength) {
    Fail("Повреждённый PFS0: некорректная строка имени файла.");
  }
  const std::string_view name(begin, length);
  if (name.find_first_of("/:\\") != std::string_view::npos || name == "." || name == "..") {
    Fail("Повреждённый PFS0: имя элемента содержит путь.");
  }
  return name;
}

void RejectOverlaps(std::vector<Interval>& intervals) {
  std::sort(intervals.begin(), intervals.end(),
            [](const Interval& a, const Interval& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    if (intervals[i - 1].end > intervals[i].start) Fail("Повреждённый PFS0: файлы пересекаются.");
  }
}

}  // namespace

std::vector<PlannedEntry> ReadContainer(const InputHandle& input, std::uint64_t container_size,
                                        const CancelFlag* cancel_flag) {
  if (container_size < 4) Fail(kTooShortMessage, NotNsz);
  std::uint8_t header[kHeaderSize] = {};
  ReadExactAt(input, 0, header, std::min(container_size, kHeaderSize));
  if (std::memcmp(header, "PFS0", 4) != 0) Fail("Это не NSZ-контейнер PFS0.", NotNsz);
  if (container_size < kHeaderSize) Fail(kTooShortMessage);

  const std::uint64_t file_count = LoadLe32(header + 4);
  const std::uint64_t string_table_size = LoadLe32(header + 8);
  const std::uint64_t header_end = kHeaderSize + kEntrySize * file_count + string_table_size;
  if (file_count == 0 || header_end > container_size) Fail(kBadTableMessage);
  if (kEntrySize * file_count + string_table_size > kMaxPfs0TableBytes) Fail(kBadTableMessage, Unsupported);

  std::vector<std::uint8_t> entry_table(static_cast<std::size_t>(kEntrySize * file_count));
  std::vector<std::uint8_t> strings(static_cast<std::size_t>(string_table_size));
  ReadExactAt(input, kHeaderSize, entry_table.data(), entry_table.size());
  ReadExactAt(input, kHeaderSize + entry_table.size(), strings.data(), strings.size());

  std::vector<PlannedEntry> planned;
  planned.reserve(static_cast<std::size_t>(file_count));
  std::vector<Interval> intervals;
  std::set<std::string> seen_names;
  for (std::uint64_t i = 0; i < file_count; ++i) {
    ThrowIfCancelled(cancel_flag);
    const std::uint8_t* record = entry_table.data() + kEntrySize * i;
    const std::uint64_t data_offset = LoadLe64(record);
    const std::uint64_t data_size = LoadLe64(record + 8);
    const std::uint32_t name_offset = LoadLe32(record + 16);

    if (data_offset > kMaxFileOffset - header_end) Fail(kSizeOrOffsetMessage);
    const std::uint64_t start = header_end + data_offset;
    const std::uint64_t end = CheckedEnd(start, data_size);
    if (end > container_size) Fail("Повреждённый PFS0: файл выходит за границы контейнера.");
    if (data_size != 0) intervals.push_back({start, end});

    const std::string_view name = EntryName(strings, name_offset);
    PlannedEntry entry;
    entry.input_offset = start;
    entry.input_size = data_size;
    const std::string lowered = AsciiLower(name);
    entry.is_ncz = EndsWith(lowered, ".ncz");
    entry.output_name = entry.is_ncz ? std::string(name.substr(0, name.size() - 4)) + ".nca" : std::string(name);
    if (!seen_names.insert(AsciiLower(entry.output_name)).second) {
      Fail("В контейнере обнаружены совпадающие имена файлов.");
    }
    if (const auto hash = AnnouncedHash(name)) {
      entry.has_expected_hash = true;
      entry.expected_hash = *hash;
    }
    entry.output_size = entry.is_ncz ? ParseNcz(input, start, data_size, cancel_flag).nca_size : data_size;
    planned.push_back(std::move(entry));
  }
  RejectOverlaps(intervals);
  return planned;
}

NspHeader BuildNspHeader(const std::vector<PlannedEntry>& entries) {
  std::uint64_t names_size = 0;
  for (const PlannedEntry& entry : entries) names_size = CheckedEnd(names_size, entry.output_name.size() + 1);
  const std::uint64_t count = entries.size();
  if (count > (kMaxFileOffset - kHeaderSize) / kEntrySize) Fail(kSizeOrOffsetMessage);
  const std::uint64_t table_end = kHeaderSize + kEntrySize * count;
  if (!RangeFits(table_end, names_size) || table_end + names_size > kMaxFileOffset - 15) {
    Fail(kSizeOrOffsetMessage);
  }
  const std::uint64_t padded = (table_end + names_size + 15) / 16 * 16;
  if (padded > kMaxPfs0TableBytes || padded - table_end > 0xFFFFFFFFu) {
    Fail("Слишком большой заголовок выходного NSP.", Unsupported);
  }

  NspHeader header;
  header.bytes.assign(static_cast<std::size_t>(padded), 0);
  std::uint8_t* bytes = header.bytes.data();
  std::memcpy(bytes, "PFS0", 4);
  StoreLe32(bytes + 4, static_cast<std::uint32_t>(count));
  StoreLe32(bytes + 8, static_cast<std::uint32_t>(padded - table_end));  // padding belongs to the strings
  std::uint64_t data_offset = 0;
  std::uint64_t name_offset = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const PlannedEntry& entry = entries[i];
    std::uint8_t* record = bytes + kHeaderSize + kEntrySize * i;
    StoreLe64(record, data_offset);
    StoreLe64(record + 8, entry.output_size);
    StoreLe32(record + 16, static_cast<std::uint32_t>(name_offset));
    std::memcpy(bytes + table_end + name_offset, entry.output_name.data(), entry.output_name.size());
    name_offset += entry.output_name.size() + 1;
    data_offset = CheckedEnd(data_offset, entry.output_size);
  }
  return header;
}

std::uint64_t PlannedNspSize(const NspHeader& header, const std::vector<PlannedEntry>& entries) {
  std::uint64_t total = header.bytes.size();
  for (const PlannedEntry& entry : entries) total = CheckedEnd(total, entry.output_size);
  return total;
}

}  // namespace zorva
