// Exact positioned reads of the input NSZ.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <limits>
#include <vector>

#include "base/cancellation.h"
#include "engine/input_file.h"
#include "tests/support/conversion_outcome.h"
#include "tests/support/files.h"
#include "tests/support/fixture_nca.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

// The largest signed 64-bit value, held as unsigned: a range is accepted only while offset plus
// length stays at or below it, so kMax - 10 with 10 bytes passes while kMax - 9 with 10 bytes (sum
// kMax + 1) is refused.
constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());

// Each test gets a fresh temporary folder holding one file of seeded pseudo-random bytes, so its
// content is the same on every run and can be compared with data_.
class InputFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fixture::Random random(3);
    // Just over 2 MiB and an odd size, so long reads cross large round boundaries and the file
    // ends at an unaligned offset.
    data_.resize(2 * (1u << 20) + 777);
    random.Fill(data_.data(), data_.size());
    path_ = dir_ / "input.bin";
    test::WriteFile(path_, data_);
  }
  // Each call opens a new read-only descriptor, which the returned handle owns through UniqueFd.
  InputHandle Open() const { return InputHandle(UniqueFd(::open(path_.c_str(), O_RDONLY | O_CLOEXEC))); }

  test::TempDir dir_;
  std::string path_;
  std::vector<std::uint8_t> data_;
};

TEST_F(InputFileTest, ReadsExactlyTheRequestedRangeAcrossPieces) {
  const InputHandle input = Open();
  const std::uint64_t offset = 13;
  // The range starts 13 bytes in and stops 5 bytes short of the end, so neither end is aligned.
  std::vector<std::uint8_t> buffer(data_.size() - offset - 5);
  ReadExactAt(input, offset, buffer.data(), buffer.size());
  EXPECT_TRUE(std::equal(buffer.begin(), buffer.end(), data_.begin() + offset));
}

TEST_F(InputFileTest, ARangePastTheEndIsTruncationNotAShortRead) {
  const InputHandle input = Open();
  std::vector<std::uint8_t> buffer(100);
  // Only 99 bytes remain from this offset and 100 are asked for: the missing byte must be reported
  // as truncation (Corrupt, code 0), not as a short read.
  EXPECT_EQ(test::Outcome([&] { ReadExactAt(input, data_.size() - 99, buffer.data(), 100); }),
            test::ErrorLine(Corrupt, 0, "The input file is truncated: expected data is missing"));
}

TEST_F(InputFileTest, RangesBeyondTheSignedLimitFailBeforeReading) {
  const InputHandle input = Open();
  std::uint8_t byte = 0;
  struct Case {
    std::uint64_t offset;
    std::uint64_t length;
    bool in_range;
  };
  // {kMax, 0} is in range because its sum is exactly kMax; {~0, 1} wraps to 0 in unsigned
  // arithmetic, so a check on the sum alone would let it through, yet it must be refused.
  const Case cases[] = {
      {kMax, 1, false},       {0, kMax + 1, false}, {kMax + 1, 0, false},       {kMax - 9, 10, false},
      {kMax - 10, 10, true},  {kMax, 0, true},      {~std::uint64_t{0}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.offset << " + " << c.length);
    if (c.in_range) {
      // In range, so the read is attempted: far past the end of the file nothing is there.
      if (c.length == 0) {
        EXPECT_NO_THROW(ReadExactAt(input, c.offset, &byte, 0));
      } else {
        EXPECT_EQ(test::Outcome([&] { ReadExactAt(input, c.offset, &byte, 1); }),
                  test::ErrorLine(Corrupt, 0, "The input file is truncated: expected data is missing"));
      }
    } else {
      // The length passed here is up to kMax + 1 while the buffer holds one byte, so the test also
      // relies on the range check failing before any byte is written.
      EXPECT_EQ(test::Outcome([&] { ReadExactAt(input, c.offset, &byte, c.length); }),
                test::ErrorLine(Corrupt, 0, kSizeOrOffsetMessage));
    }
  }
}

