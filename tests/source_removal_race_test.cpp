// Source removal against another program that renames a file onto the source's name (a download
// finishing under the same name) at the worst moments: right before the source is moved to its
// private name, right before that name is unlinked, and right before a refused removal puts the
// file back. The calls pass through the shared fault-injection shim (tests/support/fault_injection.h),
// which also stages file systems without an exclusive rename or without hard links; the
// production code is unchanged. A removal killed between the move and the unlink is finished by
// the start-up sweep, which removes the private name only as the converted file and otherwise
// gives the file the source's name back.
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/conversion_error.h"
#include "storage/recovery_record.h"
#include "storage/recovery_sweep.h"
#include "storage/source_removal.h"
#include "tests/support/fault_injection.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

using fault::Call;

constexpr const char* kSourceName = "Game.nsz";
constexpr const char* kConverted = "the bytes the conversion read";
constexpr const char* kDownload = "a download that finished under the same name";

// What the file system can do, as the shim presents it.
enum class Renames { Exclusive, PlainAndLinks, PlainOnly };

const char* NameOf(Renames renames) {
  switch (renames) {
    case Renames::Exclusive: return "exclusive rename";
    case Renames::PlainAndLinks: return "no exclusive rename, hard links";
    case Renames::PlainOnly: return "no exclusive rename, no hard links";
  }
  return "?";
}

struct Race {
  Renames renames = Renames::Exclusive;
  std::function<void()> after_name_check;  // after the last check of the source's name
  std::function<void()> before_unlink;    // before the private name is unlinked
  std::function<void()> before_put_back;  // before the private name is renamed back
  std::function<void(const std::string& private_path)> after_move;  // once the move succeeded
  int unlink_error = 0;                   // the unlink of the private name fails with this
};

Race race;
bool armed = false;

void RunOnce(std::function<void()>& action) {
  if (!action) return;
  const std::function<void()> run = std::move(action);
  action = nullptr;
  run();
}

std::intptr_t Dispatch(fault::CallSite& site, const fault::Proceed& proceed) {
  if (!armed) return proceed();
  const auto is_private = [](const char* name) { return name != nullptr && IsRemovalName(name); };
  switch (site.call) {
    case Call::FstatAt: {
      const std::intptr_t result = proceed();
      const int saved = errno;
      if (site.name != nullptr && std::string(site.name) == kSourceName) RunOnce(race.after_name_check);
      errno = saved;
      return result;
    }
    case Call::RenameAt2: {
      if (is_private(site.name)) RunOnce(race.before_put_back);
      if (site.argument != 0 && race.renames != Renames::Exclusive) return fault::Fail(site, EINVAL);
      const std::intptr_t result = proceed();
      if (result == 0 && is_private(site.target_name) && race.after_move) {
        const int saved = errno;
        std::function<void(const std::string&)> after = std::move(race.after_move);
        race.after_move = nullptr;
        after(fault::PathOfDescriptor(site.target_fd) + "/" + site.target_name);
        errno = saved;
      }
      return result;
    }
    case Call::LinkAt:
      if (is_private(site.name)) RunOnce(race.before_put_back);
      if (race.renames == Renames::PlainOnly) return fault::Fail(site, EPERM);
      return proceed();
    case Call::UnlinkAt:
      if (is_private(site.name)) {
        RunOnce(race.before_unlink);
        if (race.unlink_error != 0) return fault::Fail(site, std::exchange(race.unlink_error, 0));
      }
      return proceed();
    default:
      return proceed();
  }
}

const fault::ScopedHook dispatch(Dispatch);

class SourceRemovalRace : public ::testing::Test {
 protected:
  void SetUp() override { state_.CreateRecoveryDir(); }

  // A fresh folder holding the converted source; returns its recorded status.
  struct stat FreshSource() {
    ++cases_;
    folder_ = dir_ / ("case" + std::to_string(cases_));
    EXPECT_EQ(::mkdir(folder_.c_str(), 0755), 0);
    source_ = folder_ + "/" + kSourceName;
    test::WriteFile(source_, kConverted);
    return test::StatOf(source_);
  }

  // Another program's rename of a finished download onto the source's name.
  void DownloadFinishes(const std::string& content = kDownload) const {
    test::WriteFile(source_ + ".part", content);
    ASSERT_EQ(::rename((source_ + ".part").c_str(), source_.c_str()), 0);
  }

