// Parsing NCZ headers: the fields of good layouts, and the limits the damaged-fixture table
// does not reach on its own.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "base/little_endian.h"
#include "engine/ncz_layout.h"
#include "tests/support/conversion_outcome.h"
#include "tests/support/files.h"
#include "tests/support/fixture_ncz.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

using fixture::NczEncoding;
using fixture::SectionPlan;

constexpr std::uint64_t kHeader = kNcaHeaderSize;
constexpr std::uint64_t kLeadingJunk = 1000;  // entries sit at an offset inside the file

class NczLayoutTest : public ::testing::Test {
 protected:
  // Encode builds the synthetic NCA from a fixed seed, so every call gives the same keys and
  // contents, and keeps it in nca_ so tests can compare parsed fields with the plan.
  NczEncoding Encode(const std::vector<SectionPlan>& sections, fixture::Packing packing, unsigned exponent = 14) {
    fixture::Random random(21);
    nca_ = fixture::MakeNca(sections, fixture::Content::Mixed, random);
    // The body handed to the encoder is the plain NCA without its first kHeader bytes; the header
    // travels separately inside nca_.
    const std::vector<std::uint8_t> body(nca_.plain.begin() + kHeader, nca_.plain.end());
    return fixture::EncodeNcz(nca_, body, {.packing = packing, .block_exponent = exponent});
  }
  // Writes the entry after some junk and opens it.
  InputHandle Store(const std::vector<std::uint8_t>& entry, std::uint64_t file_size = 0) {
    // The junk bytes are 0x77, not zero, so a parser that reads from file offset 0 instead of the
    // entry offset sees a wrong magic and fails.
    std::vector<std::uint8_t> file(kLeadingJunk + entry.size(), 0x77);
    // The guard skips the copy for an empty entry, where entry.data() may be null.
    if (!entry.empty()) std::memcpy(file.data() + kLeadingJunk, entry.data(), entry.size());
    // files_ grows on every call, so each Store writes a fresh file and earlier handles keep their
    // contents.
    const std::string path = dir_ / ("entry" + std::to_string(files_++));
    test::WriteFile(path, file);
    // truncate only extends here, adding zero bytes the test never writes; this lets an entry
    // claim millions of records without building them in memory. A failed truncate is recorded and
    // the test goes on.
    if (file_size > file.size() && ::truncate(path.c_str(), static_cast<off_t>(file_size)) != 0) ADD_FAILURE();
    return InputHandle(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  }
  NczLayout Parse(const std::vector<std::uint8_t>& entry, const CancelFlag* flag = nullptr) {
    const InputHandle input = Store(entry);
    // The entry offset is kLeadingJunk, so every offset the layout reports is absolute within the
    // file.
    return ParseNcz(input, kLeadingJunk, entry.size(), flag);
  }

  test::TempDir dir_;
  fixture::SyntheticNca nca_;
  int files_ = 0;
};

TEST_F(NczLayoutTest, StreamLayoutCarriesSectionsAndAbsoluteBodyRange) {
  // The three sections touch end to end: the first runs from 0x300 to kHeader + 5000, then 77
  // bytes, then 9000 bytes, ending at kHeader + 14077.
  const NczEncoding encoding = Encode({{0x300, kHeader - 0x300 + 5000, 3}, {kHeader + 5000, 77, 1}, {kHeader + 5077, 9000, 4}},
                                      fixture::Packing::Stream);
  const NczLayout layout = Parse(encoding.bytes);
  ASSERT_EQ(layout.sections.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(layout.sections[i].offset, nca_.sections[i].plan.offset);
    EXPECT_EQ(layout.sections[i].size, nca_.sections[i].plan.size);
    EXPECT_EQ(layout.sections[i].crypto_type, nca_.sections[i].plan.crypto_type);
    EXPECT_EQ(layout.sections[i].key, nca_.sections[i].key);
    EXPECT_EQ(layout.sections[i].counter, nca_.sections[i].counter);
  }
  EXPECT_EQ(layout.nca_size, kHeader + 14077);
  EXPECT_FALSE(layout.block_mode);
  EXPECT_EQ(layout.body_offset, kLeadingJunk + encoding.body);
  EXPECT_EQ(layout.body_length, encoding.bytes.size() - encoding.body);
}

TEST_F(NczLayoutTest, BlockLayoutLocatesTableAndBody) {
  // With exponent 14 a block is 16384 bytes, so 100000 bytes need 7 blocks (6 full ones cover
  // 98304); with exponent 32 one block holds everything.
  for (unsigned exponent : {14u, 32u}) {  // the smallest and the largest block size
    SCOPED_TRACE(exponent);
    const NczEncoding encoding = Encode({{kHeader, 100000, 4}}, fixture::Packing::Block, exponent);
    const NczLayout layout = Parse(encoding.bytes);
    EXPECT_TRUE(layout.block_mode);
    EXPECT_EQ(layout.block_size, std::uint64_t{1} << exponent);
    EXPECT_EQ(layout.block_count, exponent == 14 ? 7u : 1u);
    // The block table starts 24 bytes past the end of the section table, so this checks that the
    // parser skips exactly that much.
    EXPECT_EQ(layout.block_table_offset, kLeadingJunk + encoding.after_sections + 24);
    EXPECT_EQ(layout.body_offset, kLeadingJunk + encoding.body);
    EXPECT_EQ(layout.body_length, encoding.bytes.size() - encoding.body);
  }
}

// The section table of a two-section NCZ followed by `body` bytes.
std::vector<std::uint8_t> HandMadeEntry(std::uint64_t count, const std::vector<SectionPlan>& sections, std::size_t body) {
  // Layout is kHeader zero bytes, the magic, a little-endian count, then 64-byte records of which
  // only offset, size and crypto type are set, then a zero body. The count is a separate argument
  // so it can disagree with the records.
  std::vector<std::uint8_t> entry(kHeader + 16 + 64 * sections.size() + body, 0);
  std::memcpy(entry.data() + kHeader, "NCZSECTN", 8);
  StoreLe64(entry.data() + kHeader + 8, count);
  for (std::size_t i = 0; i < sections.size(); ++i) {
    std::uint8_t* record = entry.data() + kHeader + 16 + 64 * i;
    StoreLe64(record, sections[i].offset);
    StoreLe64(record + 8, sections[i].size);
    StoreLe64(record + 16, sections[i].crypto_type);
  }
  return entry;
}

TEST_F(NczLayoutTest, SectionBoundariesAndBodySizes) {
  struct Case {
    const char* label;
    std::vector<SectionPlan> sections;
    std::size_t body;
    const char* error;  // null: accepted
  };
  const char* layout_error = "Повреждённый NCZ: секции пересекаются или имеют пропуски.";
  const Case cases[] = {
      {"touching sections", {{kHeader, 100, 3}, {kHeader + 100, 50, 1}}, 4, nullptr},
      {"second 4 bytes early", {{kHeader, 100, 3}, {kHeader + 96, 50, 1}}, 4, layout_error},
      {"second 4 bytes late", {{kHeader, 100, 3}, {kHeader + 104, 50, 1}}, 4, layout_error},
      {"first section anywhere", {{5, kHeader, 4}}, 4, nullptr},
      {"4-byte body is a stream", {{kHeader, 100, 3}}, 4, nullptr},
      {"7-byte body is a stream", {{kHeader, 100, 3}}, 7, nullptr},
      {"section ending at the header", {{0, kHeader, 3}}, 4,
       "Повреждённый NCZ: отсутствуют данные после заголовка NCA."},
      {"offset + size past 2^63-1", {{~std::uint64_t{0} >> 1, 2, 3}}, 4, kSizeOrOffsetMessage},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Each case writes as many records as it lists, so only the section bounds and the body size
    // vary.
    const std::vector<std::uint8_t> entry = HandMadeEntry(c.sections.size(), c.sections, c.body);
    if (c.error == nullptr) {
      const NczLayout layout = Parse(entry);
      // For "touching sections" this is kHeader + 100 + 50, the end of the last section.
      EXPECT_EQ(layout.nca_size, c.sections.back().offset + c.sections.back().size);
      EXPECT_FALSE(layout.block_mode);
      EXPECT_EQ(layout.body_length, c.body);
    } else {
      EXPECT_EQ(test::Outcome([&] { Parse(entry); }), test::ErrorLine(Corrupt, 0, c.error));
    }
  }
}

TEST_F(NczLayoutTest, SectionCountLimits) {
  const char* count_error = "Повреждённый NCZ: некорректное число секций.";
  // Exactly 16,400 bytes with no sections.
  EXPECT_EQ(test::Outcome([&] { Parse(HandMadeEntry(0, {}, 0)); }), test::ErrorLine(Corrupt, 0, count_error));
  // 1,048,577 records that all fit in the entry: refused as unsupported, before any is read.
  const std::uint64_t count = kMaxNczSections + 1;
  // head stops after the count; Store pads the file with zeros up to the full size that the count
  // implies.
  const std::vector<std::uint8_t> head = HandMadeEntry(count, {}, 0);
  // With the header at 16384 bytes, this is 16384 + 16 + 64 × 1,048,577.
  const std::uint64_t entry_size = kHeader + 16 + 64 * count;
  const InputHandle input = Store(head, kLeadingJunk + entry_size);
  EXPECT_EQ(test::Outcome([&] { ParseNcz(input, kLeadingJunk, entry_size, nullptr); }),
            test::ErrorLine(Unsupported, 0, count_error));
  // One record fewer than the count needs is a corrupt count.
  EXPECT_EQ(test::Outcome([&] { ParseNcz(input, kLeadingJunk, entry_size - 1, nullptr); }),
            test::ErrorLine(Corrupt, 0, count_error));
}

TEST_F(NczLayoutTest, EntryRangeIsCheckedAgainstTheSignedLimit) {
  const std::vector<std::uint8_t> entry = HandMadeEntry(1, {{kHeader, 100, 3}}, 4);
  const InputHandle input = Store(entry);
  const std::uint64_t max = ~std::uint64_t{0} >> 1;
  // The offset plus the size comes to exactly 2^63, one past the largest signed 64-bit value.
  EXPECT_EQ(test::Outcome([&] { ParseNcz(input, max - entry.size() + 1, entry.size(), nullptr); }),
            test::ErrorLine(Corrupt, 0, kSizeOrOffsetMessage));
  // The length alone is 2^63, so this fails before the file is read.
  EXPECT_EQ(test::Outcome([&] { ParseNcz(input, 0, max + 1, nullptr); }),
            test::ErrorLine(Corrupt, 0, kSizeOrOffsetMessage));
}

TEST_F(NczLayoutTest, CancelStopsBeforeTheFirstSectionRecord) {
  const NczEncoding encoding = Encode({{kHeader, 100000, 4}}, fixture::Packing::Block);
  // The flag is set before parsing starts, so the throw must come before any section record is
  // read.
  CancelFlag flag{true};
  EXPECT_THROW(Parse(encoding.bytes, &flag), Cancelled);
}

}  // namespace
}  // namespace zorva
