// The SHA-256 on a second thread (engine/hash_pipeline.h): digests equal to hashing in place,
// the first failure wins whichever thread has it, the other thread stops, a cancel is seen on
// both, and a whole rebuild writes the same bytes on one processor as on two. Part of the
// ThreadSanitizer run of test.sh.
#include <fcntl.h>
#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "base/cancellation.h"
#include "base/conversion_error.h"
#include "base/unique_fd.h"
#include "engine/entry_hash.h"
#include "engine/file_range.h"
#include "engine/hash_pipeline.h"
#include "tests/support/conversion_outcome.h"
#include "tests/support/files.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/fixture_nca.h"
#include "tests/support/nsp_rebuild.h"

namespace zorva {
namespace {

constexpr std::uint64_t kMiB = 1u << 20;

std::array<std::uint8_t, 32> DigestInPlace(const std::vector<std::uint8_t>& bytes) {
  Sha256Context hash = BeginEntryHash();
  hash.Update(bytes.data(), bytes.size());
  return hash.Finish();
}

// Three entries' worth of data, cut into parts of every size up to a whole piece and spread over
// many more pieces than the ring holds, the entries' parts interleaved as sections split a piece.
TEST(HashPipeline, DigestsEqualHashingInPlaceHoweverThePiecesAreCut) {
  fixture::Random random(11);
  std::array<std::vector<std::uint8_t>, 3> entries;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    entries[i].resize((3 + i) * kMiB + 1000 * i + 7);
    random.Fill(entries[i].data(), entries[i].size());
  }
  std::array<Sha256Context, 3> hashes{BeginEntryHash(), BeginEntryHash(), BeginEntryHash()};
  std::array<std::size_t, 3> fed{};
  {
    HashPipeline pipeline(nullptr);
    for (std::size_t round = 0; fed[0] + fed[1] + fed[2] < entries[0].size() + entries[1].size() + entries[2].size();
         ++round) {
      std::uint8_t* const buffer = pipeline.NextBuffer();
      std::size_t used = 0;
      for (std::size_t i = 0; i < entries.size() && used < kPieceSize; ++i) {
        const std::size_t wanted = std::min<std::size_t>({(round * 7919 + i * 104729) % kPieceSize + 1,
                                                          entries[i].size() - fed[i], kPieceSize - used});
        if (wanted == 0) continue;
        std::memcpy(buffer + used, entries[i].data() + fed[i], wanted);
        ASSERT_TRUE(pipeline.Holds(buffer + used, wanted));
        pipeline.Hash(hashes[i], buffer + used, wanted);
        fed[i] += wanted;
        used += wanted;
      }
    }
    pipeline.Finish();
  }
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(hashes[i].Finish(), DigestInPlace(entries[i])) << i;
}

TEST(HashPipeline, HoldsOnlyWhatLiesInsideOneRingBuffer) {
  HashPipeline pipeline(nullptr);
  std::uint8_t* const buffer = pipeline.NextBuffer();
  std::uint8_t outside[16];
  EXPECT_TRUE(pipeline.Holds(buffer, kPieceSize));
  EXPECT_TRUE(pipeline.Holds(buffer + 100, kPieceSize - 100));
  EXPECT_FALSE(pipeline.Holds(buffer + 100, kPieceSize - 99));  // runs into the next buffer
  EXPECT_FALSE(pipeline.Holds(outside, sizeof outside));
}

// The hashing thread's failure is what the converting thread sees, at its next hand-over and
// from then on, also when the converting thread fails afterwards.
TEST(HashPipeline, AHashingFailureReachesTheConvertingThreadAndWinsOverALaterOne) {
  HashPipeline pipeline(nullptr);
  Sha256Context inactive;  // updating it fails on the hashing thread
  std::uint8_t* const buffer = pipeline.NextBuffer();
  pipeline.Hash(inactive, buffer, 100);
  const auto outcome = [](const std::function<void()>& action) {
    try {
      action();
    } catch (const std::logic_error& error) {
      return std::string(error.what());
    }
    return std::string("no failure");
  };
  const std::string failure = "SHA-256 update on an inactive context";
  EXPECT_EQ(outcome([&] { pipeline.Finish(); }), failure);
  EXPECT_EQ(outcome([&] { pipeline.NextBuffer(); }), failure);
  const std::exception_ptr later =
      std::make_exception_ptr(ConversionError("Cannot write the NSP (errno 28)", OutputWrite, 112));
  EXPECT_EQ(outcome([&] { std::rethrow_exception(pipeline.Abandon(later)); }), failure);
}

// The converting thread failed first: its failure stands, and once Abandon returns the hashing
// thread no longer touches the entry's context, which may then go (ASan and TSan watch that).
TEST(HashPipeline, AConvertingFailureStandsAndTheHashingLetsGoOfTheContext) {
  for (int attempt = 0; attempt < 20; ++attempt) {
    HashPipeline pipeline(nullptr);
    auto hash = std::make_unique<Sha256Context>(BeginEntryHash());
    for (std::size_t i = 0; i < kRingPieces; ++i) {
      std::uint8_t* const buffer = pipeline.NextBuffer();
      std::memset(buffer, static_cast<int>(i), kPieceSize);
      pipeline.Hash(*hash, buffer, kPieceSize);
    }
    const std::exception_ptr own =
        std::make_exception_ptr(ConversionError("Cannot write the NSP (errno 5)", OutputWrite, 1117));
    EXPECT_EQ(test::Outcome([&] { std::rethrow_exception(pipeline.Abandon(own)); }),
              test::ErrorLine(OutputWrite, 1117, "Cannot write the NSP (errno 5)"));
    hash.reset();
  }
}

// A cancel the hashing thread notices stops the conversion at its next hand-over.
TEST(HashPipeline, ACancelSeenOnTheHashingThreadStopsTheConvertingThread) {
  CancelFlag flag{false};
  HashPipeline pipeline(&flag);
  Sha256Context hash = BeginEntryHash();
  std::uint8_t* const buffer = pipeline.NextBuffer();
  pipeline.Hash(hash, buffer, 10);
  pipeline.Finish();
  flag.store(true);
  pipeline.Hash(hash, buffer, 10);
  EXPECT_EQ(test::Outcome([&] { pipeline.Finish(); }), "cancelled");
  EXPECT_EQ(test::Outcome([&] { pipeline.NextBuffer(); }), "cancelled");
}

// ---- Whole rebuilds ------------------------------------------------------------------------

fixture::FixtureSpec LargeSpec() {
  using fixture::kNcaHeaderArea;
  fixture::FixtureSpec spec;
  spec.seed = 21;
  spec.entries = {
      fixture::NcaEntry({{0x200, kNcaHeaderArea - 0x200 + 9 * kMiB + 5, 3}, {kNcaHeaderArea + 9 * kMiB + 5, 777, 1}},
                        fixture::Packing::Stream),
      fixture::NcaEntry({{kNcaHeaderArea, 5 * kMiB + 333, 4}}, fixture::Packing::Block, 20),
      fixture::NcaEntry({{0, kNcaHeaderArea + 3 * kMiB + 1, 3}}, fixture::Packing::Plain),
      fixture::FileEntry("0100abcd000100000000000000000004.tik", 0x2C0),
  };
  return spec;
}

std::size_t ThreadsOfThisProcess() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& task : std::filesystem::directory_iterator("/proc/self/task")) ++count;
  return count;
}

