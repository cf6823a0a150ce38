// Wide texts (one code point per wchar_t) and UTF-8: the texts of the tables leave the program as
// UTF-8, and the desktop program, which still keeps its paths as wide strings, crosses to the
// byte paths of the rest of the program here.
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

// The desktop's wide path as the bytes every file-system call takes: strict UTF-8 encoding.
// U+0000 is refused before anything else ("A file path contains a null character"), then
// surrogates and values above U+10FFFF ("A file path contains invalid Unicode"); PathError,
// system code 123.
std::string WidePathToBytes(const std::wstring& path);

// Path bytes as the desktop's wide path: strict decoding of the whole input, a zero byte
// decoding to U+0000. Bytes that are not UTF-8 are refused: PathError, system code 123, "A file
// path is not valid UTF-8".
std::wstring BytesToWidePath(const std::string& path);

}  // namespace zorva
