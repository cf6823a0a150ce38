#include "storage/source_removal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/storage_test_util.h"

#include "base/unique_fd.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

using test::Exists;
using test::StatOf;
using test::WriteFile;

// The calling thread's SIGIO state. Removal blocks SIGIO while it holds the lease; leaving it
// blocked, or leaving a lease-break signal queued, would break whoever called it.
struct SigioState {
  bool blocked = false;
  bool pending = false;

  static SigioState Now() {
    SigioState state;
    sigset_t mask;
    ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
    state.blocked = ::sigismember(&mask, SIGIO) == 1;
    sigset_t pending;
    ::sigpending(&pending);
    state.pending = ::sigismember(&pending, SIGIO) == 1;
    return state;
  }
};

// Every call goes through here, so every case also proves the thread's signal state survived.
std::uint32_t Remove(const std::string& path, const struct stat& status, const CancelFlag* cancel = nullptr) {
  const SigioState before = SigioState::Now();
  const std::uint32_t code = RemoveSourceFile(path, status, cancel);
  const SigioState after = SigioState::Now();
  EXPECT_EQ(after.blocked, before.blocked) << "the SIGIO mask was not restored";
  EXPECT_FALSE(after.pending) << "a SIGIO was left pending";
  return code;
}

// A second process that keeps the source busy (open, locked or leased) until released.
class BusyProcess {
 public:
  // hold runs in the child and returns false when it could not take hold of the file.
  BusyProcess(const std::string& path, const std::function<bool(const std::string&)>& hold)
      : child_([&](test::Channel& channel) {
          channel.Send(hold(path) ? "holding" : "failed");
          channel.Receive(-1);  // until released
          return 0;
        }),
        holding_(child_.channel().Receive() == std::optional<std::string>("holding")) {}

  bool Holding() const { return holding_; }
  // Returns once the process, and with it its hold, is gone.
  void Release() {
    child_.channel().Send("release");
    child_.Wait();
  }

 private:
  test::ChildProcess child_;
  bool holding_ = false;
};

class SourceRemovalTest : public ::testing::Test {
 protected:
  // The conversion has made the recovery directory by the time a source is removed.
  void SetUp() override { state_.CreateRecoveryDir(); }
  // Whatever the outcome, the removal's record is gone again: nothing was left under a private
  // name for the start-up sweep.
  void TearDown() override { EXPECT_EQ(test::ListDirectory(state_.recovery_dir()), std::vector<std::string>{}); }

  // Each case gets its own directory and a freshly written source.
  std::string FreshSource(const std::string& name = "Demo Game [0100ABCD00010000][v0].nsz") {
    const std::string directory = scratch_ / ("case" + std::to_string(++cases_));
    EXPECT_EQ(::mkdir(directory.c_str(), 0700), 0) << std::strerror(errno);
    const std::string path = directory + "/" + name;
    WriteFile(path, "the bytes the conversion read");
    return path;
  }

  test::ScopedStateHome state_;
  test::TempDir scratch_;
  int cases_ = 0;
};

TEST_F(SourceRemovalTest, DeletesAnUnchangedSourceThatNobodyElseHolds) {
  const std::string source = FreshSource("Игра — обновление.nsz");
  EXPECT_EQ(Remove(source, StatOf(source)), 0u);
  EXPECT_FALSE(Exists(source));
  EXPECT_TRUE(Exists(std::filesystem::path(source).parent_path()));
}

