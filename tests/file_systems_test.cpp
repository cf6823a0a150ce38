// The real zorva-nsz-convert, run by an unprivileged user on the file systems game libraries live
// on: ext4, xfs and btrfs disks, exFAT and FAT32 cards and drives, NTFS disks. Each is a real
// image on a loop device, mounted as an automounter mounts it for its user (umask 022), holding
// a folder the user made. Every case runs on every file system and checks what the user must
// get: the NSP byte for byte with the mode any new file of theirs gets there, the next free name,
// names as long as the volume takes them (and a name it cannot take refused before converting),
// the free-space check each driver allows, the source removed when asked, and nothing left
// behind after a cancel or a kill, also when the card was pulled out and plugged back in before
// the next start.
//
// What fails today is listed in kKnownFailures. Such a case still runs in full and checks
// everything; it is reported skipped only when each problem it shows is a listed one, and it
// fails as soon as a listed problem stops happening, so the entry must then go.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/conversion_error.h"
#include "base/unique_fd.h"
#include "storage/temporary_output.h"
#include "storage/recovery_record.h"
#include "storage/recovery_sweep.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/mounted_file_system.h"
#include "tests/support/storage_test_util.h"
#include "tests/support/subprocess.h"

namespace zorva {
namespace {

using test::FileSystemKind;
using test::ProcessResult;

enum class Case {
  Publish, TakenName, DeleteSources, Cancel, KillThenStart, KillReplugThenStart, LongName, NoNumberFits,
  RemovalCutShort, RemovalCutShortThenReplug,
};

const char* CaseName(Case test_case) {
  switch (test_case) {
    case Case::Publish: return "publish";
    case Case::TakenName: return "taken name";
    case Case::DeleteSources: return "delete sources";
    case Case::Cancel: return "cancel";
    case Case::KillThenStart: return "kill, then start";
    case Case::KillReplugThenStart: return "kill, replug, then start";
    case Case::LongName: return "long name";
    case Case::NoNumberFits: return "no number fits";
    case Case::RemovalCutShort: return "removal cut short, then start";
    case Case::RemovalCutShortThenReplug: return "removal cut short, replug, then start";
  }
  return "?";
}

// A fault that happens today. Every symptom must be seen among the problems a run reports, and
// every reported problem must contain a symptom of one of its case's entries.
struct KnownFailure {
  FileSystemKind file_system;
  Case test_case;
  std::array<std::string_view, 4> symptoms;  // unused ones empty
  std::string_view reason;
};

// None today: publishing, the mode of the NSP, the free-space check of FAT32, the clean-up on
// FUSE drivers and the start-up sweep after a kill or a replug pass everywhere. A fault found
// later is listed here, with the symptoms that identify it, until it is mended.
constexpr std::array<KnownFailure, 0> kKnownFailures{};

std::string Joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const std::string& line : lines) text += (text.empty() ? "" : "; ") + line;
  return text;
}

