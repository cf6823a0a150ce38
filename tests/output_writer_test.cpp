// The sequential NSP writer and the plain copy.
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <cstdlib>
#include <thread>
#include <vector>

#include "base/cancellation.h"
#include "engine/entry_hash.h"
#include "engine/output_writer.h"
#include "tests/support/conversion_outcome.h"
#include "tests/support/files.h"
#include "tests/support/fixture_nca.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

constexpr std::uint64_t kMiB = 1u << 20;

std::vector<std::uint8_t> RandomBytes(std::size_t length, std::uint64_t seed) {
  fixture::Random random(seed);
  std::vector<std::uint8_t> bytes(length);
  random.Fill(bytes.data(), bytes.size());
  return bytes;
}

std::uint64_t SizeOf(int fd) {
  struct stat status {};
  return ::fstat(fd, &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

class OutputWriterTest : public ::testing::Test {
 protected:
  UniqueFd CreateFile(const std::string& name) {
    return UniqueFd(::open((dir_ / name).c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  }
  test::TempDir dir_;
  std::vector<Progress> reports_;
  ProgressCallback Recorder() {
    return [this](Progress progress) { reports_.push_back(progress); };
  }
};

TEST_F(OutputWriterTest, AppendsPiecesHashesThemAndReportsEach) {
  UniqueFd out = CreateFile("nsp");
  const std::vector<std::uint8_t> data = RandomBytes(3 * kMiB + 5, 1);
  OutputWriter writer(out.Get(), Recorder(), nullptr, data.size() + 10);
  Sha256Context hash = BeginEntryHash();
  WriteOutput(writer, data.data(), 7, nullptr);  // not hashed: stands for the header
  WriteOutput(writer, data.data() + 7, data.size() - 7, &hash);
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_[0].done, 7u);
  EXPECT_EQ(reports_[1].done, data.size());
  EXPECT_EQ(reports_[1].total, data.size() + 10);
  EXPECT_EQ(reports_[1].stage, static_cast<std::uint32_t>(Converting));

  std::vector<std::uint8_t> on_disk(data.size());
  ASSERT_EQ(::pread(out.Get(), on_disk.data(), on_disk.size(), 0), static_cast<ssize_t>(on_disk.size()));
  EXPECT_EQ(on_disk, data);

  // The digest covers exactly the hashed pieces.
  const std::string name = fixture::HashName(std::vector<std::uint8_t>(data.begin() + 7, data.end()));
  std::array<std::uint8_t, 16> expected{};
  for (int i = 0; i < 16; ++i) expected[i] = static_cast<std::uint8_t>(std::stoi(name.substr(2 * i, 2), nullptr, 16));
  EXPECT_NO_THROW(FinishEntryHash(hash, expected, name + ".nca"));
}

TEST_F(OutputWriterTest, ReportProgressCallsOnlyAGivenCallback) {
  UniqueFd out = CreateFile("nsp");
  OutputWriter silent(out.Get(), {}, nullptr, 10);
  ReportProgress(silent);  // an empty callback is never called (and must not throw)
  const std::uint8_t byte = 1;
  WriteOutput(silent, &byte, 1, nullptr);

  OutputWriter writer(out.Get(), Recorder(), nullptr, 10);
  writer.progress.stage = Finishing;
  ReportProgress(writer);
  ASSERT_EQ(reports_.size(), 1u);
  EXPECT_EQ(reports_[0].done, 0u);
  EXPECT_EQ(reports_[0].total, 10u);
  EXPECT_EQ(reports_[0].stage, static_cast<std::uint32_t>(Finishing));
}

TEST_F(OutputWriterTest, APiecePastThePlannedSizeFailsBeforeAnythingIsWritten) {
  UniqueFd out = CreateFile("nsp");
  const std::vector<std::uint8_t> data = RandomBytes(100, 2);
  OutputWriter writer(out.Get(), Recorder(), nullptr, 100);
  WriteOutput(writer, data.data(), 60, nullptr);
  EXPECT_EQ(test::Outcome([&] { WriteOutput(writer, data.data(), 41, nullptr); }),
            test::ErrorLine(Corrupt, 0, "Ошибка размера выходного NSP."));
  EXPECT_EQ(writer.progress.done, 60u);
  EXPECT_EQ(SizeOf(out.Get()), 60u);
  EXPECT_EQ(reports_.size(), 1u);
  WriteOutput(writer, data.data(), 40, nullptr);  // exactly up to the total is fine
  EXPECT_EQ(writer.progress.done, 100u);
}

TEST_F(OutputWriterTest, WriteFailuresCarryKindCodeAndErrno) {
  const std::uint8_t byte = 0;
  struct Case {
    const char* label;
    UniqueFd fd;
    std::uint32_t kind;
    std::uint32_t code;
    int error_number;
  };
  std::vector<Case> cases;
  // A real full device.
  cases.push_back({"/dev/full", UniqueFd(::open("/dev/full", O_WRONLY | O_CLOEXEC)), OutputWrite, 112, ENOSPC});
  // A descriptor not open for writing.
  cases.push_back({"read-only descriptor", UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)), OutputWrite, 31, EBADF});
  // A sealed memory file refuses writes with EPERM: the permission case, mapped to AccessDenied.
  UniqueFd sealed(::memfd_create("sealed", MFD_CLOEXEC | MFD_ALLOW_SEALING));
  if (sealed.IsOpen() && ::fcntl(sealed.Get(), F_ADD_SEALS, F_SEAL_WRITE) == 0) {
    cases.push_back({"write-sealed memfd", std::move(sealed), AccessDenied, 5, EPERM});
  } else {
    ADD_FAILURE() << "cannot seal a memfd here";
  }
  for (Case& c : cases) {
    SCOPED_TRACE(c.label);
    ASSERT_TRUE(c.fd.IsOpen());
    reports_.clear();
    OutputWriter writer(c.fd.Get(), Recorder(), nullptr, 10);
    EXPECT_EQ(test::Outcome([&] { WriteOutput(writer, &byte, 1, nullptr); }),
              test::ErrorLine(c.kind, c.code, "Cannot write the NSP (errno " + std::to_string(c.error_number) + ")"));
    EXPECT_EQ(writer.progress.done, 0u);
    EXPECT_TRUE(reports_.empty());
  }
}

TEST_F(OutputWriterTest, BothCancelFlagsStopAWriteBeforeItStarts) {
  UniqueFd out = CreateFile("nsp");
  const std::uint8_t byte = 0;
  CancelFlag writer_flag{true};
  OutputWriter cancelled(out.Get(), Recorder(), &writer_flag, 10);
  EXPECT_THROW(WriteOutput(cancelled, &byte, 1, nullptr), Cancelled);

  CancelFlag slot_flag{true};
  OutputWriter writer(out.Get(), Recorder(), nullptr, 10);
  {
    CancelFlagScope scope(&slot_flag);
    EXPECT_THROW(WriteOutput(writer, &byte, 1, nullptr), Cancelled);
  }
  EXPECT_EQ(SizeOf(out.Get()), 0u);
  EXPECT_TRUE(reports_.empty());
}

// With write-behind each completed chunk starts its writeback and the chunk before it is waited
// for and dropped, so the NSP holds at most two chunks of the page cache whatever its size;
// without it every page written stays.
TEST_F(OutputWriterTest, WriteBehindLeavesOnlyTheLastChunkInThePageCache) {
  const std::string unobservable = test::PageCacheUnobservable(dir_.path());
  if (!unobservable.empty()) GTEST_SKIP() << unobservable;
  const std::vector<std::uint8_t> data = RandomBytes(8 * kMiB, 7);
  const auto pages_per_mib = kMiB / static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  for (const bool behind : {true, false}) {
    SCOPED_TRACE(behind ? "chunks of 1 MiB" : "write-behind off");
    UniqueFd out = CreateFile(behind ? "behind" : "plain");
    OutputWriter writer(out.Get(), {}, nullptr, data.size(), behind ? kMiB : 0);
    for (std::size_t at = 0; at < data.size(); at += kMiB) WriteOutput(writer, data.data() + at, kMiB, nullptr);
    EXPECT_EQ(writer.write_behind.Enabled(), behind);
    // The eighth chunk has only been handed to writeback; the seven before it are on disk.
    const std::size_t cached = test::CachedPages(out.Get(), 0, 7 * kMiB);
    if (behind) {
      EXPECT_EQ(cached, 0u);
    } else {
      EXPECT_GT(cached, 6 * pages_per_mib);
    }
    std::vector<std::uint8_t> on_disk(data.size());
    ASSERT_EQ(::pread(out.Get(), on_disk.data(), on_disk.size(), 0), static_cast<ssize_t>(on_disk.size()));
    EXPECT_EQ(on_disk, data);
  }
}

// A pipe cannot be written back by range (ESPIPE): write-behind turns itself off and the output
// goes on, complete.
TEST_F(OutputWriterTest, AFileWithoutWriteBackByRangeTurnsWriteBehindOff) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_ends[0]);
  UniqueFd write_end(pipe_ends[1]);
  const std::vector<std::uint8_t> data = RandomBytes(256 * 1024, 8);
  std::vector<std::uint8_t> received;
  std::thread reader([&] {
    std::uint8_t buffer[65536];
    for (;;) {
      const ssize_t got = ::read(read_end.Get(), buffer, sizeof buffer);
      if (got <= 0) break;
      received.insert(received.end(), buffer, buffer + got);
    }
  });
  OutputWriter writer(write_end.Get(), Recorder(), nullptr, data.size(), 64 * 1024);
  EXPECT_EQ(test::Outcome([&] {
              for (std::size_t at = 0; at < data.size(); at += 32 * 1024) {
                WriteOutput(writer, data.data() + at, 32 * 1024, nullptr);
              }
            }),
            "ok");
  EXPECT_FALSE(writer.write_behind.Enabled());
  write_end.Reset();
  reader.join();
  EXPECT_EQ(received, data);
  EXPECT_EQ(reports_.size(), 8u);
}

