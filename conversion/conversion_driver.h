// Converts one NSZ file into one NSP file, from validation to publishing.
#pragma once

#include <cstdint>
#include <string>

#include "base/cancellation.h"
#include "engine/progress.h"

namespace zorva {

struct ConversionResult {
  std::string published_path;            // in the canonical output folder; may carry a numbered suffix
  bool source_removed = false;           // removal was requested and succeeded
  std::uint32_t source_removal_code = 0; // 0, or the system code that kept the source
};

// The OutputName failure's message when the output would be the input itself (a source whose
// name already ends in .nsp); the front ends tell it from a name that cannot be found.
inline constexpr const char* kSameFileMessage = "The input and output refer to the same file";

// Paths are bytes, as the system calls take them, in no particular encoding; a relative path
// is taken from the current directory. Throws ConversionError, Cancelled or std::bad_alloc.
// Nothing is left in the output folder unless the NSP was published.
ConversionResult ConvertNszToNsp(const std::string& input_path, const std::string& output_path,
                                 const ProgressCallback& progress_callback, const CancelFlag* cancel_flag,
                                 bool numbering_allowed, bool remove_source);

}  // namespace zorva
