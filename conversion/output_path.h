// Where a batch item's NSP is requested: beside its source, or in a folder the user chose.
#pragma once

#include <string>

namespace zorva {

// The source's file name with its last extension replaced by ".nsp" (appended when it has none),
// joined to output_folder, or to the source's own directory when output_folder is empty.
// Path bytes in, path bytes out.
std::string RequestedOutputPath(const std::string& source, const std::string& output_folder);

}  // namespace zorva
