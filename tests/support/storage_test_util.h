// The storage tests' kit: besides the file, process and outcome helpers every test uses,
// environment overrides, a private state home, small tmpfs mounts and a process holding a flock.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/recovery_record.h"
#include "tests/support/conversion_outcome.h"
#include "tests/support/files.h"
#include "tests/support/subprocess.h"

// Skips the current test, with the reason, unless it runs as root (CI does): it needs to
// mount, change owners or drop to another user.
#define ZORVA_REQUIRE_ROOT()                                                            \
  do {                                                                                  \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount, chown or switch users"; \
  } while (false)

namespace zorva::test {

// Sets (or with nullopt unsets) one environment variable and restores it on destruction.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::optional<std::string>& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> saved_;
};

// Creates <state_home>/zorva-nsz-converter/recovery with both levels private (0700), as a
// conversion would, and returns the recovery directory.
std::string CreateRecoveryDir(const std::string& state_home);

// HOME and XDG_STATE_HOME pointed into a scratch directory; the recovery directory is then
// <root>/state/zorva-nsz-converter/recovery.
class ScopedStateHome {
 public:
  ScopedStateHome();
  const std::string& root() const { return dir_.path(); }
  std::string state_home() const { return dir_ / "state"; }
  std::string recovery_dir() const { return dir_ / "state/zorva-nsz-converter/recovery"; }
  void CreateRecoveryDir() const { test::CreateRecoveryDir(state_home()); }

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv state_;
};

// A tmpfs mounted for the life of the object; unmounted lazily on destruction.
class TmpfsMount {
  struct Mounted {};  // only Create makes one

 public:
  // Returns null and sets `reason` when the mount is refused (not root, no tmpfs, ...).
  static std::unique_ptr<TmpfsMount> Create(const std::string& where, const std::string& options,
                                            std::string* reason);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  const std::string& path() const { return path_; }
  TmpfsMount(Mounted, std::string path) : path_(std::move(path)) {}

 private:
  std::string path_;
};

// The names of the converter's temporary directories (".zorva-...") in `directory`.
std::vector<std::string> TemporaryDirectoriesIn(const std::string& directory);

// What a conversion killed with SIGKILL while it writes leaves behind: a child creates the
// temporary output for `output` (a UTF-8 path), writes `size` bytes to it and is killed; its
// temporary directory and its complete record stay.
void LeaveAKilledConversion(const std::string& output, std::size_t size);

// A separate process holding flock(LOCK_EX) on `path` until destroyed.
class FlockHolder {
 public:
  explicit FlockHolder(const std::string& path);
  bool locked() const { return locked_; }

 private:
  ChildProcess child_;
  bool locked_ = false;
};

// The record stored at `path`, decoded (content rules only), or nothing.
std::optional<RecoveryRecord> ReadRecordFile(const std::string& path);
// A record file that never received the identities of what it names: empty (its conversion
// stopped before the first write) or a reservation.
bool IsIncompleteRecord(const std::string& path);
// Names already taken in `dir`: "X/" a directory, "X@" a dangling symbolic link, anything else
// a file holding "existing " + its name. Throws when one cannot be made.
void MakeExistingNames(const std::string& dir, const std::vector<std::string>& names);

}  // namespace zorva::test
