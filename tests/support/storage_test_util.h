// Helpers for the storage tests: scratch directories, environment overrides, small tmpfs mounts
// and child processes (as root, as the unprivileged user "nobody", or holding a flock) that talk
// to the test through a pipe.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "storage/recovery_record.h"

// Skips the current test, with the reason, unless it runs as root (CI does): it needs to
// mount, change owners or drop to another user.
#define ZORVA_REQUIRE_ROOT()                                                            \
  do {                                                                                  \
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount, chown or switch users"; \
  } while (false)

namespace zorva::test {

// A fresh directory (mode 0755 so a dropped-privilege child can reach it), removed with all its
// content on destruction.
class TempDir {
 public:
  explicit TempDir(const std::string& base = "/tmp");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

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

// HOME and XDG_STATE_HOME pointed into a scratch directory; the recovery directory is then
// <root>/state/zorva-nsz-converter/recovery.
class ScopedStateHome {
 public:
  ScopedStateHome();
  const std::string& root() const { return dir_.path(); }
  std::string state_home() const { return dir_ / "state"; }
  std::string recovery_dir() const { return dir_ / "state/zorva-nsz-converter/recovery"; }
  // Creates the two private levels (0700), as the conversion would.
  void CreateRecoveryDir() const;

 private:
  TempDir dir_;
  ScopedEnv home_;
  ScopedEnv state_;
};

// A tmpfs mounted for the life of the object; unmounted lazily on destruction.
class TmpfsMount {
 public:
  // Returns null and sets `reason` when the mount is refused (not root, no tmpfs, ...).
  static std::unique_ptr<TmpfsMount> Create(const std::string& where, const std::string& options,
                                            std::string* reason);
  ~TmpfsMount();
  TmpfsMount(const TmpfsMount&) = delete;
  TmpfsMount& operator=(const TmpfsMount&) = delete;
  const std::string& path() const { return path_; }

 private:
  explicit TmpfsMount(std::string path) : path_(std::move(path)) {}
  std::string path_;
};

// Both ends of a line-based pipe pair between a test and one child process.
class Channel {
 public:
  Channel(int read_fd, int write_fd) : read_fd_(read_fd), write_fd_(write_fd) {}
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;
  void Send(const std::string& line);
  // The next line, or nullopt on end of file or after `timeout_ms`.
  std::optional<std::string> Receive(int timeout_ms = 60000);

 private:
  int read_fd_;
  int write_fd_;
  std::string buffer_;
};

// A forked child running `body`; the child's exit status is the body's return value (99 if
// it threw). The destructor kills and reaps a child that is still running.
class ChildProcess {
 public:
  explicit ChildProcess(const std::function<int(Channel&)>& body);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  pid_t pid() const { return pid_; }
  Channel& channel() { return *channel_; }
  void Kill(int signal_number);
  // waitpid; returns the raw status.
  int Wait();

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  std::unique_ptr<Channel> channel_;
};

// Runs `body` in a forked child and returns the line it produced. With `as_nobody` the child
// first drops to uid/gid 65534 with no supplementary groups and `umask_value`. Returns
// "child failed: ..." when the child produced nothing.
std::string RunInChild(const std::function<std::string()>& body, bool as_nobody = false,
                       mode_t umask_value = 022);

inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;
// Drops this (child) process to nobody with no supplementary groups; false if refused.
bool BecomeNobody();

// A separate process holding flock(LOCK_EX) on `path` until destroyed.
class FlockHolder {
 public:
  explicit FlockHolder(const std::string& path);
  bool locked() const { return locked_; }

 private:
  std::unique_ptr<ChildProcess> child_;
  bool locked_ = false;
};

// Outcome of an action, in one comparable line: "ok", "cancelled", or
// "kind=K code=C required=R available=A message".
std::string Outcome(const std::function<void()>& action);
// The same line for an expected ConversionError.
std::string ErrorLine(std::uint32_t kind, std::uint32_t code, const std::string& message,
                      std::uint64_t required = 0, std::uint64_t available = 0);

// The record stored at `path`, decoded (content rules only), or nothing.
std::optional<RecoveryRecord> ReadRecordFile(const std::string& path);
// A record file that never received the identities of what it names: empty (its conversion
// stopped before the first write) or a reservation.
bool IsIncompleteRecord(const std::string& path);

// Sorted names in a directory ("." and ".." left out); empty when it cannot be read.
std::vector<std::string> ListDirectory(const std::string& path);
void WriteFile(const std::string& path, const std::string& content, mode_t mode = 0644);
// Names already taken in `dir`: "X/" a directory, "X@" a dangling symbolic link, anything else
// a file holding "existing " + its name. Throws when one cannot be made.
void MakeExistingNames(const std::string& dir, const std::vector<std::string>& names);
std::string ReadFile(const std::string& path);
bool Exists(const std::string& path);  // lstat
struct stat StatOf(const std::string& path);  // lstat; zeroed when missing
// Deterministic bytes of a given size, so a published file can be compared byte for byte.
std::string PatternBytes(std::size_t size, unsigned seed);
// write(2) loop for descriptors under test.
void WriteAll(int fd, const std::string& bytes);

}  // namespace zorva::test
