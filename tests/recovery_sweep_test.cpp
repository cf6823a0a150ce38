#include "storage/recovery_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <set>
#include <thread>

#include "base/conversion_error.h"
#include "storage/paths.h"
#include "storage/publish.h"
#include "storage/recovery_record.h"
#include "storage/temporary_output.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

constexpr std::size_t kNspSize = 6 * 1024 * 1024 + 123;
constexpr std::size_t kPiece = 1024 * 1024;

// Where a conversion in a child process is stopped.
enum class Stage { Created, Writing, Published };

class RecoverySweepTest : public ::testing::Test {
 protected:
  void SetUp() override { content_ = test::PatternBytes(kNspSize, 7); }

  // Starts a real conversion of `output` in a child process and lets it run until `stage`. The
  // child then waits: "continue" lets it finish normally, or the test kills it.
  std::unique_ptr<test::ChildProcess> StartConversion(const std::string& output, Stage stage) {
    auto child = std::make_unique<test::ChildProcess>([this, output, stage](test::Channel& channel) {
      std::unique_ptr<TemporaryOutput> owner;
      CreateTemporaryOutput(owner, output, nullptr);
      const auto pause = [&](Stage here) {
        if (here != stage) return true;
        channel.Send("at stage");
        return channel.Receive(-1) == std::optional<std::string>("continue");
      };
      if (!pause(Stage::Created)) return 1;
      for (std::size_t done = 0; done < content_.size(); done += kPiece) {
        test::WriteAll(owner->DataFileDescriptor(), content_.substr(done, kPiece));
        if (done == 3 * kPiece && !pause(Stage::Writing)) return 1;
      }
      PublishTemporaryOutput(*owner, output, true, nullptr);
      if (!pause(Stage::Published)) return 1;
      owner.reset();
      channel.Send("done");
      return 0;
    });
    EXPECT_EQ(child->channel().Receive(), std::optional<std::string>("at stage"));
    return child;
  }

  // A conversion killed with SIGKILL at `stage`.
  void KilledConversion(const std::string& output, Stage stage) {
    std::unique_ptr<test::ChildProcess> child = StartConversion(output, stage);
    child->Signal(SIGKILL);
    const int status = child->Wait();
    ASSERT_EQ(status, 128 + SIGKILL);
  }

  std::vector<std::string> Records() const { return test::ListDirectory(state_.recovery_dir()); }
  std::string Record() const {
    const std::vector<std::string> records = Records();
    return records.size() == 1 ? state_.recovery_dir() + "/" + records[0] : "";
  }
  // The temporary directory named by the single record.
  std::string TemporaryDirectory() const {
    const std::string record = Record();
    if (record.empty()) return "";
    return out_ / (".zorva-" + FileNameOf(record).substr(0, 32) + ".tmp");
  }

  test::ScopedStateHome state_;
  test::TempDir out_;
  std::string content_;
};

// ---- Crashes, for real ------------------------------------------------------------------

TEST_F(RecoverySweepTest, KilledWhileWritingLeavesOnlyWhatTheSweepRemoves) {
  // Things the sweep must never touch: a finished NSP, an unrelated file, and a temporary
  // directory of the same shape without a record.
  test::WriteFile(out_ / "Other.nsp", "earlier result");
  const std::string foreign = out_ / ".zorva-ffffffffffffffffffffffffffffffff.tmp";
  ASSERT_EQ(::mkdir(foreign.c_str(), 0700), 0);
  test::WriteFile(foreign + "/data", "not recorded", 0600);

  KilledConversion(out_ / "Game.nsp", Stage::Writing);
  const std::string temporary = TemporaryDirectory();
  ASSERT_FALSE(temporary.empty());
  EXPECT_GE(test::StatOf(temporary + "/data").st_size, static_cast<off_t>(4 * kPiece));
  ASSERT_FALSE(Record().empty());
  EXPECT_FALSE(test::Exists(out_ / "Game.nsp"));

  SweepRecoveryLeftovers();
  EXPECT_FALSE(test::Exists(temporary));
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(test::ListDirectory(out_.path()),
            (std::vector<std::string>{".zorva-ffffffffffffffffffffffffffffffff.tmp", "Other.nsp"}));
  EXPECT_EQ(test::ReadFile(out_ / "Other.nsp"), "earlier result");
  EXPECT_EQ(test::ReadFile(foreign + "/data"), "not recorded");
}

