/*
 * Translates errno values into the engine's platform-neutral system codes and raises
 * ConversionError. ThrowSystemError appends the errno to the message, may reclassify permission
 * failures as AccessDenied, and then throws with the mapped code.
 */
#include "base/conversion_error.h"

#include <cerrno>
#include <string>

namespace zorva {

ConversionError::~ConversionError() = default;

std::uint32_t MapErrno(int error_number) noexcept {
  switch (error_number) {
    // Zero maps to zero, the same value as system_code::kNone.
    case 0: return 0;
    case ENOENT: return 2;
    case EPERM:
    case EACCES: return 5;
    case EIO: return 1117;
    case ENXIO:
    case ENODEV: return 21;
    case EAGAIN:
    case EBUSY:
    case ETXTBSY: return 32;
    case ENOMEM: return 8;
    case EEXIST: return 183;
    case EXDEV: return 17;
    case ENOTDIR: return 3;
    case EINVAL: return 123;
    case EFBIG:
    case EOVERFLOW: return 223;
    case ENOSPC:
    case EDQUOT: return 112;
    case EROFS: return 19;
    case ENAMETOOLONG: return 206;
    case ENOSYS:
    case EOPNOTSUPP: return 50;
    case ELOOP: return 1920;
    case ESTALE: return 1006;
    case ECANCELED: return 1223;
    // Any errno not listed above yields 31 rather than failing.
    default: return 31;
  }
}

void ThrowConversionError(const std::string& message, std::uint32_t kind) {
  ThrowConversionError(message, kind, 0);
}

void ThrowConversionError(const std::string& message, std::uint32_t kind, std::uint32_t system_code) {
  throw ConversionError(message, kind, system_code);
}

void ThrowSystemError(std::uint32_t kind, const std::string& message, int error_number,
                      bool access_mapping) {
  // The whole message is built before the exception object, so an allocation failure
  // surfaces as std::bad_alloc and never as a half-built error.
  std::string full = message + " (errno " + std::to_string(error_number) + ")";
  // RecoveryStorage keeps its own kind even for EPERM, EACCES or EROFS; for example, kind
  // OutputWrite with EACCES becomes AccessDenied with system code 5.
  if (access_mapping && kind != RecoveryStorage &&
      (error_number == EPERM || error_number == EACCES || error_number == EROFS)) {
    kind = AccessDenied;
  }
  throw ConversionError(full, kind, MapErrno(error_number));
}

}  // namespace zorva