TEST_F(InputFileTest, SystemErrorsAreInputReadWithErrno) {
  // A directory opens for reading but cannot be read: EISDIR.
  const InputHandle directory(UniqueFd(::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)));
  ASSERT_TRUE(directory.IsOpen());
  std::uint8_t byte = 0;
  EXPECT_EQ(test::Outcome([&] { ReadExactAt(directory, 0, &byte, 1); }),
            test::ErrorLine(InputRead, 31, "Cannot read the input file (errno " + std::to_string(EISDIR) + ")"));
  // A default-constructed handle holds no descriptor; reading through it gives the same kind and
  // code as other system errors, with EBADF in the message.
  const InputHandle closed;
  EXPECT_EQ(test::Outcome([&] { ReadExactAt(closed, 0, &byte, 1); }),
            test::ErrorLine(InputRead, 31, "Cannot read the input file (errno " + std::to_string(EBADF) + ")"));
}

TEST_F(InputFileTest, TheThreadsCancelFlagStopsTheReadBeforeItStarts) {
  const InputHandle input = Open();
  std::uint8_t byte = 0;
  // The flag is already set when the scope installs it for this thread, so the read must throw
  // before touching the file.
  CancelFlag flag{true};
  {
    CancelFlagScope scope(&flag);
    EXPECT_THROW(ReadExactAt(input, 0, &byte, 1), Cancelled);
  }
  EXPECT_NO_THROW(ReadExactAt(input, 0, &byte, 1));  // the slot is back to empty
  EXPECT_EQ(byte, data_[0]);
}

TEST_F(InputFileTest, HandleClosesItsDescriptorExactlyOnce) {
  InputHandle input = Open();
  const int fd = input.Fd();
  ASSERT_GE(fd, 0);
  InputHandle moved(std::move(input));
  EXPECT_FALSE(input.IsOpen());
  EXPECT_EQ(moved.Fd(), fd);
  moved.Close();
  EXPECT_FALSE(moved.IsOpen());
  EXPECT_EQ(moved.Fd(), -1);
  // The old descriptor number no longer refers to an open file, which shows Close really closed
  // it.
  EXPECT_EQ(::fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  moved.Close();  // a second close is a no-op, not a close of someone else's descriptor
}

// What the conversion has read through is dropped from the page cache 32 MiB at a time; the rest
// of the file keeps its pages.
TEST(ReadBehind, DropsWhatWasReadThroughFromThePageCache) {
  test::TempDir dir;
  // A non-empty result is the reason page-cache residency cannot be measured here, and the test
  // skips with it.
  const std::string unobservable = test::PageCacheUnobservable(dir.path());
  if (!unobservable.empty()) GTEST_SKIP() << unobservable;
  constexpr std::uint64_t kMiB = 1u << 20;
  const std::string path = dir / "large.bin";
  test::WriteFile(path, test::PatternBytes(66 * kMiB, 4));
  const InputHandle input(UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)));
  ASSERT_EQ(::fsync(input.Fd()), 0);  // only clean pages can be dropped
  std::vector<std::uint8_t> buffer(66 * kMiB);
  ReadExactAt(input, 0, buffer.data(), buffer.size());  // every page in the cache
  // With 4096-byte pages this is 256 pages per MiB; the thresholds below are written in these
  // units so they hold for any page size.
  const auto pages_per_mib = kMiB / static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  // More than 60 of the 66 MiB must be cached, leaving slack for pages the kernel dropped on its
  // own.
  ASSERT_GT(test::CachedPages(input.Fd(), 0, 66 * kMiB), 60 * pages_per_mib);

  ReadBehind behind(input, 0);
  behind.Consumed(20 * kMiB);  // less than a chunk: kept for now
  EXPECT_GT(test::CachedPages(input.Fd(), 0, 20 * kMiB), 18 * pages_per_mib);
  // After this call nothing of the first 40 MiB may remain cached.
  behind.Consumed(40 * kMiB);
  EXPECT_EQ(test::CachedPages(input.Fd(), 0, 40 * kMiB), 0u);
  // The 26 MiB past what was consumed keep most of their pages: only the range read through is
  // dropped.
  EXPECT_GT(test::CachedPages(input.Fd(), 40 * kMiB, 26 * kMiB), 24 * pages_per_mib);
}

}  // namespace
}  // namespace zorva
