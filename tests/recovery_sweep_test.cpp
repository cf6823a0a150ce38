#include "storage/recovery_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <thread>

#include "base/conversion_error.h"
#include "base/directory_stream.h"
#include "storage/paths.h"
#include "storage/publish.h"
#include "storage/recovery_record.h"
#include "storage/temporary_output.h"
#include "tests/support/mounted_file_system.h"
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

// ---- Recognition without identity --------------------------------------------------------

// A leftover planted by hand beside a record that cannot vouch for it by identity: a reservation
// (all identity fields zero) or a record from before a replug (every number on another device).
enum class Identity { Reservation, OtherDevice };

std::string Hex(int n) {
  char hex[33];
  std::snprintf(hex, sizeof hex, "%032x", n);
  return hex;
}

// The name of the record of a temporary directory.
std::string RecordOf(const std::string& temporary_directory) {
  return RecordFileNameFor(FileNameOf(temporary_directory).substr(kTemporaryDirectoryPrefix.size(), kUniqueHexLength));
}

std::string Canonical(const std::string& path) {
  char canonical[PATH_MAX];
  return ::realpath(path.c_str(), canonical) != nullptr ? std::string(canonical) : path;
}

// Writes the record `hex`.journal naming `path`, with identity numbers as `identity` gives them
// for what is at the path now.
void PlantRecord(const std::string& recovery, const std::string& hex, const std::string& path, Identity identity) {
  RecoveryRecord record;
  record.path = path;
  if (identity == Identity::OtherDevice) {
    const struct stat folder = test::StatOf(test::Exists(path) ? path : ParentDirectoryOf(path));
    const struct stat data = test::StatOf(path + "/data");
    record.directory_device = folder.st_dev + 1;
    record.directory_inode = folder.st_ino;
    record.data_device = folder.st_dev + 1;
    record.data_inode = data.st_ino != 0 ? data.st_ino : 1;
  }
  const std::vector<unsigned char> bytes = EncodeRecoveryRecord(record);
  test::WriteFile(recovery + "/" + RecordFileNameFor(hex), std::string(bytes.begin(), bytes.end()), 0600);
}

// Everything below `dir`: relative path, type and size, so a comparison shows any change.
std::set<std::string> Tree(const std::string& dir) {
  std::set<std::string> tree;
  std::error_code error;
  for (auto it = std::filesystem::recursive_directory_iterator(dir, error);
       !error && it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
    const struct stat status = test::StatOf(it->path());
    tree.insert(std::filesystem::relative(it->path(), dir).string() + " mode " + std::to_string(status.st_mode) +
                " size " + std::to_string(S_ISREG(status.st_mode) ? status.st_size : 0));
  }
  return tree;
}

std::set<std::string> Without(const std::set<std::string>& tree, const std::string& top) {
  std::set<std::string> rest;
  for (const std::string& entry : tree) {
    if (entry.compare(0, top.size() + 1, top + "/") != 0 && entry.compare(0, top.size() + 1, top + " ") != 0) {
      rest.insert(entry);
    }
  }
  return rest;
}

// What the sweep must do with a planted folder, on a volume that keeps owners and modes and on
// one that stores none (exFAT through FUSE, mounted with uid=, gid= and umask=022).
enum class Expect { Removed, Kept, NotPossible };

struct RecognitionCase {
  const char* name;
  // Makes the planted things; `folder` is the recorded path, whose name carries the record's hex.
  std::function<void(const std::string& folder)> plant;
  Expect on_owner_volume;
  Expect on_ownerless_volume;
};

void MakeFolder(const std::string& folder) { ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0) << folder; }
void MakeData(const std::string& folder) { test::WriteFile(folder + "/data", "half an NSP", 0600); }

