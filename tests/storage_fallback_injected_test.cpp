// Creating and publishing where the file system does less than this machine's own: no
// RENAME_NOREPLACE and no hard links (as the exFAT and FAT32 drivers), a temporary directory that
// cannot be opened once made, a volume that reports no size; and the proof that a name the folder
// cannot take stops a conversion before any entry data is read. The calls pass through the shared
// fault-injection shim (tests/support/fault_injection.h); the production code is unchanged.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/ascii.h"
#include "base/conversion_error.h"
#include "conversion/conversion_driver.h"
#include "engine/input_file.h"
#include "engine/nsp_rebuild.h"
#include "storage/publish.h"
#include "storage/temporary_output.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

using fault::Call;
using test::ErrorLine;
using test::Outcome;

class Fallback : public ::testing::Test {
 protected:
  void SetUp() override {
    char resolved[PATH_MAX];
    ASSERT_NE(::realpath(out_.path().c_str(), resolved), nullptr);
    canonical_ = resolved;
  }
  std::vector<std::string> Records() const { return test::ListDirectory(state_.recovery_dir()); }
  bool IsTemporaryDirectory(const std::string& path) const {
    return path.rfind(canonical_ + "/.zorva-", 0) == 0 && EndsWith(path, ".tmp");
  }

  test::ScopedStateHome state_;
  test::TempDir out_;
  std::string canonical_;
};

// A volume with neither RENAME_NOREPLACE nor hard links, answering as the exFAT and FAT32
// drivers do; `tamper` sees every other call first.
fault::Hook WithoutExclusiveMoves(std::function<void(fault::CallSite&)> tamper = {}) {
  return [tamper](fault::CallSite& site, const fault::Proceed& proceed) -> std::intptr_t {
    if (site.call == Call::RenameAt2 && site.argument != 0) return fault::Fail(site, EINVAL);  // no RENAME_NOREPLACE
    if (site.call == Call::LinkAt) return fault::Fail(site, EPERM);
    if (tamper) tamper(site);
    return proceed();
  };
}

mode_t CurrentUmask() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return mask;
}

// ---- Claiming the name and replacing the claim ---------------------------------------------

// Numbering works as with the other methods, nothing existing is replaced, and the name ends up
// holding the very file that was written, with the mode a new file gets here.
TEST_F(Fallback, ClaimAndReplaceNumbersAroundExistingNames) {
  struct Case {
    std::vector<std::string> existing;  // as test::MakeExistingNames takes them
    bool numbering_allowed;
    std::string expected;  // the name published, or the error line
  };
  const Case cases[] = {
      {{}, true, "Game.nsp"},
      {{"Game.nsp", "Game (1).nsp"}, true, "Game (2).nsp"},
      {{"Game.nsp/", "Game (1).nsp@"}, true, "Game (2).nsp"},
      {{"Game.nsp"}, false, ErrorLine(OutputName, 183, "The output file already exists (errno 17)")},
  };
  const fault::ScopedHook hook(WithoutExclusiveMoves());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    test::TempDir out;
    test::MakeExistingNames(out.path(), c.existing);
    std::unique_ptr<TemporaryOutput> owner;
    CreateTemporaryOutput(owner, out / "Game.nsp", nullptr, c.numbering_allowed);
    struct stat written {};
    ASSERT_EQ(::fstat(owner->DataFileDescriptor(), &written), 0);
    test::WriteAll(owner->DataFileDescriptor(), "converted");
    const std::string outcome = Outcome([&] { PublishTemporaryOutput(*owner, out / "Game.nsp", c.numbering_allowed, nullptr); });
    owner.reset();
    if (c.expected.find(".nsp") == c.expected.size() - 4) {
      EXPECT_EQ(outcome, "ok");
      const struct stat published = test::StatOf(out / c.expected);
      EXPECT_EQ(published.st_ino, written.st_ino);
      EXPECT_EQ(published.st_nlink, 1u);
      EXPECT_EQ(published.st_mode & 07777, 0666 & ~CurrentUmask());
      EXPECT_EQ(test::ReadFile(out / c.expected), "converted");
      EXPECT_EQ(test::ListDirectory(out.path()).size(), c.existing.size() + 1);
    } else {
      EXPECT_EQ(outcome, c.expected);
      EXPECT_EQ(test::ListDirectory(out.path()).size(), c.existing.size());
    }
    for (const std::string& name : c.existing) {
      if (name.back() != '/' && name.back() != '@') {
        EXPECT_EQ(test::ReadFile(out / name), "existing " + name);
      }
    }
  }
  EXPECT_TRUE(Records().empty());
}

