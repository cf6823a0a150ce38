// Wide texts (one code point per wchar_t) leave the program as UTF-8.
#pragma once

#include <string>

namespace zorva {

// Standard UTF-32 to UTF-8 conversion. Texts are the program's own, so a value that is not a
// Unicode scalar value (a surrogate, or above U+10FFFF) becomes U+FFFD instead of failing.
std::string WideToUtf8(const std::wstring& text);

}  // namespace zorva
