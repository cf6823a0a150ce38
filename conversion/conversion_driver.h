// Converts one NSZ file into one NSP file, from validation to publishing.
#pragma once

#include <cstdint>
#include <string>

#include "base/cancellation.h"
#include "engine/progress.h"

namespace zorva {

struct ConversionResult {
  std::wstring published_path;           // may carry a numbered suffix
  bool source_removed = false;           // removal was requested and succeeded
  std::uint32_t source_removal_code = 0; // 0, or the system code that kept the source
};

// Throws ConversionError, Cancelled or std::bad_alloc. Nothing is left in the output folder
// unless the NSP was published.
ConversionResult ConvertNszToNsp(const std::wstring& input_path, const std::wstring& output_path,
                                 const ProgressCallback& progress_callback, const CancelFlag* cancel_flag,
                                 bool numbering_allowed, bool remove_source);

}  // namespace zorva
