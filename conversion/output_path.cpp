/*
 * Builds the requested NSP path from a source path and an optional output folder using
 * std::filesystem path operations; nothing on disk is touched.
 */
#include "conversion/output_path.h"

#include <filesystem>

namespace zorva {

std::string RequestedOutputPath(const std::string& source, const std::string& output_folder) {
  const std::filesystem::path source_path(source);
  std::filesystem::path name = source_path.filename();
  // Only the last extension is replaced: "Game.v1.nsz" becomes "Game.v1.nsp".
  name.replace_extension(".nsp");
  // A bare name such as "Game.nsz" has an empty parent path, so the result is the relative
  // "Game.nsp".
  const std::filesystem::path directory = output_folder.empty() ? source_path.parent_path()
                                                                : std::filesystem::path(output_folder);
  return (directory / name).string();
}

}  // namespace zorva
