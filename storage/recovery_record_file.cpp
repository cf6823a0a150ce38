#include "storage/recovery_record_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "base/posix_calls.h"

namespace zorva {
namespace {

bool SameIdentity(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Whether `name` leads to the file open on `record`; errno is set when neither could be asked.
enum class Named { Yes, No, Unknown };

Named StillNamed(int recovery_directory, const std::string& name, int record) noexcept {
  struct stat opened {};
  struct stat named {};
  if (::fstat(record, &opened) != 0) return Named::Unknown;
  if (::fstatat(recovery_directory, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? Named::No : Named::Unknown;
  }
  return SameIdentity(opened, named) ? Named::Yes : Named::No;
}

}  // namespace

NewRecordFile CreateLockedRecordFile(int recovery_directory, const std::string& name, UniqueFd& record) noexcept {
  record.Reset(OpenAtRetrying(recovery_directory, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                              0600));
  if (!record.IsOpen()) return errno == EEXIST ? NewRecordFile::NameTaken : NewRecordFile::CreateFailed;

  const bool locked = RetryOnEintr([&] { return ::flock(record.Get(), LOCK_EX | LOCK_NB); }) == 0;
  const int lock_error = locked ? 0 : errno;
  // A sweep that locked the fresh, empty record before us removes it; one that did so and let go
  // before our lock leaves us a locked file without a name. Both are a clash, like a taken name.
  const Named named = StillNamed(recovery_directory, name, record.Get());
  const int check_error = errno;
  if (locked && named == Named::Yes) {
    // The umask must not decide who may read it: the sweep only trusts a record private to its user.
    RetryOnEintr([&] { return ::fchmod(record.Get(), 0600); });
    return NewRecordFile::Created;
  }
  // Left empty it would prove nothing to any sweep: it goes again at once, but only the very
  // file created above, never whatever now carries its name.
  if (named == Named::Yes) ::unlinkat(recovery_directory, name.c_str(), 0);
  record.Reset();
  if (locked ? named == Named::No : lock_error == EWOULDBLOCK) return NewRecordFile::NameTaken;
  errno = locked ? check_error : lock_error;
  return NewRecordFile::LockFailed;
}

}  // namespace zorva