const std::vector<RecognitionCase>& RecognitionCases() {
  static const std::vector<RecognitionCase> cases = {
      {"a folder holding our data file", [](const std::string& f) { MakeFolder(f), MakeData(f); }, Expect::Removed,
       Expect::Removed},
      {"an empty folder", [](const std::string& f) { MakeFolder(f); }, Expect::Removed, Expect::Removed},
      {"data beside the driver's hidden file",
       [](const std::string& f) {
         MakeFolder(f), MakeData(f);
         test::WriteFile(f + "/.fuse_hidden0000000400000001", "the rest of an unlinked file", 0600);
       },
       Expect::Kept, Expect::Removed},
      {"only the driver's hidden file",
       [](const std::string& f) {
         MakeFolder(f);
         test::WriteFile(f + "/.fuse_hidden00000004000000a1", "an unlinked file", 0600);
       },
       Expect::Kept, Expect::Removed},
      // Negative cases: a folder of the right name that is not the right shape, or the right
      // shape somewhere the record does not name.
      {"an extra file beside data",
       [](const std::string& f) {
         MakeFolder(f), MakeData(f);
         test::WriteFile(f + "/notes.txt", "the user's");
       },
       Expect::Kept, Expect::Kept},
      {"a hidden-file look-alike with 15 digits",
       [](const std::string& f) {
         MakeFolder(f);
         test::WriteFile(f + "/.fuse_hidden000000040000001", "someone's", 0600);
       },
       Expect::Kept, Expect::Kept},
      {"a folder named data",
       [](const std::string& f) {
         MakeFolder(f);
         MakeFolder(f + "/data");
       },
       Expect::Kept, Expect::Kept},
      {"data is a symbolic link",
       [](const std::string& f) {
         MakeFolder(f);
         ASSERT_EQ(::symlink("../precious", (f + "/data").c_str()), 0);
       },
       Expect::Kept, Expect::NotPossible},
      {"a symbolic link at the folder's name, to a folder of the right shape",
       [](const std::string& f) {
         const std::string elsewhere = ParentDirectoryOf(f) + "/elsewhere";
         MakeFolder(elsewhere), MakeData(elsewhere);
         ASSERT_EQ(::symlink("elsewhere", f.c_str()), 0);
       },
       Expect::Kept, Expect::NotPossible},
      {"the right shape under another hex",
       [](const std::string& f) {
         const std::string other = ParentDirectoryOf(f) + "/" + TemporaryDirectoryNameFor(Hex(0xbad));
         MakeFolder(other), MakeData(other);
       },
       Expect::Kept, Expect::Kept},
      {"the right name and shape in another folder",
       [](const std::string& f) {
         const std::string other = ParentDirectoryOf(ParentDirectoryOf(f)) + "/other";
         MakeFolder(other);
         MakeFolder(other + "/" + FileNameOf(f)), MakeData(other + "/" + FileNameOf(f));
       },
       Expect::Kept, Expect::Kept},
      {"the folder open to the group and others",
       [](const std::string& f) {
         MakeFolder(f), MakeData(f);
         ::chmod(f.c_str(), 0755);
       },
       Expect::Kept, Expect::NotPossible},
      {"the folder owned by someone else",
       [](const std::string& f) {
         MakeFolder(f), MakeData(f);
         ::chown(f.c_str(), test::kNobodyUid, test::kNobodyGid);
       },
       Expect::Kept, Expect::NotPossible},
      {"data owned by someone else",
       [](const std::string& f) {
         MakeFolder(f), MakeData(f);
         ::chown((f + "/data").c_str(), test::kNobodyUid, test::kNobodyGid);
       },
       Expect::Kept, Expect::NotPossible},
  };
  return cases;
}

