#include "storage/temporary_output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/statvfs.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>

#include "base/conversion_error.h"
#include "storage/recovery_record.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

using test::ErrorLine;
using test::Outcome;

class TemporaryOutputTest : public ::testing::Test {
 protected:
  std::string OutputPath(const std::string& name = "Game.nsp") const { return out_ / name; }
  std::vector<std::string> TemporaryDirectories() const { return test::TemporaryDirectoriesIn(out_.path()); }
  std::vector<std::string> Records() const { return test::ListDirectory(state_.recovery_dir()); }

  test::ScopedStateHome state_;
  test::TempDir out_;
};

// ---- Free space and the file-size limit ------------------------------------------------

TEST_F(TemporaryOutputTest, SpaceCheckUsesTheRealFreeSpaceOfAFullFileSystem) {
  std::string reason;
  auto disk = test::TmpfsMount::Create(out_ / "small", "size=1m", &reason);
  if (!disk) GTEST_SKIP() << reason;
  // Most of the disk is taken.
  test::WriteFile(disk->path() + "/other", std::string(700 * 1024, 'x'));
  struct statvfs volume {};
  ASSERT_EQ(::statvfs(disk->path().c_str(), &volume), 0);
  const std::uint64_t available = volume.f_bavail * volume.f_frsize;
  ASSERT_LT(available, 400u * 1024);

  const std::string output = disk->path() + "/Game.nsp";
  EXPECT_EQ(Outcome([&] { CheckOutputSpace(output, available + 1, nullptr); }),
            ErrorLine(OutputWrite, 112, "There is not enough free space for the NSP", available + 1, available));
  EXPECT_EQ(Outcome([&] { CheckOutputSpace(output, 1024 * 1024, nullptr); }),
            ErrorLine(OutputWrite, 112, "There is not enough free space for the NSP", 1024 * 1024, available));
  // Exactly the free space fits; nothing is reserved or created by the check.
  EXPECT_EQ(Outcome([&] { CheckOutputSpace(output, available, nullptr); }), "ok");
  EXPECT_EQ(Outcome([&] { CheckOutputSpace(output, 0, nullptr); }), "ok");
  EXPECT_EQ(test::ListDirectory(disk->path()), std::vector<std::string>{"other"});
}

TEST_F(TemporaryOutputTest, SpaceCheckReportsPathFailures) {
  test::WriteFile(out_ / "file", "x");
  struct Case {
    std::string path;
    std::string expected;
  };
  const Case cases[] = {
      {out_ / "missing/Game.nsp", ErrorLine(PathError, 2, "Cannot resolve the storage directory (errno 2)")},
      {out_ / "file/Game.nsp", ErrorLine(PathError, 3, "Cannot open the storage directory (errno 20)")},
      {out_ / "Game.nsp/", ErrorLine(PathError, 123, "A file name is required")},
      {out_ / "sub/..", ErrorLine(PathError, 123, "A file name is required")},
      {"", ErrorLine(PathError, 123, "A file path is required")},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome([&] { CheckOutputSpace(c.path, 1, nullptr); }), c.expected) << c.path;
    std::unique_ptr<TemporaryOutput> owner;
    EXPECT_EQ(Outcome([&] { CreateTemporaryOutput(owner, c.path, nullptr); }), c.expected) << c.path;
    EXPECT_EQ(owner, nullptr);
  }
  EXPECT_TRUE(TemporaryDirectories().empty());
}

