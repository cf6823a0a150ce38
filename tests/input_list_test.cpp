// ListInputs on real folder trees: which files a folder stands for and in which order, links,
// hidden names, each file once, and folders that give nothing (empty, or refused to a real
// unprivileged user).
#include "cli/input_list.h"

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "tests/support/files.h"
#include "tests/support/storage_test_util.h"
#include "tests/support/subprocess.h"

namespace zorva::cli {
namespace {

using test::TempDir;

// "file <path>", "empty <path>" or "unreadable <path> <technical>", relative to `root`.
std::vector<std::string> Describe(const std::vector<InputItem>& items, const std::string& root) {
  std::vector<std::string> lines;
  for (const InputItem& item : items) {
    std::string path = item.path.rfind(root + "/", 0) == 0 ? item.path.substr(root.size() + 1) : item.path;
    switch (item.kind) {
      case InputItem::Kind::File: lines.push_back("file " + path); break;
      case InputItem::Kind::FolderWithoutNsz: lines.push_back("empty " + path); break;
      case InputItem::Kind::UnreadableFolder: lines.push_back("unreadable " + path + " " + item.technical); break;
    }
  }
  return lines;
}

class InputListTest : public ::testing::Test {
 protected:
  TempDir root_;

  void Folder(const std::string& path) const { ASSERT_EQ(::mkdir((root_ / path).c_str(), 0755), 0) << path; }
  void File(const std::string& path) const { test::WriteFile(root_ / path, path); }
  void Link(const std::string& target, const std::string& path) const {
    ASSERT_EQ(::symlink(target.c_str(), (root_ / path).c_str()), 0) << path;
  }

  std::vector<std::string> List(const std::vector<std::string>& arguments, bool recursive) const {
    std::vector<std::string> absolute;
    for (const std::string& argument : arguments) absolute.push_back(root_ / argument);
    return Describe(ListInputs(absolute, recursive, nullptr), root_.path());
  }