// What a run printed, on one line.
std::string Said(const ProcessResult& result) {
  std::string text = result.standard_output + result.standard_error;
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

std::string Octal(mode_t mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", static_cast<unsigned>(mode & 07777));
  return text;
}

// Large enough that the write of its NSP lasts well past the moment a signal is sent.
fixture::FixtureSpec LargeSpec() {
  fixture::FixtureSpec spec;
  spec.entries = {fixture::NcaEntry({{16384, 48u << 20, 3}}, fixture::Packing::Stream, 14,
                                    fixture::Content::Compressible)};
  return spec;
}

class OnFileSystem : public ::testing::TestWithParam<FileSystemKind> {
 protected:
  void SetUp() override {
    saved_umask_ = ::umask(022);
    if (test::FindOnPath("setpriv").empty()) GTEST_SKIP() << "setpriv is not installed (Debian package util-linux)";
    std::string reason;
    mounted_ = test::MountedFileSystem::Create(GetParam(), {test::kNobodyUid, test::kNobodyGid}, &reason);
    if (!mounted_) GTEST_SKIP() << "cannot mount " << test::FileSystemName(GetParam()) << ": " << reason;

    // The user's home, private as a real one, holds the recovery records.
    ASSERT_EQ(::mkdir(home_.c_str(), 0700), 0);
    ASSERT_EQ(::chown(home_.c_str(), test::kNobodyUid, test::kNobodyGid), 0);

    // The user's own folder on the volume, and the mode any new file of theirs gets in it.
    games_ = mounted_->path() + "/Games";
    const std::string games = games_;
    ASSERT_EQ(test::RunInChild([&] { return ::mkdir(games.c_str(), 0777) == 0 ? "made" : std::strerror(errno); },
                               true),
              "made");
    const std::string mode = test::RunInChild(
        [&] {
          const std::string probe = games + "/probe";
          test::WriteFile(probe, "", 0666);
          const mode_t got = test::StatOf(probe).st_mode;
          return ::unlink(probe.c_str()) == 0 ? std::to_string(got & 07777) : std::string(std::strerror(errno));
        },
        true);
    ASSERT_TRUE(!mode.empty() && std::isdigit(static_cast<unsigned char>(mode[0]))) << mode;
    users_file_mode_ = static_cast<mode_t>(std::stoul(mode));
    // Where modes are stored, that is what umask 022 gives; elsewhere the mount options decide.
    if (GetParam() == FileSystemKind::Ext4 || GetParam() == FileSystemKind::Xfs || GetParam() == FileSystemKind::Btrfs) {
      ASSERT_EQ(users_file_mode_, 0644u);
    }
  }

  void TearDown() override { ::umask(saved_umask_); }

  std::string recovery_dir() const { return home_ + "/state/zorva-nsz-converter/recovery"; }

  // The program as the user starts it: their ids, no other groups, their home.
  std::vector<std::string> AsUser(const std::vector<std::string>& arguments) const {
    std::vector<std::string> command = {"setpriv", "--reuid=" + std::to_string(test::kNobodyUid),
                                        "--regid=" + std::to_string(test::kNobodyGid), "--clear-groups", "--",
                                        ZORVA_CLI_PATH, "-q", "-v"};
    command.insert(command.end(), arguments.begin(), arguments.end());
    return command;
  }
  test::Environment Environment() const {
    return {{"HOME", home_}, {"XDG_STATE_HOME", home_ + "/state"}, {"LANG", "en_US.UTF-8"},
            {"LANGUAGE", std::nullopt}, {"LC_ALL", std::nullopt}, {"LC_MESSAGES", std::nullopt}};
  }
  ProcessResult RunAsUser(const std::vector<std::string>& arguments) const {
    return test::RunProcess(AsUser(arguments), Environment());
  }

  // Built beside the home, then copied onto the volume by root and given to the user, as if the
  // user had copied it there (the FAT32 driver cannot truncate, which the builder does).
  fixture::Fixture Place(const std::string& name, const fixture::FixtureSpec& spec) {
    fixture::Fixture made = fixture::WriteFixture(home_parent_.path(), name, spec);
    const std::string staged = made.nsz_path;
    made.nsz_path = games_ + "/" + name;
    test::WriteFile(made.nsz_path, test::ReadFile(staged));
    ::unlink(staged.c_str());
    GiveToUser(made.nsz_path);
    return made;
  }
  void GiveToUser(const std::string& path) {
    // FUSE volumes have one owner for everything and may refuse chown: the owner is what counts.
    (void)::chown(path.c_str(), test::kNobodyUid, test::kNobodyGid);
    ASSERT_EQ(test::StatOf(path).st_uid, test::kNobodyUid) << path;
  }

  // The checks below collect what is wrong instead of failing at once, so that Judge can tell a
  // known failure from a new one.
  void ExpectRun(const ProcessResult& result, int status, const std::string& said) {
    if (result.exit_status != status || result.standard_output != said) {
      problems_.push_back("exit status " + std::to_string(result.exit_status) + " (expected " + std::to_string(status) +
                          "), said: " + Said(result));
    }
  }

  void ExpectNsp(const std::string& name, const std::vector<std::uint8_t>& expected) {
    const std::string path = games_ + "/" + name;
    if (!test::Exists(path)) {
      problems_.push_back("no NSP named " + name);
      return;
    }
    if (test::ReadFile(path) != std::string(expected.begin(), expected.end())) {
      problems_.push_back(name + " is not the expected NSP");
    }
    const struct stat status = test::StatOf(path);
    if ((status.st_mode & 07777) != users_file_mode_) {
      problems_.push_back(name + " has mode " + Octal(status.st_mode) + " where a new file of the user's gets " +
                          Octal(users_file_mode_));
    }
    if (status.st_uid != test::kNobodyUid) problems_.push_back(name + " belongs to uid " + std::to_string(status.st_uid));
  }

  // The folder holds exactly these names; anything else was left behind.
  void ExpectFolderHolds(const std::set<std::string>& names) {
    for (const std::string& name : test::ListDirectory(games_)) {
      if (names.count(name) != 0) continue;
      std::string inside;
      for (const std::string& entry : test::ListDirectory(games_ + "/" + name)) inside += " " + entry;
      problems_.push_back("left behind in the folder: " + name + (inside.empty() ? "" : " holding" + inside));
    }
    for (const std::string& name : names) {
      if (!test::Exists(games_ + "/" + name)) problems_.push_back("missing from the folder: " + name);
    }
  }

  void ExpectNoRecords() {
    for (const std::string& name : test::ListDirectory(recovery_dir())) {
      problems_.push_back("recovery record left: " + name + " (" +
                          std::to_string(test::StatOf(recovery_dir() + "/" + name).st_size) + " bytes)");
    }
  }

  void ExpectSourceIntact(const fixture::Fixture& source, const std::string& bytes) {
    if (!test::Exists(source.nsz_path)) {
      problems_.push_back("the source is gone");
    } else if (test::ReadFile(source.nsz_path) != bytes) {
      problems_.push_back("the source was changed");
    }
  }

  // Starts a conversion of `source` and sends `signal_number` once the NSP's data is being
  // written; returns how the program ended, or nothing (with the problem noted) when it ended
  // before the signal could land.
  std::optional<ProcessResult> InterruptWhileWriting(const fixture::Fixture& source, int signal_number) {
    test::ChildProcess program(AsUser({source.nsz_path}), {.environment = Environment()});
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    for (;;) {
      for (const std::string& name : test::ListDirectory(games_)) {
        if (name.rfind(".zorva-", 0) == 0 && test::StatOf(games_ + "/" + name + "/data").st_size > 0) {
          program.Signal(signal_number);
          return program.Finish();
        }
      }
      siginfo_t info{};
      // WNOWAIT: only looks, so Finish still reaps the program.
      const bool ended = ::waitid(P_PID, static_cast<id_t>(program.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                         info.si_pid == program.pid();
      if (ended || std::chrono::steady_clock::now() > give_up) {
        if (!ended) program.Signal(SIGKILL);
        const ProcessResult result = program.Finish();
        problems_.push_back("the conversion ended before its data was written: exit status " +
                            std::to_string(result.exit_status) + ", said: " + Said(result));
        return std::nullopt;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
  }

  // Each problem must be a symptom of a known failure of this file system and case, and each
  // symptom of those must still show; then the case is skipped with the reasons, else it fails.
  void Judge(Case test_case) {
    std::vector<const KnownFailure*> known;
    for (const KnownFailure& failure : kKnownFailures) {
      if (failure.file_system == GetParam() && failure.test_case == test_case) known.push_back(&failure);
    }
    const auto shows = [](const std::string& problem, std::string_view symptom) {
      return !symptom.empty() && problem.find(symptom) != std::string::npos;
    };
    for (const std::string& problem : problems_) {
      bool explained = false;
      for (const KnownFailure* failure : known) {
        for (std::string_view symptom : failure->symptoms) explained = explained || shows(problem, symptom);
      }
      if (!explained) ADD_FAILURE() << problem;
    }
    std::vector<std::string> reasons;
    for (const KnownFailure* failure : known) {
      for (std::string_view symptom : failure->symptoms) {
        if (symptom.empty()) continue;
        if (std::none_of(problems_.begin(), problems_.end(), [&](const std::string& p) { return shows(p, symptom); })) {
          ADD_FAILURE() << "known failure fixed: remove it from kKnownFailures (" << failure->reason
                        << "; no longer seen: \"" << symptom << "\")";
        }
      }
      reasons.emplace_back(failure->reason);
    }
    if (!HasFailure() && !known.empty()) {
      GTEST_SKIP() << "known failure on " << test::FileSystemName(GetParam()) << ", " << CaseName(test_case) << ": "
                   << Joined(reasons) << ". Observed: " << Joined(problems_);
    }
  }

  // The volume pulled out and plugged back in: the same path, another device number.
  void Replug() {
    const std::string before = mounted_->device();
    ASSERT_EQ(mounted_->Unmount(), "");
    const std::string remounted = mounted_->Remount();
    // Without a new device number the case would prove nothing about a replug; the kernel keeps
    // handing the number back when the volume releases it late, as it can under load.
    if (remounted.rfind("the volume came back with the same device number", 0) == 0) {
      GTEST_SKIP() << "could not replug onto another device number: " << remounted;
    }
    ASSERT_EQ(remounted, "");
    ASSERT_NE(mounted_->device(), before);
  }

  void KillThenStart(Case test_case) {
    const fixture::Fixture source = Place("Game.nsz", LargeSpec());
    const std::string bytes = test::ReadFile(source.nsz_path);
    if (const std::optional<ProcessResult> killed = InterruptWhileWriting(source, SIGKILL)) {
      ASSERT_EQ(killed->exit_status, 128 + SIGKILL) << killed->standard_output << killed->standard_error;
    }
    if (test_case == Case::KillReplugThenStart) {
      Replug();
      if (IsSkipped() || HasFatalFailure()) return;
    }
    // The next start sweeps first; the missing file it is given only makes it run.
    const std::string absent = home_ + "/absent.nsz";
    const ProcessResult next = RunAsUser({absent});
    if (next.exit_status != 1) {
      problems_.push_back("the next start ended with exit status " + std::to_string(next.exit_status) +
                          ", said: " + Said(next));
    }
    ExpectFolderHolds({"Game.nsz"});
    ExpectSourceIntact(source, bytes);
    ExpectNoRecords();
    Judge(test_case);
  }

  // A source removal killed between moving the source to its private name and unlinking it
  // there, as it leaves the volume: the NSP published, the source under ".zorva-<hex>.del" and the
  // removal's record. The next start removes the private name only as the converted file, which
  // only a volume whose inode numbers last can prove (and only on the recorded device); anywhere
  // else the source gets its name back.
  void RemovalCutShort(Case test_case) {
    const fixture::Fixture source = Place("Game.nsz", fixture::StandardSpec(3));
    const std::string bytes = test::ReadFile(source.nsz_path);
    ExpectRun(RunAsUser({source.nsz_path}), 0, source.nsz_path + ": Saved to " + games_ + "/Game.nsp\n");
    const std::string hex(32, 'd');
    const std::string private_path = games_ + "/" + RemovalNameFor(hex);
    const std::string planted = test::RunInChild(
        [&] {
          for (const std::string& level : {home_ + "/state", home_ + "/state/zorva-nsz-converter", recovery_dir()}) {
            if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST) return "mkdir " + level + ": " + std::strerror(errno);
          }
          RecoveryRecord content;
          content.path = private_path;
          content.original_name = "Game.nsz";
          content.directory_device = test::StatOf(games_).st_dev;
          content.directory_inode = test::StatOf(games_).st_ino;
          content.data_device = test::StatOf(source.nsz_path).st_dev;
          content.data_inode = test::StatOf(source.nsz_path).st_ino;
          const std::vector<unsigned char> record = EncodeRecoveryRecord(content);
          test::WriteFile(recovery_dir() + "/" + RecordFileNameFor(hex), std::string(record.begin(), record.end()), 0600);
          if (::rename(source.nsz_path.c_str(), private_path.c_str()) != 0) return std::string("rename: ") + std::strerror(errno);
          return std::string("planted");
        },
        true);
    ASSERT_EQ(planted, "planted");
    if (test_case == Case::RemovalCutShortThenReplug) {
      Replug();
      if (IsSkipped() || HasFatalFailure()) return;
    }
    const ProcessResult next = RunAsUser({home_ + "/absent.nsz"});
    if (next.exit_status != 1) {
      problems_.push_back("the next start ended with exit status " + std::to_string(next.exit_status) +
                          ", said: " + Said(next));
    }
    const bool inode_numbers_last = GetParam() == FileSystemKind::Ext4 || GetParam() == FileSystemKind::Xfs ||
                                    GetParam() == FileSystemKind::Btrfs;
    if (test_case == Case::RemovalCutShort && inode_numbers_last) {
      ExpectFolderHolds({"Game.nsp"});
    } else {
      ExpectFolderHolds({"Game.nsp", "Game.nsz"});
      ExpectSourceIntact(source, bytes);
    }
    ExpectNsp("Game.nsp", source.expected_nsp);
    ExpectNoRecords();
    Judge(test_case);
  }

  mode_t saved_umask_ = 022;
  test::TempDir home_parent_;
  const std::string home_ = home_parent_ / "home";
  std::optional<test::MountedFileSystem> mounted_;
  std::string games_;
  mode_t users_file_mode_ = 0;
  std::vector<std::string> problems_;
};

TEST_P(OnFileSystem, PublishesTheNspBesideItsSource) {
  const fixture::Fixture source = Place("Game.nsz", fixture::StandardSpec(1));
  const std::string bytes = test::ReadFile(source.nsz_path);
  ExpectRun(RunAsUser({source.nsz_path}), 0, source.nsz_path + ": Saved to " + games_ + "/Game.nsp\n");
  ExpectNsp("Game.nsp", source.expected_nsp);
  ExpectSourceIntact(source, bytes);
  ExpectFolderHolds({"Game.nsz", "Game.nsp"});
  ExpectNoRecords();
  Judge(Case::Publish);
}

TEST_P(OnFileSystem, ATakenNameGivesTheNextNumber) {
  const fixture::Fixture source = Place("Game.nsz", fixture::StandardSpec(2));
  constexpr const char* kUsersFile = "a file of the user's that merely has the NSP's name";
  test::WriteFile(games_ + "/Game.nsp", kUsersFile);
  GiveToUser(games_ + "/Game.nsp");
  ExpectRun(RunAsUser({source.nsz_path}), 0, source.nsz_path + ": Saved to " + games_ + "/Game (1).nsp\n");
  ExpectNsp("Game (1).nsp", source.expected_nsp);
  if (test::ReadFile(games_ + "/Game.nsp") != kUsersFile) problems_.push_back("the user's Game.nsp was changed");
  ExpectFolderHolds({"Game.nsz", "Game.nsp", "Game (1).nsp"});
  ExpectNoRecords();
  Judge(Case::TakenName);
}

TEST_P(OnFileSystem, DeletesTheSourceAfterAGoodConversion) {
  const fixture::Fixture source = Place("Game.nsz", fixture::StandardSpec(3));
  ExpectRun(RunAsUser({"--delete-sources", source.nsz_path}), 0,
            source.nsz_path + ": Saved to " + games_ + "/Game.nsp · Source file deleted.\n");
  ExpectNsp("Game.nsp", source.expected_nsp);
  ExpectFolderHolds({"Game.nsp"});
  ExpectNoRecords();
  Judge(Case::DeleteSources);
}

TEST_P(OnFileSystem, CancellingLeavesOnlyTheSource) {
  const fixture::Fixture source = Place("Game.nsz", LargeSpec());
  const std::string bytes = test::ReadFile(source.nsz_path);
  if (const std::optional<ProcessResult> stopped = InterruptWhileWriting(source, SIGINT)) {
    ExpectRun(*stopped, 130, source.nsz_path + ": Conversion cancelled.\n");
  }
  ExpectFolderHolds({"Game.nsz"});
  ExpectSourceIntact(source, bytes);
  ExpectNoRecords();
  Judge(Case::Cancel);
}

TEST_P(OnFileSystem, AKillIsCleanedUpByTheNextStart) { KillThenStart(Case::KillThenStart); }

// A card pulled out after the kill comes back on another device, under the same path.
TEST_P(OnFileSystem, AKillIsCleanedUpByTheNextStartAfterReplugging) { KillThenStart(Case::KillReplugThenStart); }

TEST_P(OnFileSystem, ARemovalCutShortIsFinishedOrUndoneByTheNextStart) { RemovalCutShort(Case::RemovalCutShort); }

TEST_P(OnFileSystem, ARemovalCutShortIsUndoneByTheNextStartAfterReplugging) {
  RemovalCutShort(Case::RemovalCutShortThenReplug);
}

// exFAT and NTFS limit names in UTF-16 units, not in bytes: 130 Cyrillic letters and ".nsz" (264
// bytes, 134 units) is a name they take, and its NSP must not be refused for its length. The
// other volumes do not take such a name at all.
TEST_P(OnFileSystem, ANameOverTheByteLimitConvertsWhereTheVolumeTakesIt) {
  std::string stem;
  for (int i = 0; i < 130; ++i) stem += "\xD0\x98";  // И
  {
    const std::string probe = games_ + "/" + stem + ".probe";
    const UniqueFd taken(::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    if (!taken.IsOpen()) {
      GTEST_SKIP() << test::FileSystemName(GetParam()) << " does not take a name of " << stem.size() + 6
                   << " bytes: " << std::strerror(errno);
    }
    ASSERT_EQ(::unlink(probe.c_str()), 0);
  }
  // Built under a short name: the folder the fixture is made in takes no such name.
  fixture::Fixture source = Place("Game.nsz", fixture::StandardSpec(4));
  const std::string long_path = games_ + "/" + stem + ".nsz";
  ASSERT_EQ(::rename(source.nsz_path.c_str(), long_path.c_str()), 0) << std::strerror(errno);
  source.nsz_path = long_path;
  ExpectRun(RunAsUser({source.nsz_path}), 0, source.nsz_path + ": Saved to " + games_ + "/" + stem + ".nsp\n");
  ExpectNsp(stem + ".nsp", source.expected_nsp);
  ExpectFolderHolds({stem + ".nsz", stem + ".nsp"});
  ExpectNoRecords();
  Judge(Case::LongName);
}

// The longest name the volume takes is already used by a file of the user's, and the next number
// would not fit: that is found out before anything is converted, and nothing is left behind.
TEST_P(OnFileSystem, ANameNoNumberFitsFailsBeforeConverting) {
  const std::string stem(251, 'a');
  const fixture::Fixture source = Place(stem + ".nsz", fixture::StandardSpec(5));
  const std::string bytes = test::ReadFile(source.nsz_path);
  test::WriteFile(games_ + "/" + stem + ".nsp", "the user's");
  GiveToUser(games_ + "/" + stem + ".nsp");
  ExpectRun(RunAsUser({source.nsz_path}), 1,
            source.nsz_path +
                ": Could not access this path. Move the source to a local folder with a shorter path and try again. "
                "[The output file name is too long (errno 36)]\n");
  ExpectSourceIntact(source, bytes);
  if (test::ReadFile(games_ + "/" + stem + ".nsp") != "the user's") problems_.push_back("the user's file was changed");
  ExpectFolderHolds({stem + ".nsz", stem + ".nsp"});
  ExpectNoRecords();
  Judge(Case::NoNumberFits);
}

// The space check as each driver lets it be made: FAT32, whose driver reports no size at all,
// refuses only what exceeds its 4 GiB file limit; the others know their free space, and exFAT
// and NTFS have no such limit.
TEST_P(OnFileSystem, TheSpaceCheckKnowsEachVolume) {
  const std::string output = games_ + "/Game.nsp";
  const std::uint64_t five_gib = 5ull << 30;
  EXPECT_EQ(test::Outcome([&] { CheckOutputSpace(output, 1u << 20, nullptr); }), "ok");
  const std::string outcome = test::Outcome([&] { CheckOutputSpace(output, five_gib, nullptr); });
  if (GetParam() == FileSystemKind::Fat32) {
    EXPECT_EQ(outcome, test::ErrorLine(OutputWrite, 223, "The output exceeds this filesystem's file-size limit",
                                       five_gib, 4294967295u));
  } else {
    EXPECT_NE(outcome.find("There is not enough free space for the NSP"), std::string::npos) << outcome;
  }
}

// The volume's driver hangs (as a network share or a dying card can) while a recovery record
// names a leftover on it: the program still starts at once and does its work; the leftover
// goes at a start once the volume answers again.
TEST_P(OnFileSystem, AHungVolumeDoesNotHoldUpTheStart) {
  if (mounted_->DriverProcess() < 0) GTEST_SKIP() << "a kernel file system has no driver process to stop";
  const std::string absent = home_ + "/absent.nsz";
  const std::string said_for_absent = RunAsUser({absent}).standard_output;

  // The leftover of a conversion killed on the volume, and its record, as the user's own.
  const std::string folder = games_ + "/" + TemporaryDirectoryNameFor(std::string(32, 'c'));
  const std::string record = recovery_dir() + "/" + RecordFileNameFor(std::string(32, 'c'));
  const std::string planted = test::RunInChild(
      [&] {
        for (const std::string& level : {home_ + "/state", home_ + "/state/zorva-nsz-converter", recovery_dir()}) {
          if (::mkdir(level.c_str(), 0700) != 0) return "mkdir " + level + ": " + std::strerror(errno);
        }
        if (::mkdir(folder.c_str(), 0700) != 0) return std::string("mkdir: ") + std::strerror(errno);
        test::WriteFile(folder + "/data", std::string(1 << 20, 'n'), 0600);
        RecoveryRecord content;
        content.path = folder;
        content.directory_device = test::StatOf(folder).st_dev;
        content.directory_inode = test::StatOf(folder).st_ino;
        content.data_device = test::StatOf(folder + "/data").st_dev;
        content.data_inode = test::StatOf(folder + "/data").st_ino;
        const std::vector<unsigned char> bytes = EncodeRecoveryRecord(content);
        test::WriteFile(record, std::string(bytes.begin(), bytes.end()), 0600);
        return std::string("planted");
      },
      true);
  ASSERT_EQ(planted, "planted");

  {
    test::StoppedDriver driver(*mounted_);
    ASSERT_TRUE(driver.stopped());
    // Nothing here may touch the volume: it would hang the test too.
    test::Environment environment = Environment();
#ifdef ZORVA_SANITIZER_BUILD
    // The leak check at exit first stops every thread, and the one waiting on the stopped driver
    // never stops: the program would hang in the sanitizer's exit, not in its own start.
    const char* options = std::getenv("ASAN_OPTIONS");
    environment["ASAN_OPTIONS"] = (options != nullptr ? std::string(options) + ":" : std::string()) + "detect_leaks=0";
#endif
    test::ChildProcess program(AsUser({absent}), {.environment = environment});
    const auto started = std::chrono::steady_clock::now();
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() - started < std::chrono::seconds(30)) {
      siginfo_t info{};
      // WNOWAIT: only looks, so Finish still reaps the program.
      ended = ::waitid(P_PID, static_cast<id_t>(program.pid()), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
              info.si_pid == program.pid();
      if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const auto took = std::chrono::steady_clock::now() - started;
    if (!ended) {
      program.Signal(SIGKILL);
      // A thread waiting on a request the driver already took cannot die before the driver
      // answers: without this the test would hang instead of failing.
      driver.Continue();
    }
    const ProcessResult result = program.Finish();
    const auto took_ms = std::chrono::duration_cast<std::chrono::milliseconds>(took).count();
    EXPECT_TRUE(ended) << "the program was still running after 30 s";
    // The sweep waited for the hung record as long as its budget allowed, and no longer: the rest
    // is the program's own start and end.
    EXPECT_GE(took, kSweepTimeBudget) << took_ms << " ms";
    EXPECT_LT(took, kSweepTimeBudget + std::chrono::seconds(2)) << took_ms << " ms";
    EXPECT_EQ(result.exit_status, 1);
    EXPECT_EQ(result.standard_output, said_for_absent);
    EXPECT_TRUE(test::Exists(record));
  }
  ExpectRun(RunAsUser({absent}), 1, said_for_absent);
  ExpectFolderHolds({});
  ExpectNoRecords();
  for (const std::string& problem : problems_) ADD_FAILURE() << problem;
}

INSTANTIATE_TEST_SUITE_P(FileSystems, OnFileSystem,
                         ::testing::Values(FileSystemKind::Ext4, FileSystemKind::Xfs, FileSystemKind::Btrfs,
                                           FileSystemKind::Exfat, FileSystemKind::Fat32, FileSystemKind::Ntfs),
                         [](const ::testing::TestParamInfo<FileSystemKind>& info) {
                           return std::string(test::FileSystemName(info.param));
                         });

}  // namespace
}  // namespace zorva
