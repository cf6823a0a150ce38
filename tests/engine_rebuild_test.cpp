// NSZ -> NSP through the whole engine (container planning, header, plain copies, NCZ rebuild,
// hash verification) on synthesized fixtures and on the independent reference vectors.
#include <fcntl.h>
#include <sys/stat.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/cancellation.h"
#include "base/conversion_error.h"
#include "base/unique_fd.h"
#include "tests/support/conversion_outcome.h"
#include "tests/support/files.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/nsp_rebuild.h"
#include "tests/support/reference_vectors.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

using fixture::Corruption;
using test::ReadFile;
using test::RebuildNspForTest;
using test::TempDir;

// 1u << 20 is 1,048,576 bytes, the largest advance in done that any progress report after the
// header may show.
constexpr std::uint64_t kMiB = 1u << 20;

// O_EXCL makes creation fail if the path already exists, so each run needs a fresh name. On
// failure only a non-fatal failure is recorded and the unopened descriptor is returned, so the
// test keeps going and later checks fail too.
UniqueFd CreateOutput(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!fd.IsOpen()) ADD_FAILURE() << "cannot create " << path;
  return fd;
}

// A failed stat returns 0, so a missing file and an empty file give the same result; the checks
// that expect nothing written accept either.
std::uint64_t FileSize(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

// Compares without printing megabytes: size, then the first differing offset.
::testing::AssertionResult SameBytes(const std::string& actual, const std::vector<std::uint8_t>& expected) {
  // Sizes are compared first because the three-iterator std::mismatch reads as many bytes of
  // actual as expected has, and a shorter actual would be overrun.
  if (actual.size() != expected.size()) {
    return ::testing::AssertionFailure() << "size " << actual.size() << ", expected " << expected.size();
  }
  // Each char is cast to uint8_t before comparing, because char may be signed; byte 0xFF would
  // then read as -1 and never equal 255.
  const auto mismatch = std::mismatch(expected.begin(), expected.end(), actual.begin(),
                                      [](std::uint8_t a, char b) { return a == static_cast<std::uint8_t>(b); });
  if (mismatch.first != expected.end()) {
    // The offset is counted from the start of expected, which equals the same position in actual
    // once the sizes match.
    return ::testing::AssertionFailure() << "first difference at offset " << (mismatch.first - expected.begin());
  }
  return ::testing::AssertionSuccess();
}

// Keeps every progress report in call order; the callback captures this, so the Recorded must
// outlive the rebuild that calls it.
struct Recorded {
  std::vector<Progress> reports;
  ProgressCallback Callback() {
    return [this](Progress progress) { reports.push_back(progress); };
  }
};

// Piece boundaries that fall strictly inside an encrypted section at an offset that is not a
// multiple of 16: the pieces that make the section writer split AES blocks.
int UnalignedCutsInsideEncryptedSections(const fixture::Fixture& built, const std::vector<Progress>& reports) {
  // One report can count more than once if several entries or sections contain its cut; the
  // callers only need a total above zero.
  int cuts = 0;
  for (const Progress& report : reports) {
    for (const fixture::FixtureEntry& entry : built.entries) {
      // Plain entries and reports at or before an entry's start are skipped; a report with done
      // equal to nsp_offset marks the entry's first byte, not a cut inside it.
      if (!entry.is_ncz || report.done <= entry.nsp_offset) continue;
      // at is the cut's position inside the entry: with nsp_offset 0x200 and done 0x10208, at is
      // 0x10008, and 0x10008 % 16 is 8, so it counts if a section of type 3 or 4 covers it.
      const std::uint64_t at = report.done - entry.nsp_offset;
      for (const fixture::SectionPlan& section : entry.sections) {
        const bool encrypted = section.crypto_type == 3 || section.crypto_type == 4;
        // The bounds are strict, so a cut exactly on a section's first or end offset does not
        // split that section and is not counted.
        if (encrypted && at > section.offset && at < section.offset + section.size && at % 16 != 0) ++cuts;
      }
    }
  }
  return cuts;
}

TEST(EngineRebuild, EveryFixtureLayoutRebuildsTheOriginalNspByteForByte) {
  TempDir dir;
  int unaligned_cuts = 0;
  for (const fixture::NamedSpec& layout : fixture::WellFormedLayouts()) {
    SCOPED_TRACE(layout.name);
    const fixture::Fixture built = fixture::WriteFixture(dir.path(), layout.name + ".nsz", layout.spec);
    const std::string out_path = dir / (layout.name + ".nsp");
    UniqueFd out = CreateOutput(out_path);
    Recorded recorded;
    // The returned total must equal the size of the reference NSP the fixture builder produced.
    const std::uint64_t total = RebuildNspForTest(built.nsz_path, out.Get(), recorded.Callback());

    EXPECT_TRUE(SameBytes(ReadFile(out_path), built.expected_nsp));
    EXPECT_EQ(total, built.expected_nsp.size());

    // One report before the header, one for the header as a whole, then one per piece of at
    // most 1 MiB, each advancing done by exactly what was written.
    const std::vector<Progress>& reports = recorded.reports;
    // At least three reports are needed: the one at done 0, the header, and at least one piece.
    ASSERT_GE(reports.size(), 3u);
    EXPECT_EQ(reports[0].done, 0u);
    // The header report lands exactly where the first entry starts, so the header spans everything
    // before it.
    EXPECT_EQ(reports[1].done, built.entries.front().nsp_offset);
    // Reports from index 1 on must carry the final total and the Converting stage. Because done
    // must strictly grow, no report may repeat an earlier position.
    for (std::size_t i = 1; i < reports.size(); ++i) {
      EXPECT_EQ(reports[i].total, total);
      EXPECT_EQ(reports[i].stage, static_cast<std::uint32_t>(Converting));
      EXPECT_GT(reports[i].done, reports[i - 1].done);
      // The step from report 0 to report 1 is the whole header, so it is exempt from the 1 MiB
      // limit; only data pieces are bounded.
      if (i >= 2) {
        EXPECT_LE(reports[i].done - reports[i - 1].done, kMiB);
      }
    }
    EXPECT_EQ(reports.back().done, total);
    // Counted across all layouts, since a single layout may have no unaligned cut.
    unaligned_cuts += UnalignedCutsInsideEncryptedSections(built, reports);
  }
  // Otherwise the layouts would not exercise pieces that end inside AES blocks.
  EXPECT_GT(unaligned_cuts, 0);
}

TEST(EngineRebuild, ReferenceVectorsConvertOrFailAsListed) {
  TempDir dir;
  const std::vector<test::ReferenceVector> vectors = test::LoadReferenceVectors();
  // An empty list would let the loop pass without checking anything.
  ASSERT_FALSE(vectors.empty());
  for (const test::ReferenceVector& vector : vectors) {
    SCOPED_TRACE(vector.name);
    const std::string out_path = dir / (vector.name + ".nsp");
    UniqueFd out = CreateOutput(out_path);
    if (vector.must_convert) {
      // An exception here is not caught by the test, so Google Test reports the case as failed.
      RebuildNspForTest(vector.input_path, out.Get());
      const std::string expected = ReadFile(vector.expected_path);
      // The expected file is read as a string and copied into a byte vector because SameBytes
      // takes its expected side in that form.
      EXPECT_TRUE(SameBytes(ReadFile(out_path), std::vector<std::uint8_t>(expected.begin(), expected.end())));
      continue;
    }
    // Outcome runs the rebuild and turns its result into a string, which is then checked against
    // the failures listed for this vector.
    const std::string outcome = test::Outcome([&] { RebuildNspForTest(vector.input_path, out.Get()); });
    EXPECT_TRUE(vector.IsListedFailure(outcome)) << outcome;
  }
}

// Tells whether the damage must be found before any byte reaches the output or only while the
// entries are being rebuilt.
enum class Phase { BeforeOutput, DuringRebuild };

struct CorruptionCase {
  const char* label;
  Corruption corruption;
  // Error kind compared through ErrorLine, for example NotNsz, Corrupt, Unsupported or
  // VerificationFailed.
  std::uint32_t kind;
  std::string message;  // empty: the verification message for the damaged entry
  Phase phase;
};

// The text comes from the linked zstd library's ZSTD_getErrorString, so the expectation follows
// that library's own wording for the code.
std::string ZstdMessage(ZSTD_ErrorCode code) {
  return std::string("Ошибка распаковки Zstandard: ") + ZSTD_getErrorString(code);
}

// Messages shared by several cases are held in locals, so each such case must produce exactly the
// same text.
std::vector<CorruptionCase> CorruptionCases() {
  const std::string too_short = "Файл слишком короткий для NSZ.";
  const std::string bad_table = "Повреждённый PFS0: некорректный заголовок или слишком большая таблица файлов.";
  const std::string range = kSizeOrOffsetMessage;
  const std::string bad_name_string = "Повреждённый PFS0: некорректная строка имени файла.";
  const std::string name_path = "Повреждённый PFS0: имя элемента содержит путь.";
  const std::string truncated = "Повреждённый файл: данные обрезаны.";
  const std::string section_count = "Повреждённый NCZ: некорректное число секций.";
  const std::string section_layout = "Повреждённый NCZ: секции пересекаются или имеют пропуски.";
  const std::string block_version = "Неподдерживаемая версия или тип NCZBLOCK.";
  const std::string block_size = "Повреждённый NCZBLOCK: некорректный размер блока.";
  const std::string block_length = "Повреждённый NCZBLOCK: некорректная длина блока.";
  const std::string stream_cut = "Повреждённый NCZ: поток Zstandard обрезан.";
  const std::string extra = "Повреждённый NCZ: лишние данные после потока Zstandard.";
  const Phase before = Phase::BeforeOutput;
  const Phase during = Phase::DuringRebuild;
  using C = Corruption;
  // Every case marked before comes first; only damage inside the Zstandard stream or a hash
  // mismatch is expected to surface after writing has begun.
  return {
      {"three-byte file", C::FileOfThreeBytes, NotNsz, too_short, before},
      {"ten bytes with magic", C::TenBytesWithMagic, Corrupt, too_short, before},
      {"HFS0 magic", C::WrongMagic, NotNsz, "Это не NSZ-контейнер PFS0.", before},
      {"no files", C::ZeroFiles, Corrupt, bad_table, before},
      {"tables beyond the file", C::TableBeyondFile, Corrupt, bad_table, before},
      {"tables over 64 MiB", C::TableOver64MiB, Unsupported, bad_table, before},
      {"data offset top bit", C::DataOffsetTopBit, Corrupt, range, before},
      {"data offset past 2^63-1", C::DataOffsetPastLimit, Corrupt, range, before},
      {"data size past 2^63-1", C::DataSizePastLimit, Corrupt, range, before},
      {"entry past the end", C::EntryPastContainerEnd, Corrupt, "Повреждённый PFS0: файл выходит за границы контейнера.", before},
      {"name offset outside", C::NameOffsetOutsideTable, Corrupt, "Повреждённый PFS0: неверное имя файла.", before},
      {"name without NUL", C::NameUnterminated, Corrupt, bad_name_string, before},
      {"empty name", C::NameEmpty, Corrupt, bad_name_string, before},
      {"4097-byte name", C::NameTooLong, Corrupt, bad_name_string, before},
      {"slash", C::NameWithSlash, Corrupt, name_path, before},
      {"colon", C::NameWithColon, Corrupt, name_path, before},
      {"backslash", C::NameWithBackslash, Corrupt, name_path, before},
      {"dot", C::NameDot, Corrupt, name_path, before},
      {"dot dot", C::NameDotDot, Corrupt, name_path, before},
      {"duplicate after renaming", C::DuplicateNames, Corrupt, "В контейнере обнаружены совпадающие имена файлов.", before},
      {"overlapping data", C::OverlappingData, Corrupt, "Повреждённый PFS0: файлы пересекаются.", before},
      {"NSP header over 64 MiB", C::OutputHeaderTooLarge, Unsupported, "Слишком большой заголовок выходного NSP.", before},
      {"NCA sizes past 2^63-1", C::HugeDeclaredNcaSizes, Corrupt, range, before},
      {"NCZ shorter than the NCA header", C::NczShorterThanNcaHeader, Corrupt,
       "Повреждённый файл: заголовок выходит за границы данных.", before},
      {"NCZ cut in NCZSECTN", C::NczCutInsideSectionHeader, Corrupt, truncated, before},
      {"NCZSECTN missing", C::NczMissingSectionMagic, Corrupt, "В файле NCZ отсутствует заголовок NCZSECTN.", before},
      {"zero sections", C::NczZeroSections, Corrupt, section_count, before},
      {"more sections than bytes", C::NczSectionCountBeyondEntry, Corrupt, section_count, before},
      {"1,048,577 sections", C::NczTooManySections, Unsupported, section_count, before},
      {"empty section", C::NczEmptySection, Corrupt, "Повреждённый NCZ: пустая секция.", before},
      {"section size top bit", C::NczSectionSizeTopBit, Corrupt, range, before},
      {"sections overlap", C::NczSectionsOverlap, Corrupt, section_layout, before},
      {"sections leave a gap", C::NczSectionsGap, Corrupt, section_layout, before},
      {"crypto type 2", C::NczCryptoType2, Unsupported, "Этот тип шифрования секции NCZ не поддерживается.", before},
      {"nothing after the NCA header", C::NczNoDataAfterHeader, Corrupt,
       "Повреждённый NCZ: отсутствуют данные после заголовка NCA.", before},
      {"3-byte body", C::NczBodyMissing, Corrupt, "Повреждённый NCZ: отсутствуют сжатые данные.", before},
      {"NCZBLOCK cut", C::BlockHeaderCut, Corrupt, truncated, before},
      {"NCZBLOCK version 3", C::BlockVersion3, Unsupported, block_version, before},
      {"NCZBLOCK type 2", C::BlockType2, Unsupported, block_version, before},
      {"block exponent 13", C::BlockExponent13, Corrupt, block_size, before},
      {"block exponent 33", C::BlockExponent33, Corrupt, block_size, before},
      {"decompressed size", C::BlockDecompressedSizeWrong, Corrupt,
       "Повреждённый NCZBLOCK: размеры блоков и секций не совпадают.", before},
      {"block count", C::BlockCountWrong, Corrupt, "Повреждённый NCZBLOCK: некорректное число блоков.", before},
      {"block size 0", C::BlockSizeZero, Corrupt, block_length, before},
      {"block size above the block", C::BlockSizeAboveBlock, Corrupt, block_length, before},
      {"byte after the blocks", C::BlockDataExtraByte, Corrupt,
       "Повреждённый NCZBLOCK: данные обрезаны или содержат лишние байты.", before},
      {"4-byte body", C::NczBodyOnlyFrameMagic, Corrupt, stream_cut, during},
      {"block not a frame", C::BlockFrameMagicBroken, Corrupt, ZstdMessage(ZSTD_error_prefix_unknown), during},
      {"stream cut short", C::StreamTruncated, Corrupt, stream_cut, during},
      {"byte after the stream", C::StreamExtraByte, Corrupt, extra, during},
      {"second frame", C::StreamSecondFrame, Corrupt, extra, during},
      {"stream too long", C::StreamDecompressesLonger, Corrupt,
       "Повреждённый NCZ: распакованный размер превышает ожидаемый.", during},
      {"stream too short", C::StreamDecompressesShorter, Corrupt, "Повреждённый NCZ: распакованные данные обрезаны.",
       during},
      {"stream not a frame", C::StreamFrameMagicBroken, Corrupt, ZstdMessage(ZSTD_error_prefix_unknown), during},
      {"window above 2^29", C::StreamWindowTooLarge, Unsupported,
       ZstdMessage(ZSTD_error_frameParameter_windowTooLarge), during},
      {"NCZ hash mismatch", C::NczHashMismatch, VerificationFailed, "", during},
      {"plain NCA hash mismatch", C::PlainNcaHashMismatch, VerificationFailed, "", during},
  };
}

TEST(EngineRebuild, EachCorruptionFailsWithItsKindAndMessageAtTheRightTime) {
  TempDir dir;
  int index = 0;
  for (const CorruptionCase& c : CorruptionCases()) {
    SCOPED_TRACE(c.label);
    // Each case starts from the standard spec and changes only the corruption, so any failure
    // comes from that one defect.
    fixture::FixtureSpec spec = fixture::StandardSpec();
    spec.corruption = c.corruption;
    // Names come from the case's position, giving each case its own fresh input and output paths,
    // which the O_EXCL open needs.
    const std::string name = "case" + std::to_string(index++);
    const fixture::Fixture built = fixture::WriteFixture(dir.path(), name + ".nsz", spec);
    const std::string out_path = dir / (name + ".nsp");
    UniqueFd out = CreateOutput(out_path);
    Recorded recorded;

    // An empty message stands for the verification failure, which names the damaged entry's output
    // name from the built fixture.
    const std::string message = c.message.empty()
                                    ? "SHA-256 verification failed for " + built.target_output_name +
                                          ". The NSP was not saved."
                                    : c.message;
    // The call passes the recording callback, so the reports made before the failure stay
    // available for the checks that follow.
    EXPECT_EQ(test::Outcome([&] { RebuildNspForTest(built.nsz_path, out.Get(), recorded.Callback()); }),
              test::ErrorLine(c.kind, 0, message));

    const std::uint64_t written = FileSize(out_path);
    if (c.phase == Phase::BeforeOutput) {
      // An empty file together with no reports at all, not even the one at done 0, shows that
      // validation finished before anything was written.
      EXPECT_EQ(written, 0u);
      EXPECT_TRUE(recorded.reports.empty());
    } else {
      // The header and the entries before the damaged one were written, and every byte on
      // disk was reported; the failed piece was not.
      ASSERT_FALSE(recorded.reports.empty());
      EXPECT_GT(written, 0u);
      // Every byte on disk was reported and nothing more, so the piece that failed neither landed
      // nor was reported.
      EXPECT_EQ(written, recorded.reports.back().done);
    }
  }
}

// Sets the flag from inside the k-th progress report; nothing may be written after it.
struct CancelAfter {
  // Passed to the rebuild as its cancel flag; it is set from inside the callback, so the engine
  // has to check it after each report.
  CancelFlag flag{false};
  std::size_t reports = 0;
  // Counted from 1: a value of 1 cancels inside the first report, the one at done 0.
  std::size_t cancel_at;
  std::uint64_t done_when_cancelled = 0;

  explicit CancelAfter(std::size_t k) : cancel_at(k) {}
  ProgressCallback Callback() {
    return [this](Progress progress) {
      ++reports;
      if (reports == cancel_at) {
        // The position is stored before the flag is set, so it is the exact size the output may
        // reach.
        done_when_cancelled = progress.done;
        flag.store(true);
      }
    };
  }
};

TEST(EngineRebuild, CancellationAtAnyPieceStopsBeforeTheNextPiece) {
  TempDir dir;
  // An outer flag is installed for the whole test; each cancelled run must leave it current again,
  // even though Cancelled is thrown.
  const CancelFlag outer{false};
  CancelFlagScope outer_scope(&outer);
  for (const fixture::NamedSpec& layout : fixture::WellFormedLayouts()) {
    SCOPED_TRACE(layout.name);
    const fixture::Fixture built = fixture::WriteFixture(dir.path(), layout.name + ".nsz", layout.spec);
    // Count the pieces of an undisturbed run, then cancel after several of them.
    UniqueFd counted = CreateOutput(dir / (layout.name + ".count"));
    Recorded all;
    RebuildNspForTest(built.nsz_path, counted.Get(), all.Callback());
    // Number of reports in an undisturbed run of this layout, which sets the later cancel points.
    const std::size_t pieces = all.reports.size();
    // Cancel points at the start, in the middle and at the second-to-last report, but never at the
    // last one.
    for (std::size_t k : {std::size_t{1}, std::size_t{2}, std::size_t{3}, pieces / 2, pieces - 1}) {
      SCOPED_TRACE("cancel after report " + std::to_string(k));
      const std::string out_path = dir / (layout.name + "." + std::to_string(k));
      UniqueFd out = CreateOutput(out_path);
      CancelAfter cancel(k);
      // Cancelled must be thrown even when the flag is set inside a report rather than before the
      // run.
      EXPECT_THROW(RebuildNspForTest(built.nsz_path, out.Get(), cancel.Callback(), &cancel.flag), Cancelled);
      // No report may follow the one that set the flag.
      EXPECT_EQ(cancel.reports, k);
      // The file ends exactly at the position reported when cancelling, so no piece was written
      // after the flag was set.
      EXPECT_EQ(FileSize(out_path), cancel.done_when_cancelled);
      EXPECT_EQ(CurrentCancelFlag(), &outer);
    }
  }
}

// A flag that is already set must stop the run before the first report and the first write.
TEST(EngineRebuild, FlagSetBeforeStartWritesNothing) {
  TempDir dir;
  const fixture::Fixture built = fixture::WriteFixture(dir.path(), "a.nsz", fixture::StandardSpec());
  const std::string out_path = dir / "a.nsp";
  UniqueFd out = CreateOutput(out_path);
  CancelFlag flag{true};
  Recorded recorded;
  EXPECT_THROW(RebuildNspForTest(built.nsz_path, out.Get(), recorded.Callback(), &flag), Cancelled);
  EXPECT_TRUE(recorded.reports.empty());
  EXPECT_EQ(FileSize(out_path), 0u);
  // No scope is installed in this test, so once the throw unwinds no cancel flag may remain
  // current.
  EXPECT_EQ(CurrentCancelFlag(), nullptr);
}

}  // namespace
}  // namespace zorva
