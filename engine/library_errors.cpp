/*
 * Turns libcrypto and Zstandard return codes into conversion errors, throwing only when a result
 * signals failure.
 */
#include "engine/library_errors.h"

#include <openssl/err.h>
#include <zstd.h>
#include <zstd_errors.h>

#include <cstdio>
#include <string>

#include "base/conversion_error.h"

namespace zorva {

void CheckCrypto(int result) {
  if (result == 1) return;
  // Only the first queued code is reported; clearing drops the rest so later checks on this thread
  // see no stale codes.
  const unsigned long code = ::ERR_get_error();
  ::ERR_clear_error();
  // Two hex digits per byte plus the terminator, so any unsigned long fits.
  char hex[2 * sizeof code + 1];
  std::snprintf(hex, sizeof hex, "%lx", code);
  ThrowConversionError(std::string("The built-in cryptography operation failed (libcrypto error ") + hex + ")",
                       SystemFailure);
}

void CheckZstd(std::size_t result) {
  if (!ZSTD_isError(result)) return;
  std::uint32_t kind = Corrupt;
  // Error codes not listed here stay Corrupt.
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