// Between the claim and the rename over it, someone else takes the name: the rename never
// happens there. The next number is used, or without numbering the name counts as taken.
TEST_F(Fallback, AClaimThatStoppedBeingOursIsNeverReplaced) {
  struct Case {
    const char* name;
    std::function<void(const std::string& claim)> take_over;
    std::string content;  // what the name must still hold afterwards
  };
  const Case cases[] = {
      {"replaced by another file",
       [](const std::string& claim) {
         ::unlink(claim.c_str());
         test::WriteFile(claim, "the user's");
       },
       "the user's"},
      {"written to", [](const std::string& claim) { test::WriteFile(claim, "written meanwhile"); },
       "written meanwhile"},
  };
  for (const Case& c : cases) {
    for (const bool numbering_allowed : {true, false}) {
      SCOPED_TRACE(std::string(c.name) + (numbering_allowed ? "" : ", no numbering"));
      test::TempDir out;
      char resolved[PATH_MAX];
      ASSERT_NE(::realpath(out.path().c_str(), resolved), nullptr);
      const std::string claim = std::string(resolved) + "/Game.nsp";
      bool taken = false;
      // The claim is checked with fstatat right before the rename: it is taken over just then.
      const fault::ScopedHook hook(WithoutExclusiveMoves([&](fault::CallSite& site) {
        if (!taken && site.call == Call::FstatAt && fault::ObjectOf(site) == claim) {
          taken = true;
          c.take_over(claim);
        }
      }));
      std::unique_ptr<TemporaryOutput> owner;
      CreateTemporaryOutput(owner, out / "Game.nsp", nullptr, numbering_allowed);
      test::WriteAll(owner->DataFileDescriptor(), "converted");
      const std::string outcome =
          Outcome([&] { PublishTemporaryOutput(*owner, out / "Game.nsp", numbering_allowed, nullptr); });
      owner.reset();
      EXPECT_TRUE(taken);
      EXPECT_EQ(test::ReadFile(claim), c.content);
      if (numbering_allowed) {
        EXPECT_EQ(outcome, "ok");
        EXPECT_EQ(test::ReadFile(out / "Game (1).nsp"), "converted");
        EXPECT_EQ(test::ListDirectory(out.path()), (std::vector<std::string>{"Game (1).nsp", "Game.nsp"}));
      } else {
        EXPECT_EQ(outcome, ErrorLine(OutputName, 183, "The output file already exists (errno 17)"));
        EXPECT_EQ(test::ListDirectory(out.path()), std::vector<std::string>{"Game.nsp"});
      }
    }
  }
  EXPECT_TRUE(Records().empty());
}

// The rename over the claim fails (here: "data" was taken away meanwhile): the claim, still the
// empty file made for it, goes again, and so does everything else.
TEST_F(Fallback, AFailedReplaceTakesItsClaimAway) {
  const std::string claim = canonical_ + "/Game.nsp";
  std::string data;
  const fault::ScopedHook hook(WithoutExclusiveMoves([&](fault::CallSite& site) {
    if (site.call == Call::FstatAt && fault::ObjectOf(site) == claim && !data.empty()) {
      ::unlink(data.c_str());
      data.clear();
    }
  }));
  std::unique_ptr<TemporaryOutput> owner;
  CreateTemporaryOutput(owner, out_ / "Game.nsp", nullptr);
  for (const std::string& name : test::ListDirectory(out_.path())) data = canonical_ + "/" + name + "/data";
  EXPECT_EQ(Outcome([&] { PublishTemporaryOutput(*owner, out_ / "Game.nsp", true, nullptr); }),
            ErrorLine(OutputWrite, 2, "Cannot publish the completed NSP (errno 2)"));
  owner.reset();
  EXPECT_TRUE(test::ListDirectory(out_.path()).empty());
  EXPECT_TRUE(Records().empty());
}