// Without a data file (a negative descriptor) nothing is written, but every byte is hashed and
// counted as if it had been.
TEST_F(OutputWriterTest, WithoutADataFileTheBytesAreHashedAndCountedOnly) {
  const std::vector<std::uint8_t> data = RandomBytes(2 * kMiB + 3, 9);
  OutputWriter writer(-1, Recorder(), nullptr, data.size());
  EXPECT_FALSE(writer.write_behind.Enabled());
  Sha256Context hash = BeginEntryHash();
  WriteOutput(writer, data.data(), kMiB, &hash);
  WriteOutput(writer, data.data() + kMiB, data.size() - kMiB, &hash);
  Sha256Context direct = BeginEntryHash();
  direct.Update(data.data(), data.size());
  EXPECT_EQ(hash.Finish(), direct.Finish());
  ASSERT_EQ(reports_.size(), 2u);
  EXPECT_EQ(reports_.back().done, data.size());
  EXPECT_EQ(test::Outcome([&] { WriteOutput(writer, data.data(), 1, nullptr); }),
            test::ErrorLine(Corrupt, 0, "Ошибка размера выходного NSP."));
}

class CopyRangeTest : public OutputWriterTest {
 protected:
  void SetUp() override {
    data_ = RandomBytes(5 * kMiB + 30, 4);
    test::WriteFile(dir_ / "in", data_);
    input_ = InputHandle(UniqueFd(::open((dir_ / "in").c_str(), O_RDONLY | O_CLOEXEC)));
    out_ = CreateFile("out");
  }
  std::vector<std::uint8_t> Written() {
    std::vector<std::uint8_t> bytes(SizeOf(out_.Get()));
    if (!bytes.empty()) {
      EXPECT_EQ(::pread(out_.Get(), bytes.data(), bytes.size(), 0), static_cast<ssize_t>(bytes.size()));
    }
    return bytes;
  }
  std::vector<std::uint8_t> data_;
  InputHandle input_;
  UniqueFd out_;
};