TEST_F(SourceRemovalTest, LeavesASigioBlockedByTheCallerBlocked) {
  sigset_t sigio;
  sigemptyset(&sigio);
  sigaddset(&sigio, SIGIO);
  sigset_t previous;
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &sigio, &previous), 0);
  const std::string source = FreshSource();
  EXPECT_EQ(Remove(source, StatOf(source)), 0u);
  EXPECT_TRUE(SigioState::Now().blocked);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST_F(SourceRemovalTest, RefusesWithoutTouchingTheFile) {
  struct Case {
    const char* what;
    std::function<void(std::string& path, struct stat& status, CancelFlag& cancel)> arrange;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"cancelled before the call", [](std::string&, struct stat&, CancelFlag& cancel) { cancel = true; }, 1223},
      {"no recorded identity", [](std::string&, struct stat& status, CancelFlag&) { status.st_ino = 0; }, 50},
      {"the recorded file was not a regular file",
       [](std::string&, struct stat& status, CancelFlag&) { status.st_mode = (status.st_mode & ~S_IFMT) | S_IFDIR; },
       50},
      {"mode 0444",
       [](std::string& path, struct stat& status, CancelFlag&) {
         ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
         status = StatOf(path);
       },
       5},
      {"mode 0000",
       [](std::string& path, struct stat& status, CancelFlag&) {
         ASSERT_EQ(::chmod(path.c_str(), 0), 0);
         status = StatOf(path);
       },
       5},
      {"a path that ends in a slash", [](std::string& path, struct stat&, CancelFlag&) { path += "/"; }, 50},
      {"a path whose last component is ..", [](std::string& path, struct stat&, CancelFlag&) { path += "/.."; }, 50},
      // Cut at the NUL byte, the path would name the source itself.
      {"a NUL byte after the name", [](std::string& path, struct stat&, CancelFlag&) { path += std::string("\0x", 2); },
       50},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = FreshSource();
    std::string path = source;
    struct stat status = StatOf(source);
    CancelFlag cancel{false};
    c.arrange(path, status, cancel);
    EXPECT_EQ(Remove(path, status, &cancel), c.expected);
    EXPECT_TRUE(Exists(source));
  }
}

TEST_F(SourceRemovalTest, AnyWriteBitAllowsDeletion) {
  // Only the others' write bit is set: the source is not read-only, so it goes.
  const std::string source = FreshSource();
  ASSERT_EQ(::chmod(source.c_str(), 0446), 0);
  EXPECT_EQ(Remove(source, StatOf(source)), 0u);
  EXPECT_FALSE(Exists(source));
}

