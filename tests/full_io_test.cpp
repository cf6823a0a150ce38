// Reads and writes that finish what they start, against real pipes and files: short counts,
// interrupted calls, the end of a file and failures each end the way callers rely on.
#include "base/full_io.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/unique_fd.h"

namespace zorva {
namespace {

struct Pipe {
  Pipe() {
    int ends[2];
    EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
    read_end = UniqueFd(ends[0]);
    write_end = UniqueFd(ends[1]);
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

std::atomic<int> interruptions{0};
void CountInterruption(int) { interruptions.fetch_add(1); }

TEST(FullIo, ReadCollectsShortPiecesAndRetriesInterruptedCalls) {
  // A timer signal without SA_RESTART interrupts the blocked read again and again, and the
  // writer delivers the bytes in three separate pieces: both must be invisible to the caller.
  struct sigaction action {};
  action.sa_handler = CountInterruption;
  struct sigaction previous {};
  ASSERT_EQ(::sigaction(SIGALRM, &action, &previous), 0);
  itimerval every_millisecond{{0, 1000}, {0, 1000}};
  ASSERT_EQ(::setitimer(ITIMER_REAL, &every_millisecond, nullptr), 0);

  Pipe pipe;
  std::thread writer([&] {
    for (const char* piece : {"abc", "defg", "hij"}) {
      std::this_thread::sleep_for(std::chrono::milliseconds(30));
      ASSERT_EQ(::write(pipe.write_end.Get(), piece, std::char_traits<char>::length(piece)),
                static_cast<ssize_t>(std::char_traits<char>::length(piece)));
    }
  });
  char buffer[10] = {};
  const IoResult result = ReadFull(pipe.read_end.Get(), buffer, sizeof buffer);
  writer.join();
  itimerval off{};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);

  EXPECT_EQ(result.error, 0);
  EXPECT_EQ(result.done, sizeof buffer);
  EXPECT_EQ(std::string(buffer, sizeof buffer), "abcdefghij");
  EXPECT_GT(interruptions.load(), 0) << "the timer never interrupted the read; the test proved nothing";
}

TEST(FullIo, EndOfFileFailuresAndWritesThatCannotProceed) {
  char scratch[] = "/tmp/zorva-full-io-XXXXXX";
  UniqueFd file(::mkstemp(scratch));
  ASSERT_TRUE(file.IsOpen());
  ::unlink(scratch);
  const std::string bytes = "0123456789";
  IoResult written = WriteFull(file.Get(), bytes.data(), bytes.size());
  EXPECT_EQ(written.error, 0);
  EXPECT_EQ(written.done, bytes.size());

  // The end of the file stops a read early without an error; pread leaves the offset alone.
  std::vector<char> buffer(16);
  IoResult read = PreadFull(file.Get(), buffer.data(), buffer.size(), 4);
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(read.done, 6u);
  EXPECT_EQ(std::string(buffer.data(), read.done), "456789");
  read = ReadFull(file.Get(), buffer.data(), buffer.size());  // the offset is at the end
  EXPECT_EQ(read.error, 0);
  EXPECT_EQ(read.done, 0u);

  // A failed call reports its errno.
  read = PreadFull(-1, buffer.data(), buffer.size(), 0);
  EXPECT_EQ(read.error, EBADF);
  UniqueFd read_only(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  written = WriteFull(read_only.Get(), bytes.data(), bytes.size());
  EXPECT_EQ(written.error, EBADF);
  EXPECT_EQ(written.done, 0u);

  // A pipe whose reader is gone: the write fails with EPIPE once SIGPIPE is ignored.
  Pipe pipe;
  pipe.read_end.Reset();
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction previous {};
  ::sigaction(SIGPIPE, &ignore, &previous);
  written = WriteFull(pipe.write_end.Get(), bytes.data(), bytes.size());
  ::sigaction(SIGPIPE, &previous, nullptr);
  EXPECT_EQ(written.error, EPIPE);
}

}  // namespace
}  // namespace zorva
