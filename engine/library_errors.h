// The results of the compression and cryptography libraries, turned into conversion errors.
#pragma once

#include <cstddef>

namespace zorva {

// libcrypto's convention: 1 is success. Anything else is a SystemFailure carrying the first
// queued error code, and the thread's error queue is emptied.
void CheckCrypto(int result);
// A Zstandard error is Corrupt, Unsupported (frame parameters beyond our limits) or OutOfMemory.
void CheckZstd(std::size_t result);

}  // namespace zorva
