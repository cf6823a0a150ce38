// Whole conversions under fault injection: a sandbox that runs one conversion again and again
// from the same starting state, the recorded sequence of the calls it makes (each named by the
// step of the conversion it belongs to), and the checks of what a run left on disk.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"
#include "conversion/conversion_driver.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/storage_test_util.h"

namespace zorva::harness {

// Every kind of entry in little space: a stream NCZ with sections of each crypto type, a block
// NCZ with raw and compressed blocks and a short last one, a plain hash-named NCA and two other
// files. Small, so a conversion can be repeated thousands of times.
fixture::FixtureSpec CompactSpec();

struct SandboxOptions {
  bool output_beside_source = true;   // else into a folder of its own
  bool existing_output = false;       // a foreign "Game.nsp" is there already: "Game (1).nsp"
  bool fresh_state_home = false;      // the recovery directory does not exist yet
  bool relative_paths = false;        // both paths relative to the current directory
  bool remove_source = false;
  bool no_exclusive_rename = false;   // renameat2 with flags answers ENOSYS (kernel or file system without it)
  bool no_links = false;              // linkat answers EPERM (the FAT family): publishing claims the name
  fixture::FixtureSpec spec = CompactSpec();
};

// The process's current directory changed for the life of the object.
class ScopedWorkingDirectory {
 public:
  explicit ScopedWorkingDirectory(const std::string& directory);
  ~ScopedWorkingDirectory();
  ScopedWorkingDirectory(const ScopedWorkingDirectory&) = delete;
  ScopedWorkingDirectory& operator=(const ScopedWorkingDirectory&) = delete;

 private:
  UniqueFd saved_;
};

// One conversion's world, on a tmpfs of its own when this process may mount one (fast flushes),
// else under /tmp: the source, the output folder and a private state home.
class Sandbox {
 public:
  explicit Sandbox(SandboxOptions options);
  ~Sandbox();
  Sandbox(const Sandbox&) = delete;
  Sandbox& operator=(const Sandbox&) = delete;

  // Back to the starting state: a fresh copy of the source (new inode), an output folder with
  // nothing but the foreign file when asked for, and an empty (or absent) recovery directory.
  void Reset();
  // Runs the conversion, making no other call a hook could see; throws what it throws.
  ConversionResult Convert() const;

  const SandboxOptions& options() const { return options_; }
  const std::string& source() const { return source_; }
  const std::string& source_dir() const { return source_dir_; }
  const std::string& output_dir() const { return output_dir_; }
  const std::string& requested_output() const { return requested_output_; }
  const std::string& state_home() const { return state_home_; }
  std::string recovery_dir() const { return state_home_ + "/zorva-nsz-converter/recovery"; }
  std::string expected_name() const { return options_.existing_output ? "Game (1).nsp" : "Game.nsp"; }
  const std::string& expected_nsp() const { return expected_nsp_; }
  const std::string& source_bytes() const { return source_bytes_; }
  static constexpr const char* kForeignContent = "someone else's NSP, never to be touched";

