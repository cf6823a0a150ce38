// Bridges the SHA-256 calls of Mbed TLS 2.28 (the *_ret forms) and 3.x (which return a result
// under the plain names), so callers always get a result to check.
#pragma once

#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>
#include <mbedtls/sha256.h>
#include <mbedtls/version.h>

namespace zorva::mbed {

inline int Sha256Starts(mbedtls_sha256_context* context) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  return mbedtls_sha256_starts(context, 0);
#else
  return mbedtls_sha256_starts_ret(context, 0);
#endif
}

inline int Sha256Update(mbedtls_sha256_context* context, const unsigned char* data, std::size_t length) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  return mbedtls_sha256_update(context, data, length);
#else
  return mbedtls_sha256_update_ret(context, data, length);
#endif
}

inline int Sha256Finish(mbedtls_sha256_context* context, unsigned char output[32]) {
#if MBEDTLS_VERSION_NUMBER >= 0x03000000
  return mbedtls_sha256_finish(context, output);
#else
  return mbedtls_sha256_finish_ret(context, output);
#endif
}

}  // namespace zorva::mbed