// Right after the rename the name is checked again: when it no longer holds our file, the NSP is
// not reported as published, and whatever holds the name now stays.
TEST_F(Fallback, ANameThatNoLongerHoldsOurFileIsNotPublished) {
  const std::string name = canonical_ + "/Game.nsp";
  int checks = 0;
  const fault::ScopedHook hook(WithoutExclusiveMoves([&](fault::CallSite& site) {
    if (site.call == Call::FstatAt && fault::ObjectOf(site) == name && ++checks == 2) {
      test::WriteFile(name + ".other", "someone else's");
      ::rename((name + ".other").c_str(), name.c_str());
    }
  }));
  std::unique_ptr<TemporaryOutput> owner;
  CreateTemporaryOutput(owner, out_ / "Game.nsp", nullptr);
  test::WriteAll(owner->DataFileDescriptor(), "converted");
  EXPECT_EQ(Outcome([&] { PublishTemporaryOutput(*owner, out_ / "Game.nsp", true, nullptr); }),
            ErrorLine(OutputWrite, 1006, "Cannot publish the completed NSP (errno 116)"));
  owner.reset();
  EXPECT_EQ(checks, 2);
  EXPECT_EQ(test::ListDirectory(out_.path()), std::vector<std::string>{"Game.nsp"});
  EXPECT_EQ(test::ReadFile(out_ / "Game.nsp"), "someone else's");
  EXPECT_TRUE(Records().empty());
}

// ---- A temporary directory that cannot be opened once made ---------------------------------

// It is removed again by name (only an empty directory can be), and its reservation with it.
TEST_F(Fallback, ATemporaryDirectoryThatCannotBeOpenedLeavesNothing) {
  const std::pair<int, std::string> cases[] = {
      {EMFILE, ErrorLine(OutputWrite, 31, "Cannot open temporary output storage (errno 24)")},
      {EACCES, ErrorLine(AccessDenied, 5, "Cannot open temporary output storage (errno 13)")},
      {EIO, ErrorLine(OutputWrite, 1117, "Cannot open temporary output storage (errno 5)")},
  };
  for (const auto& [error, expected] : cases) {
    SCOPED_TRACE(error);
    bool made = false;
    const fault::ScopedHook hook([&, error = error](fault::CallSite& site, const fault::Proceed& proceed) -> std::intptr_t {
      if (site.call == Call::OpenAt && IsTemporaryDirectory(fault::ObjectOf(site))) {
        made = test::Exists(fault::ObjectOf(site));
        return fault::Fail(site, error);
      }
      return proceed();
    });
    std::unique_ptr<TemporaryOutput> owner;
    EXPECT_EQ(Outcome([&] { CreateTemporaryOutput(owner, out_ / "Game.nsp", nullptr); }), expected);
    EXPECT_TRUE(made);
    EXPECT_EQ(owner, nullptr);
    EXPECT_TRUE(test::ListDirectory(out_.path()).empty());
    EXPECT_TRUE(Records().empty());
  }
}

// ---- The space check on a volume that reports no size --------------------------------------

