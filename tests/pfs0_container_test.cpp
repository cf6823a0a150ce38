// Planning an NSZ container and building the NSP header.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstring>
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

class Pfs0ContainerTest : public ::testing::Test {
 protected:
  InputHandle Open(const std::string& path, std::uint64_t* size) {
    struct stat status {};
    EXPECT_EQ(::stat(path.c_str(), &status), 0);
    *size = static_cast<std::uint64_t>(status.st_size);
    return InputHandle(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  }
  std::vector<PlannedEntry> Plan(const Pfs0Image& image, const CancelFlag* flag = nullptr) {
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
    const std::vector<PlannedEntry> planned = ReadContainer(input, size, nullptr);
    ASSERT_EQ(planned.size(), built.entries.size());
    for (std::size_t i = 0; i < planned.size(); ++i) {
      const fixture::FixtureEntry& expected = built.entries[i];
      SCOPED_TRACE(expected.output_name);
      const std::vector<std::uint8_t> nsp_data(built.expected_nsp.begin() + expected.nsp_offset,
                                               built.expected_nsp.begin() + expected.nsp_offset + expected.size);
      EXPECT_EQ(planned[i].output_name, expected.output_name);
      EXPECT_EQ(planned[i].output_size, expected.size);
      EXPECT_EQ(planned[i].is_ncz, expected.is_ncz);
      // Hash-named entries announce the prefix of their NSP bytes; "control.ncz" and the
      // plain files announce nothing.
      const bool hash_named = !expected.sections.empty() && expected.output_name != "control.nca";
      EXPECT_EQ(planned[i].has_expected_hash, hash_named);
      if (hash_named) {
        EXPECT_EQ(planned[i].expected_hash, HashPrefix(nsp_data));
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
    const std::vector<PlannedEntry> planned = Plan(image);
    ASSERT_EQ(planned.size(), c.files.size());
    for (std::size_t i = 0; i < planned.size(); ++i) {
      EXPECT_EQ(planned[i].output_name, c.files[i].name);
      EXPECT_EQ(planned[i].input_size, c.files[i].data.size());
      EXPECT_EQ(planned[i].input_offset, image.HeaderEnd() + image.records[i].data_offset);
    }
  }
}

TEST_F(Pfs0ContainerTest, DataIntervalsMayTouchButNotOverlap) {
  Pfs0Image image = fixture::LayOut({File("a", 10), File("b", 10), File("c", 0)}, fixture::LayoutOptions{});
  image.records[2].data_offset = 5;  // a zero-size entry may sit inside another's data
  EXPECT_EQ(Plan(image).size(), 3u);
  image.records[1].data_offset = 9;
  image.records[1].size = 11;
  image.data_area_size = 20;
  EXPECT_EQ(test::Outcome([&] { Plan(image); }), test::ErrorLine(Corrupt, 0, "Повреждённый PFS0: файлы пересекаются."));
}

TEST_F(Pfs0ContainerTest, RejectsNamesThatCollideAfterRenaming) {
  // x.ncz would be written as x.nca; the NCZ is never parsed because the names clash first.
  const Pfs0Image image = fixture::LayOut({File("x.nca", 4), File("x.ncz", 4)}, fixture::LayoutOptions{});
  EXPECT_EQ(test::Outcome([&] { Plan(image); }),
            test::ErrorLine(Corrupt, 0, "В контейнере обнаружены совпадающие имена файлов."));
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

PlannedEntry Planned(std::string name, std::uint64_t size) {
  PlannedEntry entry;
  entry.output_name = std::move(name);
  entry.output_size = size;
  return entry;
}

TEST(BuildNspHeader, PacksNamesAndDataBehindAPaddedHeader) {
  struct Case {
    std::vector<PlannedEntry> entries;
    std::uint64_t padded_size;
  };
  const Case cases[] = {
      // 16 + 24 + 6 = 46 -> 48: two bytes of padding belong to the string table.
      {{Planned("a.nca", 100)}, 48},
      // 16 + 48 + 8 + 8 = 80: already a multiple of 16, no padding.
      {{Planned("abcdefg", 5), Planned("0123456", 0)}, 80},
      {{Planned("x.tik", 0x2C0), Planned("", 0), Planned(std::string(300, 'q'), 1)}, 400},  // 396 padded
  };
  for (const Case& c : cases) {
    const NspHeader header = BuildNspHeader(c.entries);
    const std::vector<std::uint8_t>& bytes = header.bytes;
    ASSERT_EQ(bytes.size(), c.padded_size);
    EXPECT_EQ(bytes.size() % 16, 0u);
    EXPECT_EQ(std::memcmp(bytes.data(), "PFS0", 4), 0);
    EXPECT_EQ(LoadLe32(bytes.data() + 4), c.entries.size());
    const std::uint64_t table_end = 16 + 24 * c.entries.size();
    EXPECT_EQ(LoadLe32(bytes.data() + 8), bytes.size() - table_end);
    EXPECT_EQ(LoadLe32(bytes.data() + 12), 0u);
    std::uint64_t data_offset = 0;
    std::uint64_t names_end = table_end;
    for (std::size_t i = 0; i < c.entries.size(); ++i) {
      const std::uint8_t* record = bytes.data() + 16 + 24 * i;
      EXPECT_EQ(LoadLe64(record), data_offset);
      EXPECT_EQ(LoadLe64(record + 8), c.entries[i].output_size);
      EXPECT_EQ(LoadLe32(record + 20), 0u);
      const char* name = reinterpret_cast<const char*>(bytes.data() + table_end + LoadLe32(record + 16));
      EXPECT_EQ(std::string(name), c.entries[i].output_name);
      data_offset += c.entries[i].output_size;
      names_end += c.entries[i].output_name.size() + 1;
    }
    for (std::uint64_t i = names_end; i < bytes.size(); ++i) EXPECT_EQ(bytes[i], 0) << i;
    EXPECT_EQ(PlannedNspSize(header, c.entries), bytes.size() + data_offset);
  }
}

TEST(BuildNspHeader, RefusesOffsetsPastTheSignedLimitAndHeadersOver64MiB) {
  const std::uint64_t half = std::uint64_t{1} << 62;
  EXPECT_EQ(test::Outcome([&] { BuildNspHeader({Planned("a", half), Planned("b", half)}); }),
            test::ErrorLine(Corrupt, 0, kSizeOrOffsetMessage));
  const std::vector<PlannedEntry> just_fits = {Planned("a", half), Planned("b", half - 1)};
  const NspHeader header = BuildNspHeader(just_fits);
  EXPECT_EQ(test::Outcome([&] { PlannedNspSize(header, just_fits); }),
            test::ErrorLine(Corrupt, 0, kSizeOrOffsetMessage));

  // 16 + 24 + name + NUL, padded: the largest name that fits gives exactly 64 MiB.
  const std::uint64_t limit = 64u << 20;
  EXPECT_EQ(BuildNspHeader({Planned(std::string(limit - 16 - 24 - 1, 'n'), 0)}).bytes.size(), limit);
  EXPECT_EQ(test::Outcome([&] { BuildNspHeader({Planned(std::string(limit - 16 - 24, 'n'), 0)}); }),
            test::ErrorLine(Unsupported, 0, "Слишком большой заголовок выходного NSP."));
}

}  // namespace
}  // namespace zorva
