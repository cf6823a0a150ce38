// Wide texts (one code point per wchar_t) and UTF-8: the texts of the tables leave the program as
// UTF-8, and bytes from outside are read as UTF-8 one valid sequence at a time.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace zorva {

// Standard UTF-32 to UTF-8 conversion. Texts are the program's own, so a value that is not a
// Unicode scalar value (a surrogate, or above U+10FFFF) becomes U+FFFD instead of failing.
std::string WideToUtf8(const std::wstring& text);

// The length (1 to 4) of the valid UTF-8 sequence (RFC 3629: shortest form, no surrogates,
// nothing above U+10FFFF) that starts at bytes[at], with its code point in *code when given;
// 0 when no valid sequence starts there (or at is past the end).
std::size_t Utf8SequenceLength(std::string_view bytes, std::size_t at, char32_t* code = nullptr) noexcept;

}  // namespace zorva
