// Storage behaviour under conditions this machine cannot produce for real: a FAT file system,
// a kernel or file system without renameat2, fstat and fsync failures, and races that need
// exact timing. This program passes its system calls through the shared fault-injection shim
// (tests/support/fault_injection.h, linked with --wrap, see the end of tests/CMakeLists.txt), so
// the storage code under test is the production code unchanged; every call goes to the system
// unless a test armed a hook for it.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>

#include "base/ascii.h"
#include "base/conversion_error.h"
#include "storage/paths.h"
#include "storage/publish.h"
#include "storage/recovery_record.h"
#include "storage/recovery_sweep.h"
#include "storage/temporary_output.h"
#include "tests/support/fault_injection.h"
#include "tests/support/storage_test_util.h"

// Only for resolving paths in the fixture without passing through the hook below.
extern "C" char* __real_realpath(const char* path, char* resolved);

namespace zorva {
namespace {

// What the armed wrappers do. Every hook is empty unless a test sets it.
struct Injection {
  // Before the real call: an errno to fail with instead, or 0 to go on.
  std::function<int(const std::string& path)> fstat_error;
  std::function<int(const std::string& path)> fsync_error;
  std::function<int()> renameat2_error;
  // Replace the result of the real call.
  std::function<int(struct statvfs* volume)> fstatvfs;
  std::function<int(int real_result, struct statfs* filesystem)> fstatfs;
  // Observers that run at a precise moment.
  std::function<void(const std::string& path)> after_fstat;
  std::function<void(const char* resolved)> after_realpath;
  std::function<void(const std::string& path)> before_flock;
  std::function<void(const std::string& path)> after_flock;
  std::function<void()> after_linkat;
  // "fsync <path>", "unlink <dir>/<name>", "rmdir <dir>/<name>" in call order, when logging.
  bool log = false;
  std::vector<std::string> events;
};
Injection injection;

using fault::Call;
using fault::PathOfDescriptor;

// Every wrapped call of this program passes through here; it only acts on what a test armed.
std::intptr_t Dispatch(fault::CallSite& site, const fault::Proceed& proceed) {
  switch (site.call) {
    case Call::Fstat: {
      if (injection.fstat_error) {
        if (const int error = injection.fstat_error(PathOfDescriptor(site.fd)); error != 0) {
          return fault::Fail(site, error);
        }
      }
      const std::intptr_t result = proceed();
      if (result == 0 && injection.after_fstat) injection.after_fstat(PathOfDescriptor(site.fd));
      return result;
    }
    case Call::Fstatvfs:
      if (injection.fstatvfs) return injection.fstatvfs(static_cast<struct statvfs*>(site.result));
      return proceed();
    case Call::Fstatfs: {
      const std::intptr_t result = proceed();
      if (injection.fstatfs) return injection.fstatfs(static_cast<int>(result), static_cast<struct statfs*>(site.result));
      return result;
    }
    case Call::Fsync: {
      const std::string path = PathOfDescriptor(site.fd);
      if (injection.log) injection.events.push_back("fsync " + path);
      if (injection.fsync_error) {
        if (const int error = injection.fsync_error(path); error != 0) return fault::Fail(site, error);
      }
      return proceed();
    }
    case Call::RenameAt2:
      if (injection.renameat2_error) return fault::Fail(site, injection.renameat2_error());
      return proceed();
    case Call::LinkAt: {
      const std::intptr_t result = proceed();
      if (result == 0 && injection.after_linkat) injection.after_linkat();
      return result;
    }
    case Call::Realpath: {
      const std::intptr_t result = proceed();
      if (result != 0 && injection.after_realpath) injection.after_realpath(reinterpret_cast<const char*>(result));
      return result;
    }
    case Call::Flock: {
      const std::string path = PathOfDescriptor(site.fd);
      if (injection.before_flock) injection.before_flock(path);
      const std::intptr_t result = proceed();
      if (result == 0 && injection.after_flock) injection.after_flock(path);
      return result;
    }
    case Call::UnlinkAt:
      if (injection.log) {
        injection.events.push_back(std::string(site.argument & AT_REMOVEDIR ? "rmdir " : "unlink ") +
                                   PathOfDescriptor(site.fd) + "/" + site.name);
      }
      return proceed();
    default:
      return proceed();
  }
}

const fault::ScopedHook dispatch(Dispatch);

}  // namespace
}  // namespace zorva