TEST_F(CopyRangeTest, CopiesUnchangedInPiecesOfAtMostOneMiB) {
  const std::uint64_t offset = 11;
  const std::uint64_t length = data_.size() - offset;
  OutputWriter writer(out_.Get(), Recorder(), nullptr, length);
  CopyRange(input_, offset, length, writer, nullptr, nullptr);
  EXPECT_EQ(Written(), std::vector<std::uint8_t>(data_.begin() + offset, data_.end()));
  ASSERT_EQ(reports_.size(), 6u);
  for (std::size_t i = 0; i < 5; ++i) EXPECT_EQ(reports_[i].done, (i + 1) * kMiB);
  EXPECT_EQ(reports_.back().done, length);
}

TEST_F(CopyRangeTest, ACancelDuringTheCopyStopsBeforeTheNextPiece) {
  CancelFlag flag{false};
  OutputWriter writer(out_.Get(),
                      [&](Progress progress) {
                        reports_.push_back(progress);
                        if (reports_.size() == 2) flag.store(true);
                      },
                      &flag, data_.size());
  EXPECT_THROW(CopyRange(input_, 0, data_.size(), writer, nullptr, &flag), Cancelled);
  EXPECT_EQ(reports_.size(), 2u);
  EXPECT_EQ(Written().size(), 2 * kMiB);
}

