/*
 * Tests publishing a finished temporary output under its final name. CreateTemporaryOutput makes a
 * hidden ".zorva-" directory holding a "data" file in the output folder, the test writes through
 * its descriptor, and PublishTemporaryOutput renames that file to the requested name, or to a
 * numbered variant when numbering is allowed. Destroying the TemporaryOutput handle is what
 * removes the hidden directory, so most checks on the folder come after owner.reset(). Each test
 * also expects the private recovery directory to be empty at the end, so no record outlives a
 * publish, whether it succeeded or failed.
 */
#include "storage/publish.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>

#include "base/conversion_error.h"
#include "storage/paths.h"
#include "storage/temporary_output.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

using test::ErrorLine;
using test::Outcome;

// Each test gets a private state home, for recovery records, and a private output directory, so
// tests never see each other's files.
class PublishTest : public ::testing::Test {
 protected:
  // A temporary output for `out_`/`name` holding `content`.
  std::unique_ptr<TemporaryOutput> Prepared(const std::string& content, const std::string& name = "Game.nsp") {
    std::unique_ptr<TemporaryOutput> owner;
    CreateTemporaryOutput(owner, out_ / name, nullptr);
    // The content goes through the handle's own descriptor, so later checks can compare inodes
    // with the file that was actually written.
    test::WriteAll(owner->DataFileDescriptor(), content);
    return owner;
  }
  // Finds the single hidden directory by its ".zorva-" prefix; returns "" once no such directory
  // is left.
  std::string TemporaryData() const {
    for (const std::string& name : test::ListDirectory(out_.path())) {
      if (name.rfind(".zorva-", 0) == 0) return out_ / name + "/data";
    }
    return "";
  }
  std::vector<std::string> Records() const { return test::ListDirectory(state_.recovery_dir()); }

  // Redirects the state home, so records land in a recovery directory that only this test reads.
  test::ScopedStateHome state_;
  test::TempDir out_;
};

TEST_F(PublishTest, MovesTheDataToTheRequestedNameAndCleansUp) {
  const std::string content = test::PatternBytes(3 * 1024 * 1024 + 17, 1);
  std::unique_ptr<TemporaryOutput> owner = Prepared(content);
  // Taken before publishing so the inode can be compared afterwards: the published file must be
  // this same file, renamed, not a copy.
  const struct stat data = test::StatOf(TemporaryData());
  const std::string published = PublishTemporaryOutput(*owner, out_ / "Game.nsp", true, nullptr);
  EXPECT_EQ(published, out_ / "Game.nsp");
  EXPECT_EQ(owner->PublishSyncCode(), 0u);
  // The very file that was written, now under its final name; "data" is gone.
  EXPECT_EQ(test::StatOf(out_ / "Game.nsp").st_ino, data.st_ino);
  // One link means the data was moved, not linked in beside its old name.
  EXPECT_EQ(test::StatOf(out_ / "Game.nsp").st_nlink, 1u);
  EXPECT_EQ(test::ReadFile(out_ / "Game.nsp"), content);
  EXPECT_FALSE(test::Exists(TemporaryData()));
  // Only now does the hidden directory go, leaving just the published file.
  owner.reset();
  EXPECT_EQ(test::ListDirectory(out_.path()), std::vector<std::string>{"Game.nsp"});
  EXPECT_TRUE(Records().empty());
  EXPECT_EQ(test::ReadFile(out_ / "Game.nsp"), content);
}

