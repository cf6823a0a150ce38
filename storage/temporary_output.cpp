#include "storage/temporary_output.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>

#include "base/conversion_error.h"
#include "base/full_io.h"
#include "base/posix_calls.h"
#include "storage/recovery_directory.h"
#include "storage/recovery_record.h"
#include "storage/storage_directory.h"

namespace zorva {
namespace {

constexpr int kMaxNameAttempts = 16;
constexpr std::size_t kRandomBytes = 16;
constexpr int kCreateExclusive = O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;

[[noreturn]] void ThrowStorageError(std::uint32_t kind, const char* message, int error_number) {
  ThrowSystemError(kind, message, error_number, true);
}

// 32 lower-case hex digits from 16 bytes of /dev/urandom.
std::string RandomUniqueHex() {
  UniqueFd device(OpenAtRetrying(AT_FDCWD, "/dev/urandom", O_RDONLY | O_CLOEXEC));
  if (!device.IsOpen()) ThrowStorageError(SystemFailure, "Cannot open the system random generator", errno);
  unsigned char bytes[kRandomBytes];
  const IoResult read = ReadFull(device.Get(), bytes, kRandomBytes);
  if (read.error != 0 || read.done != kRandomBytes) {
    ThrowStorageError(SystemFailure, "Cannot read the system random generator", read.error != 0 ? read.error : EIO);
  }
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(2 * kRandomBytes);
  for (unsigned char byte : bytes) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0F]);
  }
  return hex;
}

bool SameIdentity(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

void CreateTemporaryOutput(std::unique_ptr<TemporaryOutput>& owner, const std::string& output_path,
                           const CancelFlag* cancel_flag) {
  owner = std::make_unique<TemporaryOutput>();
  try {
    owner->Create(output_path, cancel_flag);
  } catch (...) {
    owner.reset();  // the destructor removes whatever was made and can be proven ours
    throw;
  }
}

void TemporaryOutput::Create(const std::string& output_path, const CancelFlag* cancel_flag) {
  StorageDirectory storage = OpenStorageDirectory(output_path, cancel_flag);
  storage_directory_ = std::move(storage.path);
  output_directory_ = std::move(storage.descriptor);
  // This identity is what publishing compares the directory path against before every attempt.
  if (::fstat(output_directory_.Get(), &output_directory_status_) != 0) {
    ThrowStorageError(OutputWrite, "Cannot inspect the output directory", errno);
  }

  // The recovery directory is reached before anything exists in the output directory, so a
  // failure here leaves nothing behind.
  recovery_directory_ = OpenRecoveryDirectory(true);
  AllocateUniqueNames();

  data_file_.Reset(OpenAtRetrying(temporary_directory_.Get(), kDataFileName, kCreateExclusive, 0600));
  if (!data_file_.IsOpen()) ThrowStorageError(OutputWrite, "Cannot create the temporary NSP", errno);
  // Until this identity is known the destructor refuses to unlink anything named "data".
  if (::fstat(data_file_.Get(), &data_file_status_) != 0) {
    const int error = errno;
    data_file_status_ = {};
    ThrowStorageError(RecoveryStorage, "Cannot inspect the temporary NSP", error);
  }

  WriteRecord(cancel_flag);

  // The record is flushed first: by the time the new names are known to be durable, so is the
  // record that finds them.
  if (const int error = SyncDescriptor(record_.Get()); error != 0) {
    ThrowStorageError(RecoveryStorage, "Cannot flush the recovery record", error);
  }
  // Temporary directory (entry "data"), output directory (entry of the temporary directory),
  // recovery directory (entry of the record): after this a crash always leaves a record that
  // finds its leftovers.
  for (const UniqueFd* directory : {&temporary_directory_, &output_directory_, &recovery_directory_}) {
    if (const int error = SyncDescriptor(directory->Get()); error != 0) {
      ThrowStorageError(RecoveryStorage, "Cannot make temporary output recovery durable", error);
    }
  }
}

void TemporaryOutput::AllocateUniqueNames() {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const std::string hex = RandomUniqueHex();
    temporary_directory_name_ = TemporaryDirectoryNameFor(hex);
    record_name_ = RecordFileNameFor(hex);

    // The record exists, empty and locked, before the temporary directory does: whatever a
    // crash leaves in the output directory from here on has a record naming it.
    record_.Reset(OpenAtRetrying(recovery_directory_.Get(), record_name_.c_str(), kCreateExclusive, 0600));
    if (!record_.IsOpen()) {
      if (errno == EEXIST) continue;
      ThrowStorageError(RecoveryStorage, "Cannot create the recovery record", errno);
    }
    if (RetryOnEintr([&] { return ::flock(record_.Get(), LOCK_EX | LOCK_NB); }) != 0) {
      const int error = errno;
      // Nothing exists yet for the record to name, and left empty it would prove nothing to any
      // sweep and stay for ever: it goes again at once.
      DiscardEmptyRecord();
      ThrowStorageError(RecoveryStorage, "Cannot lock the recovery record", error);
    }

    const char* temporary_name = temporary_directory_name_.c_str();
    if (RetryOnEintr([&] { return ::mkdirat(output_directory_.Get(), temporary_name, 0700); }) == 0) {
      temporary_directory_.Reset(OpenDirectoryNoFollow(output_directory_.Get(), temporary_name));
      // Not opened: the new directory cannot be proven ours, so neither it nor its (empty)
      // record is removed.
      if (!temporary_directory_.IsOpen()) {
        ThrowStorageError(OutputWrite, "Cannot open temporary output storage", errno);
      }
      return;
    }
    const int error = errno;
    // Without a temporary directory the record would name nothing: it goes again at once.
    ::unlinkat(recovery_directory_.Get(), record_name_.c_str(), 0);
    record_.Reset();
    if (error != EEXIST) ThrowStorageError(OutputWrite, "Cannot create temporary output storage", error);
  }
  ThrowStorageError(OutputWrite, "Cannot allocate a unique temporary output", EEXIST);
}