// The calling thread's processors for the life of the object.
class ScopedAffinity {
 public:
  explicit ScopedAffinity(const cpu_set_t* processors) {
    saved_ok_ = ::sched_getaffinity(0, sizeof saved_, &saved_) == 0;
    if (processors != nullptr) set_ok_ = ::sched_setaffinity(0, sizeof *processors, processors) == 0;
  }
  ~ScopedAffinity() {
    if (saved_ok_) ::sched_setaffinity(0, sizeof saved_, &saved_);
  }
  bool ok() const { return saved_ok_ && set_ok_; }

 private:
  cpu_set_t saved_{};
  bool saved_ok_ = false;
  bool set_ok_ = true;
};

// One processor: the rebuild stays on its thread. Two: the hashing gets a thread of its own.
// The NSP is the same byte for byte either way.
TEST(HashPipelineRebuild, OneProcessorOrTwoWriteTheSameNsp) {
  test::TempDir dir;
  const fixture::Fixture built = fixture::WriteFixture(dir.path(), "large.nsz", LargeSpec());
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  const std::size_t threads_before = ThreadsOfThisProcess();
  for (const bool single : {true, false}) {
    SCOPED_TRACE(single ? "one processor" : "every processor allowed");
    if (!single && CPU_COUNT(&allowed) < 2) {
      std::printf("only one processor here: the two-thread rebuild is not run\n");
      continue;
    }
    const ScopedAffinity affinity(single ? &one : nullptr);
    ASSERT_TRUE(affinity.ok());
    const std::string out_path = dir / (single ? "one.nsp" : "two.nsp");
    const UniqueFd out(::open(out_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    ASSERT_TRUE(out.IsOpen());
    std::size_t most_threads = 0;
    test::RebuildNspForTest(built.nsz_path, out.Get(), [&](Progress) {
      most_threads = std::max(most_threads, ThreadsOfThisProcess());
    });
    EXPECT_EQ(most_threads, threads_before + (single ? 0 : 1));
    const std::string written = test::ReadFile(out_path);
    EXPECT_TRUE(written.size() == built.expected_nsp.size() &&
                std::memcmp(written.data(), built.expected_nsp.data(), written.size()) == 0);
  }
  if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "one processor only: the two-thread half was not run";
}

// A cancel part-way through: the rebuild ends as cancelled within the piece that saw it, and no
// progress follows.
TEST(HashPipelineRebuild, ACancelPartWayStopsTheRebuild) {
  test::TempDir dir;
  const fixture::Fixture built = fixture::WriteFixture(dir.path(), "large.nsz", LargeSpec());
  for (const std::uint64_t cancel_at : {3 * kMiB, 12 * kMiB, 15 * kMiB}) {
    SCOPED_TRACE(cancel_at);
    const std::string out_path = dir / ("cancel" + std::to_string(cancel_at) + ".nsp");
    const UniqueFd out(::open(out_path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    CancelFlag flag{false};
    std::uint64_t cancelled_at = 0;
    std::size_t reports_after = 0;
    EXPECT_EQ(test::Outcome([&] {
                test::RebuildNspForTest(built.nsz_path, out.Get(), [&](Progress progress) {
                  if (flag.load()) ++reports_after;
                  if (progress.done >= cancel_at && !flag.load()) {
                    cancelled_at = progress.done;
                    flag.store(true);
                  }
                }, &flag);
              }),
              "cancelled");
    EXPECT_GT(cancelled_at, 0u);
    EXPECT_EQ(reports_after, 0u);
    EXPECT_EQ(test::StatOf(out_path).st_size, static_cast<off_t>(cancelled_at));
  }
}

}  // namespace
}  // namespace zorva
