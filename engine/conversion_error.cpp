/*
 * Turns failures from the system, Mbed TLS and Zstandard into ConversionError exceptions that
 * carry a kind and a numeric system code. ThrowSystemError appends the errno to the message, maps
 * it with MapErrno, and may reclassify permission errors as AccessDenied. The Check helpers return
 * silently on success and throw otherwise.
 */
#include "engine/conversion_error.h"

#include <cerrno>
#include <zstd.h>
#include <zstd_errors.h>

namespace zorva {

ConversionError::~ConversionError() = default;

// Maps an errno to a fixed code, and several errnos can share one code. Zero stays 0, and any
// errno that is not listed gives 31. For example, ENOSPC and EDQUOT both give 112.
std::uint32_t MapErrno(int error_number) noexcept {
  switch (error_number) {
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
  // With access_mapping set, EPERM, EACCES and EROFS become AccessDenied unless the kind is
  // RecoveryStorage. The system code still comes from the errno, so EROFS keeps 19.
  if (access_mapping && kind != RecoveryStorage &&
      (error_number == EPERM || error_number == EACCES || error_number == EROFS)) {
    kind = AccessDenied;
  }
  throw ConversionError(full, kind, MapErrno(error_number));
}

void CheckMbedTls(int result) {
  if (result == 0) return;
  ThrowConversionError(
      "The built-in cryptography operation failed (Mbed TLS " + std::to_string(result) + ")",
      SystemFailure);
}

void CheckZstd(std::size_t result) {
  if (!ZSTD_isError(result)) return;
  // A Zstandard error not listed below is reported as Corrupt. Version and frame-parameter errors
  // become Unsupported, and an allocation failure becomes OutOfMemory.
  std::uint32_t kind = Corrupt;
  switch (ZSTD_getErrorCode(result)) {
    case ZSTD_error_version_unsupported:
    case ZSTD_error_frameParameter_unsupported:
    case ZSTD_error_frameParameter_windowTooLarge: kind = Unsupported; break;
    case ZSTD_error_memory_allocation: kind = OutOfMemory; break;
    default: break;
  }
  ThrowConversionError(std::string("Ошибка распаковки Zstandard: ") + ZSTD_getErrorName(result), kind);
}

}  // namespace zorva