TEST_F(Fallback, AVolumeThatReportsNoSizeIsNotRefusedForSpace) {
  struct Case {
    const char* name;
    fsblkcnt_t blocks;
    bool fat;
    std::uint64_t required;
    std::string expected;
  };
  const std::uint64_t fat_limit = 4294967295u;
  const Case cases[] = {
      {"no size reported", 0, false, 1ull << 40, "ok"},
      {"no size reported, FAT", 0, true, fat_limit, "ok"},
      {"no size reported, FAT, over its file limit", 0, true, fat_limit + 1,
       ErrorLine(OutputWrite, 223, "The output exceeds this filesystem's file-size limit", fat_limit + 1, fat_limit)},
      // A size, but no free block: that is a full disk.
      {"full", 1000, false, 1, ErrorLine(OutputWrite, 112, "There is not enough free space for the NSP", 1, 0)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fault::ScopedHook hook([&](fault::CallSite& site, const fault::Proceed& proceed) -> std::intptr_t {
      const std::intptr_t result = proceed();
      if (site.call == Call::Fstatvfs) {
        auto* volume = static_cast<struct statvfs*>(site.result);
        volume->f_blocks = c.blocks;
        volume->f_bfree = volume->f_bavail = 0;
      } else if (site.call == Call::Fstatfs && c.fat) {
        static_cast<struct statfs*>(site.result)->f_type = 0x4D44;
      }
      return result;
    });
    EXPECT_EQ(Outcome([&] { CheckOutputSpace(out_ / "Game.nsp", c.required, nullptr); }), c.expected);
  }
}

// ---- A name the folder cannot take, found before any entry data is read ---------------------

// The longest name this file system takes is already used, and the next number would not fit.
// The conversion reads what planning reads (the container and the NCZ headers) and not a byte
// more: no entry is decompressed, encrypted or written.
TEST_F(Fallback, ANameTheFolderCannotTakeStopsTheConversionBeforeAnyEntryData) {
  const fixture::Fixture source = fixture::WriteFixture(out_.path(), "Game.nsz", fixture::StandardSpec(6));
  const std::string taken = out_ / (std::string(251, 'n') + ".nsp");
  test::WriteFile(taken, "the user's");
  char resolved[PATH_MAX];
  ASSERT_NE(::realpath(source.nsz_path.c_str(), resolved), nullptr);
  const std::string source_path = resolved;

  struct Counts {
    int source_reads = 0;
    int entry_work = 0;  // decompression, encryption and writes of the temporary NSP
  };
  const auto counting = [&](Counts& counts) {
    return [&, source_path](fault::CallSite& site, const fault::Proceed& proceed) -> std::intptr_t {
      if (site.call == Call::Pread && fault::ObjectOf(site) == source_path) ++counts.source_reads;
      if (site.call == Call::ZstdDecompressStream || site.call == Call::CipherUpdate ||
          (site.call == Call::Write && EndsWith(fault::PathOfDescriptor(site.fd), "/data"))) {
        ++counts.entry_work;
      }
      return proceed();
    };
  };

  Counts planning;
  {
    const InputHandle input(UniqueFd(::open(source.nsz_path.c_str(), O_RDONLY | O_CLOEXEC)));
    ASSERT_TRUE(input.IsOpen());
    const fault::ScopedHook hook(counting(planning));
    PlanNsp(input, test::StatOf(source.nsz_path).st_size, nullptr);
  }
  Counts conversion;
  {
    const fault::ScopedHook hook(counting(conversion));
    EXPECT_EQ(Outcome([&] { ConvertNszToNsp(source.nsz_path, taken, {}, nullptr, true, false); }),
              ErrorLine(PathError, 206, "The output file name is too long (errno 36)"));
  }
  EXPECT_GT(planning.source_reads, 0);
  EXPECT_EQ(conversion.source_reads, planning.source_reads);
  EXPECT_EQ(conversion.entry_work, 0);
  EXPECT_EQ(test::ListDirectory(out_.path()), (std::vector<std::string>{"Game.nsz", std::string(251, 'n') + ".nsp"}));
  EXPECT_EQ(test::ReadFile(taken), "the user's");
  EXPECT_TRUE(Records().empty());
}

}  // namespace
}  // namespace zorva