  std::uint32_t Remove(const struct stat& recorded) {
    armed = true;
    const std::uint32_t code = RemoveSourceFile(source_, recorded, nullptr);
    armed = false;
    race = Race{};
    return code;
  }

  std::vector<std::string> Folder() const { return test::ListDirectory(folder_); }
  std::vector<std::string> Records() const { return test::ListDirectory(state_.recovery_dir()); }

  test::ScopedStateHome state_;
  test::TempDir dir_;
  std::string folder_;
  std::string source_;
  int cases_ = 0;
};

const Renames kAllRenames[] = {Renames::Exclusive, Renames::PlainAndLinks, Renames::PlainOnly};

// A download renamed onto the source's name survives whenever it lands. Right after the last
// check of the name, the move takes the download, which is not the converted file, and gives it
// its name back (unlinking the name there used to delete the download and report the source
// deleted). After the move the name is out of play: the download keeps it and the converted file
// goes as asked.
TEST_F(SourceRemovalRace, ADownloadRenamedOntoTheNameSurvives) {
  struct Case {
    const char* when;
    std::function<void()> Race::*hook;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"after the last check of the name", &Race::after_name_check, system_code::kChanged},
      {"after the move, before the unlink", &Race::before_unlink, 0},
  };
  for (const Case& c : cases) {
    for (const Renames renames : kAllRenames) {
      SCOPED_TRACE(std::string(c.when) + ", " + NameOf(renames));
      const struct stat recorded = FreshSource();
      race.renames = renames;
      race.*c.hook = [this] { DownloadFinishes(); };
      EXPECT_EQ(Remove(recorded), c.expected);
      EXPECT_EQ(test::ReadFile(source_), kDownload);
      EXPECT_EQ(Folder(), std::vector<std::string>{"Game.nsz"}) << "something was left under a private name";
      EXPECT_TRUE(Records().empty());
    }
  }
}

// A removal refused after the move (the file opened meanwhile, or the unlink failing) puts the
// converted file back under its name.
TEST_F(SourceRemovalRace, ARefusalAfterTheMovePutsTheSourceBack) {
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::uint32_t expected;
  };
  const Case cases[] = {
      {"opened by another program under its private name",
       [] {
         race.after_move = [](const std::string& private_path) {
           // Meets the write lease: the open fails at once and the lease starts breaking.
           const int fd = ::open(private_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
           EXPECT_LT(fd, 0);
           if (fd >= 0) ::close(fd);
         };
       },
       system_code::kSharingViolation},
      {"the unlink fails", [] { race.unlink_error = EIO; }, 1117},
  };
  for (const Case& c : cases) {
    for (const Renames renames : kAllRenames) {
      SCOPED_TRACE(std::string(c.what) + ", " + NameOf(renames));
      const struct stat recorded = FreshSource();
      race.renames = renames;
      c.arrange();
      EXPECT_EQ(Remove(recorded), c.expected);
      EXPECT_EQ(test::ReadFile(source_), kConverted);
      EXPECT_EQ(test::StatOf(source_).st_ino, recorded.st_ino);
      EXPECT_EQ(Folder(), std::vector<std::string>{"Game.nsz"});
      EXPECT_TRUE(Records().empty());
    }
  }
}

// Two downloads: the first lands after the last check (and is moved), the second takes the name
// before the first can be put back. Neither is replaced: the first stays under the private name
// with the record, and the start-up sweep, which removes that name only as the converted file,
// leaves it too.
TEST_F(SourceRemovalRace, NothingIsPutBackOverASecondDownload) {
  for (const Renames renames : kAllRenames) {
    SCOPED_TRACE(NameOf(renames));
    const struct stat recorded = FreshSource();
    race.renames = renames;
    race.after_name_check = [this] { DownloadFinishes("the first download"); };
    race.before_put_back = [this] { DownloadFinishes("the second download"); };
    EXPECT_EQ(Remove(recorded), system_code::kChanged);
    EXPECT_EQ(test::ReadFile(source_), "the second download");
    const std::vector<std::string> names = Folder();
    ASSERT_EQ(names.size(), 2u);
    ASSERT_TRUE(IsRemovalName(names[0])) << names[0];
    EXPECT_EQ(test::ReadFile(folder_ + "/" + names[0]), "the first download");
    EXPECT_EQ(Records().size(), 1u);

    SweepRecoveryLeftovers();
    EXPECT_EQ(Folder(), names);
    EXPECT_EQ(test::ReadFile(folder_ + "/" + names[0]), "the first download");
    ::unlink((folder_ + "/" + names[0]).c_str());
    for (const std::string& record : Records()) ::unlink((state_.recovery_dir() + "/" + record).c_str());
  }
}