TEST_F(PublishTest, NumbersAroundExistingFilesWithoutTouchingThem) {
  struct Case {
    std::string requested;
    std::vector<std::string> existing;
    std::string expected;
  };
  // The number goes before the last extension only ("archive.part (1).nsp"), or at the end of a
  // name without one. A bare ".nsp" counts as an extension with an empty stem. The lowest free
  // number wins, even below a taken one.
  const Case cases[] = {
      {"Game.nsp", {"Game.nsp", "Game (1).nsp"}, "Game (2).nsp"},
      {"Game.nsp", {"Game.nsp", "Game (2).nsp"}, "Game (1).nsp"},
      {"Game", {"Game"}, "Game (1)"},
      {".nsp", {".nsp", " (1).nsp"}, " (2).nsp"},
      {"archive.part.nsp", {"archive.part.nsp"}, "archive.part (1).nsp"},
      {"\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0 [v0].nsp", {"\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0 [v0].nsp"},
       "\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0 [v0] (1).nsp"},
      // A directory or a dangling link holds a name just as well as a file.
      {"Dir.nsp", {"Dir.nsp/"}, "Dir (1).nsp"},
      {"Link.nsp", {"Link.nsp@"}, "Link (1).nsp"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.requested);
    test::TempDir out;
    // A trailing '/' makes a directory and a trailing '@' a dangling link; the other names become
    // files holding "existing " plus the name.
    test::MakeExistingNames(out.path(), c.existing);
    std::unique_ptr<TemporaryOutput> owner;
    CreateTemporaryOutput(owner, out / c.requested, nullptr);
    test::WriteAll(owner->DataFileDescriptor(), "new");
    EXPECT_EQ(PublishTemporaryOutput(*owner, out / c.requested, true, nullptr),
              out / c.expected);
    owner.reset();
    EXPECT_EQ(test::ReadFile(out / c.expected), "new");
    for (const std::string& name : c.existing) {
      // Only plain files have content to check; the directory and the link are counted by the size
      // check below.
      if (name.back() != '/' && name.back() != '@') {
        EXPECT_EQ(test::ReadFile(out / name), "existing " + name);
      }
    }
    // Exactly one new entry: nothing existing was replaced and nothing temporary was left.
    EXPECT_EQ(test::ListDirectory(out.path()).size(), c.existing.size() + 1);
  }
  EXPECT_TRUE(Records().empty());
}

TEST_F(PublishTest, WithoutNumberingAnExistingNameFailsAndTheDataIsDiscarded) {
  test::WriteFile(out_ / "Game.nsp", "existing");
  std::unique_ptr<TemporaryOutput> owner = Prepared("new");
  // With numbering off, a taken name is refused with errno 17 rather than numbered or overwritten.
  EXPECT_EQ(Outcome([&] { PublishTemporaryOutput(*owner, out_ / "Game.nsp", false, nullptr); }),
            ErrorLine(OutputName, 183, "The output file already exists (errno 17)"));
  // A refused publish leaves the data in place; it is discarded only when the handle is destroyed.
  EXPECT_EQ(test::ReadFile(TemporaryData()), "new");  // still in place for the handle
  owner.reset();
  EXPECT_EQ(test::ListDirectory(out_.path()), std::vector<std::string>{"Game.nsp"});
  EXPECT_EQ(test::ReadFile(out_ / "Game.nsp"), "existing");
  EXPECT_TRUE(Records().empty());
}

TEST_F(PublishTest, OnlyTheFileNameOfTheOutputPathCounts) {
  std::unique_ptr<TemporaryOutput> owner = Prepared("x");
  // The directory part of the path passed here is ignored; the file is published in the directory
  // chosen at creation.
  EXPECT_EQ(PublishTemporaryOutput(*owner, "/somewhere/else/Other.nsp", true, nullptr), out_ / "Other.nsp");
  EXPECT_EQ(test::ReadFile(out_ / "Other.nsp"), "x");
}