// Runs every case with both kinds of record in `base` (a fresh folder "out" is made there each
// time, beside a file the sweep must never reach).
void CheckRecognition(const std::string& base, bool ownerless, const std::string& recovery) {
  const std::string root = Canonical(base);
  for (const RecognitionCase& c : RecognitionCases()) {
    const Expect expect = ownerless ? c.on_ownerless_volume : c.on_owner_volume;
    if (expect == Expect::NotPossible) continue;
    for (const Identity identity : {Identity::Reservation, Identity::OtherDevice}) {
      SCOPED_TRACE(std::string(c.name) + (identity == Identity::Reservation ? ", reservation" : ", other device"));
      const std::string out = root + "/out";
      ASSERT_EQ(::mkdir(out.c_str(), 0755), 0);
      test::WriteFile(root + "/precious", "keep");
      const std::string hex = Hex(0x5eed);
      const std::string folder = out + "/" + TemporaryDirectoryNameFor(hex);
      c.plant(folder);
      PlantRecord(recovery, hex, folder, identity);
      const std::string record = recovery + "/" + RecordFileNameFor(hex);
      const std::set<std::string> before = Tree(root);

      SweepRecoveryLeftovers();
      if (expect == Expect::Removed) {
        EXPECT_EQ(Tree(root), Without(before, "out/" + TemporaryDirectoryNameFor(hex)));
        EXPECT_FALSE(test::Exists(record));
      } else {
        EXPECT_EQ(Tree(root), before);
        EXPECT_TRUE(test::Exists(record));
      }
      EXPECT_EQ(test::ReadFile(root + "/precious"), "keep");

      std::filesystem::remove_all(out);
      std::filesystem::remove_all(root + "/other");
      ::unlink(record.c_str());
    }
  }
}

TEST_F(RecoverySweepTest, WithoutIdentityOnlyTheRightNamePathAndShapeAreRemoved) {
  ZORVA_REQUIRE_ROOT();  // for the cases owned by someone else
  state_.CreateRecoveryDir();
  CheckRecognition(out_.path(), false, state_.recovery_dir());
}

