#include "storage/recovery_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/directory_stream.h"
#include "base/posix_calls.h"
#include "base/unique_fd.h"
#include "storage/paths.h"
#include "storage/recovery_directory.h"
#include "storage/recovery_record.h"

namespace zorva {
namespace {

bool IsPrivateDirectory(const struct stat& status) noexcept {
  return S_ISDIR(status.st_mode) && status.st_uid == ::geteuid() && (status.st_mode & 0077) == 0;
}

// The data file may be gone (already published); if present it must be the recorded file.
bool RemoveRecordedDataFile(int temporary_directory, const RecoveryRecord& record) noexcept {
  struct stat status {};
  if (::fstatat(temporary_directory, kDataFileName, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || status.st_dev != record.data_device ||
      status.st_ino != record.data_inode) {
    return false;
  }
  return ::unlinkat(temporary_directory, kDataFileName, 0) == 0;
}

// Removes what the record names when it can be proven to be the recorded objects; returns
// whether the record has nothing left to protect.
bool ResolveLeftover(const RecoveryRecord& record) {
  const UniqueFd parent(OpenDirectoryNoFollow(AT_FDCWD, ParentDirectoryOf(record.path).c_str()));
  if (!parent.IsOpen()) return false;
  const std::string name = FileNameOf(record.path);
  const UniqueFd temporary(OpenDirectoryNoFollow(parent.Get(), name.c_str()));
  if (!temporary.IsOpen()) {
    if (errno != ENOENT) return false;
    // Gone already. Only the recorded file system can vouch for that: a parent now on another
    // device may be an unmounted volume that still holds the directory.
    struct stat parent_status {};
    return ::fstat(parent.Get(), &parent_status) == 0 && parent_status.st_dev == record.directory_device;
  }
  struct stat status {};
  if (::fstat(temporary.Get(), &status) != 0 || !IsPrivateDirectory(status)) return false;
  if (status.st_dev != record.directory_device || status.st_ino != record.directory_inode) return false;
  if (!RemoveRecordedDataFile(temporary.Get(), record)) return false;
  // Fails when anything else is inside; such a directory is not ours to empty.
  if (::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) != 0) return false;
  // The removal is durable before the record that would find it again goes.
  return SyncDescriptor(parent.Get()) == 0;
}

void HandleRecord(int recovery_directory, const char* record_name) {
  const UniqueFd record(OpenAtRetrying(recovery_directory, record_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!record.IsOpen()) return;
  if (RetryOnEintr([&] { return ::flock(record.Get(), LOCK_EX | LOCK_NB); }) != 0) return;  // a conversion owns it
  const std::optional<RecoveryRecord> content = ReadRecoveryRecord(record.Get(), record_name);
  if (!content) return;
  if (ResolveLeftover(*content)) ::unlinkat(recovery_directory, record_name, 0);
  // `record` closes last, so the lock covers the whole resolution.
}

void Sweep(const sweep_internal::SweepLimits& limits) {
  const std::chrono::steady_clock::time_point deadline = limits.now() + limits.time_budget;
  const UniqueFd recovery = OpenRecoveryDirectory(false);  // start-up never creates it

  UniqueFd duplicate(RetryOnEintr([&] { return ::fcntl(recovery.Get(), F_DUPFD_CLOEXEC, 0); }));
  if (!duplicate.IsOpen()) return;
  DirectoryStream stream(::fdopendir(duplicate.Get()));
  if (!stream.IsOpen()) return;
  duplicate.Release();  // now owned by the stream

  if (limits.now() < deadline) {
    std::size_t entries = 0;
    std::size_t records = 0;
    while (entries < limits.max_entries && records < limits.max_records) {
      const dirent* entry = ::readdir(stream.Get());
      if (entry == nullptr) break;
      ++entries;
      if (IsRecordFileName(entry->d_name)) {
        ++records;
        try {
          HandleRecord(recovery.Get(), entry->d_name);
        } catch (...) {
          // An allocation failure only ends this item.
        }
      }
      if (limits.now() >= deadline) break;
    }
  }
  // Makes the record removals durable; a failure just means they may be redone next time.
  SyncDescriptor(recovery.Get());
}

}  // namespace

void sweep_internal::SweepRecoveryLeftovers(const SweepLimits& limits) noexcept {
  try {
    Sweep(limits);
  } catch (...) {
    // No recovery directory (nothing was ever converted), or it cannot be reached: nothing to do.
  }
}

void SweepRecoveryLeftovers() noexcept { sweep_internal::SweepRecoveryLeftovers(sweep_internal::SweepLimits{}); }

}  // namespace zorva
