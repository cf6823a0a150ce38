// The few path operations the storage code shares. Paths are bytes, as the system calls take
// them, in no particular encoding. Nothing here normalises a path: "." and ".." and doubled
// slashes are passed on as they stand.
#pragma once

#include <string>

namespace zorva {

// Refuses a path holding a NUL byte, which a system call would silently cut short there:
// PathError, system code 123, "A file path contains a null character".
void RequireNoNullByte(const std::string& path);

// Absolute form: an absolute path is returned as it is, a relative one is appended to the
// current directory. Refuses an empty path ("A file path is required") and, first, a NUL byte
// (RequireNoNullByte); both PathError, system code 123.
std::string MakeAbsolutePath(const std::string& path);

// The last component; an empty last component, "." and ".." are refused.
std::string FileNameOf(const std::string& path);

// Everything before the last "/": "." when there is none, "/" when it is the first byte.
std::string ParentDirectoryOf(const std::string& path);

// `name` inside `folder`, with one "/" between them however `folder` ends.
std::string PathInFolder(const std::string& folder, const std::string& name);

}  // namespace zorva
