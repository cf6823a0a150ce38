// Whole-file reads and writes of test data.
#pragma once

#include <cstddef>
#include <string>

namespace zorva::test_support {

std::string ReadFileBytes(const std::string& path);
void WriteFileBytes(const std::string& path, const void* bytes, std::size_t length);

}  // namespace zorva::test_support