TEST_F(RecoverySweepTest, KilledAfterPublishingKeepsThePublishedNsp) {
  KilledConversion(out_ / "Game.nsp", Stage::Published);
  const std::string temporary = TemporaryDirectory();
  ASSERT_FALSE(temporary.empty());
  EXPECT_TRUE(test::ListDirectory(temporary).empty());
  ASSERT_FALSE(Record().empty());

  SweepRecoveryLeftovers();
  EXPECT_EQ(test::ListDirectory(out_.path()), std::vector<std::string>{"Game.nsp"});
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(test::ReadFile(out_ / "Game.nsp"), content_);
}

TEST_F(RecoverySweepTest, KilledRightAfterCreationIsResolvedLikeAnyWrite) {
  KilledConversion(out_ / "Game.nsp", Stage::Created);
  ASSERT_FALSE(TemporaryDirectory().empty());
  SweepRecoveryLeftovers();
  EXPECT_TRUE(test::ListDirectory(out_.path()).empty());
  EXPECT_TRUE(Records().empty());
}

TEST_F(RecoverySweepTest, ALiveConversionInAnotherProcessIsLeftAlone) {
  std::unique_ptr<test::ChildProcess> child = StartConversion(out_ / "Game.nsp", Stage::Writing);
  const std::string temporary = TemporaryDirectory();
  const std::string record = Record();
  ASSERT_FALSE(temporary.empty());
  ASSERT_FALSE(record.empty());
  const struct stat data_before = test::StatOf(temporary + "/data");

  SweepRecoveryLeftovers();
  EXPECT_TRUE(test::Exists(temporary));
  EXPECT_EQ(test::StatOf(temporary + "/data").st_ino, data_before.st_ino);
  EXPECT_EQ(test::StatOf(temporary + "/data").st_size, data_before.st_size);
  EXPECT_TRUE(test::Exists(record));

  // The conversion then finishes undisturbed.
  child->channel().Send("continue");
  EXPECT_EQ(child->channel().Receive(), std::optional<std::string>("done"));
  EXPECT_EQ(child->Wait(), 0);
  EXPECT_EQ(test::ListDirectory(out_.path()), std::vector<std::string>{"Game.nsp"});
  EXPECT_EQ(test::ReadFile(out_ / "Game.nsp"), content_);
  EXPECT_TRUE(Records().empty());
}

TEST_F(RecoverySweepTest, ARecordLockedByAnotherProcessIsUntouched) {
  KilledConversion(out_ / "Game.nsp", Stage::Writing);
  const std::string temporary = TemporaryDirectory();
  const std::string record = Record();
  {
    test::FlockHolder holder(record);
    ASSERT_TRUE(holder.locked());
    SweepRecoveryLeftovers();
    EXPECT_TRUE(test::Exists(temporary + "/data"));
    EXPECT_TRUE(test::Exists(record));
  }
  // Once the other process is gone the leftover is resolved.
  SweepRecoveryLeftovers();
  EXPECT_FALSE(test::Exists(temporary));
  EXPECT_TRUE(Records().empty());
}

// ---- The situation table -----------------------------------------------------------------

