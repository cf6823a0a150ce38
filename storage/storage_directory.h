// The directory that will receive an NSP, found from the requested output path and held open
// so later steps use the descriptor rather than re-resolving the path.
#pragma once

#include <string>

#include "base/cancellation.h"
#include "base/unique_fd.h"

namespace zorva {

struct StorageDirectory {
  std::string path;       // canonical absolute path (symbolic links resolved)
  std::string file_name;  // the last component of the requested output path
  UniqueFd descriptor;
};

// Checks the cancel flag, requires a usable file name in `output_path`, resolves its parent
// with realpath and opens the result without following a final symbolic link.
StorageDirectory OpenStorageDirectory(const std::string& output_path, const CancelFlag* cancel_flag);

}  // namespace zorva
