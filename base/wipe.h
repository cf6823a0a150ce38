// Wiping secrets: a store the compiler may not drop as dead, because the memory is freed or
// reused right after.
#pragma once

#include <string.h>

#include <cstddef>

namespace zorva {

inline void WipeBytes(void* bytes, std::size_t length) noexcept { ::explicit_bzero(bytes, length); }

}  // namespace zorva
