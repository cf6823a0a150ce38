// Source removal with its fcntl and fsync calls passing through the shared fault-injection shim
// (tests/support/fault_injection.h, linked with --wrap, see the end of tests/CMakeLists.txt):
// a hook sets the cancel flag, breaks the lease with a real open, swaps the name, or makes one
// lease call fail at an exact step. Conditions no real file system here can stage on demand.
#include "storage/source_removal.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fault_injection.h"
#include "tests/support/files.h"
#include "tests/support/storage_test_util.h"

namespace {

struct FcntlCall {
  int command;
  long argument;
};

// What the wrappers do while a test is running; inactive outside the call under test.
struct Injection {
  bool active = false;
  // The next `fail_times` calls with this command (and, when not -1, this argument) fail with
  // fail_errno without reaching the kernel.
  int fail_command = -1;
  long fail_argument = -1;
  int fail_errno = 0;
  int fail_times = 0;
  std::function<void()> after_lease_taken;
  std::function<void(int check)> before_lease_check;  // check counts from 1
  std::function<void(int fd)> before_fsync;
  int lease_checks = 0;
  std::vector<FcntlCall> calls;
};

Injection injection;

using zorva::fault::Call;

// Every wrapped call of this program passes through here; only fcntl and fsync calls made while
// a removal runs are watched.
std::intptr_t Dispatch(zorva::fault::CallSite& site, const zorva::fault::Proceed& proceed) {
  if (!injection.active) return proceed();
  if (site.call == Call::Fsync) {
    if (injection.before_fsync) {
      injection.active = false;
      injection.before_fsync(site.fd);
      injection.active = true;
    }
    return proceed();
  }
  if (site.call != Call::Fcntl) return proceed();
  const int command = static_cast<int>(site.argument);
  const long value = site.value;
  injection.calls.push_back({command, value});
  if (injection.fail_times > 0 && command == injection.fail_command &&
      (injection.fail_argument == -1 || injection.fail_argument == value)) {
    --injection.fail_times;
    return zorva::fault::Fail(site, injection.fail_errno);
  }
  injection.active = false;  // hooks run unobserved
  if (command == F_GETLEASE && injection.before_lease_check) injection.before_lease_check(++injection.lease_checks);
  const std::intptr_t result = proceed();
  const int saved_errno = errno;
  if (command == F_SETLEASE && value == F_WRLCK && result == 0 && injection.after_lease_taken) {
    injection.after_lease_taken();
  }
  injection.active = true;
  errno = saved_errno;
  return result;
}

const zorva::fault::ScopedHook dispatch(Dispatch);

}  // namespace

namespace zorva {
namespace {

using test::Exists;
using test::ReadFile;
using test::WriteFile;

bool SigioBlocked() {
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  return ::sigismember(&mask, SIGIO) == 1;
}

bool SigioPending() {
  sigset_t pending;
  ::sigpending(&pending);
  return ::sigismember(&pending, SIGIO) == 1;
}

class SourceRemovalInjected : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_.emplace();
    source_ = *directory_ / "Demo.nsz";
    WriteFile(source_, "the bytes the conversion read");
    ASSERT_EQ(::lstat(source_.c_str(), &recorded_), 0);
    state_.CreateRecoveryDir();  // as the conversion left it
    injection = Injection{};
  }

  void TearDown() override {
    injection = Injection{};
    directory_.reset();
  }

  // A fresh directory and source for the next case of a table.
  void Restart() {
    TearDown();
    SetUp();
  }

  // Calls the removal with the wrappers armed and checks the thread's signal state survived.
  std::uint32_t Remove(const CancelFlag* cancel = nullptr) {
    const bool blocked_before = SigioBlocked();
    injection.active = true;
    const std::uint32_t code = RemoveSourceFile(source_, recorded_, cancel);
    injection.active = false;
    EXPECT_EQ(SigioBlocked(), blocked_before) << "the SIGIO mask was not restored";
    EXPECT_FALSE(SigioPending()) << "a lease-break SIGIO was left pending";
    return code;
  }

  bool LeaseReleasedAfterTaken() const {
    bool taken = false;
    for (const FcntlCall& call : injection.calls) {
      if (call.command != F_SETLEASE) continue;
      if (call.argument == F_WRLCK) taken = true;
      if (call.argument == F_UNLCK && taken) return true;
    }
    return false;
  }

  bool LeaseRequested() const {
    for (const FcntlCall& call : injection.calls) {
      if (call.command == F_SETLEASE && call.argument == F_WRLCK) return true;
    }
    return false;
  }

  test::ScopedStateHome state_;
  std::optional<test::TempDir> directory_;
  std::string source_;
  struct stat recorded_ {};
};

TEST_F(SourceRemovalInjected, CancelBetweenLeaseAndRecheckKeepsTheSource) {
  CancelFlag cancel{false};
  injection.after_lease_taken = [&] { cancel = true; };

  EXPECT_EQ(Remove(&cancel), 1223u);
  EXPECT_TRUE(Exists(source_));
  EXPECT_TRUE(LeaseReleasedAfterTaken());
}

