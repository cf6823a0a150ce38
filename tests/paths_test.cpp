/*
 * Checks that the path helpers split, join and absolutise paths as plain byte strings, and that
 * each refusal comes out as a PathError line, captured by Outcome and compared against ErrorLine.
 * Cases that depend on the current directory run in a forked child through RunInChild, so chdir
 * and rmdir never touch the test process; the child returns a string that the parent compares. The
 * deepest cases build directory chains on a private tmpfs mount, so the current-directory lookup
 * can be driven to its size limit.
 */
#include "storage/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "base/conversion_error.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

using test::ErrorLine;
using test::Outcome;

TEST(FileNameOf, TakesTheLastComponentOrRefusesIt) {
  EXPECT_EQ(FileNameOf("/a/b"), "b");
  EXPECT_EQ(FileNameOf("/b"), "b");
  EXPECT_EQ(FileNameOf("b"), "b");
  EXPECT_EQ(FileNameOf("a//Game.nsp"), "Game.nsp");
  // A trailing slash, a final "." or "..", the empty path and the root all count as having no
  // name, and all give the same code, 123.
  for (const char* path : {"/a/b/", "/a/..", "/a/.", "", "/", "..", "."}) {
    EXPECT_EQ(Outcome([&] { FileNameOf(path); }), ErrorLine(PathError, 123, "A file name is required")) << path;
  }
}

TEST(ParentDirectoryOf, CutsAtTheLastSlash) {
  // The parent is everything before the last slash, so "a//b" keeps one slash as "a/", "/a/b/"
  // yields "/a/b", and a path with no slash yields ".".
  const std::pair<const char*, const char*> cases[] = {
      {"b", "."}, {"/b", "/"}, {"/a/b", "/a"}, {"a//b", "a/"}, {"/a/b/", "/a/b"}, {"", "."},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(ParentDirectoryOf(path), parent) << path;
}

TEST(PathInFolder, PutsOneSlashBetween) {
  EXPECT_EQ(PathInFolder("/a", "b.nsz"), "/a/b.nsz");
  EXPECT_EQ(PathInFolder("/a/", "b.nsz"), "/a/b.nsz");
  EXPECT_EQ(PathInFolder("/", "b.nsz"), "/b.nsz");
}

// The current directory is process-wide state; each case changes it only in a forked child.
TEST(MakeAbsolutePath, JoinsRelativePathsToTheCurrentDirectoryWithoutNormalising) {
  test::TempDir dir;
  const std::string result = test::RunInChild([&] {
    if (::chdir(dir.path().c_str()) != 0) return std::string("chdir failed");
    // Only relative inputs get the directory prepended; "./", ".." and doubled slashes are kept as
    // written, and an absolute input comes back unchanged.
    return MakeAbsolutePath("dir/file.nsp") + "|" + MakeAbsolutePath("./file.nsp") + "|" +
           MakeAbsolutePath("../x") + "|" + MakeAbsolutePath("/abs//y/./z") + "|" +
           MakeAbsolutePath("\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0.nsz") + "|" + MakeAbsolutePath("Caf\xE9.nsz");
  });
  // Bytes stay bytes, whether they are UTF-8 or not.
  EXPECT_EQ(result, dir.path() + "/dir/file.nsp|" + dir.path() + "/./file.nsp|" + dir.path() +
                        "/../x|/abs//y/./z|" + dir.path() + "/\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0.nsz|" +
                        dir.path() + "/Caf\xE9.nsz");
}

// A NUL byte would cut the path short at the system call, so it is refused before anything else.
TEST(MakeAbsolutePath, RejectsEmptyPathsAndNulBytes) {
  const std::string null_byte = ErrorLine(PathError, 123, "A file path contains a null character");
  EXPECT_EQ(Outcome([] { MakeAbsolutePath(""); }), ErrorLine(PathError, 123, "A file path is required"));
  // The (pointer, length) constructor keeps the NUL inside the string, where a plain literal would
  // end at it; the next case puts the NUL mid-path.
  EXPECT_EQ(Outcome([] { MakeAbsolutePath(std::string("a\0", 2)); }), null_byte);
  EXPECT_EQ(Outcome([] { MakeAbsolutePath(std::string("/a/b\0.nsp", 9)); }), null_byte);
  EXPECT_EQ(Outcome([] { MakeAbsolutePath(std::string(1, '\0')); }), null_byte);
  EXPECT_EQ(Outcome([] { RequireNoNullByte(std::string("/x\0", 3)); }), null_byte);
  EXPECT_EQ(Outcome([] { RequireNoNullByte("/x/Caf\xE9.nsz"); }), "ok");
}

TEST(MakeAbsolutePath, ReportsARemovedCurrentDirectory) {
  test::TempDir dir;
  const std::string gone = dir / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  const std::string result = test::RunInChild([&] {
    // The child removes the directory it is standing in, so the relative lookup fails while the
    // absolute path needs no current directory.
    if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) return std::string("setup failed");
    return Outcome([] { MakeAbsolutePath("file.nsp"); }) + "|" + MakeAbsolutePath("/still/fine");
  });
  // getcwd fails with ENOENT; the kind stays PathError.
  EXPECT_EQ(result, ErrorLine(PathError, 2, "Cannot resolve the current directory (errno 2)") + "|/still/fine");
}

