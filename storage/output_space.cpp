// CheckOutputSpace (declared in temporary_output.h).
#include <sys/statvfs.h>

#include <cerrno>
#include <cstdint>
#include <limits>

#include "base/conversion_error.h"
#include "base/posix_calls.h"
#include "storage/storage_directory.h"
#include "storage/temporary_output.h"
#include "storage/volume_traits.h"

namespace zorva {
namespace {

constexpr std::uint64_t kUnlimited = std::numeric_limits<std::uint64_t>::max();
constexpr std::uint64_t kFatFileSizeLimit = 4294967295u;  // 4 GiB minus one byte

std::uint64_t SaturatingProduct(std::uint64_t a, std::uint64_t b) {
  if (a != 0 && b > kUnlimited / a) return kUnlimited;
  return a * b;
}

}  // namespace

void CheckOutputSpace(const std::string& output_path, std::uint64_t required_bytes,
                      const CancelFlag* cancel_flag) {
  const StorageDirectory directory = OpenStorageDirectory(output_path, cancel_flag);
  const int fd = directory.descriptor.Get();

  bool space_known = false;
  std::uint64_t available = kUnlimited;
  struct statvfs volume {};
  // Both queries may be interrupted by a signal; an interruption is no answer, so it is asked again.
  if (RetryOnEintr([&] { return ::fstatvfs(fd, &volume); }) == 0) {
    const std::uint64_t unit = volume.f_frsize != 0 ? volume.f_frsize : volume.f_bsize;
    available = SaturatingProduct(volume.f_bavail, unit);
    // A driver that reports no size at all (the fusefat driver says 0 blocks) tells nothing about
    // its free space either; a full disk is then reported by the write itself.
    space_known = volume.f_blocks != 0;
  } else if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
    ThrowSystemError(OutputWrite, "Cannot check available disk space", errno, true);
  }  // otherwise a file system that cannot tell is taken to have room

  const std::uint64_t file_size_limit = VolumeTraitsOf(fd).fat_file_size_limit ? kFatFileSizeLimit : kUnlimited;

  if (required_bytes > file_size_limit) {
    throw ConversionError("The output exceeds this filesystem's file-size limit", OutputWrite,
                          system_code::kFileTooLarge, required_bytes, file_size_limit);
  }
  if (space_known && required_bytes > available) {
    throw ConversionError("There is not enough free space for the NSP", OutputWrite,
                          system_code::kDiskFull, required_bytes, available);
  }
  ThrowIfCancelled(cancel_flag);
}

}  // namespace zorva