TEST_F(SourceRemovalInjected, LeaseSetupFailuresKeepTheSource) {
  struct Case {
    const char* what;
    int command;
    long argument;
    int error;
    int times;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"file system without lease support", F_SETLEASE, F_WRLCK, EINVAL, 1, 50},
      {"another descriptor is open somewhere", F_SETLEASE, F_WRLCK, EAGAIN, 1, 32},
      {"lease refused to a non-owner", F_SETLEASE, F_WRLCK, EACCES, 1, 5},
      {"thread owner refused", F_SETOWN_EX, -1, EINVAL, 1, 50},
      {"signal choice refused", F_SETSIG, -1, EINVAL, 1, 50},
      {"signal choice fails otherwise", F_SETSIG, -1, EBADF, 1, 31},
      // Interrupted calls are repeated, not reported.
      {"lease interrupted twice", F_SETLEASE, F_WRLCK, EINTR, 2, 0},
      {"owner interrupted", F_SETOWN_EX, -1, EINTR, 1, 0},
      {"lease check interrupted", F_GETLEASE, -1, EINTR, 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    injection.fail_command = c.command;
    injection.fail_argument = c.argument;
    injection.fail_errno = c.error;
    injection.fail_times = c.times;

    EXPECT_EQ(Remove(), c.expected);
    EXPECT_EQ(injection.fail_times, 0) << "the injected failure was never reached";
    EXPECT_EQ(Exists(source_), c.expected != 0);
  }
}

TEST_F(SourceRemovalInjected, AnOpenWhileTheLeaseIsHeldKeepsTheSource) {
  // The open breaks the lease for real: the kernel queues SIGIO to the removing thread, and
  // the lease check just before the re-check (1) or just before the unlink (2) must notice.
  for (int breaking_check : {1, 2}) {
    SCOPED_TRACE(breaking_check);
    Restart();
    int open_errno = 0;
    bool signal_queued = false;
    injection.before_lease_check = [&](int check) {
      if (check != breaking_check) return;
      const int fd = ::open(source_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      open_errno = fd < 0 ? errno : 0;
      if (fd >= 0) ::close(fd);
      signal_queued = SigioPending();
    };

    EXPECT_EQ(Remove(), 32u);
    EXPECT_EQ(open_errno, EWOULDBLOCK) << "the open did not meet a held lease";
    EXPECT_TRUE(signal_queued) << "the lease break was not signalled to the removing thread";
    EXPECT_TRUE(Exists(source_));
  }
}

TEST_F(SourceRemovalInjected, TheNameIsCheckedAgainAfterTheLease) {
  struct Case {
    const char* what;
    std::function<void(const std::string& source)> swap;
    std::uint32_t expected;
    std::function<void(const std::string& source)> check;  // what must be left behind
  };
  const auto original_moved = [](const std::string& source) {
    EXPECT_EQ(ReadFile(source + ".moved"), "the bytes the conversion read");
  };
  const Case cases[] = {
      {"another file renamed over the name",
       [](const std::string& source) {
         WriteFile(source + ".other", "someone else's file");
         ASSERT_EQ(::rename((source + ".other").c_str(), source.c_str()), 0);
       },
       1006, [](const std::string& source) { EXPECT_EQ(ReadFile(source), "someone else's file"); }},
      {"the source moved away and a link put in its place",
       [](const std::string& source) {
         ASSERT_EQ(::rename(source.c_str(), (source + ".moved").c_str()), 0);
         ASSERT_EQ(::symlink((source + ".moved").c_str(), source.c_str()), 0);
       },
       1006,
       [&](const std::string& source) {
         struct stat link {};
         EXPECT_EQ(::lstat(source.c_str(), &link), 0);
         EXPECT_TRUE(S_ISLNK(link.st_mode));
         original_moved(source);
       }},
      {"the source moved away",
       [](const std::string& source) { ASSERT_EQ(::rename(source.c_str(), (source + ".moved").c_str()), 0); },
       2, original_moved},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Restart();
    injection.after_lease_taken = [&] { c.swap(source_); };

    EXPECT_EQ(Remove(), c.expected);
    EXPECT_TRUE(LeaseReleasedAfterTaken());
    c.check(source_);
  }
}

TEST_F(SourceRemovalInjected, TheDirectoryIsFlushedAfterTheUnlink) {
  struct stat directory_status {};
  ASSERT_EQ(::stat(directory_->path().c_str(), &directory_status), 0);
  bool flushed_after_unlink = false;
  injection.before_fsync = [&](int fd) {
    struct stat synced {};
    if (::fstat(fd, &synced) == 0 && synced.st_dev == directory_status.st_dev &&
        synced.st_ino == directory_status.st_ino && !Exists(source_)) {
      flushed_after_unlink = true;
    }
  };

  EXPECT_EQ(Remove(), 0u);
  EXPECT_FALSE(Exists(source_));
  EXPECT_TRUE(flushed_after_unlink);
  EXPECT_TRUE(LeaseRequested()) << "the fcntl wrapper saw no lease: injection is not in effect";
}

}  // namespace
}  // namespace zorva