 private:
  SandboxOptions options_;
  std::unique_ptr<test::TempDir> base_;
  std::unique_ptr<test::TmpfsMount> mount_;
  std::string root_;
  std::string source_dir_;
  std::string source_;
  std::string output_dir_;
  std::string requested_output_;
  std::string state_home_;
  std::unique_ptr<test::ScopedEnv> home_;
  std::unique_ptr<test::ScopedEnv> xdg_state_home_;
  std::unique_ptr<ScopedWorkingDirectory> working_directory_;  // relative paths start here
  std::string source_bytes_;
  std::string expected_nsp_;
};

// The step of a conversion a call belongs to; what a failure there must lead to follows from it.
enum class Step {
  OpenInput, InspectInput, LockInput, InputSize, ReadInput, SameFileStat, OutputLstat, CurrentDirectory,
  ResolveStorage, OpenStorage, FreeSpace, FileSystemType, InspectOutputDirectory,
  RecoveryRoot, RecoveryParentCreate, RecoveryParentOpen, PrivateCreate, PrivateOpen, PrivateInspect,
  RandomOpen, RandomRead, RecordCreate, RecordLock, TemporaryCreate, TemporaryOpen, DataCreate, DataInspect,
  RecordIdentity, RecordWrite, RecordFlush, RecoveryDurable,
  WriteNsp, ZstdContext, Decompress, Cipher, Hash,
  RecheckInput, FlushNsp, DirectoryIdentity, Rename, Link, LinkUnlink, PostPublishFlush,
  RemovalOpenDirectory, RemovalOpen, RemovalInspect, RemovalLock, RemovalLease, RemovalLeaseCheck, RemovalRecheck,
  RemovalRecovery, RemovalRecord, RemovalMove, RemovalUnlink, RemovalFlush, RemovalRelease,
  CleanupStat, CleanupUnlinkData, CleanupRemoveDirectory, CleanupFlush, RecordUnlink, RecoveryFlush,
  ClaimCreate, ClaimInspect, ClaimRecord, ClaimCheck, ClaimVerify,
};
const char* StepName(Step step);

struct Event {
  fault::Call call;
  std::string object;
  long argument = 0;
  long value = 0;
  std::intptr_t result = 0;
  Step step = Step::OpenInput;
};

// Runs one clean conversion with every call recorded and named. Fails the current test (and
// returns nothing) when the conversion does not succeed or a call cannot be placed in a step.
std::vector<Event> RecordConversion(Sandbox& sandbox);

// One recorded call, found again in a later run of the same conversion. Calls are counted per
// kind: a rebuild hashes on a second thread, so the SHA-256 updates fall between the other calls
// differently from run to run, but the calls of each kind come in the same order every time.
// Feed it every call of the run, from the hook (the shim runs hooks one at a time).
class RecordedCall {
 public:
  RecordedCall(const std::vector<Event>& events, std::size_t ordinal);
  // True exactly once: for the call that stands where the recorded one did.
  bool Is(const fault::CallSite& site);
  bool Reached() const { return reached_; }

 private:
  fault::Call call_;
  std::size_t occurrence_ = 0;  // calls of this kind before it
  std::size_t seen_ = 0;
  bool reached_ = false;
};

// The ordinals of `events` a test fails, cancels or kills at, one by one: every call except the
// cipher's. Encryption makes one cipher call per piece of a section, many alike calls; its first
// two, every 4096th and the last stand for the rest. Two first ones, not three: the first piece
// of a section and a piece after it, continuing the running keystream, are the two situations
// there are (a failure after data was already encrypted, a kill between two cipher calls); a
// third piece repeats the second, and the cipher call itself writes nothing to disk.
std::vector<std::size_t> RepresentativeCalls(const std::vector<Event>& events);

// The hook the injection and crash tests start from: the sandbox's standing conditions (no
// exclusive rename) applied to every call.
std::intptr_t StandingConditions(const Sandbox& sandbox, fault::CallSite& site, const fault::Proceed& proceed);

// What a run left behind.
struct DiskState {
  std::vector<std::string> temporary_directories;  // ".zorva-*.tmp" in the output folder
  std::vector<std::string> records;                // in the recovery directory
  std::vector<std::string> outputs;                // other names in the output folder (source excluded)
  bool source_present = false;
};
DiskState Inspect(const Sandbox& sandbox);

// Checks, as test failures: the foreign file untouched, every other output the expected NSP,
// the source unchanged when present and gone only when its NSP is there.
void CheckUserFiles(const Sandbox& sandbox, const DiskState& state);

// A leftover of a creation that stopped before the record received the identities: the record
// is empty (stopped before its first write) or a reservation (which the sweep may leave), and
// its temporary directory, if any, holds nothing but an empty "data".
bool IsIncompleteCreation(const Sandbox& sandbox, const DiskState& state);

}  // namespace zorva::harness
