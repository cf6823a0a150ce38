// Planning an NSZ container: its entries, the NSP header, its limits, and which fault is
// reported when a container has two.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "engine/entry_hash.h"
#include "engine/pfs0_container.h"
#include "tests/support/conversion_outcome.h"
#include "tests/support/files.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

using fixture::Pfs0File;
using fixture::Pfs0Image;

constexpr const char* kDuplicateMessage = "В контейнере обнаружены совпадающие имена файлов.";
constexpr const char* kOverlapMessage = "Повреждённый PFS0: файлы пересекаются.";
constexpr const char* kHeaderTooLarge = "Слишком большой заголовок выходного NSP.";
constexpr std::uint64_t kHeaderLimit = 64u << 20;

class Pfs0ContainerTest : public ::testing::Test {
 protected:
  InputHandle Open(const std::string& path, std::uint64_t* size) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    *size = static_cast<std::uint64_t>(status.st_size);
    return InputHandle(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  }
  NspPlan Plan(const Pfs0Image& image, const CancelFlag* flag = nullptr) {
    const std::string path = dir_ / ("c" + std::to_string(files_++));
    fixture::WriteImage(path, image);
    std::uint64_t size = 0;
    const InputHandle input = Open(path, &size);
    return ReadContainer(input, size, flag);
  }
  static Pfs0File File(std::string name, std::size_t size) {
    return Pfs0File{std::move(name), std::vector<std::uint8_t>(size, 0x42)};
  }

  test::TempDir dir_;
  int files_ = 0;
};

std::array<std::uint8_t, 16> HashPrefix(const std::vector<std::uint8_t>& bytes) {
  const std::string hex = fixture::HashName(bytes);
  std::array<std::uint8_t, 16> prefix{};
  for (int i = 0; i < 16; ++i) prefix[i] = static_cast<std::uint8_t>(std::stoi(hex.substr(2 * i, 2), nullptr, 16));
  return prefix;
}

TEST_F(Pfs0ContainerTest, PlansEveryEntryOfAFixture) {
  for (const char* name : {"mixed_container", "plain_entries_only"}) {
    SCOPED_TRACE(name);
    fixture::FixtureSpec spec;
    for (const fixture::NamedSpec& layout : fixture::WellFormedLayouts()) {
      if (layout.name == name) spec = layout.spec;
    }
    const fixture::Fixture built = fixture::WriteFixture(dir_.path(), std::string(name) + ".nsz", spec);
    std::uint64_t size = 0;
    const InputHandle input = Open(built.nsz_path, &size);
    const NspPlan plan = ReadContainer(input, size, nullptr);
    // The header is the expected NSP's, renamed entries and padding included.
    ASSERT_EQ(plan.size, built.expected_nsp.size());
    ASSERT_LE(plan.header.bytes.size(), built.expected_nsp.size());
    EXPECT_TRUE(std::equal(plan.header.bytes.begin(), plan.header.bytes.end(), built.expected_nsp.begin()));
    const std::vector<PlannedEntry>& planned = plan.entries;
    ASSERT_EQ(planned.size(), built.entries.size());
    for (std::size_t i = 0; i < planned.size(); ++i) {
      const fixture::FixtureEntry& expected = built.entries[i];
      SCOPED_TRACE(expected.output_name);
      const std::vector<std::uint8_t> nsp_data(built.expected_nsp.begin() + expected.nsp_offset,
                                               built.expected_nsp.begin() + expected.nsp_offset + expected.size);
      EXPECT_EQ(plan.OutputName(planned[i]), expected.output_name);
      EXPECT_EQ(planned[i].output_size, expected.size);
      EXPECT_EQ(planned[i].is_ncz, expected.is_ncz);
      // Hash-named entries announce the prefix of their NSP bytes through the output name the
      // rebuild verifies against; "control.ncz" and the plain files announce nothing.
      const bool hash_named = !expected.sections.empty() && expected.output_name != "control.nca";
      const auto announced = AnnouncedHash(plan.OutputName(planned[i]));
      EXPECT_EQ(announced.has_value(), hash_named);
      if (hash_named && announced) {
        EXPECT_EQ(*announced, HashPrefix(nsp_data));
      }
      // The input range holds the entry: a plain entry byte for byte, an NCZ its NCA header.
      std::vector<std::uint8_t> stored(std::min<std::uint64_t>(planned[i].input_size, 16384));
      ReadExactAt(input, planned[i].input_offset, stored.data(), stored.size());
      EXPECT_TRUE(std::equal(stored.begin(), stored.end(), nsp_data.begin()));
      if (!expected.is_ncz) {
        EXPECT_EQ(planned[i].input_size, expected.size);
      }
    }
  }
}

