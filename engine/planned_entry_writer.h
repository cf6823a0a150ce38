// Writes one planned entry into the NSP: plain entries are copied, NCZ entries rebuilt into
// their NCA, and an announced SHA-256 is verified over exactly the bytes written.
#pragma once

#include <string_view>

#include "base/cancellation.h"
#include "engine/input_file.h"
#include "engine/output_writer.h"
#include "engine/pfs0_container.h"

namespace zorva {

void WritePlannedEntry(const InputHandle& input, const PlannedEntry& entry, std::string_view output_name,
                       OutputWriter& writer, const CancelFlag* cancel_flag);

}  // namespace zorva