void TemporaryOutput::DiscardEmptyRecord() noexcept {
  struct stat opened {};
  struct stat named {};
  // Only the very file created above, never whatever now carries its name.
  if (::fstat(record_.Get(), &opened) == 0 &&
      ::fstatat(recovery_directory_.Get(), record_name_.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
      SameIdentity(opened, named)) {
    ::unlinkat(recovery_directory_.Get(), record_name_.c_str(), 0);
  }
  record_.Reset();
}

void TemporaryOutput::WriteRecord(const CancelFlag* cancel_flag) {
  RecoveryRecord record;
  record.path = storage_directory_ + "/" + temporary_directory_name_;

  struct stat directory_status {};
  struct stat data_status {};
  if (::fstat(temporary_directory_.Get(), &directory_status) != 0 ||
      ::fstat(data_file_.Get(), &data_status) != 0) {
    ThrowStorageError(RecoveryStorage, "Cannot record temporary file identity", errno);
  }
  // A second link to the data file would be a name the sweep cannot know about.
  if (record.path.size() > kRecordMaxPathLength || !S_ISREG(data_status.st_mode) || data_status.st_nlink != 1) {
    ThrowStorageError(RecoveryStorage, "Temporary file identity is unavailable", EOPNOTSUPP);
  }
  record.directory_device = directory_status.st_dev;
  record.directory_inode = directory_status.st_ino;
  record.data_device = data_status.st_dev;
  record.data_inode = data_status.st_ino;
  const std::vector<unsigned char> bytes = EncodeRecoveryRecord(record);

  ThrowIfCancelled(cancel_flag);
  const IoResult written = WriteFull(record_.Get(), bytes.data(), bytes.size());
  if (written.error != 0) ThrowStorageError(RecoveryStorage, "Cannot write the recovery record", written.error);
}

TemporaryOutput::~TemporaryOutput() {
  const bool temporary_removed = RemoveTemporaryDirectory();
  // The record goes only when nothing it protects can be left over and the published name is
  // durable; otherwise the next start-up sweep settles it.
  if (recovery_directory_.IsOpen() && !record_name_.empty() && temporary_removed && publish_sync_code_ == 0) {
    RemoveRecord();
  }
  // Record first: closing it releases the lock only once cleanup is over.
  record_.Reset();
  recovery_directory_.Reset();
  data_file_.Reset();
  temporary_directory_.Reset();
  output_directory_.Reset();
}

bool TemporaryOutput::RemoveTemporaryDirectory() noexcept {
  if (!temporary_directory_.IsOpen() || temporary_directory_name_.empty()) return false;
  struct stat status {};
  if (::fstatat(temporary_directory_.Get(), kDataFileName, &status, AT_SYMLINK_NOFOLLOW) == 0) {
    // Only the very file created here is unlinked, never whatever now carries its name.
    if (!S_ISREG(status.st_mode) || status.st_uid != ::geteuid() || !SameIdentity(status, data_file_status_)) {
      return false;
    }
    if (::unlinkat(temporary_directory_.Get(), kDataFileName, 0) != 0) return false;
  } else if (errno != ENOENT) {
    return false;  // ENOENT is the normal case after publishing
  }
  if (::unlinkat(output_directory_.Get(), temporary_directory_name_.c_str(), AT_REMOVEDIR) != 0) return false;
  // The removal must be durable before the record that would otherwise find it disappears.
  return SyncDescriptor(output_directory_.Get()) == 0;
}

void TemporaryOutput::RemoveRecord() noexcept {
  if (::unlinkat(recovery_directory_.Get(), record_name_.c_str(), 0) == 0) {
    SyncDescriptor(recovery_directory_.Get());
  }
}

}  // namespace zorva
