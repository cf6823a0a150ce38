// DistinctFiles: a list of paths a user gave, each file once, in the order given.
#include "storage/same_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

TEST(DistinctFiles, KeepsTheFirstNameOfEachFileAndOneOfEachMissingName) {
  test::TempDir dir;
  for (const char* name : {"a.nsz", "b.nsz", "Caf\xE9.nsz"}) test::WriteFile(dir / name, name);
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  ASSERT_EQ(::link((dir / "a.nsz").c_str(), (dir / "hard.nsz").c_str()), 0);
  ASSERT_EQ(::symlink("a.nsz", (dir / "soft.nsz").c_str()), 0);
  ASSERT_EQ(::symlink("sub", (dir / "to-sub").c_str()), 0);

  // Relative names are taken from the current directory, which only a child may change.
  const std::string result = test::RunInChild([&] {
    if (::chdir(dir.path().c_str()) != 0) return std::string("chdir failed");
    const std::string d = std::filesystem::current_path();
    const std::vector<std::string> given = {
        "sub/../a.nsz",  // first: its spelling stays, made absolute but not normalised
        "a.nsz", "./a.nsz", d + "/a.nsz", "hard.nsz", "soft.nsz",
        "to-sub/../a.nsz",  // the kernel's "..", through the link: still a.nsz
        "b.nsz",
        "missing.nsz", "./missing.nsz", "sub/../missing.nsz", "nowhere/../missing.nsz",  // one missing name
        "sub/missing.nsz",  // another one
        "Caf\xE9.nsz", "./Caf\xE9.nsz",
        "sub", "to-sub/.",
        "", "",  // cannot be made absolute: kept as given, once
        std::string("a.nsz\0b", 7),
    };
    const std::vector<std::string> expected = {
        d + "/sub/../a.nsz", d + "/b.nsz", d + "/missing.nsz", d + "/sub/missing.nsz", d + "/Caf\xE9.nsz",
        d + "/sub", "", std::string("a.nsz\0b", 7),
    };
    const std::vector<std::string> distinct = DistinctFiles(given);
    if (distinct == expected) return std::string("as expected");
    return testing::PrintToString(distinct) + " instead of " + testing::PrintToString(expected);
  });
  EXPECT_EQ(result, "as expected");
}

}  // namespace
}  // namespace zorva
