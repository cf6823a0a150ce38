#include "storage/source_removal.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <new>

#include "base/conversion_error.h"
#include "base/file_identity.h"
#include "base/posix_calls.h"
#include "base/unique_fd.h"
#include "storage/paths.h"
#include "storage/source_removal_lease.h"

namespace zorva {
namespace {

std::uint32_t RemoveIdentifiedSource(const std::string& source_path, const struct stat& source_status,
                                     const CancelFlag* cancel_flag) {
  if (IsCancelled(cancel_flag)) return system_code::kCancelled;
  if (source_status.st_ino == 0 || !S_ISREG(source_status.st_mode)) return system_code::kNotSupported;
  // A source the user made read-only is never deleted, whatever its directory allows.
  if ((source_status.st_mode & 0222) == 0) return system_code::kAccessDenied;

  const std::string directory = ParentDirectoryOf(source_path);
  std::string name;
  try {
    RequireNoNullByte(source_path);
    name = FileNameOf(source_path);
  } catch (const ConversionError&) {
    return system_code::kNotSupported;
  }

  // Every later step works relative to this descriptor, so the directory cannot be swapped.
  UniqueFd directory_fd(OpenAtRetrying(AT_FDCWD, directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!directory_fd.IsOpen()) return MapErrno(errno);

  // O_NONBLOCK: fail at once (EWOULDBLOCK) instead of waiting when someone else holds a lease.
  // O_NOFOLLOW: a symbolic link put in the source's place is refused (ELOOP).
  // O_NOCTTY: whatever now sits at the name must not become our controlling terminal.
  UniqueFd file_fd(OpenAtRetrying(directory_fd.Get(), name.c_str(),
                                  O_RDWR | O_NONBLOCK | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC));
  if (!file_fd.IsOpen()) return MapErrno(errno);

  struct stat current {};
  if (::fstat(file_fd.Get(), &current) != 0) return MapErrno(errno);
  if (!DescribesSameFile(current, source_status)) return system_code::kChanged;

  // Keeps out programs that lock before they use a file (a second converter among them).
  if (RetryOnEintr([&] { return ::flock(file_fd.Get(), LOCK_EX | LOCK_NB); }) != 0) return MapErrno(errno);

  // Declared after both descriptors: it is released before they are closed.
  SourceWriteLease lease(file_fd.Get());
  if (const int error = lease.Take(); error != 0) {
    return error == EINVAL ? system_code::kNotSupported : MapErrno(error);
  }
  if (!lease.Intact()) return system_code::kSharingViolation;

  if (IsCancelled(cancel_flag)) return system_code::kCancelled;

  // The name may have been pointed at another file after the open above.
  if (::fstatat(directory_fd.Get(), name.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0) {
    return MapErrno(errno);
  }
  if (!DescribesSameFile(current, source_status)) return system_code::kChanged;
  if (!lease.Intact()) return system_code::kSharingViolation;

  if (::unlinkat(directory_fd.Get(), name.c_str(), 0) != 0) return MapErrno(errno);
  // Makes the removal of the name survive a crash. Its result cannot change the outcome: the
  // name is gone, and reporting a failure would tell the user the source was kept.
  SyncDescriptor(directory_fd.Get());
  return 0;
}

}  // namespace

std::uint32_t RemoveSourceFile(const std::string& source_path, const struct stat& source_status,
                               const CancelFlag* cancel_flag) noexcept {
  try {
    return RemoveIdentifiedSource(source_path, source_status, cancel_flag);
  } catch (const std::bad_alloc&) {
    return system_code::kOutOfMemory;
  } catch (...) {
    return system_code::kNotSupported;
  }
}

}  // namespace zorva
