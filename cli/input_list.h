// What the terminal converter works through: the files it was given, and the NSZ files inside
// the folders it was given, each file once.
#pragma once

#include <string>
#include <vector>

#include "base/cancellation.h"

namespace zorva::cli {

struct InputItem {
  enum class Kind {
    File,              // to convert or verify
    FolderWithoutNsz,  // a folder argument whose walk found no NSZ file and no unreadable folder
    UnreadableFolder,  // a folder (given or met in a walk) that could not be opened or read
  };
  Kind kind = Kind::File;
  // File: absolute (as given when it cannot be made absolute). Folders: absolute, as reached.
  std::string path;
  std::string technical;  // UnreadableFolder: what the system said
};

// Arguments in the order given. One that is a folder (also through a symbolic link) stands for
// the files directly inside it whose names end in ".nsz" in any letter case, in byte order of
// their names; with `recursive` each subfolder's files come at the subfolder's place in that
// order (depth first). Inside a folder, names starting with "." are left out, and symbolic links
// to folders are not followed (a link to a file counts as that file). Anything else is a file,
// kept whatever its name: opening it decides. A file reached more than once (also through
// folders, hard or symbolic links) is listed once, at its first place (DistinctFiles); a folder
// reached again is not walked again. Stops early, with what it has, once `cancel_flag` is set.
// Throws only std::bad_alloc.
std::vector<InputItem> ListInputs(const std::vector<std::string>& arguments, bool recursive,
                                  const CancelFlag* cancel_flag);

}  // namespace zorva::cli
