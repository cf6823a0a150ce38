// What a drop onto the window selects, decided from the file system alone.
#pragma once

#include <string>
#include <vector>

namespace zorva::desktop {

struct DroppedFiles {
  std::vector<std::string> files;  // path bytes, in the order dropped
  bool refused = false;            // something dropped is not an NSZ file nor a folder holding one
};

// NSZ files (named *.nsz in any letter case) are taken as they are; a folder gives the NSZ
// files directly inside it, hidden ones left out, in name order (its subfolders are not
// searched, so a drop never pulls in more than the user can see). Anything else, a folder
// without NSZ files or a name that cannot be read, refuses the whole drop: it selects nothing
// rather than part of it.
DroppedFiles SortDroppedPaths(const std::vector<std::string>& paths);

}  // namespace zorva::desktop
