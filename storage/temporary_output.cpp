#include "storage/temporary_output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <new>

#include "base/conversion_error.h"
#include "base/full_io.h"
#include "base/posix_calls.h"
#include "storage/output_names.h"
#include "storage/recovery_directory.h"
#include "storage/recovery_record_file.h"
#include "storage/storage_directory.h"
#include "storage/volume_traits.h"

namespace zorva {
namespace {

constexpr int kMaxNameAttempts = 16;
constexpr std::size_t kRandomBytes = kUniqueHexLength / 2;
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
  return UniqueHexOf(bytes);
}

bool SameIdentity(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// A mode change that a file system without modes refuses (or ignores) changes nothing that
// matters there, so its result is not looked at.
void SetModeIfSupported(int fd, mode_t mode) noexcept {
  RetryOnEintr([&] { return ::fchmod(fd, mode); });
}

}  // namespace

void CreateTemporaryOutput(std::unique_ptr<TemporaryOutput>& owner, const std::string& output_path,
                           const CancelFlag* cancel_flag, bool numbering_allowed) {
  owner = std::make_unique<TemporaryOutput>();
  try {
    owner->Create(output_path, numbering_allowed, cancel_flag);
  } catch (...) {
    owner.reset();  // the destructor removes whatever was made and can be proven ours
    throw;
  }
}

void TemporaryOutput::Create(const std::string& output_path, bool numbering_allowed, const CancelFlag* cancel_flag) {
  StorageDirectory storage = OpenStorageDirectory(output_path, cancel_flag);
  storage_directory_ = std::move(storage.path);
  output_directory_ = std::move(storage.descriptor);
  // This identity is what publishing compares the directory path against before every attempt.
  if (::fstat(output_directory_.Get(), &output_directory_status_) != 0) {
    ThrowStorageError(OutputWrite, "Cannot inspect the output directory", errno);
  }
  RequireNameFits(storage.file_name, numbering_allowed);

  // The recovery directory is reached before anything exists in the output directory, so a
  // failure here leaves nothing behind.
  recovery_directory_ = OpenRecoveryDirectory(true);
  ReserveNames(cancel_flag);
  CreateDataFile();

  WriteRecord(RecordWithIdentities(), cancel_flag);
  // The identities are durable first, then the new names: by the time the directory and its
  // data file are known to be on disk, so is the record that proves them ours. The record's own
  // name was flushed with the reservation.
  SyncOrThrow(record_.Get(), "Cannot flush the recovery record");
  for (const UniqueFd* directory : {&temporary_directory_, &output_directory_}) {
    SyncOrThrow(directory->Get(), "Cannot make temporary output recovery durable");
  }
}

// Renaming is the last step of a conversion: a name the folder refuses for its length would
// only show once every byte was written. The name checked is the one publishing would take as
// things stand; the others only come into play when that one is taken meanwhile.
void TemporaryOutput::RequireNameFits(const std::string& file_name, bool numbering_allowed) const {
  unsigned number = 0;
  for (; numbering_allowed && number < kLastNumberedCandidate; ++number) {
    struct stat status {};
    const std::string path = storage_directory_ + "/" + CandidateName(file_name, number);
    if (::lstat(path.c_str(), &status) == 0) continue;
    if (errno == ENOENT || errno == ENAMETOOLONG) break;
    ThrowSystemError(PathError, "Cannot inspect the output path", errno, true);
  }
  errno = 0;
  const long limit = ::fpathconf(output_directory_.Get(), _PC_NAME_MAX);
  if (limit < 0) return;  // no limit, or none the file system tells
  const VolumeTraits traits = VolumeTraitsOf(output_directory_.Get());
  if (NameLengthOn(traits, CandidateName(file_name, number)) > static_cast<unsigned long>(limit)) {
    ThrowSystemError(PathError, "The output file name is too long", ENAMETOOLONG, true);
  }
}

void TemporaryOutput::ReserveNames(const CancelFlag* cancel_flag) {
  for (int attempt = 0; attempt < kMaxNameAttempts; ++attempt) {
    const std::string hex = RandomUniqueHex();
    temporary_directory_name_ = TemporaryDirectoryNameFor(hex);
    record_name_ = RecordFileNameFor(hex);
    if (!CreateLockedRecord()) continue;

    // The reservation is complete and durable before the directory it names can exist: a crash
    // from here on leaves a record for whatever it leaves in the output directory. The record's
    // content is flushed, then its name in the recovery directory.
    RecoveryRecord reservation;
    reservation.path = storage_directory_ + "/" + temporary_directory_name_;
    // The device lets a sweep take a free name as proof that the directory was never made: the
    // folder it finds is then on the volume the directory would have been made on.
    reservation.directory_device = output_directory_status_.st_dev;
    WriteRecord(reservation, cancel_flag);
    SyncOrThrow(record_.Get(), "Cannot flush the recovery record");
    SyncOrThrow(recovery_directory_.Get(), "Cannot make temporary output recovery durable");

    const char* temporary_name = temporary_directory_name_.c_str();
    if (MakePrivateDirectoryAt(output_directory_.Get(), temporary_name) == 0) {
      temporary_directory_made_ = true;
      temporary_directory_.Reset(OpenDirectoryNoFollow(output_directory_.Get(), temporary_name));
      // The destructor removes the unopened directory by name, which only an empty one allows.
      if (!temporary_directory_.IsOpen()) {
        ThrowStorageError(OutputWrite, "Cannot open temporary output storage", errno);
      }
      return;
    }
    const int error = errno;
    // The reservation names a directory that is not ours: it goes again at once.
    RemoveRecord();
    if (error != EEXIST) ThrowStorageError(OutputWrite, "Cannot create temporary output storage", error);
  }
  ThrowStorageError(OutputWrite, "Cannot allocate a unique temporary output", EEXIST);
}

bool TemporaryOutput::CreateLockedRecord() {
  switch (CreateLockedRecordFile(recovery_directory_.Get(), record_name_, record_)) {
    case NewRecordFile::Created: return true;
    case NewRecordFile::NameTaken: return false;
    case NewRecordFile::CreateFailed:
      ThrowStorageError(RecoveryStorage, "Cannot create the recovery record", errno);
    case NewRecordFile::LockFailed: break;
  }
  ThrowStorageError(RecoveryStorage, "Cannot lock the recovery record", errno);
}

void TemporaryOutput::CreateDataFile() {
  // Created with 0666, so the file system shows the mode any new file of the user's gets here
  // (from the umask, a default ACL or the mount options); the NSP is published with it.
  data_file_.Reset(OpenAtRetrying(temporary_directory_.Get(), kDataFileName, kCreateExclusive, 0666));
  if (!data_file_.IsOpen()) ThrowStorageError(OutputWrite, "Cannot create the temporary NSP", errno);
  data_file_made_ = true;
  // Until this identity is known the destructor refuses to unlink anything named "data".
  if (::fstat(data_file_.Get(), &data_file_status_) != 0) {
    const int error = errno;
    data_file_status_ = {};
    ThrowStorageError(RecoveryStorage, "Cannot inspect the temporary NSP", error);
  }
  new_file_mode_ = data_file_status_.st_mode & 07777;
  // Private while it is written.
  SetModeIfSupported(data_file_.Get(), 0600);
}

RecoveryRecord TemporaryOutput::RecordWithIdentities() const {
  RecoveryRecord record;
  record.path = storage_directory_ + "/" + temporary_directory_name_;
  struct stat directory_status {};
  struct stat data_status {};
  if (::fstat(temporary_directory_.Get(), &directory_status) != 0 || ::fstat(data_file_.Get(), &data_status) != 0) {
    ThrowStorageError(RecoveryStorage, "Cannot record temporary file identity", errno);
  }
  // A second link to the data file would be a name the sweep cannot know about.
  if (!S_ISREG(data_status.st_mode) || data_status.st_nlink != 1) {
    ThrowStorageError(RecoveryStorage, "Temporary file identity is unavailable", EOPNOTSUPP);
  }
  record.directory_device = directory_status.st_dev;
  record.directory_inode = directory_status.st_ino;
  record.data_device = data_status.st_dev;
  record.data_inode = data_status.st_ino;
  return record;
}

void TemporaryOutput::WriteRecord(const RecoveryRecord& record, const CancelFlag* cancel_flag) {
  if (record.path.size() > kRecordMaxPathLength) {
    ThrowStorageError(RecoveryStorage, "Temporary file identity is unavailable", EOPNOTSUPP);
  }
  const std::vector<unsigned char> bytes = EncodeRecoveryRecord(record);
  ThrowIfCancelled(cancel_flag);
  // Both versions of the record have the same length, so the second overwrites the first whole.
  if (::lseek(record_.Get(), 0, SEEK_SET) != 0) {
    ThrowStorageError(RecoveryStorage, "Cannot write the recovery record", errno);
  }
  const IoResult written = WriteFull(record_.Get(), bytes.data(), bytes.size());
  if (written.error != 0) ThrowStorageError(RecoveryStorage, "Cannot write the recovery record", written.error);
  record_content_ = record;
  record_size_ = bytes.size();
}

int TemporaryOutput::RecordClaim(const std::string& name, const struct stat* claim) noexcept {
  try {
    RecoveryRecord record = record_content_;
    record.claim_name = name;
    record.claim_device = claim != nullptr ? claim->st_dev : 0;
    record.claim_inode = claim != nullptr ? claim->st_ino : 0;
    if (record.path.size() + 16 + name.size() > kRecordMaxPathLength) return ENAMETOOLONG;
    const std::vector<unsigned char> bytes = EncodeRecoveryRecord(record);
    // Claimed names only grow ("Game.nsp", "Game (1).nsp", ...) and giving one up keeps its
    // length, so every version overwrites the one before whole.
    if (bytes.size() < record_size_) return EINVAL;
    if (::lseek(record_.Get(), 0, SEEK_SET) != 0) return errno;
    const IoResult written = WriteFull(record_.Get(), bytes.data(), bytes.size());
    if (written.error != 0) return written.error;
    record_size_ = bytes.size();
    record_content_ = std::move(record);
    return SyncDescriptor(record_.Get());
  } catch (const std::bad_alloc&) {
    return ENOMEM;
  }
}

void TemporaryOutput::SyncOrThrow(int fd, const char* message) const {
  if (const int error = SyncDescriptor(fd); error != 0) ThrowStorageError(RecoveryStorage, message, error);
}

TemporaryOutput::~TemporaryOutput() {
  // A record whose directory was never made protects nothing.
  const bool nothing_left = !temporary_directory_made_ || RemoveTemporaryDirectory();
  // The record goes only when nothing it protects can be left over and the published name is
  // durable; otherwise the next start-up sweep settles it.
  if (nothing_left && publish_sync_code_ == 0) RemoveRecord();
  data_file_.Reset();
  temporary_directory_.Reset();
  output_directory_.Reset();
  // Record last: closing it releases the lock only once cleanup is over.
  record_.Reset();
  recovery_directory_.Reset();
}

bool TemporaryOutput::RemoveTemporaryDirectory() noexcept {
  // Without a data file of ours there is nothing to unlink, and nothing to look for either (a
  // directory that kept a mode it cannot be searched with must still go).
  if (data_file_made_) {
    struct stat status {};
    if (::fstatat(temporary_directory_.Get(), kDataFileName, &status, AT_SYMLINK_NOFOLLOW) == 0) {
      // Only the very file created here is unlinked, never whatever now carries its name. The
      // owner is compared with the one it was created with: a file system without owners shows
      // the mount's, whoever converts.
      if (!S_ISREG(status.st_mode) || status.st_uid != data_file_status_.st_uid ||
          !SameIdentity(status, data_file_status_)) {
        return false;
      }
      // Closed first: a FUSE driver keeps an unlinked file that is still open as a hidden file,
      // and the directory holding it can then not be removed.
      data_file_.Reset();
      if (::unlinkat(temporary_directory_.Get(), kDataFileName, 0) != 0) return false;
    } else if (errno != ENOENT) {
      return false;  // ENOENT is the normal case after publishing
    }
  }
  if (::unlinkat(output_directory_.Get(), temporary_directory_name_.c_str(), AT_REMOVEDIR) != 0) return false;
  // The removal must be durable before the record that would otherwise find it disappears.
  return SyncDescriptor(output_directory_.Get()) == 0;
}

void TemporaryOutput::RemoveRecord() noexcept {
  if (!record_.IsOpen()) return;
  if (::unlinkat(recovery_directory_.Get(), record_name_.c_str(), 0) == 0) {
    // Durable before anything else happens: a record that came back after a power cut would
    // name a directory that may by then be someone else's.
    SyncDescriptor(recovery_directory_.Get());
  }
  record_.Reset();
}

}  // namespace zorva