// exFAT through FUSE shows the mount's owner (not this user) and mode 0755 on everything: owner
// and mode can prove nothing there, and are not asked for.
TEST_F(RecoverySweepTest, OnAVolumeWithoutOwnersTheNamePathAndShapeDecide) {
  ZORVA_REQUIRE_ROOT();
  std::string reason;
  auto volume = test::MountedFileSystem::Create(test::FileSystemKind::Exfat, {test::kNobodyUid, test::kNobodyGid},
                                                &reason);
  if (!volume) GTEST_SKIP() << "cannot mount exFAT: " << reason;
  const struct stat root = test::StatOf(volume->path());
  ASSERT_EQ(root.st_uid, test::kNobodyUid);
  ASSERT_EQ(root.st_mode & 07777, 0755u);
  state_.CreateRecoveryDir();
  CheckRecognition(volume->path(), true, state_.recovery_dir());

  // A conversion killed there, with its record's real identity, goes too.
  KilledConversion(volume->path() + "/Game.nsp", Stage::Writing);
  ASSERT_EQ(Records().size(), 1u);
  ASSERT_EQ(test::TemporaryDirectoriesIn(volume->path()).size(), 1u);
  SweepRecoveryLeftovers();
  EXPECT_TRUE(test::TemporaryDirectoriesIn(volume->path()).empty());
  EXPECT_TRUE(Records().empty());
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

// Records that wait (here: leftovers on a volume that is not plugged in) take no share of the
// record limit: with them read first, a new leftover is still removed.
TEST_F(RecoverySweepTest, RecordsThatWaitDoNotCountTowardsTheRecordLimit) {
  state_.CreateRecoveryDir();
  const std::string recovery = state_.recovery_dir();
  const std::string unplugged = Canonical(out_.path()) + "/unplugged";
  const auto plant_unreachable = [&](int first) {
    for (int i = first; i < first + 20; ++i) {
      PlantRecord(recovery, Hex(i), unplugged + "/" + TemporaryDirectoryNameFor(Hex(i)), Identity::Reservation);
    }
  };
  plant_unreachable(1);
  KilledConversion(out_ / "Game.nsp", Stage::Writing);
  const std::vector<std::string> leftover = test::TemporaryDirectoriesIn(out_.path());
  ASSERT_EQ(leftover.size(), 1u);
  const std::string leftover_record = RecordOf(leftover[0]);
  plant_unreachable(100);
  std::vector<std::string> order;
  {
    DirectoryStream stream(::opendir(recovery.c_str()));
    while (const dirent* entry = ::readdir(stream.Get())) order.push_back(entry->d_name);
  }
  const auto position = std::find(order.begin(), order.end(), leftover_record);
  ASSERT_NE(position, order.end());
  if (std::none_of(order.begin(), position, [](const std::string& name) { return IsRecordFileName(name); })) {
    GTEST_SKIP() << "readdir listed the leftover's record before every waiting one: nothing to show";
  }

  sweep_internal::SweepLimits limits;
  limits.max_records = 1;
  sweep_internal::SweepRecoveryLeftovers(limits);
  EXPECT_TRUE(test::TemporaryDirectoriesIn(out_.path()).empty());
  EXPECT_FALSE(test::Exists(recovery + "/" + leftover_record));
  EXPECT_EQ(Records().size(), 40u);
}

// A record whose leftover cannot be found is kept (the volume may come back) until it is 90
// days old; a record whose path holds something is kept whatever its age. Nothing but the record
// is ever removed here.
TEST_F(RecoverySweepTest, RecordsOfLeftoversNotFoundGoAfterNinetyDays) {
  ZORVA_REQUIRE_ROOT();  // for the record made to look old
  state_.CreateRecoveryDir();
  const std::string recovery = state_.recovery_dir();
  const std::string root = Canonical(out_.path());
  struct Case {
    const char* name;
    std::function<std::string(const std::string& hex)> plant;  // returns the recorded path
    Identity identity;
    bool dropped_when_old;
  };
  const auto name_in = [](const std::string& dir, const std::string& hex) {
    return dir + "/" + TemporaryDirectoryNameFor(hex);
  };
  const Case cases[] = {
      {"its folder's folder is missing (a volume not plugged in)",
       [&](const std::string& hex) { return name_in(root + "/unplugged", hex); }, Identity::OtherDevice, true},
      {"a reservation whose folder was never made",
       [&](const std::string& hex) { return name_in(root, hex); }, Identity::Reservation, true},
      {"recorded on another device, its name free here",
       [&](const std::string& hex) { return name_in(root, hex); }, Identity::OtherDevice, true},
      {"its name holds a folder with something foreign inside",
       [&](const std::string& hex) {
         const std::string folder = name_in(root, hex);
         MakeFolder(folder), MakeData(folder);
         test::WriteFile(folder + "/notes.txt", "the user's");
         return folder;
       },
       Identity::Reservation, false},
      {"its name holds a file",
       [&](const std::string& hex) {
         test::WriteFile(name_in(root, hex), "a file");
         return name_in(root, hex);
       },
       Identity::Reservation, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    for (const int days : {89, 91}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(days) + " days old");
      const std::string hex = Hex(++n);
      PlantRecord(recovery, hex, c.plant(hex), c.identity);
      const std::string record = recovery + "/" + RecordFileNameFor(hex);
      const timespec then[2] = {{::time(nullptr) - days * 86400L, 0}, {::time(nullptr) - days * 86400L, 0}};
      ASSERT_EQ(::utimensat(AT_FDCWD, record.c_str(), then, 0), 0);
      const std::set<std::string> before = Tree(root);

      SweepRecoveryLeftovers();
      EXPECT_EQ(test::Exists(record), !(c.dropped_when_old && days > 90));
      EXPECT_EQ(Tree(root), before);
      ::unlink(record.c_str());
      std::filesystem::remove_all(name_in(root, hex));
    }
  }
}

// A record killed between its creation and its first write is empty and protects nothing: the
// sweep removes it unless a process holds it locked (its maker, about to write it). Anything else
// that is not a valid record stays: it may be another version's, or another user's.
TEST_F(RecoverySweepTest, EmptyRecordsGoUnlessSomebodyHoldsThem) {
  ZORVA_REQUIRE_ROOT();  // for the record owned by someone else
  state_.CreateRecoveryDir();
  const std::string recovery = state_.recovery_dir();
  struct Case {
    const char* name;
    std::string content;
    std::function<void(const std::string& record)> arrange;
    bool removed;
  };
  const auto nothing = [](const std::string&) {};
  const Case cases[] = {
      {"empty", "", nothing, true},
      {"one byte", "Z", nothing, false},
      {"empty, owned by someone else", "",
       [](const std::string& r) { ASSERT_EQ(::chown(r.c_str(), test::kNobodyUid, test::kNobodyGid), 0); }, false},
      {"empty, with a second link", "",
       [&](const std::string& r) { ASSERT_EQ(::link(r.c_str(), (recovery + "/other").c_str()), 0); }, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = recovery + "/" + RecordFileNameFor(Hex(++n));
    test::WriteFile(record, c.content, 0600);
    c.arrange(record);
    SweepRecoveryLeftovers();
    EXPECT_EQ(test::Exists(record), !c.removed);
    std::filesystem::remove_all(recovery);
    state_.CreateRecoveryDir();
  }
  // Held locked by its maker (here: another process) it stays, and goes once that process let go.
  const std::string record = recovery + "/" + RecordFileNameFor(Hex(++n));
  test::WriteFile(record, "", 0600);
  {
    test::FlockHolder holder(record);
    ASSERT_TRUE(holder.locked());
    SweepRecoveryLeftovers();
    EXPECT_TRUE(test::Exists(record));
  }
  SweepRecoveryLeftovers();
  EXPECT_FALSE(test::Exists(record));
}

// A reservation records the device of the folder its directory would be made in. With that
// folder on that device and the name free, the directory was never made: the record goes at once.
// Elsewhere (a volume not plugged in, or a reservation of an older version without a device) the
// record waits, as any whose leftover is not found.
TEST_F(RecoverySweepTest, AReservationWhoseDirectoryWasNeverMadeGoesOnlyWhereThatIsProven) {
  state_.CreateRecoveryDir();
  const std::string root = Canonical(out_.path());
  struct Case {
    const char* name;
    std::string folder;
    std::uint64_t device;
    bool removed;
  };
  const std::uint64_t here = test::StatOf(root).st_dev;
  ASSERT_EQ(::mkdir((root + "/sub").c_str(), 0755), 0);
  const Case cases[] = {
      {"its folder on the recorded device", root, here, true},
      {"its folder on another device", root, here + 1, false},
      {"no device recorded", root, 0, false},
      {"its folder missing", root + "/missing", here, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string hex = Hex(++n);
    RecoveryRecord reservation;
    reservation.path = c.folder + "/" + TemporaryDirectoryNameFor(hex);
    reservation.directory_device = c.device;
    ASSERT_TRUE(IsReservation(reservation));
    const std::vector<unsigned char> bytes = EncodeRecoveryRecord(reservation);
    const std::string record = state_.recovery_dir() + "/" + RecordFileNameFor(hex);
    test::WriteFile(record, std::string(bytes.begin(), bytes.end()), 0600);
    SweepRecoveryLeftovers();
    EXPECT_EQ(test::Exists(record), !c.removed);
    EXPECT_EQ(test::ListDirectory(root), std::vector<std::string>{"sub"});
  }
}

// Publishing by claim, killed before our data replaced the empty file that claims the final name:
// the record names the claim by name and identity, and the sweep removes it. Where the identity
// can still match it must; after a replug the name, the emptiness and the record's word decide.
// Nothing else at that name is touched: the NSP that replaced the claim, somebody else's empty
// file, a claim the record says was given up.
TEST_F(RecoverySweepTest, AnEmptyClaimOfTheFinalNameGoesOnlyAsTheRecordedOne) {
  ZORVA_REQUIRE_ROOT();  // for the file owned by someone else
  state_.CreateRecoveryDir();
  const std::string root = Canonical(out_.path());
  const std::string claim = root + "/Game.nsp";
  struct Case {
    const char* name;
    std::string content;
    bool owned_by_nobody;
    std::function<void(RecoveryRecord&, const struct stat& file)> identity;
    bool removed;
  };
  const auto recorded = [](RecoveryRecord& r, const struct stat& f) {
    r.claim_device = f.st_dev;
    r.claim_inode = f.st_ino;
  };
  const auto replugged = [](RecoveryRecord& r, const struct stat& f) {
    r.claim_device = f.st_dev + 1;
    r.claim_inode = f.st_ino + 1;
  };
  const Case cases[] = {
      {"the recorded claim", "", false, recorded, true},
      {"after a replug", "", false, replugged, true},
      {"the NSP that replaced it", "an NSP", false, recorded, false},
      {"another empty file on the recorded device", "", false,
       [](RecoveryRecord& r, const struct stat& f) {
         r.claim_device = f.st_dev;
         r.claim_inode = f.st_ino + 1;
       },
       false},
      {"a claim given up", "", false, [](RecoveryRecord&, const struct stat&) {}, false},
      {"after a replug, somebody else's", "", true, replugged, false},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::WriteFile(claim, c.content, 0600);
    if (c.owned_by_nobody) {
      ASSERT_EQ(::chown(claim.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
    }
    const std::string hex = Hex(++n);
    // A temporary directory already removed, on the device the folder is on.
    RecoveryRecord record;
    record.path = root + "/" + TemporaryDirectoryNameFor(hex);
    record.directory_device = test::StatOf(root).st_dev;
    record.directory_inode = 1;
    record.data_device = record.directory_device;
    record.data_inode = 2;
    record.claim_name = "Game.nsp";
    c.identity(record, test::StatOf(claim));
    const std::vector<unsigned char> bytes = EncodeRecoveryRecord(record);
    const std::string record_file = state_.recovery_dir() + "/" + RecordFileNameFor(hex);
    test::WriteFile(record_file, std::string(bytes.begin(), bytes.end()), 0600);

    SweepRecoveryLeftovers();
    EXPECT_EQ(test::Exists(claim), !c.removed);
    if (!c.removed) {
      EXPECT_EQ(test::ReadFile(claim), c.content);
    }
    EXPECT_FALSE(test::Exists(record_file));
    ::unlink(claim.c_str());
  }
}

// ---- A hung volume -----------------------------------------------------------------------

std::size_t ThreadsOfThisProcess() { return test::ListDirectory("/proc/self/task").size(); }

// A leftover on an exFAT volume whose FUSE driver is stopped: every call into the volume waits
// for the driver, for ever. The sweep goes on to the other records after the hung one's share of
// the time, returns when its budget is spent, and the abandoned work finishes by itself once the
// driver runs again.
TEST_F(RecoverySweepTest, AHungVolumeHoldsTheSweepNoLongerThanItsBudget) {
  ZORVA_REQUIRE_ROOT();
  std::string reason;
  auto volume = test::MountedFileSystem::Create(test::FileSystemKind::Exfat, {test::kNobodyUid, test::kNobodyGid},
                                                &reason);
  if (!volume) GTEST_SKIP() << "cannot mount exFAT: " << reason;
  // Records on a tmpfs are listed in the order they were made, or its reverse: with a leftover
  // made before the hung one and one made after, one of them always comes after it.
  auto state_volume = test::TmpfsMount::Create(out_ / "state", "size=8m,mode=0700", &reason);
  if (!state_volume) GTEST_SKIP() << reason;
  const test::ScopedEnv state_home("XDG_STATE_HOME", state_volume->path());
  const std::string recovery = state_volume->path() + "/zorva-nsz-converter/recovery";
  const auto records = [&] { return test::ListDirectory(recovery); };

  struct Case {
    const char* name;
    std::chrono::milliseconds budget;
    std::chrono::milliseconds record_budget;
    bool others_swept;  // the leftovers beside the hung one are removed in the same sweep
  };
  const Case cases[] = {
      {"the hung record's share runs out first", std::chrono::milliseconds(2500), std::chrono::milliseconds(300),
       true},
      {"the whole budget runs out first", std::chrono::milliseconds(700), std::chrono::milliseconds(10000), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KilledConversion(out_ / "Before.nsp", Stage::Writing);
    KilledConversion(volume->path() + "/Hung.nsp", Stage::Writing);
    KilledConversion(out_ / "After.nsp", Stage::Writing);
    const std::vector<std::string> hung = test::TemporaryDirectoriesIn(volume->path());
    ASSERT_EQ(hung.size(), 1u);
    const std::string hung_record = recovery + "/" + RecordOf(hung[0]);
    ASSERT_EQ(records().size(), 3u);

    std::unique_ptr<test::ChildProcess> sweeper;
    {
      // Nothing in this scope may touch the volume: it would hang the test itself.
      const test::StoppedDriver driver(*volume);
      ASSERT_TRUE(driver.stopped()) << "the exFAT driver's process was not found";
      // In a child, so that the abandoned work cannot outlive this test.
      sweeper = std::make_unique<test::ChildProcess>([&](test::Channel& channel) {
        sweep_internal::SweepLimits limits;
        limits.time_budget = c.budget;
        limits.record_time_budget = c.record_budget;
        const auto start = std::chrono::steady_clock::now();
        sweep_internal::SweepRecoveryLeftovers(limits);
        const auto waited =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        channel.Send(std::to_string(waited.count()) + " " + std::to_string(ThreadsOfThisProcess()));
        channel.Receive(-1);
        return 0;
      });
      const std::optional<std::string> said = sweeper->channel().Receive(30000);
      ASSERT_TRUE(said.has_value()) << "the sweep never returned";
      long waited_ms = 0;
      std::size_t threads = 0;
      ASSERT_EQ(std::sscanf(said->c_str(), "%ld %zu", &waited_ms, &threads), 2) << *said;
      // It waited for the hung record as long as the budget allowed, and no longer.
      EXPECT_GE(waited_ms, c.budget.count() - 50);
      EXPECT_LT(waited_ms, c.budget.count() + 1000);
      EXPECT_GE(threads, 2u) << "no work was left running in the background";
      EXPECT_TRUE(test::Exists(hung_record));
      if (c.others_swept) {
        EXPECT_TRUE(test::TemporaryDirectoriesIn(out_.path()).empty());
        EXPECT_EQ(records(), std::vector<std::string>{FileNameOf(hung_record)});
      }
    }
    // The driver runs again: the abandoned work completes in the sweeping process by itself.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (test::Exists(hung_record) && std::chrono::steady_clock::now() < give_up) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_FALSE(test::Exists(hung_record));
    EXPECT_TRUE(test::TemporaryDirectoriesIn(volume->path()).empty());
    sweeper->channel().Send("exit");
    EXPECT_EQ(sweeper->Wait(), 0);

    SweepRecoveryLeftovers();
    EXPECT_TRUE(records().empty());
    EXPECT_TRUE(test::TemporaryDirectoriesIn(out_.path()).empty());
  }
}

// ---- Concurrency -------------------------------------------------------------------------

// Sweeps running all the time in another thread never disturb conversions of this process, not
// even by getting to a brand-new, still empty record first: the conversion then takes another
// name. Nothing is left once they are done.
TEST_F(RecoverySweepTest, ConcurrentSweepsDoNotDisturbConversions) {
  state_.CreateRecoveryDir();
  std::atomic<bool> stop{false};
  std::thread sweeper([&] {
    while (!stop.load()) SweepRecoveryLeftovers();
  });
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
    EXPECT_EQ(outcome, "ok");
    EXPECT_EQ(test::ReadFile(out_ / name), content);
  }
  stop = true;
  sweeper.join();
  EXPECT_TRUE(test::TemporaryDirectoriesIn(out_.path()).empty());
  SweepRecoveryLeftovers();
  EXPECT_TRUE(Records().empty());
}

}  // namespace
}  // namespace zorva
