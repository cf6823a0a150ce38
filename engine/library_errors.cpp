#include "engine/library_errors.h"

#include <zstd.h>
#include <zstd_errors.h>

#include <string>

#include "base/conversion_error.h"

namespace zorva {

void CheckMbedTls(int result) {
  if (result == 0) return;
  ThrowConversionError(
      "The built-in cryptography operation failed (Mbed TLS " + std::to_string(result) + ")",
      SystemFailure);
}

void CheckZstd(std::size_t result) {
  if (!ZSTD_isError(result)) return;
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
