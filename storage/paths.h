// Wide paths (one code point per wchar_t) and the UTF-8 byte paths every file-system call
// takes, plus the few path operations the storage code shares. Nothing here normalises a
// path: "." and ".." and doubled slashes are passed on as they stand.
#pragma once

#include <string>

namespace zorva {

// Strict encoding: U+0000 is refused before anything else, then surrogates and values above
// U+10FFFF. Failures: PathError, system code 123.
std::string PathToUtf8(const std::wstring& path);

// Strict RFC 3629 decoding of the whole input; a zero byte decodes to U+0000.
std::wstring Utf8ToPath(const std::string& path);

// Absolute UTF-8 form: an absolute path is returned as it is, a relative one is appended to
// the current directory.
std::string MakeAbsolutePath(const std::wstring& path);

// The last component; an empty last component, "." and ".." are refused.
std::string FileNameOf(const std::string& path);

// Everything before the last "/": "." when there is none, "/" when it is the first byte.
std::string ParentDirectoryOf(const std::string& path);

}  // namespace zorva