// A real current directory whose path needs more than 1 MiB: 4,100 levels of 255-byte names on
// a private tmpfs (cleaned up by unmounting).
TEST(MakeAbsolutePath, RefusesACurrentDirectoryLongerThanOneMebibyte) {
  test::TempDir dir;
  std::string reason;
  auto mount = test::TmpfsMount::Create(dir / "deep", "size=64m,nr_inodes=20000", &reason);
  if (!mount) GTEST_SKIP() << reason;
  const std::string result = test::RunInChild([&] {
    if (::chdir(mount->path().c_str()) != 0) return std::string("chdir failed");
    const std::string level(255, 'd');
    std::size_t length = mount->path().size();
    // Each level adds 256 bytes, a slash plus 255, so the loop stops on the first level that takes
    // the tracked length past 1048576.
    while (length <= 1048576) {
      if (::mkdir(level.c_str(), 0755) != 0 || ::chdir(level.c_str()) != 0) return std::string("mkdir failed");
      length += 1 + level.size();
    }
    // The relative path fails with code 206 but the absolute one still succeeds, so the limit
    // applies only when the current directory is consulted.
    return Outcome([] { MakeAbsolutePath("file.nsp"); }) + "|" + MakeAbsolutePath("/abs.nsp");
  });
  EXPECT_EQ(result, ErrorLine(PathError, 206, "The current directory path is too long") + "|/abs.nsp");
}

// Just below the limit the doubling buffer must still find the directory.
TEST(MakeAbsolutePath, FindsALongCurrentDirectoryByGrowingItsBuffer) {
  test::TempDir dir;
  std::string reason;
  auto mount = test::TmpfsMount::Create(dir / "deep", "size=64m,nr_inodes=20000", &reason);
  if (!mount) GTEST_SKIP() << reason;
  const std::string result = test::RunInChild([&] {
    if (::chdir(mount->path().c_str()) != 0) return std::string("chdir failed");
    const std::string level(200, 'e');
    std::string expected = mount->path();
    // Each level adds 201 bytes, and the 20-byte margin keeps the directory path just under
    // 1048575 bytes, still inside the limit.
    while (expected.size() + 1 + level.size() < 1048575 - 20) {
      if (::mkdir(level.c_str(), 0755) != 0 || ::chdir(level.c_str()) != 0) return std::string("mkdir failed");
      expected += "/" + level;
    }
    return MakeAbsolutePath("f.nsp") == expected + "/f.nsp" ? std::string("match") : std::string("mismatch");
  });
  EXPECT_EQ(result, "match");
}

}  // namespace
}  // namespace zorva
