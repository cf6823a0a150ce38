#include "storage/source_removal_record.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <vector>

#include "base/conversion_error.h"
#include "base/full_io.h"
#include "base/posix_calls.h"
#include "storage/recovery_directory.h"
#include "storage/recovery_record.h"
#include "storage/recovery_record_file.h"

namespace zorva {
namespace {

constexpr int kMaxNameAttempts = 16;
constexpr std::size_t kRandomBytes = kUniqueHexLength / 2;

// 32 lower-case hex digits from the kernel's generator; returns 0 or the errno.
int RandomHex(std::string& hex) {
  unsigned char bytes[kRandomBytes];
  const ssize_t got = RetryOnEintr([&] { return ::getrandom(bytes, sizeof bytes, 0); });
  if (got != static_cast<ssize_t>(sizeof bytes)) return got < 0 ? errno : EIO;
  hex = UniqueHexOf(bytes);
  return 0;
}

}  // namespace

RemovalRecord::~RemovalRecord() {
  if (!keep_ && record_.IsOpen()) ::unlinkat(recovery_directory_.Get(), record_name_.c_str(), 0);
  // No flush: a record that comes back after a crash names a private name that is gone, in a
  // folder still on its recorded device, which the sweep takes as resolved.
  record_.Reset();  // the lock goes last
}

std::uint32_t RemovalRecord::Create(const std::string& directory_path, const std::string& name,
                                    const struct stat& directory, const struct stat& source) {
  try {
    recovery_directory_ = OpenRecoveryDirectory(false);  // the conversion made it
  } catch (const ConversionError& error) {
    return error.system_code;
  }
  std::string hex;
  for (int attempt = 0; attempt < kMaxNameAttempts && !record_.IsOpen(); ++attempt) {
    if (const int error = RandomHex(hex); error != 0) return MapErrno(error);
    record_name_ = RecordFileNameFor(hex);
    const NewRecordFile made = CreateLockedRecordFile(recovery_directory_.Get(), record_name_, record_);
    if (made == NewRecordFile::CreateFailed || made == NewRecordFile::LockFailed) return MapErrno(errno);
  }
  if (!record_.IsOpen()) return MapErrno(EEXIST);
  private_name_ = RemovalNameFor(hex);

  RecoveryRecord content;
  content.path = directory_path + "/" + private_name_;
  content.original_name = name;
  if (content.path.size() + content.original_name.size() > kRecordMaxPathLength) return system_code::kNotSupported;
  content.directory_device = directory.st_dev;
  content.directory_inode = directory.st_ino;
  content.data_device = source.st_dev;
  content.data_inode = source.st_ino;
  const std::vector<unsigned char> bytes = EncodeRecoveryRecord(content);
  const IoResult written = WriteFull(record_.Get(), bytes.data(), bytes.size());
  if (written.error != 0) return MapErrno(written.error);
  // The record's content, then its name, are on stable storage before the source's name changes:
  // a crash after the move always leaves a record that finds the file.
  for (const UniqueFd* fd : {&record_, &recovery_directory_}) {
    if (const int error = SyncDescriptor(fd->Get()); error != 0) return MapErrno(error);
  }
  return 0;
}

}  // namespace zorva
