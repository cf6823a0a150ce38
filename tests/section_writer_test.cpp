// Re-encryption of decompressed NCA data, checked against a counter mode built from the bare
// block cipher (the fixture's reference) under many ways of cutting the data into pieces.
#include <sys/mman.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "engine/entry_hash.h"
#include "engine/ncz_layout.h"
#include "engine/output_writer.h"
#include "engine/section_writer.h"
#include "tests/support/conversion_outcome.h"
#include "tests/support/fixture_nca.h"

namespace zorva {
namespace {

using fixture::SectionPlan;
using fixture::SyntheticNca;

// Offset in the NCA where section data begins; bytes before it are the header and are never fed to
// the writer, so every body below starts here.
constexpr std::uint64_t kHeader = kNcaHeaderSize;

// Builds the layout a parser would produce from the fixture's own sections, so each test can
// change a field (counter, size) before handing it over; nca_size counts the header too.
NczLayout LayoutOf(const SyntheticNca& nca) {
  NczLayout layout;
  for (const fixture::NcaSection& section : nca.sections) {
    NczSection parsed;
    parsed.offset = section.plan.offset;
    parsed.size = section.plan.size;
    parsed.crypto_type = section.plan.crypto_type;
    parsed.key = section.key;
    parsed.counter = section.counter;
    layout.sections.push_back(parsed);
  }
  layout.nca_size = nca.plain.size();
  return layout;
}

// An anonymous in-memory file to write into.
class MemoryFile {
 public:
  // The descriptor is owned by UniqueFd; MFD_CLOEXEC keeps it out of any child process.
  MemoryFile() : fd_(::memfd_create("section-writer", MFD_CLOEXEC)) {}
  int Fd() const { return fd_.Get(); }
  // Seeks to the end only to learn the size, then reads with pread from offset 0, so the result
  // does not depend on where the writer left the file position; a short read is reported but the
  // buffer is still returned.
  std::vector<std::uint8_t> Contents() const {
    std::vector<std::uint8_t> bytes(static_cast<std::size_t>(::lseek(fd_.Get(), 0, SEEK_END)));
    if (!bytes.empty() && ::pread(fd_.Get(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
      ADD_FAILURE() << "short read of the memory file";
    }
    return bytes;
  }

 private:
  UniqueFd fd_;
};

// Feeds plain NCA bytes [16384, end) through a section writer in pieces chosen by `next_piece`.
std::vector<std::uint8_t> Reencrypt(const SyntheticNca& nca, const std::function<std::size_t(std::size_t)>& next_piece) {
  const NczLayout layout = LayoutOf(nca);
  MemoryFile file;
  // The writer is told to expect exactly the body, the NCA size minus the header.
  OutputWriter writer(file.Fd(), {}, nullptr, nca.plain.size() - kHeader);
  SectionWriter sink(layout, writer, nullptr);
  std::vector<std::uint8_t> body(nca.plain.begin() + kHeader, nca.plain.end());
  std::size_t at = 0;
  // next_piece gets the index of the piece; every plan returns at least 1, so `at` always advances
  // and the loop ends.
  for (std::size_t piece_index = 0; at < body.size(); ++piece_index) {
    // Clamped to what is left, so the last piece never reads past the body whatever the plan asks
    // for.
    const std::size_t piece = std::min(next_piece(piece_index), body.size() - at);
    sink.WriteSectionData(body.data() + at, piece);
    at += piece;
  }
  // The sink counts absolute NCA offsets starting at kHeader, so after the whole body it stands at
  // the full NCA size.
  EXPECT_EQ(sink.Position(), nca.plain.size());
  return file.Contents();
}

// The encrypted body after the header: what re-encryption must reproduce byte for byte.
std::vector<std::uint8_t> StoredBody(const SyntheticNca& nca) {
  return std::vector<std::uint8_t>(nca.encrypted.begin() + kHeader, nca.encrypted.end());
}

struct SplitPlan {
  const char* label;
  std::function<std::size_t(std::size_t)> next_piece;
};

// 1 << 20 exceeds every body here, so "one piece" is a single call; "5 then 16" puts every later
// cut 5 bytes into a block; the seeded sizes run from 1 to 9000.
std::vector<SplitPlan> SplitPlans() {
  return {
      {"one piece", [](std::size_t) { return std::size_t{1} << 20; }},
      {"5 bytes, then 16-byte steps", [](std::size_t i) { return i == 0 ? std::size_t{5} : std::size_t{16}; }},
      {"odd sizes", [](std::size_t i) { return std::vector<std::size_t>{5, 11, 17, 1, 4099, 31}[i % 6]; }},
      {"single bytes then large", [](std::size_t i) { return i < 40 ? std::size_t{1} : std::size_t{65543}; }},
      {"seeded random sizes", [](std::size_t i) { return std::size_t{1} + (i * 2654435761u) % 9000; }},
  };
}

TEST(SectionWriter, MatchesReferenceCtrHoweverTheDataIsCut) {
  // A first section that starts inside the header area and ends off a 16-byte boundary, two
  // adjacent type-3 sections with their own keys, clear sections between encrypted ones.
  fixture::Random random(7);
  // Each entry is offset, size, crypto type. The sections are contiguous: the first ends at
  // kHeader + 1237, and 1237 = 77 × 16 + 5, so it stops mid-block; the last ends at kHeader +
  // 95778.
  const std::vector<SectionPlan> plans = {
      {100, kHeader - 100 + 1237, 3}, {kHeader + 1237, 7, 1}, {kHeader + 1244, 20005, 4},
      {kHeader + 21249, 333, 3},      {kHeader + 21582, 4096, 3}, {kHeader + 25678, 99, 1},
      {kHeader + 25777, 70001, 4}};
  const SyntheticNca nca = fixture::MakeNca(plans, fixture::Content::Mixed, random);
  for (const SplitPlan& plan : SplitPlans()) {
    SCOPED_TRACE(plan.label);
    EXPECT_EQ(Reencrypt(nca, plan.next_piece), StoredBody(nca));
  }
}

TEST(SectionWriter, BytesBeforeALateFirstSectionPassUnchanged) {
  fixture::Random random(8);
  // The body's first 4099 bytes lie in no section.
  const SyntheticNca nca = fixture::MakeNca({{kHeader + 4099, 9000, 3}, {kHeader + 13099, 17, 4}},
                                            fixture::Content::Random, random);
  for (const SplitPlan& plan : SplitPlans()) {
    SCOPED_TRACE(plan.label);
    const std::vector<std::uint8_t> rebuilt = Reencrypt(nca, plan.next_piece);
    EXPECT_EQ(rebuilt, StoredBody(nca));
    ASSERT_GE(rebuilt.size(), 4099u);
    // Bytes outside any section must come out as the plain input, not as keystream.
    EXPECT_TRUE(std::equal(rebuilt.begin(), rebuilt.begin() + 4099, nca.plain.begin() + kHeader));
  }
}

TEST(SectionWriter, OnlyTheFirstEightCounterBytesMatter) {
  fixture::Random random(9);
  const SyntheticNca nca = fixture::MakeNca({{kHeader, 5000, 3}}, fixture::Content::Random, random);
  NczLayout layout = LayoutOf(nca);
  // Flipping bytes 8 to 15 of the counter must leave the output unchanged.
  for (int i = 8; i < 16; ++i) layout.sections[0].counter[i] ^= 0x5A;
  MemoryFile file;
  OutputWriter writer(file.Fd(), {}, nullptr, 5000);
  SectionWriter sink(layout, writer, nullptr);
  std::vector<std::uint8_t> body(nca.plain.begin() + kHeader, nca.plain.end());
  sink.WriteSectionData(body.data(), body.size());
  EXPECT_EQ(file.Contents(), StoredBody(nca));
}

TEST(SectionWriter, HashCoversExactlyTheRewrittenBytes) {
  fixture::Random random(10);
  const SyntheticNca nca = fixture::MakeNca({{kHeader, 30000, 4}}, fixture::Content::Mixed, random);
  const NczLayout layout = LayoutOf(nca);
  MemoryFile file;
  OutputWriter writer(file.Fd(), {}, nullptr, 30000);
  Sha256Context hash = BeginEntryHash();
  {
    // The sink feeds the hash; its scope closes before FinishEntryHash reads it.
    SectionWriter sink(layout, writer, &hash);
    std::vector<std::uint8_t> body(nca.plain.begin() + kHeader, nca.plain.end());
    // 12345 is not a multiple of 16, so the hash must join a cut inside a block.
    sink.WriteSectionData(body.data(), 12345);
    sink.WriteSectionData(body.data() + 12345, body.size() - 12345);
  }
  const std::vector<std::uint8_t> stored = StoredBody(nca);
  const std::string expected_name = fixture::HashName(stored);
  std::array<std::uint8_t, 16> expected{};
  // The expected value is the first 16 bytes of the hash, read two hex digits at a time from the
  // fixture's name for the stored bytes; FinishEntryHash not throwing means they matched.
  for (int i = 0; i < 16; ++i) expected[i] = static_cast<std::uint8_t>(std::stoi(expected_name.substr(2 * i, 2), nullptr, 16));
  EXPECT_NO_THROW(FinishEntryHash(hash, expected, "x.nca"));
}

TEST(SectionWriter, RejectsMoreDataThanTheNcaHoldsBeforeWriting) {
  fixture::Random random(11);
  const SyntheticNca nca = fixture::MakeNca({{kHeader, 100, 3}}, fixture::Content::Random, random);
  const NczLayout layout = LayoutOf(nca);
  MemoryFile file;
  OutputWriter writer(file.Fd(), {}, nullptr, 1000);
  SectionWriter sink(layout, writer, nullptr);
  std::vector<std::uint8_t> bytes(101, 0);
  // Layout holds 100 body bytes: 60 fit, and 60 + 41 = 101 is one too many.
  sink.WriteSectionData(bytes.data(), 60);
  EXPECT_EQ(test::Outcome([&] { sink.WriteSectionData(bytes.data(), 41); }),
            test::ErrorLine(Corrupt, 0, "NCZ распаковывается в больший размер, чем указан в заголовке."));
  // The rejected call wrote nothing, so the file and the position still show only the first 60
  // bytes.
  EXPECT_EQ(file.Contents().size(), 60u);
  EXPECT_EQ(sink.Position(), kHeader + 60);
}

TEST(SectionWriter, DataBeyondTheLastSectionIsACorruptTable) {
  // Only a hand-made layout can claim an NCA size past its last section; the parser never does.
  fixture::Random random(12);
  const SyntheticNca nca = fixture::MakeNca({{kHeader, 100, 1}}, fixture::Content::Random, random);
  NczLayout layout = LayoutOf(nca);
  // Fifty bytes past the only section, which ends at kHeader + 100.
  layout.nca_size = kHeader + 150;
  MemoryFile file;
  OutputWriter writer(file.Fd(), {}, nullptr, 150);
  SectionWriter sink(layout, writer, nullptr);
  std::vector<std::uint8_t> bytes(150, 0x33);
  EXPECT_EQ(test::Outcome([&] { sink.WriteSectionData(bytes.data(), bytes.size()); }),
            test::ErrorLine(Corrupt, 0, "Повреждённая таблица секций NCZ."));
  // Bytes go out section by section, so the failure is raised only once data reaches the 50 bytes
  // no section covers.
  EXPECT_EQ(file.Contents().size(), 100u);  // the section's bytes went out before the failure
}

TEST(SectionCipher, KeystreamDependsOnlyOnTheAbsoluteOffset) {
  // Encrypting [p, p + n) in one call or as two calls split inside a block gives the same bytes,
  // and both agree with the reference.
  fixture::Random random(13);
  NczSection section;
  section.offset = 0;
  section.size = 1 << 20;
  section.crypto_type = 3;
  section.key = random.Block16();
  section.counter = random.Block16();
  std::vector<std::uint8_t> data(1000);
  random.Fill(data.data(), data.size());
  // Position 5 starts mid-block; 1 << 40 checks that a large offset still lands on the right
  // counter.
  for (std::uint64_t position : {std::uint64_t{0}, std::uint64_t{5}, std::uint64_t{16384 + 13}, std::uint64_t{1} << 40}) {
    SCOPED_TRACE(position);
    std::vector<std::uint8_t> whole = data;
    std::vector<std::uint8_t> split = data;
    std::vector<std::uint8_t> reference = data;
    SectionCipher cipher(section);
    cipher.Apply(whole.data(), whole.size(), position);
    SectionCipher other(section);
    // 21 = 16 + 5, so the split falls inside the second block.
    other.Apply(split.data(), 21, position);
    // The moved-to cipher must carry on from the absolute position it is given, not from state
    // left by the first call.
    SectionCipher moved(std::move(other));
    moved.Apply(split.data() + 21, split.size() - 21, position + 21);
    fixture::ReferenceCtr(section.key, section.counter, position, reference.data(), reference.size());
    EXPECT_EQ(whole, reference);
    EXPECT_EQ(split, reference);
  }
}

}  // namespace
}  // namespace zorva
