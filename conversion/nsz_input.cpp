/*
 * Opens the input NSZ, refuses anything that is not a regular file, takes a non-blocking shared
 * lock and records its status and size. RecheckNszInput compares a fresh fstat of the same
 * descriptor with the status recorded at opening, to detect a file that changed while it was being
 * read. Failures are thrown as ConversionError with the InputRead, NotNsz or SourceChanged
 * category.
 */
#include "conversion/nsz_input.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>

#include "base/conversion_error.h"
#include "base/file_identity.h"
#include "base/posix_calls.h"

namespace zorva {
namespace {

constexpr const char* kNotRegularMessage = "The input must be a regular file";

struct stat FstatInput(const InputHandle& input, const char* message) {
  struct stat status {};
  if (::fstat(input.Fd(), &status) != 0) ThrowSystemError(InputRead, message, errno, false);
  return status;
}

void LockInputShared(const InputHandle& input) {
  // LOCK_NB makes a conflicting lock fail at once instead of waiting.
  const int result = RetryOnEintr([&] { return ::flock(input.Fd(), LOCK_SH | LOCK_NB); });
  // File systems without locks cannot lock, and that must not make their files unconvertible.
  if (result != 0 && errno != ENOSYS && errno != EOPNOTSUPP) {
    ThrowSystemError(InputRead, "Another application has locked the input NSZ", errno, false);
  }
}

}  // namespace

OpenedNsz OpenNszInput(const std::string& absolute_path, const CancelFlag* cancel_flag) {
  const int fd =
      RetryOnEintr([&] { return ::open(absolute_path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) ThrowSystemError(InputRead, "Cannot open the input NSZ", errno, false);
  OpenedNsz opened;
  // The descriptor is wrapped right away, so it is closed if any later check throws.
  opened.input = InputHandle(UniqueFd(fd));
  opened.identity = FstatInput(opened.input, "Cannot inspect the input NSZ");
  // Checked before locking, so a FIFO or a device is refused without being locked.
  if (!S_ISREG(opened.identity.st_mode)) ThrowConversionError(kNotRegularMessage, NotNsz);
  LockInputShared(opened.input);
  ThrowIfCancelled(cancel_flag);

  // The size comes from a second fstat taken after the lock and the cancel check, not from the
  // status recorded at opening.
  const struct stat sized = FstatInput(opened.input, "Cannot read the input file size");
  if (!S_ISREG(sized.st_mode) || sized.st_size < 0) ThrowConversionError(kNotRegularMessage, NotNsz);
  opened.size = static_cast<std::uint64_t>(sized.st_size);
  return opened;
}

void RecheckNszInput(const OpenedNsz& opened) {
  const struct stat rechecked = FstatInput(opened.input, "Cannot recheck the input NSZ");
  // Compares the fresh status with the one recorded at opening through DescribesSameFile.
  if (!DescribesSameFile(opened.identity, rechecked)) {
    ThrowConversionError("The input NSZ changed during conversion", SourceChanged, system_code::kChanged);
  }
}

}  // namespace zorva
