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

TEST(PathToUtf8, EncodesEveryLengthInShortestForm) {
  const std::wstring path = L"/a\u00e9\u0416\u20ac\U0001F600\U0010FFFF";
  EXPECT_EQ(PathToUtf8(path),
            "/a\xC3\xA9\xD0\x96\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF");
  EXPECT_EQ(Utf8ToPath(PathToUtf8(path)), path);
  EXPECT_EQ(PathToUtf8(L"\u007f\u0080\u07ff\u0800\uffff\U00010000"),
            "\x7F\xC2\x80\xDF\xBF\xE0\xA0\x80\xEF\xBF\xBF\xF0\x90\x80\x80");
}

TEST(PathToUtf8, RejectsWhatNoFileSystemCallCanCarry) {
  struct Case {
    std::wstring path;
    const char* message;
  };
  const Case cases[] = {
      {std::wstring(L"/a/b") + L'\0' + L".nsp", "A file path contains a null character"},
      // The null test comes first, even when an invalid code point precedes it.
      {std::wstring(1, static_cast<wchar_t>(0xD800)) + L'\0', "A file path contains a null character"},
      {std::wstring(L"/x") + static_cast<wchar_t>(0xD800), "A file path contains invalid Unicode"},
      {std::wstring(L"/x") + static_cast<wchar_t>(0xDFFF), "A file path contains invalid Unicode"},
      {std::wstring(L"/x") + static_cast<wchar_t>(0x110000), "A file path contains invalid Unicode"},
      {std::wstring(L"/x") + static_cast<wchar_t>(-1), "A file path contains invalid Unicode"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Outcome([&] { PathToUtf8(c.path); }), ErrorLine(PathError, 123, c.message)) << c.message;
  }
}

TEST(Utf8ToPath, DecodesStrictlyAndOnlyWholeSequences) {
  EXPECT_EQ(Utf8ToPath(std::string("a\0b", 3)), std::wstring(L"a") + L'\0' + L"b");
  EXPECT_EQ(Utf8ToPath("\xED\x9F\xBF\xEE\x80\x80"), L"\uD7FF\uE000");  // either side of the surrogates
  const char* const bad[] = {
      "\xC0\xAF",          // overlong "/"
      "\xE0\x80\xAF",      // overlong, three bytes
      "\xF0\x80\x80\xAF",  // overlong, four bytes
      "\xED\xA0\x80",      // encoded surrogate
      "\xF4\x90\x80\x80",  // above U+10FFFF
      "\xF8\x88\x80\x80\x80",
      "\x80",              // stray continuation byte
      "a\xE2",             // cut off at the end
      "\xE2\x82",
      "\xE2\x28\xA1",      // continuation byte missing in the middle
      "\xFF",
  };
  for (const char* bytes : bad) {
    EXPECT_EQ(Outcome([&] { Utf8ToPath(bytes); }), ErrorLine(PathError, 123, "A file path is not valid UTF-8"))
        << testing::PrintToString(std::string(bytes));
  }
}

TEST(FileNameOf, TakesTheLastComponentOrRefusesIt) {
  EXPECT_EQ(FileNameOf("/a/b"), "b");
  EXPECT_EQ(FileNameOf("/b"), "b");
  EXPECT_EQ(FileNameOf("b"), "b");
  EXPECT_EQ(FileNameOf("a//Game.nsp"), "Game.nsp");
  for (const char* path : {"/a/b/", "/a/..", "/a/.", "", "/", "..", "."}) {
    EXPECT_EQ(Outcome([&] { FileNameOf(path); }), ErrorLine(PathError, 123, "A file name is required")) << path;
  }
}

TEST(ParentDirectoryOf, CutsAtTheLastSlash) {
  const std::pair<const char*, const char*> cases[] = {
      {"b", "."}, {"/b", "/"}, {"/a/b", "/a"}, {"a//b", "a/"}, {"/a/b/", "/a/b"}, {"", "."},
  };
  for (const auto& [path, parent] : cases) EXPECT_EQ(ParentDirectoryOf(path), parent) << path;
}

// The current directory is process-wide state; each case changes it only in a forked child.
TEST(MakeAbsolutePath, JoinsRelativePathsToTheCurrentDirectoryWithoutNormalising) {
  test::TempDir dir;
  const std::string result = test::RunInChild([&] {
    if (::chdir(dir.path().c_str()) != 0) return std::string("chdir failed");
    return MakeAbsolutePath(L"dir/file.nsp") + "|" + MakeAbsolutePath(L"./file.nsp") + "|" +
           MakeAbsolutePath(L"../x") + "|" + MakeAbsolutePath(L"/abs//y/./z") + "|" +
           MakeAbsolutePath(L"\u0418\u0433\u0440\u0430.nsz");
  });
  EXPECT_EQ(result, dir.path() + "/dir/file.nsp|" + dir.path() + "/./file.nsp|" + dir.path() +
                        "/../x|/abs//y/./z|" + dir.path() + "/\xD0\x98\xD0\xB3\xD1\x80\xD0\xB0.nsz");
}

TEST(MakeAbsolutePath, RejectsEmptyAndUnencodablePaths) {
  EXPECT_EQ(Outcome([] { MakeAbsolutePath(L""); }), ErrorLine(PathError, 123, "A file path is required"));
  EXPECT_EQ(Outcome([] { MakeAbsolutePath(std::wstring(L"a") + L'\0'); }),
            ErrorLine(PathError, 123, "A file path contains a null character"));
  EXPECT_EQ(Outcome([] { MakeAbsolutePath(std::wstring(1, static_cast<wchar_t>(0xDC00))); }),
            ErrorLine(PathError, 123, "A file path contains invalid Unicode"));
}

TEST(MakeAbsolutePath, ReportsARemovedCurrentDirectory) {
  test::TempDir dir;
  const std::string gone = dir / "gone";
  ASSERT_EQ(::mkdir(gone.c_str(), 0755), 0);
  const std::string result = test::RunInChild([&] {
    if (::chdir(gone.c_str()) != 0 || ::rmdir(gone.c_str()) != 0) return std::string("setup failed");
    return Outcome([] { MakeAbsolutePath(L"file.nsp"); }) + "|" + MakeAbsolutePath(L"/still/fine");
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
    while (length <= 1048576) {
      if (::mkdir(level.c_str(), 0755) != 0 || ::chdir(level.c_str()) != 0) return std::string("mkdir failed");
      length += 1 + level.size();
    }
    return Outcome([] { MakeAbsolutePath(L"file.nsp"); }) + "|" + MakeAbsolutePath(L"/abs.nsp");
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
    while (expected.size() + 1 + level.size() < 1048575 - 20) {
      if (::mkdir(level.c_str(), 0755) != 0 || ::chdir(level.c_str()) != 0) return std::string("mkdir failed");
      expected += "/" + level;
    }
    return MakeAbsolutePath(L"f.nsp") == expected + "/f.nsp" ? std::string("match") : std::string("mismatch");
  });
  EXPECT_EQ(result, "match");
}

}  // namespace
}  // namespace zorva
