// One notion of "the same file" for a list of paths a user gave: the same device and inode.
#pragma once

#include <string>
#include <vector>

namespace zorva {

// Each file once, in the order given, the first occurrence keeping its place. A path becomes
// MakeAbsolutePath(path) (not normalised, so it still names what the user named); two paths are
// the same file when stat (following symbolic links) gives both the same device and inode, so
// "a.nsz", "sub/../a.nsz", a hard link and a symbolic link to it count once. A path stat cannot
// reach is compared by its lexically normalised absolute form instead ("sub/../a.nsz" and
// "./a.nsz" equal "a.nsz"), so a missing file is still listed, once, for its conversion to report.
// A path that cannot be made absolute (empty, holding a NUL byte, or relative while the current
// directory is unreadable) is kept as given, once per spelling, for the same reason.
// Throws only std::bad_alloc.
std::vector<std::string> DistinctFiles(const std::vector<std::string>& paths);

}  // namespace zorva
