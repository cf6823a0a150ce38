// Whole conversions with one failing call at a time. A clean conversion is recorded first (every
// call the engine and storage make, each named by its step); then the conversion is repeated from
// the same starting state with exactly one occurrence failing, for every occurrence in turn and
// for each realistic error, and every outcome is checked against what that step must lead to:
// an interruption is retried and invisible (the NSP is still byte-identical); a hard error gives
// its step's typed error and message, leaves no NSP, no temporary directory, no record and the
// source untouched; a failure the conversion absorbs (a flush after publishing, a cleanup step,
// source removal) still publishes the NSP, and whatever it leaves is removed by the next start-up
// sweep. The calls pass through the shared shim (tests/support/fault_injection.h); the
// production code is unchanged.
#include <fcntl.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "base/conversion_error.h"
#include "conversion/conversion_driver.h"
#include "storage/recovery_sweep.h"
#include "tests/injected/conversion_harness.h"

namespace zorva {
namespace {

using fault::Call;
using harness::Event;
using harness::Sandbox;
using harness::SandboxOptions;
using harness::Step;

constexpr int kHardErrors[] = {EIO, ENOSPC, EACCES, EROFS};

// The platform-neutral codes of the errors injected here, written out rather than taken from the
// mapping under test.
std::uint32_t CodeOf(int error) {
  switch (error) {
    case EIO: return 1117;
    case ENOSPC: return 112;
    case EACCES: return 5;
    case EROFS: return 19;
    case ESTALE: return 1006;
  }
  ADD_FAILURE() << "no code written out for errno " << error;
  return 0;
}

// What a run must lead to.
struct Expected {
  std::string outcome = "ok";        // or the error line of test::Outcome
  bool record_stays = false;         // after a success: until the next sweep
  bool temporary_stays = false;      // after a success: until the next sweep
  bool source_removed = false;       // after a success
  std::uint32_t removal_code = 0;    // after a success with removal requested
  bool incomplete_creation = false;  // the record never received the identities (see IsIncompleteCreation)
};

Expected Clean(const SandboxOptions& options) {
  Expected expected;
  expected.source_removed = options.remove_source;
  return expected;
}

Expected Thrown(std::uint32_t kind, const std::string& message, int error, bool access_mapping) {
  Expected expected;
  if (access_mapping && kind != RecoveryStorage && (error == EACCES || error == EROFS)) kind = AccessDenied;
  expected.outcome = test::ErrorLine(kind, CodeOf(error), message + " (errno " + std::to_string(error) + ")");
  return expected;
}

Expected ThrownWithoutErrno(std::uint32_t kind, const std::string& message) {
  Expected expected;
  expected.outcome = test::ErrorLine(kind, 0, message);
  return expected;
}

// Published, but the source stays: removal ended with `code`.
Expected SourceKept(const SandboxOptions& options, std::uint32_t code) {
  Expected expected;
  expected.removal_code = options.remove_source ? code : 0;
  return expected;
}

// The hard failure `error` of the call `event`.
Expected Expect(const Event& event, int error, const SandboxOptions& options) {
  const Expected clean = Clean(options);
  switch (event.step) {
    case Step::OpenInput: return Thrown(InputRead, "Cannot open the input NSZ", error, false);
    case Step::InspectInput: return Thrown(InputRead, "Cannot inspect the input NSZ", error, false);
    case Step::LockInput: return Thrown(InputRead, "Another application has locked the input NSZ", error, false);
    case Step::InputSize: return Thrown(InputRead, "Cannot read the input file size", error, false);
    case Step::ReadInput: return Thrown(InputRead, "Cannot read the input file", error, false);
    case Step::SameFileStat: return clean;  // only a same-file test that cannot be made
    case Step::OutputLstat: return Thrown(PathError, "Cannot inspect the output path", error, true);
    case Step::CurrentDirectory: return Thrown(PathError, "Cannot resolve the current directory", error, false);
    case Step::ResolveStorage: return Thrown(PathError, "Cannot resolve the storage directory", error, true);
    case Step::OpenStorage: return Thrown(PathError, "Cannot open the storage directory", error, true);
    case Step::FreeSpace: return Thrown(OutputWrite, "Cannot check available disk space", error, true);
    case Step::FileSystemType: return clean;  // no type, no file-size limit
    case Step::InspectOutputDirectory: return Thrown(OutputWrite, "Cannot inspect the output directory", error, true);
    case Step::RecoveryRoot: return Thrown(RecoveryStorage, "Cannot open the filesystem root", error, true);
    case Step::RecoveryParentCreate:
      return Thrown(RecoveryStorage, "Cannot create the recovery parent directory", error, true);
    case Step::RecoveryParentOpen:
      return Thrown(RecoveryStorage, "Cannot open the recovery parent directory", error, true);
    case Step::PrivateCreate: return Thrown(RecoveryStorage, "Cannot create the private recovery directory", error, true);
    case Step::PrivateOpen: return Thrown(RecoveryStorage, "Cannot open the private recovery directory", error, true);
    case Step::PrivateInspect:
      return Thrown(RecoveryStorage, "The recovery directory is not private to this user", EACCES, true);
    case Step::RandomOpen: return Thrown(SystemFailure, "Cannot open the system random generator", error, true);
    case Step::RandomRead: return Thrown(SystemFailure, "Cannot read the system random generator", error, true);
    case Step::RecordCreate: return Thrown(RecoveryStorage, "Cannot create the recovery record", error, true);
    case Step::RecordLock: {
      Expected expected = Thrown(RecoveryStorage, "Cannot lock the recovery record", error, true);
      // Locked, but whether its name still leads to it cannot be told: the empty record is not
      // proven to be this conversion's to unlink, and stays for the next sweep, unlocked.
      expected.record_stays = event.call != Call::Flock;
      return expected;
    }
    case Step::TemporaryCreate: return Thrown(OutputWrite, "Cannot create temporary output storage", error, true);
    // The directory just made is removed by name (only an empty one can be), then its record.
    case Step::TemporaryOpen: return Thrown(OutputWrite, "Cannot open temporary output storage", error, true);
    case Step::DataCreate: return Thrown(OutputWrite, "Cannot create the temporary NSP", error, true);
    case Step::DataInspect: {
      // Without the data file's identity nothing named "data" may be removed: the directory
      // stays with the reservation that names it.
      Expected expected = Thrown(RecoveryStorage, "Cannot inspect the temporary NSP", error, true);
      expected.incomplete_creation = true;
      return expected;
    }
    case Step::RecordIdentity: return Thrown(RecoveryStorage, "Cannot record temporary file identity", error, true);
    case Step::RecordWrite: return Thrown(RecoveryStorage, "Cannot write the recovery record", error, true);
    case Step::RecordFlush: return Thrown(RecoveryStorage, "Cannot flush the recovery record", error, true);
    case Step::RecoveryDurable:
      return Thrown(RecoveryStorage, "Cannot make temporary output recovery durable", error, true);
    case Step::WriteNsp: return Thrown(OutputWrite, "Cannot write the NSP", error, true);
    case Step::ZstdContext: return ThrownWithoutErrno(OutOfMemory, "Недостаточно памяти для распаковки Zstandard.");
    case Step::Decompress:
      return ThrownWithoutErrno(OutOfMemory, std::string("Ошибка распаковки Zstandard: ") +
                                                 ZSTD_getErrorName(static_cast<std::size_t>(-error)));
    case Step::Cipher:
    case Step::Hash:
      // An injected failure queues no library error, so its code reads 0.
      return ThrownWithoutErrno(SystemFailure, "The built-in cryptography operation failed (libcrypto error 0)");
    case Step::RecheckInput: return Thrown(InputRead, "Cannot recheck the input NSZ", error, false);
    case Step::FlushNsp: return Thrown(OutputWrite, "Cannot flush the completed NSP", error, true);
    case Step::DirectoryIdentity:
      return Thrown(SourceChanged, "The output directory changed during conversion", ESTALE, true);
    case Step::Rename:
    case Step::Link:
    // Publishing by claim: the claim, made and not replaced, is given up and removed again.
    case Step::ClaimCreate:
    case Step::ClaimInspect:
    case Step::ClaimRecord:
    case Step::ClaimCheck: return Thrown(OutputWrite, "Cannot publish the completed NSP", error, true);
    case Step::ClaimVerify: return clean;  // the rename gave the name; a check that cannot be made disproves nothing
    case Step::LinkUnlink: return clean;  // the extra name goes with the temporary directory
    case Step::PostPublishFlush: {
      // Published, but maybe not durable: the source stays and the record waits for the sweep.
      Expected expected = SourceKept(options, CodeOf(error));
      expected.record_stays = true;
      return expected;
    }
    case Step::RemovalOpenDirectory:
    case Step::RemovalOpen:
    case Step::RemovalInspect:
    case Step::RemovalLock:
    case Step::RemovalLease:
    case Step::RemovalRecheck:
    case Step::RemovalUnlink: return SourceKept(options, CodeOf(error));
    case Step::RemovalLeaseCheck: return SourceKept(options, 32);  // no lease: someone may have it open
    // The record of the removal cannot be made: the source stays (a recovery directory that
    // cannot be inspected counts as not private).
    case Step::RemovalRecovery: return SourceKept(options, event.call == Call::Fstat ? 5 : CodeOf(error));
    case Step::RemovalRecord: {
      Expected expected = SourceKept(options, CodeOf(error));
      // As for the conversion's record: a fresh record that cannot be proven still named as
      // created stays, empty and unlocked, for the next sweep.
      expected.record_stays = (event.call == Call::Fstat || event.call == Call::FstatAt) &&
                              IsRecordFileName(event.object.substr(event.object.rfind('/') + 1));
      return expected;
    }
    case Step::RemovalMove: return SourceKept(options, CodeOf(error));
    case Step::RemovalFlush:
    case Step::RemovalRelease: return clean;  // the source is gone either way
    case Step::CleanupStat:
    case Step::CleanupUnlinkData:
    case Step::CleanupRemoveDirectory: {
      Expected expected = clean;
      expected.temporary_stays = true;
      expected.record_stays = true;
      return expected;
    }
    case Step::CleanupFlush:
    case Step::RecordUnlink: {
      Expected expected = clean;
      expected.record_stays = true;
      return expected;
    }
    case Step::RecoveryFlush: return clean;
  }
  ADD_FAILURE() << "no expectation for step " << harness::StepName(event.step);
  return clean;
}

struct RunReport {
  std::string outcome;
  ConversionResult result;
  bool reached = true;  // the recorded call came again (and got what the test did to it)
};

// Repeats the conversion with the call at `ordinal` failing once with `error`.
RunReport RunFailing(Sandbox& sandbox, const std::vector<Event>& events, std::size_t ordinal, int error) {
  sandbox.Reset();
  RunReport run;
  harness::RecordedCall target(events, ordinal);
  {
    const fault::ScopedHook hook([&](fault::CallSite& site, const fault::Proceed& proceed) {
      if (target.Is(site)) return fault::Fail(site, error);
      return harness::StandingConditions(sandbox, site, proceed);
    });
    run.outcome = test::Outcome([&] { run.result = sandbox.Convert(); });
  }
  run.reached = target.Reached();
  return run;
}

std::string Describe(const Event& event, std::size_t ordinal, int error) {
  return std::string(harness::StepName(event.step)) + ": call " + std::to_string(ordinal) + ", " +
         fault::CallName(event.call) + " " + event.object + ", failing with " + std::to_string(error);
}

int FailureCount() {
  return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count();
}

struct Tally {
  std::size_t injections = 0;
  std::size_t violations = 0;
  std::map<std::string, std::size_t> per_step;
};

// Everything a run left, right after it and after the next start-up sweep.
void Verify(Sandbox& sandbox, const Expected& expected, const RunReport& run, Tally& tally) {
  const int failures_before = FailureCount();
  EXPECT_TRUE(run.reached) << "the conversion did not make the recorded call again";
  EXPECT_EQ(run.outcome, expected.outcome);
  const bool published = run.outcome == "ok";
  if (published) {
    EXPECT_EQ(run.result.published_path, sandbox.output_dir() + "/" + sandbox.expected_name());
    EXPECT_EQ(run.result.source_removed, expected.source_removed);
    EXPECT_EQ(run.result.source_removal_code, expected.removal_code);
  }

  harness::DiskState state = harness::Inspect(sandbox);
  harness::CheckUserFiles(sandbox, state);
  const std::size_t foreign = sandbox.options().existing_output ? 1 : 0;
  EXPECT_EQ(state.outputs.size(), foreign + (published ? 1 : 0)) << "an NSP appeared or went missing";
  EXPECT_EQ(state.source_present, !(published && expected.source_removed)) << "the source";
  if (expected.incomplete_creation) {
    EXPECT_TRUE(harness::IsIncompleteCreation(sandbox, state)) << "not just an incomplete creation left";
  } else {
    EXPECT_EQ(state.temporary_directories.size(), expected.temporary_stays ? 1u : 0u) << "temporary directories";
    EXPECT_EQ(state.records.size(), expected.record_stays ? 1u : 0u) << "recovery records";
  }

  const std::vector<std::string> outputs_before_sweep = state.outputs;
  SweepRecoveryLeftovers();
  state = harness::Inspect(sandbox);
  harness::CheckUserFiles(sandbox, state);
  EXPECT_EQ(state.outputs, outputs_before_sweep) << "the sweep touched an output";
  // An incomplete creation too: the sweep recognises a reservation's folder by name and shape.
  EXPECT_TRUE(state.temporary_directories.empty()) << "a temporary directory survived the sweep";
  EXPECT_TRUE(state.records.empty()) << "a record survived the sweep";
  ++tally.injections;
  if (FailureCount() != failures_before) {
    ++tally.violations;
  }
}

std::vector<int> ErrorsFor(Call call) {
  switch (call) {
    case Call::CipherInit: case Call::CipherUpdate: case Call::DigestInit: case Call::DigestUpdate:
    case Call::DigestFinal:
      return {0};  // libcrypto reports failure as 0, whatever went wrong
    case Call::ZstdDecompressStream:
      return {ZSTD_error_memory_allocation};
    case Call::ZstdCreateDCtx:
      return {ENOMEM};
    default: {
      std::vector<int> errors(std::begin(kHardErrors), std::end(kHardErrors));
      if (fault::Interruptible(call)) errors.insert(errors.begin(), EINTR);
      return errors;
    }
  }
}

// Every recorded call of a conversion in `options`, failing in turn.
void InjectEverywhere(const SandboxOptions& options) {
  Sandbox sandbox(options);
  const std::vector<Event> events = harness::RecordConversion(sandbox);
  ASSERT_FALSE(events.empty());
  Tally tally;
  for (const std::size_t ordinal : harness::RepresentativeCalls(events)) {
    const Event& event = events[ordinal];
    for (const int error : ErrorsFor(event.call)) {
      SCOPED_TRACE(Describe(event, ordinal, error));
      const Expected expected = error == EINTR ? Clean(options) : Expect(event, error, options);
      Verify(sandbox, expected, RunFailing(sandbox, events, ordinal, error), tally);
      ++tally.per_step[harness::StepName(event.step)];
    }
  }
  std::printf("%zu calls recorded, %zu injections over %zu steps, %zu with violations\n", events.size(),
              tally.injections, tally.per_step.size(), tally.violations);
  ::testing::Test::RecordProperty("injections", static_cast<int>(tally.injections));
}

TEST(ConversionFaultInjection, BesideTheSourceUnderATakenNameWithSourceRemoval) {
  InjectEverywhere({.output_beside_source = true, .existing_output = true, .remove_source = true});
}

TEST(ConversionFaultInjection, FirstConversionOfAUserIntoAnotherFolderByRelativePaths) {
  InjectEverywhere({.output_beside_source = false, .fresh_state_home = true, .relative_paths = true});
}

TEST(ConversionFaultInjection, WithoutExclusiveRenameThroughTheLinkFallback) {
  InjectEverywhere({.output_beside_source = false, .existing_output = true, .remove_source = true,
                    .no_exclusive_rename = true});
}

TEST(ConversionFaultInjection, WithNeitherExclusiveRenameNorLinksByClaimingTheName) {
  InjectEverywhere({.output_beside_source = false, .existing_output = true, .remove_source = true,
                    .no_exclusive_rename = true, .no_links = true});
}

// Reads and writes that deliver only part of what was asked, at every occurrence in turn: the
// loops must go on with the rest, and the NSP is still byte-identical.
TEST(ConversionFaultInjection, ShortTransfersAtEveryReadAndWrite) {
  const SandboxOptions options{.output_beside_source = true, .remove_source = true};
  Sandbox sandbox(options);
  const std::vector<Event> events = harness::RecordConversion(sandbox);
  ASSERT_FALSE(events.empty());
  Tally tally;
  for (std::size_t ordinal = 0; ordinal < events.size(); ++ordinal) {
    const Call call = events[ordinal].call;
    if (call != Call::Read && call != Call::Pread && call != Call::Write) continue;
    SCOPED_TRACE(Describe(events[ordinal], ordinal, 0) + " (half the bytes)");
    sandbox.Reset();
    RunReport run;
    harness::RecordedCall target(events, ordinal);
    {
      const fault::ScopedHook hook([&](fault::CallSite& site, const fault::Proceed& proceed) {
        if (target.Is(site)) site.length = site.length > 1 ? site.length / 2 : site.length;
        return harness::StandingConditions(sandbox, site, proceed);
      });
      run.outcome = test::Outcome([&] { run.result = sandbox.Convert(); });
    }
    run.reached = target.Reached();
    Verify(sandbox, Clean(options), run, tally);
  }
  std::printf("%zu short transfers\n", tally.injections);
}

// The user cancels at every call in turn. Before the NSP is published the conversion ends as
// cancelled and leaves nothing; once it is published it stays, and the source is kept (1223)
// unless the removal was already past its last look at the flag.
TEST(ConversionFaultInjection, CancelledAtEveryCall) {
  const SandboxOptions options{.output_beside_source = true, .existing_output = true, .remove_source = true};
  Sandbox sandbox(options);
  const std::vector<Event> events = harness::RecordConversion(sandbox);
  ASSERT_FALSE(events.empty());
  std::size_t first_write = events.size();
  std::size_t renamed = events.size();
  for (std::size_t i = 0; i < events.size(); ++i) {
    if (events[i].step == Step::WriteNsp && first_write == events.size()) first_write = i;
    if (events[i].step == Step::Rename && events[i].result == 0) renamed = i;
  }
  ASSERT_LT(renamed, events.size());
  Tally tally;
  std::size_t cancelled = 0;
  for (const std::size_t ordinal : harness::RepresentativeCalls(events)) {
    SCOPED_TRACE(Describe(events[ordinal], ordinal, 0) + " (cancel set just before)");
    sandbox.Reset();
    CancelFlag cancel{false};
    RunReport run;
    harness::RecordedCall target(events, ordinal);
    {
      const fault::ScopedHook hook([&](fault::CallSite& site, const fault::Proceed& proceed) {
        if (target.Is(site)) cancel.store(true);
        return harness::StandingConditions(sandbox, site, proceed);
      });
      run.outcome = test::Outcome([&] {
        run.result = ConvertNszToNsp(sandbox.source(), sandbox.requested_output(), {},
                                     &cancel, true, true);
      });
    }
    run.reached = target.Reached();
    Expected expected = Clean(options);
    if (run.outcome == "cancelled") {
      ++cancelled;
      EXPECT_LE(ordinal, renamed) << "cancelled after the NSP was published";
      expected.outcome = "cancelled";
    } else {
      EXPECT_GT(ordinal, first_write) << "not cancelled although the flag was set before any data was written";
      if (run.result.source_removal_code == 1223) expected = SourceKept(options, 1223);
    }
    Verify(sandbox, expected, run, tally);
  }
  std::printf("%zu cancellations, %zu of them before publishing\n", tally.injections, cancelled);
}

// A full disk first, then a second failure in every call the clean-up after it makes: the error
// the user sees is still the full disk, nothing is published, and whatever the failed clean-up
// leaves, the next start-up sweep removes.
TEST(ConversionFaultInjection, CleanupAfterAFullDiskWithASecondFailure) {
  Sandbox sandbox({.output_beside_source = true, .remove_source = true});
  const std::vector<Event> events = harness::RecordConversion(sandbox);
  ASSERT_FALSE(events.empty());
  std::size_t first_write = 0;
  while (first_write < events.size() && events[first_write].step != Step::WriteNsp) ++first_write;
  ASSERT_LT(first_write, events.size());
  const std::string full_disk = test::ErrorLine(OutputWrite, 112, "Cannot write the NSP (errno 28)");

  // The calls the clean-up makes after the failed write.
  std::vector<fault::Call> cleanup;
  {
    sandbox.Reset();
    std::size_t next = 0;
    const fault::ScopedHook hook([&](fault::CallSite& site, const fault::Proceed& proceed) {
      const std::size_t ordinal = next++;
      if (ordinal == first_write) return fault::Fail(site, ENOSPC);
      if (ordinal > first_write) cleanup.push_back(site.call);
      return proceed();
    });
    EXPECT_EQ(test::Outcome([&] { sandbox.Convert(); }), full_disk);
  }
  ASSERT_GE(cleanup.size(), 4u);  // data, directory, flush, record at least

  Tally tally;
  for (std::size_t k = 0; k < cleanup.size(); ++k) {
    for (const int error : {EIO, EINTR}) {
      SCOPED_TRACE("clean-up call " + std::to_string(k) + " (" + fault::CallName(cleanup[k]) + ") failing with " +
                   std::to_string(error));
      sandbox.Reset();
      RunReport run;
      std::size_t next = 0;
      {
        const fault::ScopedHook hook([&](fault::CallSite& site, const fault::Proceed& proceed) {
          const std::size_t ordinal = next++;
          if (ordinal == first_write) return fault::Fail(site, ENOSPC);
          if (ordinal == first_write + 1 + k) return fault::Fail(site, error);
          return proceed();
        });
        run.outcome = test::Outcome([&] { run.result = sandbox.Convert(); });
      }
      EXPECT_EQ(run.outcome, full_disk);
      harness::DiskState state = harness::Inspect(sandbox);
      harness::CheckUserFiles(sandbox, state);
      EXPECT_TRUE(state.outputs.empty());
      EXPECT_TRUE(state.source_present);
      SweepRecoveryLeftovers();
      state = harness::Inspect(sandbox);
      EXPECT_TRUE(state.temporary_directories.empty()) << "a temporary directory survived the sweep";
      EXPECT_TRUE(state.records.empty()) << "a record survived the sweep";
      harness::CheckUserFiles(sandbox, state);
      ++tally.injections;
    }
  }
  std::printf("%zu clean-up calls after a full disk, %zu second failures\n", cleanup.size(), tally.injections);
}

}  // namespace
}  // namespace zorva