namespace zorva {
namespace {

using test::ErrorLine;
using test::Outcome;

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// Fails the first call that matches, then lets every later call through.
std::function<int(const std::string&)> FailOnce(std::function<bool(const std::string&)> matches, int error) {
  auto spent = std::make_shared<bool>(false);
  return [=](const std::string& path) {
    if (*spent || !matches(path)) return 0;
    *spent = true;
    return error;
  };
}

class Injected : public ::testing::Test {
 protected:
  void SetUp() override {
    char resolved[PATH_MAX];
    ASSERT_NE(__real_realpath(out_.path().c_str(), resolved), nullptr);
    canonical_ = resolved;
  }
  void TearDown() override { injection = Injection(); }

  std::string Output(const std::string& name = "Game.nsp") const { return out_ / name; }
  std::vector<std::string> Records() const { return test::ListDirectory(state_.recovery_dir()); }
  std::vector<std::string> TemporaryDirectories() const { return test::TemporaryDirectoriesIn(out_.path()); }
  bool IsData(const std::string& path) const {
    return path.rfind(canonical_ + "/.zorva-", 0) == 0 && EndsWith(path, ".tmp/data");
  }
  bool IsTemporaryDirectory(const std::string& path) const {
    return path.rfind(canonical_ + "/.zorva-", 0) == 0 && EndsWith(path, ".tmp");
  }
  bool IsRecord(const std::string& path) const { return EndsWith(path, ".journal"); }