// Killed between the move and the unlink: the file waits under its private name with its record.
// The next start removes it only as the converted file (the recorded device and inode). Anything
// it cannot prove (after a replug the device differs; a download may have been moved instead)
// gets the source's name back when that is free, and otherwise stays with its record.
TEST_F(SourceRemovalRace, ARemovalKilledAfterTheMoveIsFinishedByTheSweep) {
  enum class Then { Removed, GivenBack, Stays };
  struct Case {
    const char* what;
    std::function<void(const std::string& private_path, const std::string& record)> meanwhile;
    Then then;
    const char* content;  // of the file the sweep leaves at the source's name or the private name
  };
  const auto replace = [](const std::string& path, const char* content) {
    test::WriteFile(path + ".new", content);
    ASSERT_EQ(::rename((path + ".new").c_str(), path.c_str()), 0);
  };
  // The volume plugged back in: every recorded number is on another device now.
  const auto replug = [](const std::string& record) {
    std::optional<RecoveryRecord> content = test::ReadRecordFile(record);
    ASSERT_TRUE(content.has_value());
    content->directory_device += 1;
    content->data_device += 1;
    const std::vector<unsigned char> bytes = EncodeRecoveryRecord(*content);
    test::WriteFile(record, std::string(bytes.begin(), bytes.end()), 0600);
  };
  const Case cases[] = {
      {"as it was left", [](const std::string&, const std::string&) {}, Then::Removed, nullptr},
      {"replaced by another file of that name",
       [&](const std::string& private_path, const std::string&) { replace(private_path, "someone else's"); },
       Then::GivenBack, "someone else's"},
      {"after a replug", [&](const std::string&, const std::string& record) { replug(record); }, Then::GivenBack,
       kConverted},
      {"after a replug, the name taken meanwhile",
       [&](const std::string&, const std::string& record) {
         replug(record);
         DownloadFinishes();
       },
       Then::Stays, kConverted},
      {"replaced by another file, the name taken meanwhile",
       [&](const std::string& private_path, const std::string&) {
         replace(private_path, "someone else's");
         DownloadFinishes();
       },
       Then::Stays, "someone else's"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const struct stat recorded = FreshSource();
    // Private names the sweep has no record of, beside the leftover: never touched.
    const std::string unrecorded = folder_ + "/" + RemovalNameFor(std::string(32, 'e'));
    test::WriteFile(unrecorded, "not in any record");
    test::ChildProcess child([&](test::Channel&) {
      race.before_unlink = [] { ::raise(SIGKILL); };
      Remove(recorded);
      return 0;
    });
    const int status = child.Wait();
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    std::vector<std::string> names = Folder();
    ASSERT_EQ(names.size(), 2u);
    const std::string private_name = names[0] == RemovalNameFor(std::string(32, 'e')) ? names[1] : names[0];
    ASSERT_TRUE(IsRemovalName(private_name));
    EXPECT_EQ(test::ReadFile(folder_ + "/" + private_name), kConverted);
    ASSERT_EQ(Records().size(), 1u);
    c.meanwhile(folder_ + "/" + private_name, state_.recovery_dir() + "/" + Records()[0]);
    const bool name_taken = test::Exists(source_);

    SweepRecoveryLeftovers();
    EXPECT_EQ(test::Exists(folder_ + "/" + private_name), c.then == Then::Stays);
    EXPECT_EQ(Records().size(), c.then == Then::Stays ? 1u : 0u);
    if (c.then == Then::Stays) {
      EXPECT_EQ(test::ReadFile(folder_ + "/" + private_name), c.content);
    }
    if (c.then == Then::GivenBack) {
      EXPECT_EQ(test::ReadFile(source_), c.content);
    }
    if (name_taken) {
      EXPECT_EQ(test::ReadFile(source_), kDownload);
    }
    if (c.then == Then::Removed) {
      EXPECT_FALSE(test::Exists(source_));
    }
    EXPECT_EQ(test::ReadFile(unrecorded), "not in any record");
    ::unlink((folder_ + "/" + private_name).c_str());
    ::unlink(source_.c_str());
    for (const std::string& record : Records()) ::unlink((state_.recovery_dir() + "/" + record).c_str());
  }
}

}  // namespace
}  // namespace zorva
