/*
 * Decides which names count as NSZ files and reads a directory stream into a byte-sorted list of
 * names that do not start with a dot, together with their types.
 */
#include "conversion/nsz_folder.h"

#include <algorithm>
#include <cerrno>

#include "base/ascii.h"

namespace zorva {

// size > 4 keeps ".nsz" alone from counting.
bool IsNszName(const std::string& name) { return name.size() > 4 && AsciiLower(name).ends_with(".nsz"); }

bool ReadVisibleEntries(DIR* stream, std::vector<FolderEntry>* entries) {
  for (;;) {
    // readdir returns null both at the end and on error, so errno is cleared first to tell the two
    // apart.
    errno = 0;
    const dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    if (entry->d_name[0] != '.') entries->push_back({entry->d_name, entry->d_type});
  }
  // errno is saved before sorting and restored after it, so the caller still sees readdir's error.
  const int error_number = errno;
  // std::string compares as unsigned bytes.
  std::sort(entries->begin(), entries->end(), [](const FolderEntry& a, const FolderEntry& b) { return a.name < b.name; });
  errno = error_number;
  return error_number == 0;
}

}  // namespace zorva