TEST_F(CopyRangeTest, FailsOnRangeAndTruncation) {
  OutputWriter writer(out_.Get(), Recorder(), nullptr, ~std::uint64_t{0} >> 1);
  EXPECT_EQ(test::Outcome([&] { CopyRange(input_, ~std::uint64_t{0} >> 1, 1, writer, nullptr, nullptr); }),
            test::ErrorLine(Corrupt, 0, kSizeOrOffsetMessage));
  EXPECT_TRUE(reports_.empty());
  // Whole pieces that exist are copied; the missing tail is a truncation.
  EXPECT_EQ(test::Outcome([&] { CopyRange(input_, 3 * kMiB, 3 * kMiB, writer, nullptr, nullptr); }),
            test::ErrorLine(Corrupt, 0, "The input file is truncated: expected data is missing"));
  EXPECT_EQ(Written().size(), 2 * kMiB);
}

// A write blocked on a full pipe, interrupted by a signal whose handler was installed without
// SA_RESTART, returns EINTR; the writer must retry and finish.
std::atomic<int> interruptions{0};
void CountInterruption(int) { interruptions.fetch_add(1); }

bool BlockedInWrite(pid_t thread) {
  // /proc/<tid>/syscall starts with the number of the system call the thread sleeps in.
  try {
    const std::string line = test::ReadFile("/proc/self/task/" + std::to_string(thread) + "/syscall");
    return std::atol(line.c_str()) == SYS_write;  // "running" and "-1 ..." read as other numbers
  } catch (const std::exception&) {
    return false;
  }
}

TEST(OutputWriterSignals, AnInterruptedWriteIsRetried) {
  int pipe_ends[2];
  ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_ends[0]);
  UniqueFd write_end(pipe_ends[1]);
  const int capacity = ::fcntl(write_end.Get(), F_GETPIPE_SZ);
  ASSERT_GT(capacity, 0);
  // Fill the pipe so the next write blocks.
  std::vector<std::uint8_t> filler(static_cast<std::size_t>(capacity), 0xEE);
  ASSERT_EQ(::write(write_end.Get(), filler.data(), filler.size()), capacity);

  interruptions = 0;
  struct sigaction action {};
  action.sa_handler = CountInterruption;  // no SA_RESTART: the blocked write fails with EINTR
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGUSR1, &action, &previous), 0);

  const std::vector<std::uint8_t> data = RandomBytes(100000, 5);
  std::atomic<pid_t> writer_thread{0};
  std::atomic<bool> failed{false};
  std::thread writer([&] {
    writer_thread = static_cast<pid_t>(::gettid());
    OutputWriter output(write_end.Get(), {}, nullptr, data.size());
    try {
      WriteOutput(output, data.data(), data.size(), nullptr);
    } catch (...) {
      failed = true;
    }
    write_end.Reset();  // the reader below sees the end either way
  });
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while ((writer_thread == 0 || !BlockedInWrite(writer_thread)) && std::chrono::steady_clock::now() < give_up) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  const bool blocked = writer_thread != 0 && BlockedInWrite(writer_thread);
  if (blocked) {
    ::pthread_kill(writer.native_handle(), SIGUSR1);
    // The handler runs only after write() returned; the pipe is still full, so it returned
    // EINTR rather than a short count. Draining any earlier would allow a short write instead.
    while (interruptions.load() == 0 && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // Drain until the writer is done: the filler first, then the data.
  std::vector<std::uint8_t> received;
  std::vector<std::uint8_t> chunk(65536);
  while (received.size() < filler.size() + data.size()) {
    const ssize_t got = ::read(read_end.Get(), chunk.data(), chunk.size());
    if (got <= 0) break;
    received.insert(received.end(), chunk.begin(), chunk.begin() + got);
  }
  writer.join();
  ::sigaction(SIGUSR1, &previous, nullptr);
  if (!blocked) GTEST_SKIP() << "could not see the writer blocked in write() through /proc";

  EXPECT_EQ(interruptions.load(), 1);
  EXPECT_FALSE(failed.load());
  ASSERT_EQ(received.size(), filler.size() + data.size());
  EXPECT_TRUE(std::equal(data.begin(), data.end(), received.begin() + filler.size()));
}

}  // namespace
}  // namespace zorva
