#include "storage/source_removal.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <new>

#include "base/conversion_error.h"
#include "base/file_identity.h"
#include "base/posix_calls.h"
#include "base/unique_fd.h"
#include "storage/paths.h"
#include "storage/rename_without_replacing.h"
#include "storage/source_removal_lease.h"
#include "storage/source_removal_record.h"

namespace zorva {
namespace {

struct FreeDeleter {
  void operator()(char* text) const noexcept { std::free(text); }
};
using MallocedText = std::unique_ptr<char, FreeDeleter>;

// What a rename leaves unchanged of the converted file (it moves the change time).
bool IsTheConvertedFile(const struct stat& now, const struct stat& recorded) noexcept {
  return S_ISREG(now.st_mode) && now.st_dev == recorded.st_dev && now.st_ino == recorded.st_ino &&
         now.st_size == recorded.st_size && now.st_mtim.tv_sec == recorded.st_mtim.tv_sec &&
         now.st_mtim.tv_nsec == recorded.st_mtim.tv_nsec;
}

// The answers of a file system (or kernel) without an exclusive rename.
bool NoExclusiveRename(int error) noexcept { return error == EINVAL || error == EOPNOTSUPP || error == ENOSYS; }

// Moves whatever `name` holds at this instant to the private name, in one step, so the name is
// never unlinked by name: a file renamed onto it just before is moved (and put back), not deleted.
// Returns 0 or the errno.
int MoveAside(int directory, const char* name, const char* private_name) {
  if (RetryOnEintr([&] { return ::renameat2(directory, name, directory, private_name, RENAME_NOREPLACE); }) == 0) {
    return 0;
  }
  const int error = errno;
  if (!NoExclusiveRename(error)) return error;
  // No exclusive rename here (FUSE drivers, older kernels). A link and then an unlink of `name`
  // would delete by name again, whatever the name holds by then (and FAT has no links). A plain
  // rename moves one entry; it could only replace something at the private name, whose 128 bits
  // were drawn a moment ago and which is checked absent right before.
  struct stat taken {};
  if (::fstatat(directory, private_name, &taken, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return RetryOnEintr([&] { return ::renameat2(directory, name, directory, private_name, 0); }) == 0 ? 0 : errno;
}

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

  // The record names the folder as the start-up sweep will find it: with links resolved.
  const MallocedText canonical(::realpath(directory.c_str(), nullptr));
  if (!canonical) return MapErrno(errno);
  struct stat directory_status {};
  if (::fstat(directory_fd.Get(), &directory_status) != 0) return MapErrno(errno);
  // Declared after the lease: the record goes (or stays) before the lease is released.
  RemovalRecord record;
  if (const std::uint32_t code = record.Create(canonical.get(), name, directory_status, source_status); code != 0) {
    return code;
  }

  // The name may have been pointed at another file after the open above.
  if (::fstatat(directory_fd.Get(), name.c_str(), &current, AT_SYMLINK_NOFOLLOW) != 0) {
    return MapErrno(errno);
  }
  if (!DescribesSameFile(current, source_status)) return system_code::kChanged;
  if (!lease.Intact()) return system_code::kSharingViolation;

  // From the move on, the source's name is out of play: only the private name is ever unlinked,
  // and only as the converted file.
  const char* private_name = record.private_name().c_str();
  if (const int error = MoveAside(directory_fd.Get(), name.c_str(), private_name); error != 0) {
    return MapErrno(error);
  }
  std::uint32_t refusal = 0;
  if (::fstatat(directory_fd.Get(), private_name, &current, AT_SYMLINK_NOFOLLOW) != 0) {
    refusal = MapErrno(errno);
  } else if (!IsTheConvertedFile(current, source_status)) {
    refusal = system_code::kChanged;  // a file renamed onto the name just before the move
  } else if (!lease.Intact()) {
    refusal = system_code::kSharingViolation;
  } else if (::unlinkat(directory_fd.Get(), private_name, 0) != 0) {
    refusal = MapErrno(errno);
  }
  if (refusal != 0) {
    if (RenameWithoutReplacing(directory_fd.Get(), private_name, name.c_str()) == 0) {
      // The name is back on stable storage before the record that would find the private name goes.
      SyncDescriptor(directory_fd.Get());
    } else {
      // The start-up sweep removes the private name only as the converted file.
      record.Keep();
    }
    return refusal;
  }
  // Makes the removal survive a crash, before the record goes. Its result cannot change the
  // outcome: the file is gone, and reporting a failure would tell the user the source was kept.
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
