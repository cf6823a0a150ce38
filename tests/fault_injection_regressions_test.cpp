// One focused test for each fault that injecting failures into whole conversions and sweeps
// found (fault_injection_conversion_test, fault_injection_sweep_test): each failed before its
// fix. The failing calls come from the shared shim (tests/support/fault_injection.h).
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>

#include "base/conversion_error.h"
#include "storage/recovery_sweep.h"
#include "storage/temporary_output.h"
#include "tests/support/fault_injection.h"
#include "tests/support/storage_test_util.h"

namespace zorva {
namespace {

using fault::Call;

class Regression : public ::testing::Test {
 protected:
  std::string Output() const { return out_ / "Game.nsp"; }
  std::vector<std::string> Records() const { return test::ListDirectory(state_.recovery_dir()); }

  test::ScopedStateHome state_;
  test::TempDir out_;
};

// fstatvfs and fstatfs may be interrupted by a signal. The free-space query used to report the
// interruption as "Cannot check available disk space (errno 4)", and the file-system type query
// used to take it as "no type known", which silently dropped the FAT file-size limit.
TEST_F(Regression, InterruptedFileSystemQueriesAreAskedAgain) {
  int statvfs_calls = 0;
  int statfs_calls = 0;
  const fault::ScopedHook hook([&](fault::CallSite& site, const fault::Proceed& proceed) -> std::intptr_t {
    if (site.call == Call::Fstatvfs && statvfs_calls++ == 0) return fault::Fail(site, EINTR);
    if (site.call != Call::Fstatfs) return proceed();
    if (statfs_calls++ == 0) return fault::Fail(site, EINTR);
    const std::intptr_t result = proceed();
    static_cast<struct statfs*>(site.result)->f_type = 0x4D44;  // a FAT file system
    return result;
  });
  EXPECT_EQ(test::Outcome([&] { CheckOutputSpace(Output(), 4294967296u, nullptr); }),
            test::ErrorLine(OutputWrite, 223, "The output exceeds this filesystem's file-size limit", 4294967296u,
                            4294967295u));
  EXPECT_EQ(statvfs_calls, 2);
  EXPECT_EQ(statfs_calls, 2);
}

// A record that cannot be locked used to stay behind, empty. An empty record proves nothing, so
// no sweep ever removes it: every failed attempt (a state home on a file system without flock
// fails every time) left one more for ever.
TEST_F(Regression, ARecordThatCannotBeLockedIsRemovedAgain) {
  for (const auto& [error, code] : {std::pair{ENOLCK, 31u}, std::pair{EIO, 1117u}}) {
    SCOPED_TRACE(error);
    const fault::ScopedHook hook([&, error = error](fault::CallSite& site, const fault::Proceed& proceed) -> std::intptr_t {
      if (site.call == Call::Flock && fault::ObjectOf(site).find(".journal") != std::string::npos) {
        return fault::Fail(site, error);
      }
      return proceed();
    });
    std::unique_ptr<TemporaryOutput> owner;
    EXPECT_EQ(test::Outcome([&] { CreateTemporaryOutput(owner, Output(), nullptr); }),
              test::ErrorLine(RecoveryStorage, code,
                              "Cannot lock the recovery record (errno " + std::to_string(error) + ")"));
    EXPECT_EQ(owner, nullptr);
    EXPECT_TRUE(Records().empty());
    EXPECT_TRUE(test::ListDirectory(out_.path()).empty());
  }
}

// The sweep duplicates the recovery directory's descriptor for its directory stream; an
// interrupted duplicate used to end the whole sweep with nothing done.
TEST_F(Regression, AnInterruptedSweepStillRemovesTheLeftovers) {
  test::LeaveAKilledConversion(out_ / "Game.nsp", 4096);
  ASSERT_EQ(Records().size(), 1u);

  bool interrupted = false;
  {
    const fault::ScopedHook hook([&](fault::CallSite& site, const fault::Proceed& proceed) -> std::intptr_t {
      if (site.call == Call::Fcntl && site.argument == F_DUPFD_CLOEXEC && !interrupted) {
        interrupted = true;
        return fault::Fail(site, EINTR);
      }
      return proceed();
    });
    SweepRecoveryLeftovers();
  }
  EXPECT_TRUE(interrupted);
  EXPECT_TRUE(Records().empty());
  EXPECT_TRUE(test::ListDirectory(out_.path()).empty());
}

}  // namespace
}  // namespace zorva
