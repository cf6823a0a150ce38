// The results of the compression and cryptography libraries, turned into conversion errors.
#pragma once

#include <cstddef>

namespace zorva {

// A non-zero Mbed TLS result is a SystemFailure.
void CheckMbedTls(int result);
// A Zstandard error is Corrupt, Unsupported (frame parameters beyond our limits) or OutOfMemory.
void CheckZstd(std::size_t result);

}  // namespace zorva