TEST_F(Pfs0ContainerTest, AcceptsWhatTheFormatAllows) {
  struct Case {
    const char* label;
    std::vector<Pfs0File> files;
  };
  const Case cases[] = {
      {"4096-byte name", {File(std::string(4096, 'n'), 3)}},
      {"three dots", {File("...", 3)}},
      {"names of any bytes", {File("\xff\x01 name", 3), File("Имя", 2)}},
      {"zero-size file", {File("a", 10), File("b", 0)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const Pfs0Image image = fixture::LayOut(c.files, fixture::LayoutOptions{});
    const NspPlan plan = Plan(image);
    const std::vector<PlannedEntry>& planned = plan.entries;
    ASSERT_EQ(planned.size(), c.files.size());
    for (std::size_t i = 0; i < planned.size(); ++i) {
      EXPECT_EQ(plan.OutputName(planned[i]), c.files[i].name);
      EXPECT_EQ(planned[i].input_size, c.files[i].data.size());
      EXPECT_EQ(planned[i].input_offset, image.HeaderEnd() + image.records[i].data_offset);
    }
  }
}

TEST_F(Pfs0ContainerTest, DataIntervalsMayTouchButNotOverlap) {
  Pfs0Image image = fixture::LayOut({File("a", 10), File("b", 10), File("c", 0)}, fixture::LayoutOptions{});
  image.records[2].data_offset = 5;  // a zero-size entry may sit inside another's data
  EXPECT_EQ(Plan(image).entries.size(), 3u);
  image.records[1].data_offset = 9;
  image.records[1].size = 11;
  image.data_area_size = 20;
  EXPECT_EQ(test::Outcome([&] { Plan(image); }), test::ErrorLine(Corrupt, 0, kOverlapMessage));
}

TEST_F(Pfs0ContainerTest, RejectsNamesThatCollideAfterRenaming) {
  // x.ncz would be written as x.nca; the NCZ is never parsed because the names clash first.
  const Pfs0Image image = fixture::LayOut({File("x.nca", 4), File("x.ncz", 4)}, fixture::LayoutOptions{});
  EXPECT_EQ(test::Outcome([&] { Plan(image); }), test::ErrorLine(Corrupt, 0, kDuplicateMessage));
}

TEST_F(Pfs0ContainerTest, AnEmptyStringTableFailsAtTheFirstName) {
  Pfs0Image image;
  image.records.push_back({0, 4, 0, 0});
  image.data.push_back({0, std::vector<std::uint8_t>(4, 1)});
  image.data_area_size = 4;
  EXPECT_EQ(test::Outcome([&] { Plan(image); }), test::ErrorLine(Corrupt, 0, "Повреждённый PFS0: неверное имя файла."));
}

TEST_F(Pfs0ContainerTest, CancelStopsBeforeTheFirstEntry) {
  CancelFlag flag{true};
  const Pfs0Image image = fixture::LayOut({File("a", 1)}, fixture::LayoutOptions{});
  EXPECT_THROW(Plan(image, &flag), Cancelled);
}

TEST_F(Pfs0ContainerTest, TheNspHeaderIsTheCanonicalLayoutOfTheOutputs) {
  // However the NSZ lays out its tables and data, the NSP header is the one the fixture's own
  // builder makes for the same entries in the canonical layout.
  struct Case {
    const char* label;
    std::vector<Pfs0File> files;
    fixture::LayoutOptions nsz;
    std::uint64_t header_size;
  };
  const fixture::LayoutOptions shuffled{.canonical = false, .string_table_slack = 5, .data_gap = 3,
                                        .reverse_data_order = true};
  const Case cases[] = {
      // 16 + 24 + 6 = 46 -> 48: two bytes of padding belong to the string table.
      {"padded", {File("a.nca", 100)}, {}, 48},
      // 16 + 48 + 8 + 8 = 80: already a multiple of 16, no padding.
      {"unpadded", {File("abcdefg", 5), File("0123456", 0)}, {}, 80},
      // 16 + 72 + 6 + 2 + 301 = 397 -> 400.
      {"slack, gaps, data reversed", {File("x.tik", 0x2C0), File("z", 0), File(std::string(300, 'q'), 1)}, shuffled,
       400},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const NspPlan plan = Plan(fixture::LayOut(c.files, c.nsz));
    const Pfs0Image nsp = fixture::LayOut(c.files, fixture::LayoutOptions{});
    EXPECT_EQ(plan.header.bytes, fixture::HeaderBytes(nsp));
    EXPECT_EQ(plan.header.bytes.size(), c.header_size);
    EXPECT_EQ(plan.size, nsp.FileSize());
  }
}

// An NCZ entry declaring an NCA of `nca_size` bytes in one section; planning reads no further
// than its section table.
std::vector<std::uint8_t> NczDeclaring(std::uint64_t nca_size) {
  std::vector<std::uint8_t> bytes(16384 + 16 + 64 + 4, 0);
  std::memcpy(bytes.data() + 16384, "NCZSECTN", 8);
  StoreLe64(bytes.data() + 16384 + 8, 1);
  StoreLe64(bytes.data() + 16384 + 16 + 8, nca_size);
  StoreLe64(bytes.data() + 16384 + 16 + 16, 1);
  return bytes;
}

// Zero-size entries whose distinct names, suffixes of a few 4,096-byte strings, make an NSP
// header of exactly `unpadded` bytes before padding out of an input of a few hundred KiB.
Pfs0Image NamesForHeaderOf(std::uint64_t unpadded) {
  Pfs0Image image;
  std::uint64_t remaining = unpadded - 16;
  std::uint32_t strings = 0;
  const auto add_string = [&] {
    // The two letters ending each string end every suffix of two or more bytes, so no suffix
    // repeats one of another string.
    const std::string text = std::string(4094, 'x') + static_cast<char>('a' + strings / 26) +
                             static_cast<char>('a' + strings % 26);
    ++strings;
    const auto base = static_cast<std::uint32_t>(image.strings.size());
    image.strings.insert(image.strings.end(), text.begin(), text.end());
    image.strings.push_back(0);
    return base;
  };
  const auto add_entry = [&](std::uint32_t base, std::uint64_t length) {
    image.records.push_back({0, 0, static_cast<std::uint32_t>(base + 4096 - length), 0});
    remaining -= 24 + length + 1;
  };
  std::uint32_t base = add_string();
  std::uint64_t length = 4096;
  while (remaining > 2 * (24 + 4097)) {
    add_entry(base, length);
    if (--length < 2) {
      base = add_string();
      length = 4096;
    }
  }
  // The last two names, from strings of their own, take exactly what is left.
  const std::uint64_t both = remaining - 2 * 25;
  add_entry(add_string(), both / 2);
  add_entry(add_string(), both - both / 2);
  return image;
}

TEST_F(Pfs0ContainerTest, TheNspStaysWithinItsLimits) {
  const std::uint64_t signed_limit = std::numeric_limits<std::int64_t>::max();
  const std::uint64_t half = std::uint64_t{1} << 62;
  // a.ncz and b.ncz: a header of 16 + 48 + 12 = 76 -> 80 bytes before the two NCAs.
  const auto two_nczs = [half](std::uint64_t second) {
    return fixture::LayOut({{"a.ncz", NczDeclaring(half)}, {"b.ncz", NczDeclaring(second)}}, fixture::LayoutOptions{});
  };
  struct Case {
    const char* label;
    Pfs0Image image;
    std::uint64_t header_size;  // when it fits
    std::uint64_t size;
    std::uint32_t kind;         // when it does not
    std::string message;
  };
  const Case cases[] = {
      {"NCA data alone past 2^63 - 1", two_nczs(half), 0, 0, Corrupt, kSizeOrOffsetMessage},
      {"header and NCA data end at 2^63 - 1", two_nczs(signed_limit - 80 - half), 80, signed_limit, 0, ""},
      {"NCA data that fits, but not with the header", two_nczs(signed_limit - 80 - half + 1), 0, 0, Corrupt,
       kSizeOrOffsetMessage},
      {"a header of exactly 64 MiB", NamesForHeaderOf(kHeaderLimit), kHeaderLimit, kHeaderLimit, 0, ""},
      {"a header padded to 64 MiB", NamesForHeaderOf(kHeaderLimit - 15), kHeaderLimit, kHeaderLimit, 0, ""},
      {"a header one byte over 64 MiB", NamesForHeaderOf(kHeaderLimit + 1), 0, 0, Unsupported, kHeaderTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_LT(c.image.HeaderEnd(), 1u << 20);  // a small input: only the output grows
    if (c.message.empty()) {
      const NspPlan plan = Plan(c.image);
      EXPECT_EQ(plan.header.bytes.size(), c.header_size);
      EXPECT_EQ(plan.size, c.size);
    } else {
      EXPECT_EQ(test::Outcome([&] { Plan(c.image); }), test::ErrorLine(c.kind, 0, c.message));
    }
  }
}

TEST_F(Pfs0ContainerTest, WhichFaultIsReportedWhenAContainerHasTwo) {
  // Every entry's range and name, and the NSP header's growth, are checked in table order;
  // then duplicate names, then overlapping data, and only then the NCZ headers. x.ncz is no NCZ.
  const auto with = [](std::vector<std::string> names, const std::function<void(Pfs0Image&)>& change = nullptr) {
    std::vector<Pfs0File> files;
    for (std::string& name : names) {
      const std::size_t size = name == "x.ncz" ? 16468 : 10;
      files.push_back(File(std::move(name), size));
    }
    Pfs0Image image = fixture::LayOut(files, fixture::LayoutOptions{});
    if (change) change(image);
    return image;
  };
  const auto overlap_last = [](Pfs0Image& image) {
    image.records.back().data_offset = image.records[image.records.size() - 2].data_offset + 1;
  };
  const auto past_end = [](Pfs0Image& image) { image.records.back().size += 1; };
  struct Case {
    const char* label;
    Pfs0Image image;
    std::uint32_t kind;
    std::string message;
  };
  const std::string bad_ncz = "В файле NCZ отсутствует заголовок NCZSECTN.";
  const std::string path_name = "Повреждённый PFS0: имя элемента содержит путь.";
  const Case cases[] = {
      {"the bad NCZ alone", with({"x.ncz", "a", "b"}), Corrupt, bad_ncz},
      {"a bad NCZ, then a name clashing with its output", with({"x.ncz", "a", "X.NCA"}), Corrupt, kDuplicateMessage},
      {"a bad NCZ, then overlapping data", with({"x.ncz", "a", "b"}, overlap_last), Corrupt, kOverlapMessage},
      {"a bad NCZ, then data past the end", with({"x.ncz", "a", "b"}, past_end), Corrupt,
       "Повреждённый PFS0: файл выходит за границы контейнера."},
      {"a bad NCZ, then a path", with({"x.ncz", "a", "b/c"}), Corrupt, path_name},
      {"a duplicate, then a path", with({"a", "A", "b/c"}), Corrupt, path_name},
      {"overlapping duplicates", with({"x.ncz", "a", "A"}, overlap_last), Corrupt, kDuplicateMessage},
      {"the header past 64 MiB, then a name outside the table",
       [] {
         Pfs0Image image = NamesForHeaderOf(kHeaderLimit + 1);
         image.records.push_back({0, 0, static_cast<std::uint32_t>(image.strings.size()), 0});
         return image;
       }(),
       Unsupported, kHeaderTooLarge},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(test::Outcome([&] { Plan(c.image); }), test::ErrorLine(c.kind, 0, c.message));
  }
}

}  // namespace
}  // namespace zorva