  // A library with every kind of entry a folder can hold.
  void MakeLibrary() const {
    Folder("other");
    File("other/o.nsz");
    Folder("lib");
    for (const char* name : {"a.nsz", "B.NSZ", "c.txt", "x.nsz.part", ".hidden.nsz", ".nsz", "\xE9.nsz"}) {
      File(std::string("lib/") + name);
    }
    ASSERT_EQ(::link((root_ / "lib/a.nsz").c_str(), (root_ / "lib/a2.nsz").c_str()), 0);  // the same file
    Folder("lib/.hiddendir");
    File("lib/.hiddendir/h.nsz");
    Folder("lib/m");
    File("lib/m/z.nsz");
    Folder("lib/m/deeper");
    File("lib/m/deeper/y.nsz");
    Folder("lib/folder.nsz");
    File("lib/folder.nsz/in.nsz");
    Link("m", "lib/link-to-m.nsz");       // a link to a folder, named like a file
    Link("../other", "lib/linkdir");      // a link to a folder outside
    Link("../other/o.nsz", "lib/link.nsz");  // a link to a file counts as that file
  }
};

TEST_F(InputListTest, AFolderStandsForItsNszFilesInByteOrder) {
  MakeLibrary();
  // Byte order: capitals before small letters, bytes above ASCII last; the hard link "a2.nsz"
  // is "a.nsz" again.
  EXPECT_EQ(List({"lib"}, false),
            (std::vector<std::string>{"file lib/B.NSZ", "file lib/a.nsz", "file lib/link.nsz", "file lib/\xE9.nsz"}));
  // Subfolders at their place in that order, depth first; no link to a folder is followed.
  EXPECT_EQ(List({"lib"}, true),
            (std::vector<std::string>{"file lib/B.NSZ", "file lib/a.nsz", "file lib/folder.nsz/in.nsz",
                                      "file lib/link.nsz", "file lib/m/deeper/y.nsz", "file lib/m/z.nsz",
                                      "file lib/\xE9.nsz"}));
}

TEST_F(InputListTest, EachFileOnceAtItsFirstPlace) {
  MakeLibrary();
  Link("lib", "libAlias");
  const struct {
    std::vector<std::string> arguments;
    bool recursive;
    std::vector<std::string> expected;
  } cases[] = {
      // Named first, then met in its folder; the link's target named after it.
      {{"lib/a.nsz", "lib", "other/o.nsz"},
       false,
       {"file lib/a.nsz", "file lib/B.NSZ", "file lib/link.nsz", "file lib/\xE9.nsz"}},
      // A subfolder named before its parent is walked once, where it was named.
      {{"lib/m", "lib"},
       true,
       {"file lib/m/deeper/y.nsz", "file lib/m/z.nsz", "file lib/B.NSZ", "file lib/a.nsz",
        "file lib/folder.nsz/in.nsz", "file lib/link.nsz", "file lib/\xE9.nsz"}},
      // A link to a folder named on the command line is followed; the folder is then not walked again.
      {{"libAlias/m", "lib/m"}, false, {"file libAlias/m/z.nsz"}},
      // Files named directly stay whatever their name or state: opening them decides.
      {{"lib/c.txt", "missing.nsz", "lib/.hidden.nsz", "lib/c.txt"},
       false,
       {"file lib/c.txt", "file missing.nsz", "file lib/.hidden.nsz"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.arguments));
    EXPECT_EQ(List(c.arguments, c.recursive), c.expected);
  }
}

TEST_F(InputListTest, AFolderThatGivesNoFileSaysSoOnce) {
  Folder("empty");
  File("empty/notes.txt");
  Folder("empty/sub");
  File("empty/sub/s.nsz");
  Folder("void");
  EXPECT_EQ(List({"empty", "void", "empty"}, false), (std::vector<std::string>{"empty empty", "empty void"}));
  EXPECT_EQ(List({"empty"}, true), std::vector<std::string>{"file empty/sub/s.nsz"});
  // Nothing is listed once the run is being cancelled.
  CancelFlag cancelled{true};
  EXPECT_TRUE(ListInputs({root_ / "empty"}, true, &cancelled).empty());
}

// A bind mount makes a loop with no symbolic link in it: the folder turns up inside itself. The
// walk lists each file once and ends.
TEST_F(InputListTest, AFolderMountedInsideItselfIsWalkedOnce) {
  ZORVA_REQUIRE_ROOT();
  Folder("lib");
  File("lib/a.nsz");
  Folder("lib/m");
  File("lib/m/b.nsz");
  Folder("lib/m/again");
  const std::string again = root_ / "lib/m/again";
  if (::mount((root_ / "lib").c_str(), again.c_str(), nullptr, MS_BIND, nullptr) != 0) {
    GTEST_SKIP() << "cannot bind-mount a folder: " << std::strerror(errno);
  }
  const std::vector<std::string> listed = List({"lib"}, true);
  ::umount2(again.c_str(), MNT_DETACH);
  EXPECT_EQ(listed, (std::vector<std::string>{"file lib/a.nsz", "file lib/m/b.nsz"}));
}

// The user who cannot open a folder is a real one: root would never be refused.
TEST_F(InputListTest, AnUnreadableFolderIsReportedAndTheRestListed) {
  ZORVA_REQUIRE_ROOT();
  Folder("locked");
  File("locked/x.nsz");
  Folder("open");
  File("open/f.nsz");
  Folder("open/closed");
  File("open/closed/g.nsz");
  Folder("only");
  Folder("only/closed");
  for (const char* folder : {"locked", "open/closed", "only/closed"}) {
    ASSERT_EQ(::chmod((root_ / folder).c_str(), 0700), 0);
  }
  const std::string listed = test::RunInChild(
      [&] {
        std::string line;
        for (const std::string& item : List({"locked", "open", "only"}, true)) line += item + "|";
        return line;
      },
      true);
  EXPECT_EQ(listed,
            "unreadable locked Cannot open the folder (errno 13)|unreadable open/closed Cannot open the folder (errno "
            "13)|file open/f.nsz|unreadable only/closed Cannot open the folder (errno 13)|");
}

}  // namespace
}  // namespace zorva::cli
