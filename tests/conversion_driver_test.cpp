// End-to-end conversions through ConvertNszToNsp on real files: byte identity, naming, the
// refusals before any output exists, cancellation, changes under the converter's feet, source
// removal and crash recovery.
#include "conversion/conversion_driver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>

#include "base/conversion_error.h"
#include "storage/recovery_sweep.h"
#include "tests/support/conversion_outcome.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/reference_vectors.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

using test::Exists;
using test::ListDirectory;
using test::ReadFile;
using test::ScopedStateHome;
using test::TempDir;

// Turns the fixture's expected NSP bytes into a string, so they can be compared directly with what
// ReadFile returns.
std::string Bytes(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// What a finished conversion may leave: only NSZ and NSP files, no temporary directory.
void ExpectNoLeftovers(const std::string& dir, const ScopedStateHome& state) {
  for (const std::string& name : ListDirectory(dir)) {
    // rfind with start position 0 can only match at index 0, so this is a prefix test: any entry
    // starting with ".zorva-" fails the check.
    EXPECT_EQ(name.rfind(".zorva-", 0), std::string::npos) << "left behind: " << name;
  }
  // An empty recovery directory means the conversion left no recovery record behind, whether it
  // succeeded, failed or was cancelled.
  EXPECT_TRUE(ListDirectory(state.recovery_dir()).empty());
}

// Wraps the driver with defaults for most tests: no progress callback, no cancel flag, numbering
// of taken names on, and the source kept.
ConversionResult Convert(const std::string& input, const std::string& output, const ProgressCallback& progress = {},
                         const CancelFlag* cancel = nullptr, bool numbering = true, bool remove_source = false) {
  return ConvertNszToNsp(input, output, progress, cancel, numbering, remove_source);
}

class ConversionDriverTest : public ::testing::Test {
 protected:
  // Declared before dir_, so it is built first and destroyed last. recovery_dir() is where
  // ExpectNoLeftovers looks for records.
  ScopedStateHome state_;
  TempDir dir_;

  fixture::Fixture StandardFixture(const std::string& name = "Game.nsz") {
    return fixture::WriteFixture(dir_.path(), name, fixture::StandardSpec());
  }
};

// Checks every well-formed layout in its own temporary directory. Each output must match the
// fixture's expected NSP byte for byte, and the progress reports must follow the order the comment
// below describes.
TEST_F(ConversionDriverTest, EveryLayoutConvertsByteForByte) {
  for (const fixture::NamedSpec& layout : fixture::WellFormedLayouts()) {
    SCOPED_TRACE(layout.name);
    TempDir dir;
    const fixture::Fixture fixture = fixture::WriteFixture(dir.path(), layout.name + ".nsz", layout.spec);
    std::vector<Progress> reports;
    const ConversionResult result =
        Convert(fixture.nsz_path, dir / (layout.name + ".nsp"), [&](Progress p) { reports.push_back(p); });
    EXPECT_EQ(result.published_path, dir / (layout.name + ".nsp"));
    EXPECT_FALSE(result.source_removed);
    EXPECT_EQ(result.source_removal_code, 0u);
    EXPECT_TRUE(ReadFile(dir / (layout.name + ".nsp")) == Bytes(fixture.expected_nsp));
    ExpectNoLeftovers(dir.path(), state_);

    // done 0 first, then growing by at most 1 MiB of entry data, then Finishing at the total.
    ASSERT_GE(reports.size(), 3u);
    const std::uint64_t total = fixture.expected_nsp.size();
    EXPECT_EQ(reports.front().done, 0u);
    // Checks only the middle reports, skipping the first zero report and the final Finishing one.
    // The step from report 0 to report 1 is exempt from the 1 MiB bound because of the i > 1
    // guard. Every later step must be positive and at most 1048576 bytes.
    for (std::size_t i = 1; i + 1 < reports.size(); ++i) {
      EXPECT_EQ(reports[i].stage, static_cast<std::uint32_t>(Converting));
      EXPECT_GT(reports[i].done, reports[i - 1].done);
      if (i > 1) {
        EXPECT_LE(reports[i].done - reports[i - 1].done, 1048576u);
      }
      EXPECT_EQ(reports[i].total, total);
    }
    EXPECT_EQ(reports.back().stage, static_cast<std::uint32_t>(Finishing));
    EXPECT_EQ(reports.back().done, total);
  }
}

// Each vector is copied to a fixed name, "in.nsz", so the output name comes only from the vector.
// A vector marked as failing must produce one of its listed outcomes and leave the input as the
// only file.
TEST_F(ConversionDriverTest, ReferenceVectorsConvertOrFailAsListed) {
  for (const test::ReferenceVector& vector : test::LoadReferenceVectors()) {
    SCOPED_TRACE(vector.name);
    TempDir dir;
    const std::string input = dir / "in.nsz";
    test::WriteFile(input, ReadFile(vector.input_path));
    if (vector.must_convert) {
      const std::string output = dir / vector.output_name;
      Convert(input, output);
      EXPECT_TRUE(ReadFile(output) == ReadFile(vector.expected_path));
    } else {
      const std::string outcome = test::Outcome([&] { Convert(input, dir / "out.nsp"); });
      EXPECT_TRUE(vector.IsListedFailure(outcome)) << outcome;
      EXPECT_EQ(ListDirectory(dir.path()), std::vector<std::string>{"in.nsz"});
    }
    ExpectNoLeftovers(dir.path(), state_);
  }
}

// With "Game.nsp" and "Game (1).nsp" taken, numbering picks the first free suffix, "(2)". The two
// existing files must keep their contents.
TEST_F(ConversionDriverTest, TakenNamesGetNumberedAndStayUntouched) {
  const fixture::Fixture fixture = StandardFixture();
  test::WriteFile(dir_ / "Game.nsp", "first");
  test::WriteFile(dir_ / "Game (1).nsp", "second");
  const ConversionResult result = Convert(fixture.nsz_path, dir_ / "Game.nsp");
  EXPECT_EQ(result.published_path, dir_ / "Game (2).nsp");
  EXPECT_EQ(ReadFile(dir_ / "Game.nsp"), "first");
  EXPECT_EQ(ReadFile(dir_ / "Game (1).nsp"), "second");
  EXPECT_TRUE(ReadFile(dir_ / "Game (2).nsp") == Bytes(fixture.expected_nsp));

  // With numbering off, the same taken name becomes an OutputName error with code 183, the EEXIST
  // row of the errno table. No fourth NSP appears.
  EXPECT_EQ(test::Outcome([&] { Convert(fixture.nsz_path, dir_ / "Game.nsp", {}, nullptr, false); }),
            test::ErrorLine(OutputName, 183, "The output file already exists"));
  EXPECT_EQ(ListDirectory(dir_.path()), (std::vector<std::string>{"Game (1).nsp", "Game (2).nsp", "Game.nsp", "Game.nsz"}));
  ExpectNoLeftovers(dir_.path(), state_);
}

// Each case must be refused before any output is created, so the listing at the end shows only
// what the test itself made.
TEST_F(ConversionDriverTest, RefusesUnusableInputsAndOutputsBeforeWriting) {
  const fixture::Fixture fixture = StandardFixture();
  ASSERT_EQ(::mkdir((dir_ / "folder.nsz").c_str(), 0755), 0);
  ASSERT_EQ(::mkfifo((dir_ / "pipe.nsz").c_str(), 0644), 0);  // nobody writes: an open must not block
  ASSERT_EQ(::symlink(fixture.nsz_path.c_str(), (dir_ / "link.nsp").c_str()), 0);
  // Switches into the test folder so that the relative "Game.nsz" below resolves to the fixture.
  // The old directory is restored once the refusals have been checked.
  const std::string cwd = std::filesystem::current_path();
  ASSERT_EQ(::chdir(dir_.path().c_str()), 0);

  const std::string same = "The input and output refer to the same file";
  EXPECT_EQ(test::Outcome([&] { Convert(fixture.nsz_path, fixture.nsz_path); }),
            test::ErrorLine(OutputName, 183, same));
  // A relative input and an absolute output that name the same file are still recognised as the
  // same file.
  EXPECT_EQ(test::Outcome([&] { Convert("Game.nsz", fixture.nsz_path); }), test::ErrorLine(OutputName, 183, same));
  // Found only by identity, after the input was opened: a link pointing back at the input.
  EXPECT_EQ(test::Outcome([&] { Convert(fixture.nsz_path, dir_ / "link.nsp"); }),
            test::ErrorLine(OutputName, 183, same));
  // The same-path test comes before the input is opened, so even a missing input gets it.
  EXPECT_EQ(test::Outcome([&] { Convert(dir_ / "missing.nsz", dir_ / "missing.nsz"); }),
            test::ErrorLine(OutputName, 183, same));
  // errno 2 (ENOENT) maps to code 2, while the kind stays InputRead.
  EXPECT_EQ(test::Outcome([&] { Convert(dir_ / "missing.nsz", dir_ / "x.nsp"); }),
            test::ErrorLine(InputRead, 2, "Cannot open the input NSZ (errno 2)"));
  // A directory and a FIFO both fail the regular-file check with code 0, and no errno appears in
  // the message.
  EXPECT_EQ(test::Outcome([&] { Convert(dir_ / "folder.nsz", dir_ / "x.nsp"); }),
            test::ErrorLine(NotNsz, 0, "The input must be a regular file"));
  EXPECT_EQ(test::Outcome([&] { Convert(dir_ / "pipe.nsz", dir_ / "x.nsp"); }),
            test::ErrorLine(NotNsz, 0, "The input must be a regular file"));
  // A file where the folder should be resolves, but cannot be opened as a directory.
  EXPECT_EQ(test::Outcome([&] { Convert(fixture.nsz_path, dir_ / "Game.nsz/x.nsp"); }), test::ErrorLine(PathError, 3, "Cannot open the storage directory (errno 20)"));
  // A missing middle folder fails at resolution with ENOENT (code 2). A regular file used as a
  // folder fails at opening with ENOTDIR: errno 20 gives code 3.
  EXPECT_EQ(test::Outcome([&] { Convert(fixture.nsz_path, dir_ / "no/x.nsp"); }), test::ErrorLine(PathError, 2, "Cannot resolve the storage directory (errno 2)"));
  // Cut at a NUL byte, either path would name a usable file; the whole path is refused instead.
  const std::string null_byte = "A file path contains a null character";
  // Passing the length 5 keeps the embedded NUL inside the std::string, so the path is longer than
  // what c_str() would show. Code 123 is the EINVAL row.
  EXPECT_EQ(test::Outcome([&] { Convert(fixture.nsz_path + std::string("\0.old", 5), dir_ / "x.nsp"); }), test::ErrorLine(PathError, 123, null_byte));
  EXPECT_EQ(test::Outcome([&] { Convert(fixture.nsz_path, dir_ / "x.nsp" + std::string("\0.tmp", 5)); }), test::ErrorLine(PathError, 123, null_byte));
  ASSERT_EQ(::chdir(cwd.c_str()), 0);

  // Listing order is alphabetical. The symlink, folder and FIFO are still there, and no output was
  // created.
  EXPECT_EQ(ListDirectory(dir_.path()), (std::vector<std::string>{"Game.nsz", "folder.nsz", "link.nsp", "pipe.nsz"}));
  ExpectNoLeftovers(dir_.path(), state_);
}

TEST_F(ConversionDriverTest, InputLockedByAnotherProcessIsRefused) {
  const fixture::Fixture fixture = StandardFixture();
  // The holder keeps a flock on the input for its whole scope. The driver's lock attempt fails
  // with errno 11, which maps to code 32 like the EAGAIN row.
  test::FlockHolder holder(fixture.nsz_path);
  ASSERT_TRUE(holder.locked());
  EXPECT_EQ(test::Outcome([&] { Convert(fixture.nsz_path, dir_ / "Game.nsp"); }),
            test::ErrorLine(InputRead, 32, "Another application has locked the input NSZ (errno 11)"));
  ExpectNoLeftovers(dir_.path(), state_);
}

// A first full run counts the progress reports, and its output is deleted. Then one run is made
// per report index, each cancelling from inside that report. Index 0 cancels at the very first
// report.
TEST_F(ConversionDriverTest, CancelAtAnyReportLeavesNothing) {
  fixture::FixtureSpec spec = fixture::WellFormedLayouts().front().spec;
  const fixture::Fixture fixture = fixture::WriteFixture(dir_.path(), "Game.nsz", spec);
  std::size_t report_count = 0;
  Convert(fixture.nsz_path, dir_ / "count.nsp", [&](Progress) { ++report_count; });
  ASSERT_EQ(::unlink((dir_ / "count.nsp").c_str()), 0);
  ASSERT_GT(report_count, 4u);

  // The slot is recorded before any run, so each cancelled run can be checked to restore the
  // thread's cancel slot even though it ends by throwing.
  const CancelFlag* const outer_slot = CurrentCancelFlag();
  for (std::size_t stop_at = 0; stop_at < report_count; ++stop_at) {
    SCOPED_TRACE(stop_at);
    CancelFlag cancel{false};
    std::size_t seen = 0;
    std::uint64_t done_at_cancel = 0;
    std::uint64_t last_done = 0;
    auto progress = [&](Progress p) {
      last_done = p.done;
      // The post-increment compares the old count, so the flag is set exactly once, during report
      // number stop_at.
      if (seen++ == stop_at) {
        cancel.store(true);
        done_at_cancel = p.done;
      }
    };
    EXPECT_THROW(Convert(fixture.nsz_path, dir_ / "Game.nsp", progress, &cancel), Cancelled);
    // Within one piece: nothing more than one further MiB was written after the request.
    EXPECT_LE(last_done - done_at_cancel, 1048576u);
    EXPECT_EQ(CurrentCancelFlag(), outer_slot);
    // A cancelled run must leave only the input: no partial NSP, no temporary directory and no
    // record.
    EXPECT_EQ(ListDirectory(dir_.path()), std::vector<std::string>{"Game.nsz"});
    ExpectNoLeftovers(dir_.path(), state_);
  }
}

// Each case applies its change once, during the first report with done > 0, so the change happens
// after conversion has started. The run must then fail with the listed error.
TEST_F(ConversionDriverTest, ChangesDuringConversionAreDetected) {
  const fixture::Fixture fixture = StandardFixture();
  struct Case {
    const char* what;
    std::function<void()> change;
    std::uint32_t kind;
    std::uint32_t code;
    std::string message;
  };
  const std::string source = fixture.nsz_path;
  // The folder-move case expects kind SourceChanged with code 1006, which is the ESTALE row of the
  // errno table (errno 116 on Linux).
  const Case cases[] = {
      {"touched", [&] { ASSERT_EQ(::utimensat(AT_FDCWD, source.c_str(), nullptr, 0), 0); }, SourceChanged, 1006,
       "The input NSZ changed during conversion"},
      {"appended", [&] { test::AppendFile(source, "x"); }, SourceChanged, 1006, "The input NSZ changed during conversion"},
      {"output folder moved away",
       [&] { ASSERT_EQ(::rename(dir_.path().c_str(), (dir_.path() + ".moved").c_str()), 0); }, SourceChanged, 1006,
       "The output directory changed during conversion (errno 116)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string original = ReadFile(source);
    bool changed = false;
    auto progress = [&](Progress p) {
      // changed is reset for each case, so each change runs exactly once per conversion.
      if (!changed && p.done > 0) {
        changed = true;
        c.change();
      }
    };
    EXPECT_EQ(test::Outcome([&] { Convert(source, dir_ / "Game.nsp", progress); }),
              test::ErrorLine(c.kind, c.code, c.message));
    // Only the folder-move case leaves a ".moved" folder. It must hold only the input, and it is
    // renamed back so that later cases and the fixture paths work again.
    if (Exists(dir_.path() + ".moved")) {
      EXPECT_EQ(ListDirectory(dir_.path() + ".moved"), std::vector<std::string>{"Game.nsz"});
      ASSERT_EQ(::rename((dir_.path() + ".moved").c_str(), dir_.path().c_str()), 0);
    }
    ExpectNoLeftovers(dir_.path(), state_);
    // Rewrites the original bytes, which undoes the appended byte before the next case.
    test::WriteFile(source, original);
  }
}

// Converts three separate fixtures into one folder: one with removal off, one with removal on, and
// one with removal on for a read-only input.
TEST_F(ConversionDriverTest, RemovesTheSourceOnlyWhenAsked) {
  const fixture::Fixture kept = StandardFixture("Kept.nsz");
  ConversionResult result = Convert(kept.nsz_path, dir_ / "Kept.nsp", {}, nullptr, true, false);
  EXPECT_FALSE(result.source_removed);
  EXPECT_EQ(result.source_removal_code, 0u);
  EXPECT_TRUE(Exists(kept.nsz_path));

  const fixture::Fixture removed = StandardFixture("Removed.nsz");
  result = Convert(removed.nsz_path, dir_ / "Removed.nsp", {}, nullptr, true, true);
  EXPECT_TRUE(result.source_removed);
  EXPECT_EQ(result.source_removal_code, 0u);
  EXPECT_FALSE(Exists(removed.nsz_path));
  EXPECT_TRUE(ReadFile(dir_ / "Removed.nsp") == Bytes(removed.expected_nsp));

  // A read-only source is converted but never deleted.
  const fixture::Fixture read_only = StandardFixture("ReadOnly.nsz");
  // With the file mode set to 0444, the driver reports code 5, the EPERM/EACCES row of the table.
  // It still publishes the full NSP and keeps the source.
  ASSERT_EQ(::chmod(read_only.nsz_path.c_str(), 0444), 0);
  result = Convert(read_only.nsz_path, dir_ / "ReadOnly.nsp", {}, nullptr, true, true);
  EXPECT_FALSE(result.source_removed);
  EXPECT_EQ(result.source_removal_code, 5u);
  EXPECT_TRUE(Exists(read_only.nsz_path));
  EXPECT_TRUE(ReadFile(dir_ / "ReadOnly.nsp") == Bytes(read_only.expected_nsp));
  ExpectNoLeftovers(dir_.path(), state_);
}

// Uses a 256 KiB tmpfs as the output filesystem. If the mount cannot be created, the test is
// skipped instead of failing.
TEST_F(ConversionDriverTest, FullDiskIsReportedWithSizes) {
  TempDir mount_point;
  std::string reason;
  auto tmpfs = test::TmpfsMount::Create(mount_point.path(), "size=256k", &reason);
  if (!tmpfs) GTEST_SKIP() << "cannot mount a small tmpfs: " << reason;
  const fixture::Fixture fixture = StandardFixture();
  // Requires the expected NSP to be larger than the mount, so the space check has to fail.
  ASSERT_GT(fixture.expected_nsp.size(), 256u * 1024);
  const auto error = test::CatchConversionError([&] { Convert(fixture.nsz_path, tmpfs->path() + "/Game.nsp"); });
  ASSERT_TRUE(error);
  EXPECT_EQ(error->kind, static_cast<std::uint32_t>(OutputWrite));
  EXPECT_EQ(error->system_code, 112u);
  EXPECT_STREQ(error->what(), "There is not enough free space for the NSP");
  // The error carries the full NSP size as the required bytes, plus a nonzero free-space figure
  // below it. An empty mount afterwards shows nothing was written.
  EXPECT_EQ(error->required_bytes, fixture.expected_nsp.size());
  EXPECT_GT(error->available_bytes, 0u);
  EXPECT_LT(error->available_bytes, error->required_bytes);
  EXPECT_TRUE(ListDirectory(tmpfs->path()).empty());
}

TEST_F(ConversionDriverTest, UnwritableFolderGivesAccessDeniedForAnUnprivilegedUser) {
  const fixture::Fixture fixture = StandardFixture();
  // Mode 0644 lets the unprivileged child read the input, so the failure can only come from
  // creating output storage in dir_.
  ASSERT_EQ(::chmod(fixture.nsz_path.c_str(), 0644), 0);
  TempDir nobody_home;
  ASSERT_EQ(::chown(nobody_home.path().c_str(), test::kNobodyUid, test::kNobodyGid), 0);
  // The child runs as nobody. HOME points at a folder nobody owns, and XDG_STATE_HOME is removed,
  // so the child does not reuse the parent's state location. The EACCES failure (errno 13) maps to
  // AccessDenied with code 5.
  const std::string line = test::RunInChild(
      [&] {
        ::setenv("HOME", nobody_home.path().c_str(), 1);
        ::unsetenv("XDG_STATE_HOME");
        return test::Outcome([&] { Convert(fixture.nsz_path, dir_ / "Game.nsp"); });
      },
      /*as_nobody=*/true);
  EXPECT_EQ(line, test::ErrorLine(AccessDenied, 5, "Cannot create temporary output storage (errno 13)"));
  EXPECT_EQ(ListDirectory(dir_.path()), std::vector<std::string>{"Game.nsz"});
}

// A conversion in another process is killed while it writes; the next start's sweep removes
// its temporary directory and record and nothing else.
TEST_F(ConversionDriverTest, SweepAfterAKilledConversionRemovesExactlyItsLeftovers) {
  const fixture::Fixture fixture =
      fixture::WriteFixture(dir_.path(), "Game.nsz", fixture::WellFormedLayouts().front().spec);
  test::WriteFile(dir_ / "Other.nsp", "keep me");
  // The child sends "writing" only after more than 1 MiB is done, then pauses. By that point its
  // temporary directory and recovery record exist when it is killed.
  test::ChildProcess child([&](test::Channel& channel) {
    Convert(fixture.nsz_path, dir_ / "Game.nsp", [&](Progress p) {
      if (p.done > 1048576) {
        channel.Send("writing");
        ::pause();
      }
    });
    return 0;
  });
  // Waiting for the message before sending SIGKILL guarantees the leftovers exist. SIGKILL runs no
  // cleanup in the child.
  ASSERT_EQ(child.channel().Receive(), std::optional<std::string>("writing"));
  child.Signal(SIGKILL);
  child.Wait();

  std::size_t temporaries = 0;
  // Adding the bool counts entries with the ".zorva-" prefix. Exactly one must remain from the
  // killed run, alongside exactly one recovery record.
  for (const std::string& name : ListDirectory(dir_.path())) temporaries += name.rfind(".zorva-", 0) == 0;
  EXPECT_EQ(temporaries, 1u);
  EXPECT_EQ(ListDirectory(state_.recovery_dir()).size(), 1u);

  // The sweep must remove only the killed run's directory and record. The input and the unrelated
  // "Other.nsp" stay unchanged.
  SweepRecoveryLeftovers();
  EXPECT_EQ(ListDirectory(dir_.path()), (std::vector<std::string>{"Game.nsz", "Other.nsp"}));
  EXPECT_EQ(ReadFile(dir_ / "Other.nsp"), "keep me");
  ExpectNoLeftovers(dir_.path(), state_);

  // The source is intact and converts normally afterwards.
  Convert(fixture.nsz_path, dir_ / "Game.nsp");
  EXPECT_TRUE(ReadFile(dir_ / "Game.nsp") == Bytes(fixture.expected_nsp));
}

}  // namespace
}  // namespace zorva