TEST_F(TemporaryOutputTest, PermissionRefusalsBecomeAccessDenied) {
  ZORVA_REQUIRE_ROOT();
  // Root-owned: "closed" cannot be searched by nobody, "unreadable" cannot be listed.
  ASSERT_EQ(::mkdir((out_ / "closed").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((out_ / "closed/sub").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((out_ / "unreadable").c_str(), 0311), 0);
  const std::pair<std::string, std::string> cases[] = {
      {out_ / "closed/sub/Game.nsp", ErrorLine(AccessDenied, 5, "Cannot resolve the storage directory (errno 13)")},
      {out_ / "unreadable/Game.nsp", ErrorLine(AccessDenied, 5, "Cannot open the storage directory (errno 13)")},
  };
  for (const auto& [path, expected] : cases) {
    const std::string& checked = path;  // clang 14 lambdas cannot capture a structured binding
    const std::string result = test::RunInChild(
        [&] { return Outcome([&] { CheckOutputSpace(checked, 1, nullptr); }); }, true);
    EXPECT_EQ(result, expected) << path;
  }
}

TEST_F(TemporaryOutputTest, SpaceCheckHonoursTheCancelFlag) {
  CancelFlag cancel{true};
  EXPECT_EQ(Outcome([&] { CheckOutputSpace(OutputPath(), 1, &cancel); }), "cancelled");
  // Even a path that would fail is not looked at once the flag is set.
  EXPECT_EQ(Outcome([&] { CheckOutputSpace(out_ / "missing/x.nsp", 1, &cancel); }), "cancelled");
  std::unique_ptr<TemporaryOutput> owner;
  EXPECT_EQ(Outcome([&] { CreateTemporaryOutput(owner, OutputPath(), &cancel); }), "cancelled");
  EXPECT_EQ(owner, nullptr);
  EXPECT_TRUE(TemporaryDirectories().empty());
  EXPECT_FALSE(test::Exists(state_.recovery_dir()));
}

// ---- Creation ------------------------------------------------------------------------

std::vector<unsigned char> FileBytes(const std::string& path) {
  const std::string content = test::ReadFile(path);
  return std::vector<unsigned char>(content.begin(), content.end());
}

bool IsCloseOnExec(int fd) { return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0; }

TEST_F(TemporaryOutputTest, CreatesTheTemporaryDirectoryDataFileAndADurableLockedRecord) {
  std::unique_ptr<TemporaryOutput> owner;
  CreateTemporaryOutput(owner, OutputPath(), nullptr);
  ASSERT_NE(owner, nullptr);

  const std::vector<std::string> temporaries = TemporaryDirectories();
  ASSERT_EQ(temporaries.size(), 1u);
  const std::string temporary = temporaries[0];
  ASSERT_TRUE(IsTemporaryDirectoryName(temporary)) << temporary;
  const std::string hex = temporary.substr(7, 32);
  const std::string temporary_path = out_ / temporary;
  const struct stat directory_status = test::StatOf(temporary_path);
  EXPECT_TRUE(S_ISDIR(directory_status.st_mode));
  EXPECT_EQ(directory_status.st_mode & 07777, 0700u);
  EXPECT_EQ(test::ListDirectory(temporary_path), std::vector<std::string>{"data"});
  const struct stat data_status = test::StatOf(temporary_path + "/data");
  EXPECT_TRUE(S_ISREG(data_status.st_mode));
  EXPECT_EQ(data_status.st_mode & 07777, 0600u);
  EXPECT_EQ(data_status.st_size, 0);
  EXPECT_EQ(owner->PublishSyncCode(), 0u);

  // The data file descriptor is that file, open for reading and writing.
  const int data_fd = owner->DataFileDescriptor();
  struct stat by_descriptor {};
  ASSERT_EQ(::fstat(data_fd, &by_descriptor), 0);
  EXPECT_EQ(by_descriptor.st_ino, data_status.st_ino);
  EXPECT_EQ(::fcntl(data_fd, F_GETFL) & O_ACCMODE, O_RDWR);
  test::WriteAll(data_fd, "payload");
  char back[7] = {};
  EXPECT_EQ(::pread(data_fd, back, sizeof back, 0), 7);
  EXPECT_EQ(test::ReadFile(temporary_path + "/data"), "payload");

  // The record names both objects by identity.
  ASSERT_EQ(Records(), std::vector<std::string>{hex + ".journal"});
  const std::string record_path = state_.recovery_dir() + "/" + hex + ".journal";
  EXPECT_EQ(test::StatOf(record_path).st_mode & 07777, 0600u);
  const std::optional<RecoveryRecord> record = DecodeRecoveryRecord(FileBytes(record_path), hex + ".journal");
  ASSERT_TRUE(record.has_value());
  char canonical[PATH_MAX];
  ASSERT_NE(::realpath(out_.path().c_str(), canonical), nullptr);
  EXPECT_EQ(record->path, std::string(canonical) + "/" + temporary);
  EXPECT_EQ(record->directory_device, directory_status.st_dev);
  EXPECT_EQ(record->directory_inode, directory_status.st_ino);
  EXPECT_EQ(record->data_device, data_status.st_dev);
  EXPECT_EQ(record->data_inode, data_status.st_ino);

  // Another process (here: another open file description) cannot take the record's lock.
  {
    const UniqueFd other(::open(record_path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(other.IsOpen());
    EXPECT_EQ(::flock(other.Get(), LOCK_EX | LOCK_NB), -1);
    EXPECT_EQ(errno, EWOULDBLOCK);
  }

  // Every descriptor this handle opened is close-on-exec.
  int own_descriptors = 0;
  for (const std::string& name : test::ListDirectory("/proc/self/fd")) {
    char target[PATH_MAX] = {};
    const std::string link = "/proc/self/fd/" + name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    const std::string where(target, n > 0 ? static_cast<std::size_t>(n) : 0);
    if (where.find(temporary) != std::string::npos || where.find(hex + ".journal") != std::string::npos ||
        where == canonical || where == state_.recovery_dir()) {
      ++own_descriptors;
      EXPECT_TRUE(IsCloseOnExec(std::stoi(name))) << where;
    }
  }
  EXPECT_EQ(own_descriptors, 5);

  // Destroying the unpublished handle removes everything it made, and releases the lock.
  owner.reset();
  EXPECT_TRUE(TemporaryDirectories().empty());
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(test::ListDirectory(out_.path()).empty());
}

TEST_F(TemporaryOutputTest, TwoOutputsForTheSameNameGetTheirOwnPlaces) {
  std::unique_ptr<TemporaryOutput> first;
  std::unique_ptr<TemporaryOutput> second;
  CreateTemporaryOutput(first, OutputPath(), nullptr);
  CreateTemporaryOutput(second, OutputPath(), nullptr);
  EXPECT_EQ(TemporaryDirectories().size(), 2u);
  EXPECT_EQ(Records().size(), 2u);
  first.reset();
  EXPECT_EQ(TemporaryDirectories().size(), 1u);
  EXPECT_EQ(Records().size(), 1u);
  second.reset();
  EXPECT_TRUE(TemporaryDirectories().empty());
  EXPECT_TRUE(Records().empty());
}

TEST_F(TemporaryOutputTest, AParentReachedThroughASymbolicLinkIsResolvedToItsTarget) {
  ASSERT_EQ(::mkdir((out_ / "target").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((out_ / "target").c_str(), (out_ / "link").c_str()), 0);
  std::unique_ptr<TemporaryOutput> owner;
  CreateTemporaryOutput(owner, out_ / "link/Game.nsp", nullptr);
  EXPECT_EQ(test::TemporaryDirectoriesIn(out_ / "target").size(), 1u);
  EXPECT_EQ(test::ListDirectory(out_.path()), (std::vector<std::string>{"link", "target"}));
  owner.reset();
  EXPECT_TRUE(test::ListDirectory(out_ / "target").empty());
}

TEST_F(TemporaryOutputTest, RecoveryDirectoryFailureStopsBeforeTheOutputDirectoryIsTouched) {
  test::ScopedEnv no_home("HOME", std::nullopt);
  std::unique_ptr<TemporaryOutput> owner;
  EXPECT_EQ(Outcome([&] { CreateTemporaryOutput(owner, OutputPath(), nullptr); }),
            ErrorLine(RecoveryStorage, 2, "Cannot locate the user's recovery directory (errno 2)"));
  EXPECT_EQ(owner, nullptr);
  EXPECT_TRUE(test::ListDirectory(out_.path()).empty());
}

// ---- Destruction refuses what it cannot prove to be its own ----------------------------

TEST_F(TemporaryOutputTest, DestructionLeavesSubstitutedOrExtraContentAndKeepsTheRecord) {
  ZORVA_REQUIRE_ROOT();
  struct Case {
    const char* name;
    std::function<void(const std::string& temporary)> tamper;
    std::vector<std::string> left_inside;
  };
  const Case cases[] = {
      {"data replaced by another file",
       [](const std::string& t) {
         ::unlink((t + "/data").c_str());
         test::WriteFile(t + "/data", "someone else's", 0600);
       },
       {"data"}},
      {"data replaced by a symbolic link",
       [this](const std::string& t) {
         test::WriteFile(out_ / "precious", "keep");
         ::unlink((t + "/data").c_str());
         ::symlink((out_ / "precious").c_str(), (t + "/data").c_str());
       },
       {"data"}},
      {"data replaced by a directory",
       [](const std::string& t) {
         ::unlink((t + "/data").c_str());
         ::mkdir((t + "/data").c_str(), 0700);
       },
       {"data"}},
      {"data owned by another user",
       [](const std::string& t) { ::chown((t + "/data").c_str(), test::kNobodyUid, test::kNobodyGid); },
       {"data"}},
      // Our own data file still goes; the directory and the record stay.
      {"an extra file inside", [](const std::string& t) { test::WriteFile(t + "/extra", "x"); }, {"extra"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TemporaryOutput> owner;
    CreateTemporaryOutput(owner, OutputPath(), nullptr);
    const std::vector<std::string> temporaries = TemporaryDirectories();
    ASSERT_EQ(temporaries.size(), 1u);
    const std::string temporary = out_ / temporaries[0];
    c.tamper(temporary);
    owner.reset();
    EXPECT_EQ(test::ListDirectory(temporary), c.left_inside);
    EXPECT_EQ(Records().size(), 1u);
    if (test::Exists(out_ / "precious")) {
      EXPECT_EQ(test::ReadFile(out_ / "precious"), "keep");
    }
    std::filesystem::remove_all(temporary);
    std::filesystem::remove_all(state_.recovery_dir());
    state_.CreateRecoveryDir();
  }
}

// ---- Real failures while creating --------------------------------------------------------

// A state home that belongs to nobody, so a dropped-privilege child has a private recovery
// directory of its own.
struct NobodyState {
  NobodyState() {
    ::chown(dir.path().c_str(), test::kNobodyUid, test::kNobodyGid);
    recovery = dir / "zorva-nsz-converter/recovery";
  }
  void Enter() const {
    ::setenv("HOME", dir.path().c_str(), 1);
    ::setenv("XDG_STATE_HOME", dir.path().c_str(), 1);
  }
  test::TempDir dir;
  std::string recovery;
};

std::string CreateAndReport(const std::string& output_path) {
  std::unique_ptr<TemporaryOutput> owner;
  std::string outcome = Outcome([&] { CreateTemporaryOutput(owner, output_path, nullptr); });
  if (owner != nullptr) outcome += " (owner not empty)";
  return outcome;
}

TEST_F(TemporaryOutputTest, CreationFailuresAsAnUnprivilegedUser) {
  ZORVA_REQUIRE_ROOT();
  struct Case {
    const char* name;
    mode_t output_mode;  // of a root-owned output directory; 0 = owned by nobody
    mode_t recovery_mode;
    std::string expected;
  };
  const Case cases[] = {
      {"output directory not writable", 0755, 0700,
       ErrorLine(AccessDenied, 5, "Cannot create temporary output storage (errno 13)")},
      {"recovery directory not writable", 0, 0500,
       ErrorLine(RecoveryStorage, 5, "Cannot create the recovery record (errno 13)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NobodyState state;
    test::TempDir out;
    if (c.output_mode == 0) {
      ASSERT_EQ(::chown(out.path().c_str(), test::kNobodyUid, test::kNobodyGid), 0);
    } else {
      ASSERT_EQ(::chmod(out.path().c_str(), c.output_mode), 0);
    }
    std::filesystem::create_directories(state.recovery);
    for (const std::string& level : {state.dir / "zorva-nsz-converter", state.recovery}) {
      ::chown(level.c_str(), test::kNobodyUid, test::kNobodyGid);
      ::chmod(level.c_str(), 0700);
    }
    ::chmod(state.recovery.c_str(), c.recovery_mode);
    const std::string result = test::RunInChild(
        [&] {
          state.Enter();
          return CreateAndReport(out / "Game.nsp");
        },
        true, 077);
    EXPECT_EQ(result, c.expected);
    EXPECT_TRUE(test::ListDirectory(out.path()).empty());
    EXPECT_TRUE(test::ListDirectory(state.recovery).empty());
  }
}

// Creation runs out of descriptors at each of its steps in turn, from none spare to just enough:
// whatever step fails, nothing is left, in particular when the temporary directory was just made
// and cannot be opened (it used to stay, with an empty record).
TEST_F(TemporaryOutputTest, RunningOutOfDescriptorsAtAnyStepLeavesNothing) {
#ifdef ZORVA_SANITIZER_BUILD
  // The sanitizer runtime probes memory through a pipe when it checks a dynamic type; with no
  // descriptor left that probe fails and it reports the valid exception as a bad object.
  GTEST_SKIP() << "needs every descriptor used up, which the sanitizer runtime cannot run with";
#endif
  state_.CreateRecoveryDir();
  std::set<std::string> outcomes;
  for (int spare = 0; spare < 32 && outcomes.count("ok") == 0; ++spare) {
    SCOPED_TRACE(std::to_string(spare) + " descriptors spare");
    const std::string outcome = test::RunInChild([&] {
      const rlimit tight{64, 64};
      if (::setrlimit(RLIMIT_NOFILE, &tight) != 0) return std::string("setrlimit failed");
      std::vector<int> fillers;
      for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
      if (errno != EMFILE || static_cast<int>(fillers.size()) < spare) return std::string("cannot use up descriptors");
      for (int i = 0; i < spare; ++i) ::close(fillers[fillers.size() - 1 - i]);
      std::unique_ptr<TemporaryOutput> owner;
      return Outcome([&] { CreateTemporaryOutput(owner, OutputPath(), nullptr); });
    });
    outcomes.insert(outcome);
    EXPECT_TRUE(test::ListDirectory(out_.path()).empty()) << outcome;
    EXPECT_TRUE(Records().empty()) << outcome;
  }
  EXPECT_EQ(outcomes.count(ErrorLine(OutputWrite, 31, "Cannot open temporary output storage (errno 24)")), 1u);
  EXPECT_EQ(outcomes.count(ErrorLine(OutputWrite, 31, "Cannot create the temporary NSP (errno 24)")), 1u);
  EXPECT_EQ(outcomes.count("ok"), 1u);
}

// The umask decides the mode of the NSP and nothing else: every folder the conversion makes for
// itself gets the mode it needs, whether the state home exists yet or not. These umasks used to
// leave the program unable to enter its own folders (every conversion then failed, some leaving
// a folder and a record behind).
TEST_F(TemporaryOutputTest, CreatesAndPublishesUnderAnyUmask) {
  ZORVA_REQUIRE_ROOT();
  for (const mode_t umask_value : {mode_t{0177}, mode_t{0277}, mode_t{0777}}) {
    for (const bool fresh_state_home : {true, false}) {
      SCOPED_TRACE("umask " + std::to_string(umask_value) + (fresh_state_home ? ", fresh state home" : ""));
      NobodyState state;
      test::TempDir out;
      ASSERT_EQ(::chown(out.path().c_str(), test::kNobodyUid, test::kNobodyGid), 0);
      // Fresh: no XDG_STATE_HOME, so ~/.local/state is made as well.
      const std::string state_home = fresh_state_home ? state.dir / ".local/state" : state.dir.path();
      const std::string recovery = state_home + "/zorva-nsz-converter/recovery";
      if (!fresh_state_home) {
        std::filesystem::create_directories(state.recovery);
        for (const std::string& level : {state.dir / "zorva-nsz-converter", state.recovery}) {
          ::chown(level.c_str(), test::kNobodyUid, test::kNobodyGid);
          ::chmod(level.c_str(), 0700);
        }
      }
      const std::string result = test::RunInChild(
          [&] {
            state.Enter();
            if (fresh_state_home) ::unsetenv("XDG_STATE_HOME");
            std::unique_ptr<TemporaryOutput> owner;
            std::string modes;
            const std::string outcome = Outcome([&] {
              CreateTemporaryOutput(owner, out / "Game.nsp", nullptr);
              const std::string temporary = out / test::TemporaryDirectoriesIn(out.path()).at(0);
              const std::string record = recovery + "/" + test::ListDirectory(recovery).at(0);
              for (const std::string& path : {state_home, state_home + "/zorva-nsz-converter", recovery, record,
                                              temporary, temporary + "/data"}) {
                modes += ' ';  // appended apart: GCC 12 at -O3 misreads " " + string as overlapping
                modes += std::to_string(test::StatOf(path).st_mode & 07777);
              }
              test::WriteAll(owner->DataFileDescriptor(), "converted");
              PublishTemporaryOutput(*owner, out / "Game.nsp", true, nullptr);
              owner.reset();
            });
            return outcome + modes;
          },
          true, umask_value);
      // Made here: 0700 (448) for directories, 0600 (384) for the record and data. An existing
      // state home keeps its own mode (0755, 493).
      EXPECT_EQ(result, std::string("ok ") + (fresh_state_home ? "448" : "493") + " 448 448 384 448 384");
      EXPECT_EQ(test::ListDirectory(out.path()), std::vector<std::string>{"Game.nsp"});
      EXPECT_EQ(test::ReadFile(out / "Game.nsp"), "converted");
      EXPECT_EQ(test::StatOf(out / "Game.nsp").st_mode & 07777, 0666u & ~umask_value);
      EXPECT_TRUE(test::ListDirectory(recovery).empty());
    }
  }
}

TEST_F(TemporaryOutputTest, ReadOnlyOutputFileSystemIsAccessDenied) {
  std::string reason;
  auto disk = test::TmpfsMount::Create(out_ / "ro", "size=1m", &reason);
  if (!disk) GTEST_SKIP() << reason;
  ASSERT_EQ(::mount(nullptr, disk->path().c_str(), nullptr, MS_REMOUNT | MS_RDONLY, nullptr), 0);
  EXPECT_EQ(CreateAndReport(disk->path() + "/Game.nsp"),
            ErrorLine(AccessDenied, 19, "Cannot create temporary output storage (errno 30)"));
  EXPECT_TRUE(Records().empty());
}

// The recovery directory sits on a full disk: the record can be created but not written. The
// half-made output is removed again, and so is the record.
TEST_F(TemporaryOutputTest, RecordOnAFullDiskFailsAndLeavesNothing) {
  std::string reason;
  auto disk = test::TmpfsMount::Create(state_.root() + "/full", "size=64k", &reason);
  if (!disk) GTEST_SKIP() << reason;
  test::ScopedEnv state_env("XDG_STATE_HOME", disk->path());
  test::CreateRecoveryDir(disk->path());
  {
    const UniqueFd filler(::open((disk->path() + "/filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    const std::string block(4096, 'f');
    while (::write(filler.Get(), block.data(), block.size()) > 0) {
    }
    const char one = 'f';
    while (::write(filler.Get(), &one, 1) > 0) {
    }
  }
  EXPECT_EQ(CreateAndReport(OutputPath()),
            ErrorLine(RecoveryStorage, 112, "Cannot write the recovery record (errno 28)"));
  EXPECT_TRUE(test::ListDirectory(out_.path()).empty());
  EXPECT_TRUE(test::ListDirectory(disk->path() + "/zorva-nsz-converter/recovery").empty());
}

// ---- The random generator, replaced in a private mount namespace -------------------------

// Runs `body` in a child whose /dev is a fresh tmpfs prepared by `prepare_dev`.
std::string WithPrivateDev(const std::function<bool()>& prepare_dev, const std::function<std::string()>& body) {
  return test::RunInChild([&] {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("tmpfs", "/dev", "tmpfs", 0, "size=1m") != 0) {
      return std::string("skip: no private mount namespace");
    }
    if (!prepare_dev()) return std::string("skip: cannot prepare /dev");
    return body();
  });
}

TEST_F(TemporaryOutputTest, RandomGeneratorFailuresAreSystemFailures) {
  struct Case {
    const char* name;
    std::function<bool()> prepare;
    std::string expected;
  };
  const Case cases[] = {
      {"missing", [] { return true; }, ErrorLine(SystemFailure, 2, "Cannot open the system random generator (errno 2)")},
      {"a directory", [] { return ::mkdir("/dev/urandom", 0755) == 0; },
       ErrorLine(SystemFailure, 31, "Cannot read the system random generator (errno 21)")},
      {"empty", [] { test::WriteFile("/dev/urandom", ""); return true; },
       ErrorLine(SystemFailure, 1117, "Cannot read the system random generator (errno 5)")},
      {"too short", [] { test::WriteFile("/dev/urandom", std::string(15, 'r')); return true; },
       ErrorLine(SystemFailure, 1117, "Cannot read the system random generator (errno 5)")},
  };
  for (const Case& c : cases) {
    const std::string result = WithPrivateDev(c.prepare, [&] { return CreateAndReport(OutputPath()); });
    if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
    EXPECT_EQ(result, c.expected) << c.name;
    EXPECT_TRUE(test::ListDirectory(out_.path()).empty()) << c.name;
    EXPECT_TRUE(Records().empty()) << c.name;
  }
}

std::string HexOf(const std::string& bytes) {
  static const char digits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char b : bytes) {
    hex.push_back(digits[b >> 4]);
    hex.push_back(digits[b & 15]);
  }
  return hex;
}

// A random device that always answers the same 16 bytes: every name clashes with what is there.
TEST_F(TemporaryOutputTest, SixteenClashesInARowGiveUp) {
  const std::string bytes = "\x01\x23\x45\x67\x89\xAB\xCD\xEF\xFE\xDC\xBA\x98\x76\x54\x32\x10";
  const std::string hex = HexOf(bytes);
  ASSERT_EQ(hex, "0123456789abcdeffedcba9876543210");
  state_.CreateRecoveryDir();
  const std::string expected = ErrorLine(OutputWrite, 183, "Cannot allocate a unique temporary output (errno 17)");

  // Clash on the temporary directory: each attempt's fresh record is unlinked again.
  ASSERT_EQ(::mkdir((out_ / (".zorva-" + hex + ".tmp")).c_str(), 0700), 0);
  std::string result = WithPrivateDev([&] { test::WriteFile("/dev/urandom", bytes); return true; },
                                      [&] { return CreateAndReport(OutputPath()); });
  if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, expected);
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(test::ListDirectory(out_ / (".zorva-" + hex + ".tmp")).empty());

  // Clash on the record: the existing record is left as it was.
  ASSERT_EQ(::rmdir((out_ / (".zorva-" + hex + ".tmp")).c_str()), 0);
  test::WriteFile(state_.recovery_dir() + "/" + hex + ".journal", "someone's record", 0600);
  result = WithPrivateDev([&] { test::WriteFile("/dev/urandom", bytes); return true; },
                          [&] { return CreateAndReport(OutputPath()); });
  EXPECT_EQ(result, expected);
  EXPECT_EQ(test::ReadFile(state_.recovery_dir() + "/" + hex + ".journal"), "someone's record");
  EXPECT_TRUE(test::ListDirectory(out_.path()).empty());
}

// A random device fed through a FIFO: two clashing answers, then a fresh one. A clash costs an
// attempt, nothing more. The FIFO is held open for writing by the child itself, so each
// attempt's open finds a writer and reads the next 16 bytes of what is buffered.
TEST_F(TemporaryOutputTest, AClashOnlyCostsAnAttempt) {
  const std::string clash(16, '\x11');
  const std::string fresh(16, '\x22');
  state_.CreateRecoveryDir();
  ASSERT_EQ(::mkdir((out_ / (".zorva-" + HexOf(clash) + ".tmp")).c_str(), 0700), 0);
  const std::string result = WithPrivateDev(
      [] { return ::mkfifo("/dev/urandom", 0600) == 0; },
      [&] {
        const UniqueFd feeder(::open("/dev/urandom", O_RDWR | O_CLOEXEC));
        if (!feeder.IsOpen()) return std::string("cannot open the fifo");
        test::WriteAll(feeder.Get(), clash + clash + fresh);
        std::unique_ptr<TemporaryOutput> owner;
        std::string outcome = Outcome([&] { CreateTemporaryOutput(owner, OutputPath(), nullptr); });
        const std::vector<std::string> records = test::ListDirectory(state_.recovery_dir());
        return outcome + " " + (records.size() == 1 ? records[0] : std::string("records: ") + std::to_string(records.size()));
      });
  if (result.rfind("skip:", 0) == 0) GTEST_SKIP() << result;
  EXPECT_EQ(result, "ok " + HexOf(fresh) + ".journal");
  // The clashing directory is untouched; the created output went with its handle.
  EXPECT_EQ(test::ListDirectory(out_.path()), std::vector<std::string>{".zorva-" + HexOf(clash) + ".tmp"});
  EXPECT_TRUE(Records().empty());
}

}  // namespace
}  // namespace zorva