  test::ScopedStateHome state_;
  test::TempDir out_;
  std::string canonical_;
};

// ---- The space check -----------------------------------------------------------------------

struct statvfs Volume(std::uint64_t available_blocks, unsigned long fragment, unsigned long block) {
  struct statvfs volume {};
  volume.f_blocks = available_blocks;  // a volume that reports no size is not checked at all
  volume.f_bavail = available_blocks;
  volume.f_frsize = fragment;
  volume.f_bsize = block;
  return volume;
}

void ReportVolume(const struct statvfs& volume) {
  injection.fstatvfs = [volume](struct statvfs* out) {
    *out = volume;
    return 0;
  };
}

void ReportFat() {
  injection.fstatfs = [](int, struct statfs* filesystem) {
    filesystem->f_type = 0x4D44;
    return 0;
  };
}

using SpaceCheckInjected = Injected;

TEST_F(SpaceCheckInjected, FatFamilyCapsTheFileSizeEvenWithRoomToSpare) {
  ReportFat();
  ReportVolume(Volume(1ull << 40, 4096, 4096));
  const std::uint64_t limit = 4294967295u;
  EXPECT_EQ(Outcome([&] { CheckOutputSpace(Output(), limit + 1, nullptr); }),
            ErrorLine(OutputWrite, 223, "The output exceeds this filesystem's file-size limit", limit + 1, limit));
  EXPECT_EQ(Outcome([&] { CheckOutputSpace(Output(), limit, nullptr); }), "ok");
  // The limit is tested before the space.
  ReportVolume(Volume(1, 4096, 4096));
  EXPECT_EQ(Outcome([&] { CheckOutputSpace(Output(), kMax, nullptr); }),
            ErrorLine(OutputWrite, 223, "The output exceeds this filesystem's file-size limit", kMax, limit));
}

TEST_F(SpaceCheckInjected, OtherFileSystemsAndAFailedFstatfsHaveNoSizeLimit) {
  ReportVolume(Volume(kMax / 4096, 4096, 4096));
  EXPECT_EQ(Outcome([&] { CheckOutputSpace(Output(), 1ull << 40, nullptr); }), "ok");
  injection.fstatfs = [](int, struct statfs* filesystem) {
    filesystem->f_type = 0x4D44;  // would be FAT, but the call failed
    errno = EIO;
    return -1;
  };
  EXPECT_EQ(Outcome([&] { CheckOutputSpace(Output(), 1ull << 40, nullptr); }), "ok");
}

TEST_F(SpaceCheckInjected, FileSystemsThatCannotTellTheirFreeSpaceAreTakenAsRoomy) {
  for (int error : {EINVAL, ENOSYS, EOPNOTSUPP}) {
    injection.fstatvfs = [error](struct statvfs*) {
      errno = error;
      return -1;
    };
    EXPECT_EQ(Outcome([&] { CheckOutputSpace(Output(), kMax, nullptr); }), "ok") << error;
    // ... but the FAT limit still applies.
    ReportFat();
    EXPECT_EQ(Outcome([&] { CheckOutputSpace(Output(), 4294967296u, nullptr); }),
              ErrorLine(OutputWrite, 223, "The output exceeds this filesystem's file-size limit", 4294967296u,
                        4294967295u));
    injection.fstatfs = nullptr;
  }
}

TEST_F(SpaceCheckInjected, OtherStatvfsFailuresAreReported) {
  const std::pair<int, std::string> cases[] = {
      {EIO, ErrorLine(OutputWrite, 1117, "Cannot check available disk space (errno 5)")},
      {EACCES, ErrorLine(AccessDenied, 5, "Cannot check available disk space (errno 13)")},
      {ENOENT, ErrorLine(OutputWrite, 2, "Cannot check available disk space (errno 2)")},
  };
  for (const auto& [error, expected] : cases) {
    injection.fstatvfs = [error = error](struct statvfs*) {
      errno = error;
      return -1;
    };
    EXPECT_EQ(Outcome([&] { CheckOutputSpace(Output(), 1, nullptr); }), expected);
  }
}

TEST_F(SpaceCheckInjected, ComputesAvailableBytesFromTheRightUnit) {
  struct Case {
    const char* name;
    struct statvfs volume;
    std::uint64_t available;
  };
  const Case cases[] = {
      {"fragment size", Volume(10, 1024, 65536), 10240},
      {"no fragment size: block size", Volume(10, 0, 4096), 40960},
      {"saturating product", Volume(1ull << 62, 8, 8), kMax},
      {"exactly the largest value", Volume(kMax, 1, 1), kMax},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportVolume(c.volume);
    EXPECT_EQ(Outcome([&] { CheckOutputSpace(Output(), c.available, nullptr); }), "ok");
    if (c.available != kMax) {
      EXPECT_EQ(Outcome([&] { CheckOutputSpace(Output(), c.available + 1, nullptr); }),
                ErrorLine(OutputWrite, 112, "There is not enough free space for the NSP", c.available + 1, c.available));
    }
  }
}

// The user cancels while the file system is being examined: the flag is seen before returning.
TEST_F(SpaceCheckInjected, CancellationDuringTheCheckIsReported) {
  CancelFlag cancel{false};
  injection.fstatvfs = [&](struct statvfs* volume) {
    cancel = true;
    *volume = Volume(1ull << 30, 4096, 4096);
    return 0;
  };
  EXPECT_EQ(Outcome([&] { CheckOutputSpace(Output(), 1, &cancel); }), "cancelled");
}

// ---- Creating the temporary output ---------------------------------------------------------

using TemporaryOutputInjected = Injected;

std::string CreateAndReport(const std::string& output, const CancelFlag* cancel = nullptr) {
  std::unique_ptr<TemporaryOutput> owner;
  std::string outcome = Outcome([&] { CreateTemporaryOutput(owner, output, cancel); });
  if (owner != nullptr) outcome += " (owner not empty)";
  return outcome;
}

TEST_F(TemporaryOutputInjected, StorageDirectorySwappedForALinkAfterResolutionIsRefused) {
  const std::string dir = out_ / "dir";
  const std::string aside = out_ / "aside";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  injection.after_realpath = [&](const char* resolved) {
    if (EndsWith(resolved, "/dir")) {
      ::rename(dir.c_str(), aside.c_str());
      ::symlink(aside.c_str(), dir.c_str());
    }
  };
  // Linux reports ENOTDIR for O_DIRECTORY | O_NOFOLLOW on a link.
  EXPECT_EQ(CreateAndReport(dir + "/Game.nsp"),
            ErrorLine(PathError, 3, "Cannot open the storage directory (errno 20)"));
  EXPECT_TRUE(test::ListDirectory(aside).empty());
  ::unlink(dir.c_str());
  ::rename(aside.c_str(), dir.c_str());
  EXPECT_EQ(Outcome([&] { CheckOutputSpace(dir + "/Game.nsp", 1, nullptr); }),
            ErrorLine(PathError, 3, "Cannot open the storage directory (errno 20)"));
}

TEST_F(TemporaryOutputInjected, IdentityFailuresAndWhatTheyLeave) {
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> failing_fstat;
    int nth_match;  // which matching fstat fails (1 = the first)
    std::string expected;
    bool leaves_temporary;  // the data file's identity is unknown: nothing can be proven ours
  };
  const Case cases[] = {
      {"output directory", [this](const std::string& p) { return p == canonical_; }, 1,
       ErrorLine(OutputWrite, 1117, "Cannot inspect the output directory (errno 5)"), false},
      {"data file, right after creation", [this](const std::string& p) { return IsData(p); }, 1,
       ErrorLine(RecoveryStorage, 1117, "Cannot inspect the temporary NSP (errno 5)"), true},
      {"temporary directory, for the record", [this](const std::string& p) { return IsTemporaryDirectory(p); }, 1,
       ErrorLine(RecoveryStorage, 1117, "Cannot record temporary file identity (errno 5)"), false},
      {"data file, for the record", [this](const std::string& p) { return IsData(p); }, 2,
       ErrorLine(RecoveryStorage, 1117, "Cannot record temporary file identity (errno 5)"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto seen = std::make_shared<int>(0);
    injection.fstat_error = [&, seen](const std::string& path) {
      return c.failing_fstat(path) && ++*seen == c.nth_match ? EIO : 0;
    };
    EXPECT_EQ(CreateAndReport(Output()), c.expected);
    injection.fstat_error = nullptr;
    const std::vector<std::string> left = TemporaryDirectories();
    if (c.leaves_temporary) {
      ASSERT_EQ(left.size(), 1u);
      EXPECT_EQ(test::ListDirectory(out_ / left[0]), std::vector<std::string>{"data"});
      ASSERT_EQ(Records().size(), 1u);
      // The record still is the reservation naming it, for the sweep to settle.
      const std::optional<RecoveryRecord> record = test::ReadRecordFile(state_.recovery_dir() + "/" + Records()[0]);
      ASSERT_TRUE(record.has_value());
      EXPECT_TRUE(IsReservation(*record));
      EXPECT_EQ(record->path, canonical_ + "/" + left[0]);
      std::filesystem::remove_all(out_ / left[0]);
      std::filesystem::remove_all(state_.recovery_dir() + "/" + Records()[0]);
    } else {
      EXPECT_TRUE(left.empty());
      EXPECT_TRUE(Records().empty());
    }
    EXPECT_TRUE(test::ListDirectory(out_.path()).empty());
  }
}

// Another process hard-links the data file between its creation and the identity check.
TEST_F(TemporaryOutputInjected, ASecondLinkToTheDataFileMakesTheIdentityUnusable) {
  bool linked = false;
  injection.after_fstat = [&](const std::string& path) {
    if (!linked && IsData(path)) {
      linked = true;
      test::RunInChild([&] { return std::to_string(::link(path.c_str(), (out_ / "stolen").c_str())); });
    }
  };
  EXPECT_EQ(CreateAndReport(Output()),
            ErrorLine(RecoveryStorage, 50, "Temporary file identity is unavailable (errno 95)"));
  EXPECT_TRUE(linked);
  // The temporary directory and its data name are gone; the other process's name stays.
  EXPECT_EQ(test::ListDirectory(out_.path()), std::vector<std::string>{"stolen"});
  EXPECT_TRUE(Records().empty());
}

// A start-up sweep of another instance gets to the brand-new, still empty record just before this
// conversion's own flock: it holds the record locked (and removes it), or it has already removed it
// and let go, so that the conversion's lock would hold a file without a name. Either is a name
// clash like any other: it costs an attempt (the first used to end the conversion with "Cannot
// lock the recovery record", the second could not happen while sweeps left empty records alone).
TEST_F(TemporaryOutputInjected, ARecordASweepGetsToFirstCostsOnlyAnAttempt) {
  for (const bool still_held : {true, false}) {
    SCOPED_TRACE(still_held ? "the sweep holds it" : "the sweep removed it");
    std::unique_ptr<test::FlockHolder> sweep;
    std::string locked_first;
    bool armed = true;  // disarmed first, so the holder's own flock does not come back here
    injection.before_flock = [&](const std::string& path) {
      if (!armed || !IsRecord(path)) return;
      armed = false;
      locked_first = path.substr(path.rfind('/') + 1);
      if (still_held) {
        sweep = std::make_unique<test::FlockHolder>(path);
      } else {
        const fault::PassThrough sweep_untouched;
        SweepRecoveryLeftovers();
      }
    };
    std::unique_ptr<TemporaryOutput> owner;
    EXPECT_EQ(Outcome([&] { CreateTemporaryOutput(owner, Output(), nullptr); }), "ok");
    ASSERT_FALSE(locked_first.empty());
    if (still_held) {
      ASSERT_TRUE(sweep && sweep->locked());
    }
    // The empty record is gone, either way; the conversion goes on under the next name.
    ASSERT_EQ(Records().size(), 1u);
    EXPECT_NE(Records()[0], locked_first);
    EXPECT_EQ(TemporaryDirectories(),
              std::vector<std::string>{TemporaryDirectoryNameFor(Records()[0].substr(0, 32))});
    owner.reset();
    sweep.reset();
    EXPECT_TRUE(test::ListDirectory(out_.path()).empty());
    EXPECT_TRUE(Records().empty());
  }
}

TEST_F(TemporaryOutputInjected, FlushesTheRecordThenEachNewNameInOrder) {
  injection.log = true;
  std::unique_ptr<TemporaryOutput> owner;
  CreateTemporaryOutput(owner, Output(), nullptr);
  std::vector<std::string> flushed;
  for (const std::string& event : injection.events) {
    if (event.rfind("fsync ", 0) == 0) flushed.push_back(event.substr(6));
  }
  // The reservation and its name, before the directory exists; then the identities, and the
  // new names.
  ASSERT_EQ(flushed.size(), 5u);
  EXPECT_TRUE(IsRecord(flushed[0])) << flushed[0];
  EXPECT_EQ(flushed[1], state_.recovery_dir());
  EXPECT_TRUE(IsRecord(flushed[2])) << flushed[2];
  EXPECT_TRUE(IsTemporaryDirectory(flushed[3])) << flushed[3];
  EXPECT_EQ(flushed[4], canonical_);

  // Destruction: data, directory, a flush of the output directory, and only then the record.
  injection.events.clear();
  owner.reset();
  ASSERT_EQ(injection.events.size(), 5u);
  EXPECT_TRUE(injection.events[0].rfind("unlink " + canonical_ + "/.zorva-", 0) == 0) << injection.events[0];
  EXPECT_TRUE(EndsWith(injection.events[0], ".tmp/data"));
  EXPECT_TRUE(injection.events[1].rfind("rmdir " + canonical_ + "/.zorva-", 0) == 0) << injection.events[1];
  EXPECT_EQ(injection.events[2], "fsync " + canonical_);
  EXPECT_TRUE(injection.events[3].rfind("unlink " + state_.recovery_dir() + "/", 0) == 0) << injection.events[3];
  EXPECT_EQ(injection.events[4], "fsync " + state_.recovery_dir());
}

TEST_F(TemporaryOutputInjected, FlushFailuresDuringCreationLeaveNothing) {
  struct Case {
    const char* name;
    std::function<bool(const std::string&)> matches;
    std::string expected;
  };
  const Case cases[] = {
      {"record", [this](const std::string& p) { return IsRecord(p); },
       ErrorLine(RecoveryStorage, 1117, "Cannot flush the recovery record (errno 5)")},
      {"temporary directory", [this](const std::string& p) { return IsTemporaryDirectory(p); },
       ErrorLine(RecoveryStorage, 1117, "Cannot make temporary output recovery durable (errno 5)")},
      {"output directory", [this](const std::string& p) { return p == canonical_; },
       ErrorLine(RecoveryStorage, 1117, "Cannot make temporary output recovery durable (errno 5)")},
      {"recovery directory", [this](const std::string& p) { return p == state_.recovery_dir(); },
       ErrorLine(RecoveryStorage, 1117, "Cannot make temporary output recovery durable (errno 5)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    injection.fsync_error = FailOnce(c.matches, EIO);
    EXPECT_EQ(CreateAndReport(Output()), c.expected);
    EXPECT_TRUE(test::ListDirectory(out_.path()).empty());
    EXPECT_TRUE(Records().empty());
  }
}

// Cancelling while the record is being written: nothing in the output folder, nothing in the
// recovery directory.
TEST_F(TemporaryOutputInjected, CancellingWhileTheRecordIsWrittenLeavesNothing) {
  CancelFlag cancel{false};
  injection.after_fstat = [&](const std::string& path) {
    if (IsTemporaryDirectory(path)) cancel = true;  // the user presses Cancel right now
  };
  EXPECT_EQ(CreateAndReport(Output(), &cancel), "cancelled");
  EXPECT_TRUE(test::ListDirectory(out_.path()).empty());
  EXPECT_TRUE(Records().empty());
}

// ---- Publishing ----------------------------------------------------------------------------

using PublishInjected = Injected;

TEST_F(PublishInjected, LinkFallbackWhenRenameat2Unsupported) {
  for (int error : {ENOSYS, EINVAL, EOPNOTSUPP}) {
    SCOPED_TRACE(error);
    test::TempDir out;
    test::WriteFile(out / "Game.nsp", "first");
    test::WriteFile(out / "Game (1).nsp", "second");
    injection.renameat2_error = [error] { return error; };
    std::unique_ptr<TemporaryOutput> owner;
    CreateTemporaryOutput(owner, out / "Game.nsp", nullptr);
    test::WriteAll(owner->DataFileDescriptor(), "converted");
    EXPECT_EQ(PublishTemporaryOutput(*owner, out / "Game.nsp", true, nullptr),
              out / "Game (2).nsp");
    // "data" stays a second name of the NSP until the handle goes: it is unlinked only once
    // closed, which a FUSE driver needs.
    EXPECT_EQ(test::StatOf(out / "Game (2).nsp").st_nlink, 2u);
    owner.reset();
    EXPECT_EQ(test::ListDirectory(out.path()), (std::vector<std::string>{"Game (1).nsp", "Game (2).nsp", "Game.nsp"}));
    EXPECT_EQ(test::ReadFile(out / "Game.nsp"), "first");
    EXPECT_EQ(test::ReadFile(out / "Game (1).nsp"), "second");
    EXPECT_EQ(test::ReadFile(out / "Game (2).nsp"), "converted");
    EXPECT_EQ(test::StatOf(out / "Game (2).nsp").st_nlink, 1u);

    // Without numbering the fallback refuses just the same.
    CreateTemporaryOutput(owner, out / "Game.nsp", nullptr);
    EXPECT_EQ(Outcome([&] { PublishTemporaryOutput(*owner, out / "Game.nsp", false, nullptr); }),
              ErrorLine(OutputName, 183, "The output file already exists (errno 17)"));
    owner.reset();
    EXPECT_EQ(test::ListDirectory(out.path()).size(), 3u);
    EXPECT_EQ(test::ReadFile(out / "Game.nsp"), "first");
  }
  EXPECT_TRUE(Records().empty());
}

TEST_F(PublishInjected, LinkFallbackErrorsCountAsPublishingErrors) {
  injection.renameat2_error = [] { return ENOSYS; };
  // 255 bytes: it fits, but once taken its numbered variants do not.
  const std::string name = std::string(251, 'n') + ".nsp";
  std::unique_ptr<TemporaryOutput> owner;
  CreateTemporaryOutput(owner, Output(name), nullptr);
  test::WriteFile(Output(name), "taken meanwhile");
  EXPECT_EQ(Outcome([&] { PublishTemporaryOutput(*owner, Output(name), true, nullptr); }),
            ErrorLine(OutputWrite, 206, "Cannot publish the completed NSP (errno 36)"));
  owner.reset();
  EXPECT_EQ(test::ListDirectory(out_.path()), std::vector<std::string>{name});
  EXPECT_EQ(test::ReadFile(Output(name)), "taken meanwhile");
}

TEST_F(PublishInjected, AFailedFlushBeforeTheRenamePublishesNothing) {
  std::unique_ptr<TemporaryOutput> owner;
  CreateTemporaryOutput(owner, Output(), nullptr);
  test::WriteAll(owner->DataFileDescriptor(), "converted");
  injection.fsync_error = FailOnce([this](const std::string& p) { return IsData(p); }, EIO);
  EXPECT_EQ(Outcome([&] { PublishTemporaryOutput(*owner, Output(), true, nullptr); }),
            ErrorLine(OutputWrite, 1117, "Cannot flush the completed NSP (errno 5)"));
  owner.reset();
  EXPECT_TRUE(test::ListDirectory(out_.path()).empty());
  EXPECT_TRUE(Records().empty());
}

// The user cancels just after the content was flushed, before any name points to it.
TEST_F(PublishInjected, CancellingAfterTheFlushBeforeTheRenameLeavesNothing) {
  std::unique_ptr<TemporaryOutput> owner;
  CreateTemporaryOutput(owner, Output(), nullptr);
  test::WriteAll(owner->DataFileDescriptor(), "converted");
  CancelFlag cancel{false};
  injection.fsync_error = [&](const std::string& path) {
    if (IsData(path)) cancel = true;
    return 0;
  };
  EXPECT_EQ(Outcome([&] { PublishTemporaryOutput(*owner, Output(), true, &cancel); }), "cancelled");
  owner.reset();
  EXPECT_TRUE(test::ListDirectory(out_.path()).empty());
  EXPECT_TRUE(Records().empty());
}

// After the rename the NSP is published whatever the flushes say; a failure is kept as the
// publish sync code, and the record stays for the next sweep, which then removes it.
TEST_F(PublishInjected, FlushFailuresAfterTheRenameAreKeptAsTheSyncCode) {
  struct Case {
    const char* name;
    std::function<int(const std::string& path)> fsync_error;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"data file", [this](const std::string& p) { return IsData(p) || EndsWith(p, "/Game.nsp") ? EIO : 0; }, 1117},
      {"output directory", [this](const std::string& p) { return p == canonical_ ? ENOSPC : 0; }, 112},
      {"both: the first one counts",
       [this](const std::string& p) { return EndsWith(p, "/Game.nsp") ? EIO : p == canonical_ ? ENOSPC : 0; }, 1117},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TemporaryOutput> owner;
    CreateTemporaryOutput(owner, Output(), nullptr);
    test::WriteAll(owner->DataFileDescriptor(), "converted");
    // The flush before the rename (of "data") must pass; only the ones after it fail.
    injection.fsync_error = [&, renamed = std::make_shared<bool>(false)](const std::string& path) {
      if (EndsWith(path, "/Game.nsp")) *renamed = true;
      return *renamed || path == canonical_ ? c.fsync_error(path) : 0;
    };
    EXPECT_EQ(PublishTemporaryOutput(*owner, Output(), true, nullptr), Output());
    injection.fsync_error = nullptr;
    EXPECT_EQ(owner->PublishSyncCode(), c.code);
    owner.reset();
    EXPECT_EQ(test::ListDirectory(out_.path()), std::vector<std::string>{"Game.nsp"});
    EXPECT_EQ(test::ReadFile(out_ / "Game.nsp"), "converted");
    EXPECT_EQ(Records().size(), 1u);
    SweepRecoveryLeftovers();
    EXPECT_TRUE(Records().empty());
    EXPECT_EQ(test::ReadFile(out_ / "Game.nsp"), "converted");
    ::unlink((out_ / "Game.nsp").c_str());
  }
}

// ---- Crashes at points only a hook can reach -----------------------------------------------

using CrashInjected = Injected;

// The conversion is killed after publishing through the link fallback, before "data" was
// unlinked: the published file has two names until the sweep removes the extra one.
TEST_F(CrashInjected, KilledBetweenLinkAndUnlinkKeepsThePublishedNsp) {
  const std::string content = test::PatternBytes(5 * 1024 * 1024, 3);
  test::ChildProcess child([&](test::Channel& channel) {
    injection.renameat2_error = [] { return ENOSYS; };
    injection.after_linkat = [&] {
      channel.Send("linked");
      channel.Receive(-1);
    };
    std::unique_ptr<TemporaryOutput> owner;
    CreateTemporaryOutput(owner, Output(), nullptr);
    test::WriteAll(owner->DataFileDescriptor(), content);
    PublishTemporaryOutput(*owner, Output(), true, nullptr);
    return 0;
  });
  ASSERT_EQ(child.channel().Receive(), std::optional<std::string>("linked"));
  child.Signal(SIGKILL);
  child.Wait();
  EXPECT_EQ(test::StatOf(out_ / "Game.nsp").st_nlink, 2u);
  ASSERT_EQ(TemporaryDirectories().size(), 1u);
  ASSERT_EQ(Records().size(), 1u);

  SweepRecoveryLeftovers();
  EXPECT_EQ(test::ListDirectory(out_.path()), std::vector<std::string>{"Game.nsp"});
  EXPECT_EQ(test::StatOf(out_ / "Game.nsp").st_nlink, 1u);
  EXPECT_EQ(test::ReadFile(out_ / "Game.nsp"), content);
  EXPECT_TRUE(Records().empty());
}

// Killed before the record holds the identities. Right after its creation it is still empty
// and protects nothing, so the sweep removes it; once its directory may exist it is a complete
// reservation naming that directory, which holds at most an empty "data", and the sweep removes
// both by name, place and shape. A finished NSP beside them survives.
TEST_F(CrashInjected, KilledBeforeTheIdentitiesAreRecordedLeavesOnlyWhatTheRecordNames) {
  struct Case {
    const char* name;
    bool stop_after_lock;  // else: after the data file exists, just before the identities are written
    std::size_t temporary_directories;
  };
  const Case cases[] = {{"right after the record was created and locked", true, 0},
                        {"with the data file made, before the identities are written", false, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(out_ / "Done.nsp", "finished earlier");
    test::ChildProcess child([&](test::Channel& channel) {
      const auto stop = [&] {
        channel.Send("stopped");
        channel.Receive(-1);
      };
      if (c.stop_after_lock) {
        injection.after_flock = [&](const std::string& path) {
          if (IsRecord(path)) stop();
        };
      } else {
        injection.after_fstat = [&](const std::string& path) {
          if (IsTemporaryDirectory(path)) stop();
        };
      }
      std::unique_ptr<TemporaryOutput> owner;
      CreateTemporaryOutput(owner, Output(), nullptr);
      return 0;
    });
    ASSERT_EQ(child.channel().Receive(), std::optional<std::string>("stopped"));
    child.Signal(SIGKILL);
    child.Wait();
    ASSERT_EQ(Records().size(), 1u);
    const std::string record = state_.recovery_dir() + "/" + Records()[0];
    ASSERT_EQ(TemporaryDirectories().size(), c.temporary_directories);
    if (c.stop_after_lock) {
      EXPECT_EQ(test::StatOf(record).st_size, 0);
    } else {
      const std::optional<RecoveryRecord> reservation = test::ReadRecordFile(record);
      ASSERT_TRUE(reservation.has_value());
      EXPECT_TRUE(IsReservation(*reservation));
      EXPECT_EQ(reservation->path, canonical_ + "/" + TemporaryDirectories()[0]);
      EXPECT_EQ(test::ListDirectory(out_ / TemporaryDirectories()[0]), std::vector<std::string>{"data"});
      EXPECT_EQ(test::StatOf(out_ / TemporaryDirectories()[0] + "/data").st_size, 0);
    }

    SweepRecoveryLeftovers();
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(TemporaryDirectories().empty());
    EXPECT_EQ(test::ReadFile(out_ / "Done.nsp"), "finished earlier");

    std::filesystem::remove_all(out_.path());
    ::mkdir(out_.path().c_str(), 0755);
    std::filesystem::remove_all(state_.recovery_dir());
    state_.CreateRecoveryDir();
  }
}

// ---- The sweep's own ordering --------------------------------------------------------------

using SweepInjected = Injected;

TEST_F(SweepInjected, FlushesTheOutputDirectoryBeforeTheRecordGoes) {
  test::LeaveAKilledConversion(out_ / "Game.nsp", 2 * 1024 * 1024);
  ASSERT_EQ(Records().size(), 1u);
  const std::string record = Records()[0];
  const std::string temporary = ".zorva-" + record.substr(0, 32) + ".tmp";

  // The flush of the output directory fails: the leftover is gone but the record stays...
  injection.fsync_error = FailOnce([this](const std::string& p) { return p == canonical_; }, EIO);
  SweepRecoveryLeftovers();
  EXPECT_TRUE(TemporaryDirectories().empty());
  EXPECT_EQ(Records(), std::vector<std::string>{record});

  // ... and goes at the next start, once the directory is known to be gone.
  injection.log = true;
  SweepRecoveryLeftovers();
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(injection.events,
            (std::vector<std::string>{"unlink " + state_.recovery_dir() + "/" + record, "fsync " + state_.recovery_dir()}));
}

TEST_F(SweepInjected, RemovesInTheOrderThatKeepsARecordForWhateverIsLeft) {
  test::LeaveAKilledConversion(out_ / "Game.nsp", 2 * 1024 * 1024);
  ASSERT_EQ(Records().size(), 1u);
  const std::string record = Records()[0];
  const std::string temporary = canonical_ + "/.zorva-" + record.substr(0, 32) + ".tmp";
  injection.log = true;
  SweepRecoveryLeftovers();
  EXPECT_EQ(injection.events, (std::vector<std::string>{
                                  "unlink " + temporary + "/data",
                                  "rmdir " + canonical_ + "/.zorva-" + record.substr(0, 32) + ".tmp",
                                  "fsync " + canonical_,
                                  "unlink " + state_.recovery_dir() + "/" + record,
                                  "fsync " + state_.recovery_dir(),
                              }));
}

}  // namespace
}  // namespace zorva
