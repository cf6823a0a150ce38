// Everything a test can see of a folder tree, as comparable lines: to prove an action wrote,
// removed, renamed and touched nothing in it.
#pragma once

#include <string>
#include <vector>

namespace zorva::test {

// One line per entry below `root` (the root itself included), sorted by path: its relative path,
// type and mode, size and modification and change times to the nanosecond. Symbolic links are
// listed, not followed. A missing root gives no line.
std::vector<std::string> TreeSnapshot(const std::string& root);

}  // namespace zorva::test