TEST_F(PublishTest, ReturnsThePathInTheCanonicalDirectory) {
  ASSERT_EQ(::mkdir((out_ / "target").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((out_ / "target").c_str(), (out_ / "link").c_str()), 0);
  std::unique_ptr<TemporaryOutput> owner;
  // Created through a symbolic link to a directory; the returned path must use the resolved
  // directory, not the link.
  CreateTemporaryOutput(owner, out_ / "link/Game.nsp", nullptr);
  char canonical[PATH_MAX];
  ASSERT_NE(::realpath((out_ / "target").c_str(), canonical), nullptr);
  EXPECT_EQ(PublishTemporaryOutput(*owner, out_ / "link/Game.nsp", true, nullptr),
            std::string(canonical) + "/Game.nsp");
  EXPECT_TRUE(test::Exists(out_ / "target/Game.nsp"));
}

TEST_F(PublishTest, RelativeOutputPathsUseTheCurrentDirectoryForTheName) {
  // Run in a child so that chdir does not change the test process's current directory.
  const std::string result = test::RunInChild([&] {
    if (::chdir(out_.path().c_str()) != 0) return std::string("chdir failed");
    std::unique_ptr<TemporaryOutput> owner;
    CreateTemporaryOutput(owner, "Game.nsp", nullptr);
    return PublishTemporaryOutput(*owner, "./Game.nsp", true, nullptr);
  });
  char canonical[PATH_MAX];
  ASSERT_NE(::realpath(out_.path().c_str(), canonical), nullptr);
  // A relative name still yields an absolute, canonical path.
  EXPECT_EQ(result, std::string(canonical) + "/Game.nsp");
  EXPECT_TRUE(test::Exists(out_ / "Game.nsp"));
}

TEST_F(PublishTest, AMovedOrReplacedOutputDirectoryIsNotFollowed) {
  struct Case {
    const char* name;
    std::function<void(const std::string& dir, const std::string& moved)> change;
  };
  const Case cases[] = {
      {"renamed away", [](const std::string& dir, const std::string& moved) { std::rename(dir.c_str(), moved.c_str()); }},
      {"renamed away and recreated",
       [](const std::string& dir, const std::string& moved) {
         std::rename(dir.c_str(), moved.c_str());
         ::mkdir(dir.c_str(), 0755);
       }},
      {"replaced by a link to another directory",
       [this](const std::string& dir, const std::string& moved) {
         std::rename(dir.c_str(), moved.c_str());
         ::mkdir((out_ / "other").c_str(), 0755);
         ::symlink((out_ / "other").c_str(), dir.c_str());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = out_ / "dir";
    const std::string moved = out_ / "moved";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    std::unique_ptr<TemporaryOutput> owner;
    CreateTemporaryOutput(owner, dir + "/Game.nsp", nullptr);
    test::WriteAll(owner->DataFileDescriptor(), "converted");
    // The directory changes between writing and publishing; publish must fail with errno 116
    // instead of using whatever now holds the old name.
    c.change(dir, moved);
    EXPECT_EQ(Outcome([&] { PublishTemporaryOutput(*owner, dir + "/Game.nsp", true, nullptr); }),
              ErrorLine(SourceChanged, 1006, "The output directory changed during conversion (errno 116)"));
    owner.reset();
    // The converted data went with the handle, wherever the directory now is.
    EXPECT_TRUE(test::ListDirectory(moved).empty());
    // A missing path shows mode 0; only an existing directory at the old name is listed.
    if (test::StatOf(dir).st_mode != 0 && S_ISDIR(test::StatOf(dir).st_mode)) {
      EXPECT_TRUE(test::ListDirectory(dir).empty());
    }
    EXPECT_FALSE(test::Exists(out_ / "other/Game.nsp"));
    EXPECT_TRUE(Records().empty());
    // Each case makes "dir" again, so everything from the last case must go.
    std::filesystem::remove_all(dir);
    std::filesystem::remove_all(moved);
    std::filesystem::remove_all(out_ / "other");
  }
}

TEST_F(PublishTest, CancellingBeforeTheRenameLeavesNothingInTheOutputDirectory) {
  std::unique_ptr<TemporaryOutput> owner = Prepared("converted");
  // A flag that is already set stops the publish before the rename.
  CancelFlag cancel{true};
  EXPECT_EQ(Outcome([&] { PublishTemporaryOutput(*owner, out_ / "Game.nsp", true, &cancel); }),
            "cancelled");
  owner.reset();
  EXPECT_TRUE(test::ListDirectory(out_.path()).empty());
  EXPECT_TRUE(Records().empty());
}

// A name the folder could never take is refused when the temporary output is created, before
// any data is written, not after the whole NSP was (it used to fail only at the rename).
TEST_F(PublishTest, ANameTooLongForTheFolderFailsBeforeAnythingIsMade) {
  // 251 bytes plus ".nsp" make 255.
  const std::string longest(251, 'm');  // 255 bytes with ".nsp": the most this file system takes
  test::WriteFile(out_ / (longest + ".nsp"), "existing");
  struct Case {
    const char* name;
    std::string file_name;
    bool numbering_allowed;
    std::string expected;
  };
  const std::string too_long = ErrorLine(PathError, 206, "The output file name is too long (errno 36)");
  const Case cases[] = {
      {"256 bytes", std::string(252, 'n') + ".nsp", true, too_long},
      // Free and exactly at the limit: fine.
      {"255 bytes, free", std::string(251, 'f') + ".nsp", true, "ok"},
      // Taken, so publishing would need " (1)", which no longer fits.
      {"255 bytes, taken", longest + ".nsp", true, too_long},
      // Without numbering only the name itself is ever tried (and the conversion refuses a taken
      // name before this).
      {"255 bytes, taken, no numbering", longest + ".nsp", false, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<TemporaryOutput> owner;
    // The fourth argument says whether numbering is allowed, which decides whether a taken name is
    // checked with " (1)" added.
    EXPECT_EQ(Outcome([&] { CreateTemporaryOutput(owner, out_ / c.file_name, nullptr, c.numbering_allowed); }),
              c.expected);
    // The handle exists only when creation succeeded.
    EXPECT_EQ(owner != nullptr, c.expected == "ok");
    if (c.expected != "ok") {
      // On refusal nothing was created: only the file made above remains, and no record.
      EXPECT_EQ(test::ListDirectory(out_.path()), std::vector<std::string>{longest + ".nsp"});
      EXPECT_TRUE(Records().empty());
    }
  }
  EXPECT_EQ(test::ReadFile(out_ / (longest + ".nsp")), "existing");
}

// The output directory loses its write permission while the (unprivileged) conversion runs.
TEST_F(PublishTest, AnOutputDirectoryThatBecameReadOnlyIsAccessDenied) {
  // Root is needed to hand the directories to nobody and then drop to that user.
  ZORVA_REQUIRE_ROOT();
  const std::string dir = out_ / "dir";
  const std::string state = out_ / "state";
  for (const std::string& path : {dir, state}) {
    ASSERT_EQ(::mkdir(path.c_str(), 0755), 0);
    ASSERT_EQ(::chown(path.c_str(), test::kNobodyUid, test::kNobodyGid), 0);
  }
  // The child runs unprivileged, with its state home in a directory it owns, so losing write
  // permission really denies it.
  test::ChildProcess child([&](test::Channel& channel) {
    if (!test::BecomeNobody()) return 1;
    ::setenv("HOME", state.c_str(), 1);
    ::setenv("XDG_STATE_HOME", state.c_str(), 1);
    std::unique_ptr<TemporaryOutput> owner;
    CreateTemporaryOutput(owner, dir + "/Game.nsp", nullptr);
    test::WriteAll(owner->DataFileDescriptor(), "converted");
    channel.Send("created");
    // The parent makes the directory read-only only after creation and writing, then sends "go".
    if (channel.Receive() != std::optional<std::string>("go")) return 1;
    channel.Send(Outcome([&] { PublishTemporaryOutput(*owner, dir + "/Game.nsp", true, nullptr); }));
    return 0;
  });
  ASSERT_EQ(child.channel().Receive(), std::optional<std::string>("created"));
  ASSERT_EQ(::chmod(dir.c_str(), 0555), 0);
  child.channel().Send("go");
  // The failed rename is reported as AccessDenied with errno 13.
  EXPECT_EQ(child.channel().Receive(), ErrorLine(AccessDenied, 5, "Cannot publish the completed NSP (errno 13)"));
  child.Wait();
  EXPECT_FALSE(test::Exists(dir + "/Game.nsp"));
}

// All 100,000 candidate names are taken (on a tmpfs of its own, to keep the disk out of it).
TEST_F(PublishTest, GivesUpAfterTheLastNumberedCandidate) {
  std::string reason;
  // A tmpfs of its own, with inodes enough for the 100,000 files made below.
  auto disk = test::TmpfsMount::Create(out_ / "many", "size=64m,nr_inodes=200000", &reason);
  if (!disk) GTEST_SKIP() << reason;
  // n == 0 is the bare name, then " (1)" up to " (99999)": every candidate publish may try.
  for (int n = 0; n <= 99999; ++n) {
    const std::string name = n == 0 ? "G.nsp" : "G (" + std::to_string(n) + ").nsp";
    const UniqueFd fd(::open((disk->path() + "/" + name).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_TRUE(fd.IsOpen()) << name;
  }
  std::unique_ptr<TemporaryOutput> owner;
  CreateTemporaryOutput(owner, disk->path() + "/G.nsp", nullptr);
  test::WriteAll(owner->DataFileDescriptor(), "new");
  EXPECT_EQ(Outcome([&] { PublishTemporaryOutput(*owner, disk->path() + "/G.nsp", true, nullptr); }),
            ErrorLine(OutputName, 183, "Cannot find an unused output file name (errno 17)"));
  // One free slot beyond the limit is never used.
  EXPECT_FALSE(test::Exists(disk->path() + "/G (100000).nsp"));
  owner.reset();
  // The handle's data is gone, leaving only the files made beforehand.
  EXPECT_EQ(test::ListDirectory(disk->path()).size(), 100000u);
  // The last candidate tried was 99999: freeing it lets the next conversion publish there.
  ASSERT_EQ(::unlink((disk->path() + "/G (99999).nsp").c_str()), 0);
  // The same handle variable is filled again for a second, separate conversion.
  CreateTemporaryOutput(owner, disk->path() + "/G.nsp", nullptr);
  EXPECT_EQ(PublishTemporaryOutput(*owner, disk->path() + "/G.nsp", true, nullptr),
            disk->path() + "/G (99999).nsp");
}

}  // namespace
}  // namespace zorva
