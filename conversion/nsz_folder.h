// Which files of a folder are NSZ packages: the one rule the terminal and the window share, so a
// folder given to either converts the same files in the same order.
#pragma once

#include <dirent.h>

#include <string>
#include <vector>

namespace zorva {

// Named like an NSZ package: ".nsz" in any letter case, after at least one other character.
bool IsNszName(const std::string& name);

struct FolderEntry {
  std::string name;
  unsigned char type;  // d_type: DT_UNKNOWN when the file system does not say
};

// Reads `stream` to its end. Hidden names (starting with ".") are left out, as a file manager
// leaves them out; that also keeps out the converter's own temporary folders. Sorted by the bytes
// of the names, so the order does not depend on the locale. False, with errno set, when reading
// failed part-way; `entries` then holds what was read.
bool ReadVisibleEntries(DIR* stream, std::vector<FolderEntry>* entries);

}  // namespace zorva
