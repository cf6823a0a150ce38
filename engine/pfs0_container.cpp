#include "engine/pfs0_container.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/ascii.h"
#include "base/conversion_error.h"
#include "base/little_endian.h"
#include "engine/file_range.h"
#include "engine/ncz_layout.h"

namespace zorva {
namespace {

constexpr std::uint64_t kHeaderSize = 16;
constexpr std::uint64_t kEntrySize = 24;
constexpr const char* kTooShortMessage = "Файл слишком короткий для NSZ.";
constexpr const char* kBadTableMessage =
    "Повреждённый PFS0: некорректный заголовок или слишком большая таблица файлов.";

static_assert(sizeof(PlannedEntry) == 32, "a plan holds one entry per table record");

[[noreturn]] void Fail(const char* message, std::uint32_t kind = Corrupt) { ThrowConversionError(message, kind); }

// The input's entry and string tables, each read whole: together at most kMaxPfs0TableBytes.
struct Tables {
  std::uint64_t count = 0;
  std::uint64_t header_end = 0;  // where the input's data area starts
  std::vector<std::uint8_t> entries;
  std::vector<std::uint8_t> strings;
};

Tables ReadTables(const InputHandle& input, std::uint64_t container_size) {
  if (container_size < 4) Fail(kTooShortMessage, NotNsz);
  std::uint8_t header[kHeaderSize] = {};
  ReadExactAt(input, 0, header, std::min(container_size, kHeaderSize));
  if (std::memcmp(header, "PFS0", 4) != 0) Fail("Это не NSZ-контейнер PFS0.", NotNsz);
  if (container_size < kHeaderSize) Fail(kTooShortMessage);

  Tables tables;
  tables.count = LoadLe32(header + 4);
  const std::uint64_t string_table_size = LoadLe32(header + 8);
  tables.header_end = kHeaderSize + kEntrySize * tables.count + string_table_size;
  if (tables.count == 0 || tables.header_end > container_size) Fail(kBadTableMessage);
  if (kEntrySize * tables.count + string_table_size > kMaxPfs0TableBytes) Fail(kBadTableMessage, Unsupported);

  tables.entries.resize(static_cast<std::size_t>(kEntrySize * tables.count));
  tables.strings.resize(static_cast<std::size_t>(string_table_size));
  ReadExactAt(input, kHeaderSize, tables.entries.data(), tables.entries.size());
  ReadExactAt(input, kHeaderSize + tables.entries.size(), tables.strings.data(), tables.strings.size());
  return tables;
}

// The name an entry points at, validated; `strings` is the whole string table. The scan stops
// one byte past the longest allowed name.
std::string_view EntryName(const std::vector<std::uint8_t>& strings, std::uint32_t name_offset) {
  if (name_offset >= strings.size()) Fail("Повреждённый PFS0: неверное имя файла.");
  const auto* begin = reinterpret_cast<const char*>(strings.data()) + name_offset;
  const std::size_t scanned = std::min<std::size_t>(strings.size() - name_offset, kMaxEntryNameLength + 1);
  const void* terminator = std::memchr(begin, '\0', scanned);
  const std::size_t length =
      terminator != nullptr ? static_cast<std::size_t>(static_cast<const char*>(terminator) - begin) : 0;
  if (terminator == nullptr || length == 0) Fail("Повреждённый PFS0: некорректная строка имени файла.");
  const std::string_view name(begin, length);
  if (name.find_first_of("/:\\") != std::string_view::npos || name == "." || name == "..") {
    Fail("Повреждённый PFS0: имя элемента содержит путь.");
  }
  return name;
}

bool HasNczExtension(std::string_view name) {
  return name.size() >= 4 && AsciiLower(name.substr(name.size() - 4)) == ".ncz";
}

// The NSP header for `count` entries whose names, NULs included, take `names_size` bytes; the
// padding that starts the data on a multiple of 16 belongs to the string table.
std::uint64_t NspHeaderSize(std::uint64_t count, std::uint64_t names_size) {
  return (kHeaderSize + kEntrySize * count + names_size + 15) / 16 * 16;
}

// Checks every entry's range and name, and the NSP header's size as each name adds to it.
// The entries' name positions still point into the input's string table.
std::vector<PlannedEntry> ReadEntries(const Tables& tables, std::uint64_t container_size, const CancelFlag* cancel_flag,
                                      std::uint64_t& names_size) {
  std::vector<PlannedEntry> entries;
  entries.reserve(static_cast<std::size_t>(tables.count));
  names_size = 0;
  for (std::uint64_t i = 0; i < tables.count; ++i) {
    ThrowIfCancelled(cancel_flag);
    const std::uint8_t* record = tables.entries.data() + kEntrySize * i;
    const std::uint64_t data_offset = LoadLe64(record);
    const std::uint64_t data_size = LoadLe64(record + 8);
    const std::uint32_t name_offset = LoadLe32(record + 16);

    if (data_offset > kMaxFileOffset - tables.header_end) Fail(kSizeOrOffsetMessage);
    const std::uint64_t start = tables.header_end + data_offset;
    if (CheckedEnd(start, data_size) > container_size) Fail("Повреждённый PFS0: файл выходит за границы контейнера.");

    const std::string_view name = EntryName(tables.strings, name_offset);
    names_size += name.size() + 1;
    if (NspHeaderSize(i + 1, names_size) > kMaxPfs0TableBytes) {
      Fail("Слишком большой заголовок выходного NSP.", Unsupported);
    }
    PlannedEntry entry;
    entry.input_offset = start;
    entry.input_size = data_size;
    entry.name_position = name_offset;
    entry.name_length = static_cast<std::uint16_t>(name.size());
    entry.is_ncz = HasNczExtension(name);
    entries.push_back(entry);
  }
  return entries;
}

// A header of its final size holding the output names; the entries now point at them. The
// records are filled in once the output sizes are known.
NspHeader StartNspHeader(std::vector<PlannedEntry>& entries, const std::vector<std::uint8_t>& strings,
                         std::uint64_t names_size) {
  const std::uint64_t table_end = kHeaderSize + kEntrySize * entries.size();
  NspHeader header;
  header.bytes.assign(static_cast<std::size_t>(NspHeaderSize(entries.size(), names_size)), 0);
  std::uint8_t* bytes = header.bytes.data();
  std::memcpy(bytes, "PFS0", 4);
  StoreLe32(bytes + 4, static_cast<std::uint32_t>(entries.size()));
  StoreLe32(bytes + 8, static_cast<std::uint32_t>(header.bytes.size() - table_end));
  std::uint64_t position = table_end;
  for (PlannedEntry& entry : entries) {
    std::memcpy(bytes + position, strings.data() + entry.name_position, entry.name_length);
    if (entry.is_ncz) std::memcpy(bytes + position + entry.name_length - 4, ".nca", 4);
    entry.name_position = static_cast<std::uint32_t>(position);
    position += entry.name_length + 1;
  }
  return header;
}

// Sorting keys: the first eight bytes of a name, lower-cased, big-endian and zero-padded,
// order names as the whole lower-cased names do, since names hold no NUL; the rest of the
// name is compared only when those bytes are equal.
std::uint64_t FoldedPrefix(std::string_view name) {
  std::uint64_t prefix = 0;
  for (std::size_t i = 0; i < 8; ++i) {
    prefix = prefix << 8 | (i < name.size() ? static_cast<std::uint8_t>(AsciiLower(name[i])) : 0);
  }
  return prefix;
}

int CompareFolded(std::string_view a, std::string_view b) {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common;) {
    // Equal bytes fold alike: long shared runs are skipped eight bytes at a time.
    if (common - i >= 8 && std::memcmp(a.data() + i, b.data() + i, 8) == 0) {
      i += 8;
      continue;
    }
    const auto x = static_cast<std::uint8_t>(AsciiLower(a[i]));
    const auto y = static_cast<std::uint8_t>(AsciiLower(b[i]));
    if (x != y) return x < y ? -1 : 1;
    ++i;
  }
  return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

void RejectDuplicateNames(const NspPlan& plan) {
  struct Key {
    std::uint64_t prefix;
    std::uint32_t entry;
  };
  std::vector<Key> keys;
  keys.reserve(plan.entries.size());
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    keys.push_back({FoldedPrefix(plan.OutputName(plan.entries[i])), static_cast<std::uint32_t>(i)});
  }
  const auto rest = [&](const Key& key) {
    const std::string_view name = plan.OutputName(plan.entries[key.entry]);
    return name.substr(std::min<std::size_t>(8, name.size()));
  };
  std::sort(keys.begin(), keys.end(), [&](const Key& a, const Key& b) {
    if (a.prefix != b.prefix) return a.prefix < b.prefix;
    return CompareFolded(rest(a), rest(b)) < 0;
  });
  for (std::size_t i = 1; i < keys.size(); ++i) {
    if (keys[i - 1].prefix == keys[i].prefix && CompareFolded(rest(keys[i - 1]), rest(keys[i])) == 0) {
      Fail("В контейнере обнаружены совпадающие имена файлов.");
    }
  }
}

// Zero-size entries take no part; touching intervals and gaps are allowed.
void RejectOverlaps(const std::vector<PlannedEntry>& entries) {
  struct Interval {
    std::uint64_t start;
    std::uint64_t end;
  };
  std::vector<Interval> intervals;
  intervals.reserve(entries.size());
  for (const PlannedEntry& entry : entries) {
    if (entry.input_size != 0) intervals.push_back({entry.input_offset, entry.input_offset + entry.input_size});
  }
  std::sort(intervals.begin(), intervals.end(),
            [](const Interval& a, const Interval& b) { return a.start < b.start; });
  for (std::size_t i = 1; i < intervals.size(); ++i) {
    if (intervals[i - 1].end > intervals[i].start) Fail("Повреждённый PFS0: файлы пересекаются.");
  }
}

// Every NCZ header is parsed (and dropped again) for its NCA size; then the records get their
// offsets and sizes and the plan its total.
void PlanOutputs(const InputHandle& input, NspPlan& plan, const CancelFlag* cancel_flag) {
  for (PlannedEntry& entry : plan.entries) {
    ThrowIfCancelled(cancel_flag);
    entry.output_size =
        entry.is_ncz ? ParseNcz(input, entry.input_offset, entry.input_size, cancel_flag).nca_size : entry.input_size;
  }
  const std::uint64_t table_end = kHeaderSize + kEntrySize * plan.entries.size();
  std::uint64_t data_offset = 0;
  for (std::size_t i = 0; i < plan.entries.size(); ++i) {
    const PlannedEntry& entry = plan.entries[i];
    std::uint8_t* record = plan.header.bytes.data() + kHeaderSize + kEntrySize * i;
    StoreLe64(record, data_offset);
    StoreLe64(record + 8, entry.output_size);
    StoreLe32(record + 16, static_cast<std::uint32_t>(entry.name_position - table_end));
    data_offset = CheckedEnd(data_offset, entry.output_size);
  }
  plan.size = CheckedEnd(plan.header.bytes.size(), data_offset);
}

}  // namespace

std::string_view NspPlan::OutputName(const PlannedEntry& entry) const {
  return {reinterpret_cast<const char*>(header.bytes.data()) + entry.name_position, entry.name_length};
}

NspPlan ReadContainer(const InputHandle& input, std::uint64_t container_size, const CancelFlag* cancel_flag) {
  NspPlan plan;
  {
    Tables tables = ReadTables(input, container_size);
    std::uint64_t names_size = 0;
    plan.entries = ReadEntries(tables, container_size, cancel_flag, names_size);
    std::vector<std::uint8_t>().swap(tables.entries);  // released before the header is made
    plan.header = StartNspHeader(plan.entries, tables.strings, names_size);
  }
  RejectDuplicateNames(plan);
  RejectOverlaps(plan.entries);
  PlanOutputs(input, plan, cancel_flag);
  return plan;
}

}  // namespace zorva