TEST_F(RecoverySweepTest, LeavesEverythingItCannotProveToBeItsOwn) {
  ZORVA_REQUIRE_ROOT();
  struct Case {
    const char* name;
    // Changes the leftover of a killed conversion; returns what must stay in the temporary
    // directory (nullopt: the directory itself must be gone).
    std::function<void(const std::string& temporary, const std::string& record)> tamper;
    std::optional<std::vector<std::string>> left_inside;
    bool record_kept;
  };
  const std::string precious = out_ / "precious";
  const Case cases[] = {
      // Each replacement exists before the original goes, so it cannot reuse its inode number.
      {"data replaced by a different file",
       [](const std::string& t, const std::string&) {
         test::WriteFile(t + "/data.new", "a different file", 0600);
         ::rename((t + "/data.new").c_str(), (t + "/data").c_str());
       },
       std::vector<std::string>{"data"}, true},
      {"data replaced by a symbolic link",
       [&](const std::string& t, const std::string&) {
         ::unlink((t + "/data").c_str());
         ::symlink(precious.c_str(), (t + "/data").c_str());
       },
       std::vector<std::string>{"data"}, true},
      {"temporary directory replaced by another of the same name",
       [](const std::string& t, const std::string&) {
         ::mkdir((t + ".new").c_str(), 0700);
         test::WriteFile(t + ".new/data", "new", 0600);
         std::filesystem::remove_all(t);
         ::rename((t + ".new").c_str(), t.c_str());
       },
       std::vector<std::string>{"data"}, true},
      {"temporary directory widened to 0755",
       [](const std::string& t, const std::string&) { ::chmod(t.c_str(), 0755); },
       std::vector<std::string>{"data"}, true},
      {"temporary directory owned by someone else",
       [](const std::string& t, const std::string&) { ::chown(t.c_str(), test::kNobodyUid, test::kNobodyGid); },
       std::vector<std::string>{"data"}, true},
      {"something else inside", [](const std::string& t, const std::string&) { test::WriteFile(t + "/extra", "x"); },
       std::vector<std::string>{"extra"}, true},
      {"record cut to 47 bytes", [](const std::string&, const std::string& r) { ::truncate(r.c_str(), 47); },
       std::vector<std::string>{"data"}, true},
      {"record with one flipped bit",
       [](const std::string&, const std::string& r) {
         std::string bytes = test::ReadFile(r);
         bytes[bytes.size() - 6] ^= 0x01;
         test::WriteFile(r, bytes, 0600);
       },
       std::vector<std::string>{"data"}, true},
      {"record readable by others", [](const std::string&, const std::string& r) { ::chmod(r.c_str(), 0644); },
       std::vector<std::string>{"data"}, true},
      {"record owned by someone else",
       [](const std::string&, const std::string& r) { ::chown(r.c_str(), test::kNobodyUid, test::kNobodyGid); },
       std::vector<std::string>{"data"}, true},
      {"record with a second link",
       [](const std::string&, const std::string& r) { ::link(r.c_str(), (r + ".copy").c_str()); },
       std::vector<std::string>{"data"}, true},
      {"temporary directory removed by hand",
       [](const std::string& t, const std::string&) { std::filesystem::remove_all(t); }, std::nullopt, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(precious, "keep");
    KilledConversion(out_ / "Game.nsp", Stage::Writing);
    const std::string temporary = TemporaryDirectory();
    const std::string record = Record();
    ASSERT_FALSE(temporary.empty());
    ASSERT_FALSE(record.empty());
    c.tamper(temporary, record);
    const std::string record_bytes = test::ReadFile(record);

    // Twice: what is left once is left for ever.
    SweepRecoveryLeftovers();
    SweepRecoveryLeftovers();
    if (c.left_inside) {
      EXPECT_EQ(test::ListDirectory(temporary), *c.left_inside);
    } else {
      EXPECT_FALSE(test::Exists(temporary));
    }
    EXPECT_EQ(test::Exists(record), c.record_kept);
    if (c.record_kept) {
      EXPECT_EQ(test::ReadFile(record), record_bytes);
    }
    EXPECT_EQ(test::ReadFile(precious), "keep");

    std::filesystem::remove_all(out_.path());
    ::mkdir(out_.path().c_str(), 0755);
    std::filesystem::remove_all(state_.recovery_dir());
    state_.CreateRecoveryDir();
  }
}

TEST_F(RecoverySweepTest, ExtraContentKeepsTheDirectoryOnlyUntilItIsRemoved) {
  KilledConversion(out_ / "Game.nsp", Stage::Writing);
  const std::string temporary = TemporaryDirectory();
  test::WriteFile(temporary + "/extra", "x");
  SweepRecoveryLeftovers();
  EXPECT_EQ(test::ListDirectory(temporary), std::vector<std::string>{"extra"});
  ASSERT_EQ(::unlink((temporary + "/extra").c_str()), 0);
  SweepRecoveryLeftovers();
  EXPECT_FALSE(test::Exists(temporary));
  EXPECT_TRUE(Records().empty());
}

// The symbolic-link refusals: a temporary directory or an output directory replaced by a link
// is not followed, and what the link points to is untouched.
TEST_F(RecoverySweepTest, DoesNotFollowLinksSwappedInForTheRecordedDirectories) {
  const std::string dir = out_ / "dir";
  ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
  KilledConversion(dir + "/Game.nsp", Stage::Writing);
  const std::vector<std::string> temporaries = test::TemporaryDirectoriesIn(dir);
  ASSERT_EQ(temporaries.size(), 1u);
  const std::string temporary = dir + "/" + temporaries[0];
  const std::string record = Record();

  // The temporary directory moved aside and a link put in its place.
  ASSERT_EQ(::rename(temporary.c_str(), (out_ / "aside").c_str()), 0);
  ASSERT_EQ(::symlink((out_ / "aside").c_str(), temporary.c_str()), 0);
  SweepRecoveryLeftovers();
  EXPECT_EQ(test::ListDirectory(out_ / "aside"), std::vector<std::string>{"data"});
  EXPECT_TRUE(test::Exists(record));
  ASSERT_EQ(::unlink(temporary.c_str()), 0);
  ASSERT_EQ(::rename((out_ / "aside").c_str(), temporary.c_str()), 0);

  // The output directory moved away and a link to it put in its place.
  ASSERT_EQ(::rename(dir.c_str(), (out_ / "moved").c_str()), 0);
  ASSERT_EQ(::symlink((out_ / "moved").c_str(), dir.c_str()), 0);
  SweepRecoveryLeftovers();
  EXPECT_EQ(test::ListDirectory(out_ / "moved" + "/" + FileNameOf(temporary)), std::vector<std::string>{"data"});
  EXPECT_TRUE(test::Exists(record));

  // The output directory gone altogether: the record waits.
  std::filesystem::remove_all(out_ / "moved");
  SweepRecoveryLeftovers();
  EXPECT_TRUE(test::Exists(record));
}

// A leftover on a volume that is no longer mounted: the directory the record names is not
// gone, only out of reach, so the record stays until the volume is back.
TEST_F(RecoverySweepTest, KeepsTheRecordWhileTheRecordedVolumeIsAbsent) {
  std::string reason;
  const std::string mount_point = out_ / "volume";
  auto volume = test::TmpfsMount::Create(mount_point, "size=32m", &reason);
  if (!volume) GTEST_SKIP() << reason;
  KilledConversion(mount_point + "/Game.nsp", Stage::Writing);
  const std::string record = Record();
  ASSERT_FALSE(record.empty());
  volume.reset();  // unplugged: the mount point now shows the empty directory beneath it
  ASSERT_TRUE(test::TemporaryDirectoriesIn(mount_point).empty());
  SweepRecoveryLeftovers();
  EXPECT_TRUE(test::Exists(record));
}

TEST_F(RecoverySweepTest, NeverCreatesTheRecoveryDirectory) {
  test::TempDir empty_home;
  test::ScopedEnv home("HOME", empty_home.path());
  test::ScopedEnv state("XDG_STATE_HOME", std::nullopt);
  SweepRecoveryLeftovers();
  EXPECT_TRUE(test::ListDirectory(empty_home.path()).empty());
  test::ScopedEnv no_home("HOME", std::nullopt);
  SweepRecoveryLeftovers();  // and does not mind having no home at all
}

// Only record-shaped names are ever opened (observed with inotify on the recovery directory).
TEST_F(RecoverySweepTest, OpensOnlyRecordShapedNames) {
  state_.CreateRecoveryDir();
  const std::string dir = state_.recovery_dir();
  const std::string upper = "0123456789ABCDEF0123456789ABCDEF.journal";
  const std::string shaped = "0123456789abcdef0123456789abcdef.journal";
  for (const std::string& name : {upper, std::string("notes.txt"), shaped, shaped + ".old"}) {
    test::WriteFile(dir + "/" + name, std::string(60, 'z'), 0600);
  }
  const UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch.IsOpen());
  ASSERT_GE(::inotify_add_watch(watch.Get(), dir.c_str(), IN_OPEN), 0);
  SweepRecoveryLeftovers();
  std::set<std::string> opened;
  alignas(inotify_event) char buffer[16384];
  for (ssize_t n; (n = ::read(watch.Get(), buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if (event->len > 0) opened.insert(event->name);
      p += sizeof(inotify_event) + event->len;
    }
  }
  EXPECT_EQ(opened, std::set<std::string>{shaped});
  EXPECT_EQ(test::ListDirectory(dir).size(), 4u);  // none of them is a valid record
}

// ---- Limits ------------------------------------------------------------------------------

// `count` valid records whose temporary directories are already gone (each removed by a sweep
// that gets to it); returns the record names in the order readdir returns them.
std::vector<std::string> MakeStaleRecords(const std::string& recovery, const std::string& out, int count) {
  char canonical[PATH_MAX];
  EXPECT_NE(::realpath(out.c_str(), canonical), nullptr);
  const struct stat parent = test::StatOf(canonical);
  for (int i = 0; i < count; ++i) {
    char hex[33];
    std::snprintf(hex, sizeof hex, "%032x", i + 1);
    RecoveryRecord record;
    record.directory_device = parent.st_dev;
    record.directory_inode = 1000000 + i;
    record.data_device = parent.st_dev;
    record.data_inode = 2000000 + i;
    record.path = std::string(canonical) + "/.zorva-" + hex + ".tmp";
    const std::vector<unsigned char> bytes = EncodeRecoveryRecord(record);
    test::WriteFile(recovery + "/" + hex + ".journal", std::string(bytes.begin(), bytes.end()), 0600);
  }
  std::vector<std::string> order;
  DIR* stream = ::opendir(recovery.c_str());
  while (const dirent* entry = ::readdir(stream)) order.push_back(entry->d_name);
  ::closedir(stream);
  return order;
}

// The record names among the first `entries` readdir entries, up to `records` of them.
std::set<std::string> ExpectedRemoved(const std::vector<std::string>& order, std::size_t entries, std::size_t records) {
  std::set<std::string> removed;
  for (std::size_t i = 0; i < order.size() && i < entries && removed.size() < records; ++i) {
    if (IsRecordFileName(order[i])) removed.insert(order[i]);
  }
  return removed;
}

std::set<std::string> Missing(const std::vector<std::string>& order, const std::string& dir) {
  std::set<std::string> missing;
  for (const std::string& name : order) {
    if (name != "." && name != ".." && !test::Exists(dir + "/" + name)) missing.insert(name);
  }
  return missing;
}

TEST_F(RecoverySweepTest, RemovesAtMost256RecordsPerStart) {
  state_.CreateRecoveryDir();
  const std::vector<std::string> order = MakeStaleRecords(state_.recovery_dir(), out_.path(), 300);
  SweepRecoveryLeftovers();
  const std::set<std::string> removed = Missing(order, state_.recovery_dir());
  EXPECT_EQ(removed.size(), 256u);
  EXPECT_EQ(removed, ExpectedRemoved(order, order.size(), 256));
  SweepRecoveryLeftovers();
  EXPECT_TRUE(Records().empty());
}

TEST_F(RecoverySweepTest, EveryDirectoryEntryCountsTowardsTheEntryLimit) {
  state_.CreateRecoveryDir();
  for (int i = 0; i < 20; ++i) test::WriteFile(state_.recovery_dir() + "/junk" + std::to_string(i), "", 0600);
  const std::vector<std::string> order = MakeStaleRecords(state_.recovery_dir(), out_.path(), 20);
  sweep_internal::SweepLimits limits;
  limits.max_entries = 15;
  sweep_internal::SweepRecoveryLeftovers(limits);
  const std::set<std::string> removed = Missing(order, state_.recovery_dir());
  EXPECT_EQ(removed, ExpectedRemoved(order, 15, 256));
  EXPECT_LT(removed.size(), 15u);  // junk and "." / ".." took some of the 15
}

TEST_F(RecoverySweepTest, StopsWhenTheTimeBudgetIsSpent) {
  state_.CreateRecoveryDir();
  const std::vector<std::string> order = MakeStaleRecords(state_.recovery_dir(), out_.path(), 20);
  // A clock that advances one second per reading: start, the first test, then one reading
  // after each entry; the fourth entry's reading reaches the 5 s deadline.
  sweep_internal::SweepLimits limits;
  auto ticks = std::make_shared<int>(0);
  limits.now = [ticks] { return std::chrono::steady_clock::time_point(std::chrono::seconds((*ticks)++)); };
  sweep_internal::SweepRecoveryLeftovers(limits);
  EXPECT_EQ(Missing(order, state_.recovery_dir()), ExpectedRemoved(order, 4, 256));

  // A budget already spent at the first test reads nothing.
  limits.now = std::chrono::steady_clock::now;
  limits.time_budget = std::chrono::nanoseconds(0);
  const std::size_t before = Records().size();
  sweep_internal::SweepRecoveryLeftovers(limits);
  EXPECT_EQ(Records().size(), before);
  SweepRecoveryLeftovers();
  EXPECT_TRUE(Records().empty());
}

// ---- Concurrency -------------------------------------------------------------------------

// Sweeps running all the time in another thread never disturb conversions of this process.
// The one legitimate collision is a sweep locking a brand-new, still empty record before the
// conversion does; that creation then fails with "Cannot lock the recovery record".
TEST_F(RecoverySweepTest, ConcurrentSweepsDoNotDisturbConversions) {
  state_.CreateRecoveryDir();
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop.load()) SweepRecoveryLeftovers();
  });
  int published = 0;
  const std::string lock_failure =
      test::ErrorLine(RecoveryStorage, 32, "Cannot lock the recovery record (errno 11)");
  for (int i = 0; i < 40; ++i) {
    const std::string content = test::PatternBytes(64 * 1024 + i, i);
    const std::string name = "Game" + std::to_string(i) + ".nsp";
    std::unique_ptr<TemporaryOutput> owner;
    const std::string outcome = test::Outcome([&] {
      CreateTemporaryOutput(owner, out_ / name, nullptr);
      test::WriteAll(owner->DataFileDescriptor(), content);
      PublishTemporaryOutput(*owner, out_ / name, false, nullptr);
      owner.reset();
    });
    if (outcome == "ok") {
      ++published;
      EXPECT_EQ(test::ReadFile(out_ / name), content);
    } else {
      EXPECT_EQ(outcome, lock_failure);
    }
  }
  stop = true;
  sweeper.join();
  EXPECT_GT(published, 0);
  EXPECT_TRUE(test::TemporaryDirectoriesIn(out_.path()).empty());
  for (const std::string& record : Records()) {
    EXPECT_EQ(test::StatOf(state_.recovery_dir() + "/" + record).st_size, 0) << record;
  }
}

}  // namespace
}  // namespace zorva
