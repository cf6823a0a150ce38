/*
 * Helpers the storage tests use to set up and inspect the converter's surroundings: environment
 * overrides undone at scope exit, a private state home and recovery directory, tmpfs mounts,
 * leftover temporary directories and record files. Some helpers do their work in a forked
 * ChildProcess, so that a flock or a half-written conversion belongs to another process that the
 * test holds or kills. Mounting needs root, and TmpfsMount reports a refusal through `reason`
 * instead of throwing.
 */
#include "tests/support/storage_test_util.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <stdexcept>

#include "base/unique_fd.h"
#include "storage/paths.h"
#include "storage/temporary_output.h"

namespace zorva::test {

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  // Saves the old value before changing it so the destructor can put it back; a variable that was
  // unset before is unset again afterwards.
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

// dir_ is declared before home_ and state_, so the scratch directory exists before the variables
// point into it, and it is removed only after both have been restored.
ScopedStateHome::ScopedStateHome()
    : home_("HOME", dir_.path()), state_("XDG_STATE_HOME", dir_ / "state") {}

std::string CreateRecoveryDir(const std::string& state_home) {
  const std::string recovery = state_home + "/zorva-nsz-converter/recovery";
  // create_directories makes both levels; the chmod calls then force 0700 on each, whatever the
  // umask gave them.
  std::filesystem::create_directories(recovery);
  ::chmod((state_home + "/zorva-nsz-converter").c_str(), 0700);
  ::chmod(recovery.c_str(), 0700);
  return recovery;
}

std::unique_ptr<TmpfsMount> TmpfsMount::Create(const std::string& where, const std::string& options,
                                               std::string* reason) {
  ::mkdir(where.c_str(), 0755);
  // The mkdir above ignores failure, so an existing directory serves as the mount point; only a
  // failed mount returns null, with strerror's text in `reason`.
  if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    *reason = "cannot mount a tmpfs at " + where + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::make_unique<TmpfsMount>(Mounted{}, where);
}

// MNT_DETACH detaches the mount at once, even while files in it are still open.
TmpfsMount::~TmpfsMount() { ::umount2(path_.c_str(), MNT_DETACH); }

std::vector<std::string> TemporaryDirectoriesIn(const std::string& directory) {
  std::vector<std::string> found;
  for (const std::string& name : ListDirectory(directory)) {
    // An rfind starting at position 0 can only match at the start, so this is a prefix test.
    if (name.rfind(".zorva-", 0) == 0) found.push_back(name);
  }
  return found;
}

void LeaveAKilledConversion(const std::string& output, std::size_t size) {
  // The forked copy creates and writes the temporary output, so it is the child that dies. It
  // sends "writing" only after the write, then blocks on Receive(-1) until it is killed.
  ChildProcess conversion([&](Channel& channel) {
    std::unique_ptr<TemporaryOutput> owner;
    CreateTemporaryOutput(owner, output, nullptr);
    WriteAll(owner->DataFileDescriptor(), PatternBytes(size, 5));
    channel.Send("writing");
    channel.Receive(-1);
    return 0;
  });
  // The child is killed only after it has confirmed the write, and Wait reaps it so no zombie
  // remains.
  EXPECT_EQ(conversion.channel().Receive(), std::optional<std::string>("writing"));
  conversion.Signal(SIGKILL);
  conversion.Wait();
}

FlockHolder::FlockHolder(const std::string& path)
    : child_([path](Channel& channel) {
        const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!fd.IsOpen() || ::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
          channel.Send("failed");
          return 1;
        }
        channel.Send("locked");
        channel.Receive(-1);  // holds the lock until the test ends and the pipe closes
        return 0;
      }) {
  // Waits up to Receive's default timeout; a child that could not lock, or never answered, leaves
  // locked() false.
  locked_ = child_.channel().Receive() == std::optional<std::string>("locked");
}

std::optional<RecoveryRecord> ReadRecordFile(const std::string& path) {
  if (!Exists(path)) return std::nullopt;
  const std::string content = ReadFile(path);
  const std::string::size_type slash = path.rfind('/');
  // The record is decoded with the last path component as its name, or the whole path when it has
  // no slash.
  return DecodeRecoveryRecord(std::vector<unsigned char>(content.begin(), content.end()),
                              slash == std::string::npos ? path : path.substr(slash + 1));
}

bool IsIncompleteRecord(const std::string& path) {
  // A zero-length file counts as incomplete without decoding; otherwise only a record that decodes
  // and is a reservation counts.
  if (Exists(path) && StatOf(path).st_size == 0) return true;
  const std::optional<RecoveryRecord> record = ReadRecordFile(path);
  return record.has_value() && IsReservation(*record);
}

void MakeExistingNames(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    if (name.back() == '/') {
      if (::mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path);
    } else if (name.back() == '@') {
      // For "X@" the '@' is stripped, so the link is named X and points at a target that does not
      // exist.
      if (::symlink("/nonexistent", path.substr(0, path.size() - 1).c_str()) != 0) {
        throw std::runtime_error("cannot make " + path);
      }
    } else {
      WriteFile(path, "existing " + name);
    }
  }
}

}  // namespace zorva::test