TEST_F(SourceRemovalTest, KeepsASourceThatChangedAfterItWasConverted) {
  struct Case {
    const char* what;
    std::function<void(const std::string& path, const struct stat& recorded)> change;
  };
  const Case cases[] = {
      {"still being downloaded (appended)",
       [](const std::string& path, const struct stat&) { test::AppendFile(path, " and more"); }},
      {"touched",
       [](const std::string& path, const struct stat& recorded) {
         const timespec times[2] = {{0, UTIME_OMIT}, {recorded.st_mtim.tv_sec + 1, recorded.st_mtim.tv_nsec}};
         ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
       }},
      {"metadata changed (mode set to itself: only the change time moves)",
       [](const std::string& path, const struct stat& recorded) {
         ASSERT_EQ(::chmod(path.c_str(), recorded.st_mode & 07777), 0);
       }},
      {"replaced by another file with the same name and content",
       [](const std::string& path, const struct stat&) {
         const std::string copy = path + ".part";
         WriteFile(copy, "the bytes the conversion read");
         ASSERT_EQ(::rename(copy.c_str(), path.c_str()), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = FreshSource();
    const struct stat recorded = StatOf(source);
    c.change(source, recorded);
    EXPECT_EQ(Remove(source, recorded), 1006u);
    EXPECT_TRUE(Exists(source));
  }
}

TEST_F(SourceRemovalTest, EveryIdentityFieldIsCompared) {
  // The file is untouched; the recorded status differs in exactly one field each time.
  struct Case {
    const char* field;
    std::function<void(struct stat&)> alter;
  };
  const Case cases[] = {
      {"device", [](struct stat& s) { s.st_dev += 1; }},
      {"inode", [](struct stat& s) { s.st_ino += 1; }},
      {"size", [](struct stat& s) { s.st_size += 1; }},
      {"modification seconds", [](struct stat& s) { s.st_mtim.tv_sec += 1; }},
      {"modification nanoseconds", [](struct stat& s) { s.st_mtim.tv_nsec = (s.st_mtim.tv_nsec + 1) % 1000000000; }},
      {"change seconds", [](struct stat& s) { s.st_ctim.tv_sec -= 1; }},
      {"change nanoseconds", [](struct stat& s) { s.st_ctim.tv_nsec = (s.st_ctim.tv_nsec + 1) % 1000000000; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    const std::string source = FreshSource();
    struct stat recorded = StatOf(source);
    c.alter(recorded);
    EXPECT_EQ(Remove(source, recorded), 1006u);
    EXPECT_TRUE(Exists(source));
  }
}

TEST_F(SourceRemovalTest, RefusesASymbolicLinkPutInTheSourcesPlace) {
  const std::string source = FreshSource();
  const struct stat recorded = StatOf(source);
  const std::string moved = source + ".moved";
  ASSERT_EQ(::rename(source.c_str(), moved.c_str()), 0);
  ASSERT_EQ(::symlink(moved.c_str(), source.c_str()), 0);

  EXPECT_EQ(Remove(source, recorded), 1920u);  // ELOOP from the no-follow open
  EXPECT_TRUE(S_ISLNK(StatOf(source).st_mode));
  EXPECT_TRUE(Exists(moved));
}

TEST_F(SourceRemovalTest, ReportsTheMappedErrnoWhenTheNameCannotBeOpened) {
  struct Case {
    const char* what;
    std::function<std::string(const std::string& source)> arrange;  // gives the path to remove
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"the source is gone", [](const std::string& source) {
         EXPECT_EQ(::unlink(source.c_str()), 0);
         return source;
       }, 2},
      {"its directory is gone", [](const std::string& source) {
         const std::string directory = std::filesystem::path(source).parent_path().string();
         EXPECT_EQ(::rename(directory.c_str(), (directory + ".old").c_str()), 0);
         return source;
       }, 2},
      {"its directory is a file", [](const std::string& source) { return source + "/inner.nsz"; }, 3},
      {"a directory sits at the name", [](const std::string& source) {
         EXPECT_EQ(::unlink(source.c_str()), 0);
         EXPECT_EQ(::mkdir(source.c_str(), 0700), 0);
         return source;
       }, 31},  // EISDIR has no code of its own
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = FreshSource();
    const struct stat recorded = StatOf(source);
    const std::string path = c.arrange(source);
    EXPECT_EQ(Remove(path, recorded), c.expected);
  }
}

TEST_F(SourceRemovalTest, KeepsASourceAnotherProcessHolds) {
  // The descriptor is deliberately left open in the child until it is released.
  struct Case {
    const char* what;
    std::function<bool(const std::string&)> hold;
  };
  const Case cases[] = {
      {"open for reading (a second converter reading it)",
       [](const std::string& path) { return ::open(path.c_str(), O_RDONLY) >= 0; }},
      {"open for writing (a download still running)",
       [](const std::string& path) { return ::open(path.c_str(), O_WRONLY) >= 0; }},
      {"an exclusive flock",
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_RDONLY);
         return fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
       }},
      {"a shared flock (a converter's input lock)",
       [](const std::string& path) {
         const int fd = ::open(path.c_str(), O_RDONLY);
         return fd >= 0 && ::flock(fd, LOCK_SH | LOCK_NB) == 0;
       }},
      {"a read lease whose holder lets go when asked (our open must not wait for that)",
       [](const std::string& path) {
         // Closing on the break notice ends the lease: an open that waited for it would succeed
         // and the source would be deleted under a program that was still using it a moment ago.
         static int leased_fd = -1;
         struct sigaction on_break {};
         on_break.sa_handler = [](int) { ::close(leased_fd); };
         ::sigaction(SIGIO, &on_break, nullptr);
         leased_fd = ::open(path.c_str(), O_RDONLY);
         return leased_fd >= 0 && ::fcntl(leased_fd, F_SETLEASE, F_RDLCK) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string source = FreshSource();
    const struct stat recorded = StatOf(source);
    BusyProcess other(source, c.hold);
    ASSERT_TRUE(other.Holding());

    EXPECT_EQ(Remove(source, recorded), 32u);
    EXPECT_TRUE(Exists(source));

    // Once the other process has gone, nothing of ours still holds the file either.
    other.Release();
    EXPECT_EQ(Remove(source, recorded), 0u);
    EXPECT_FALSE(Exists(source));
  }
}

TEST_F(SourceRemovalTest, KeepsTheSourceWhenTheDirectoryIsNotWritable) {
  ZORVA_REQUIRE_ROOT();

  // The file is nobody's own, so the open, the lock and the lease all succeed, and so does the
  // record in nobody's own recovery directory; only the directory, which nobody may search but
  // not write, refuses the move to the private name.
  const std::string source = FreshSource();
  const std::string directory = std::filesystem::path(source).parent_path().string();
  ASSERT_EQ(::chmod(scratch_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(directory.c_str(), 0755), 0);
  ASSERT_EQ(::chown(source.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
  for (const std::string& level : {state_.state_home() + "/zorva-nsz-converter", state_.recovery_dir()}) {
    ASSERT_EQ(::chown(level.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
  }
  const struct stat recorded = StatOf(source);

  const std::string code = test::RunInChild([&] { return std::to_string(Remove(source, recorded)); }, true);
  EXPECT_EQ(code, "5");  // EACCES
  EXPECT_TRUE(Exists(source));
}

TEST_F(SourceRemovalTest, KeepsASourceOnAReadOnlyFileSystem) {
  std::string reason;
  const std::unique_ptr<test::TmpfsMount> disk =
      test::TmpfsMount::Create(scratch_ / "readonly", "size=1m,mode=0700", &reason);
  if (!disk) GTEST_SKIP() << reason;
  const std::string source = disk->path() + "/Demo.nsz";
  WriteFile(source, "the bytes the conversion read");
  if (::mount(nullptr, disk->path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr) != 0) {
    GTEST_SKIP() << "cannot remount the tmpfs read-only: " << std::strerror(errno);
  }

  EXPECT_EQ(Remove(source, StatOf(source)), 19u);  // EROFS
  EXPECT_TRUE(Exists(source));
}

TEST(SourceRemovalWithoutLeaseSupport, ReportsNotSupported) {
  // procfs refuses leases with EINVAL. Our own thread's "comm" entry is a regular file we may
  // open for writing, lock and (were it allowed) lease; an O_PATH descriptor pins its inode so
  // the recorded identity stays valid without counting as an open of the file.
  const std::string path = "/proc/thread-self/comm";
  const UniqueFd pin(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!pin.IsOpen()) GTEST_SKIP() << "no " << path << ": " << std::strerror(errno);
  {
    const int probe = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (probe < 0) GTEST_SKIP() << "cannot open " << path << " for writing: " << std::strerror(errno);
    const int lease = ::fcntl(probe, F_SETLEASE, F_WRLCK);
    const int error = errno;
    if (lease == 0) ::fcntl(probe, F_SETLEASE, F_UNLCK);
    ::close(probe);
    if (lease == 0 || error != EINVAL) GTEST_SKIP() << "this kernel does not refuse leases on procfs with EINVAL";
  }
  struct stat recorded {};
  ASSERT_EQ(::fstat(pin.Get(), &recorded), 0);
  ASSERT_TRUE(S_ISREG(recorded.st_mode));

  EXPECT_EQ(Remove(path, recorded), 50u);
  EXPECT_TRUE(Exists(path));
}

}  // namespace
}  // namespace zorva
