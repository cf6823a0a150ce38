// The whole of the format work for one NSZ: plan the NSP from the container, then rebuild it
// into a writer. The caller owns where the bytes go; nothing here touches a path.
#pragma once

#include <cstdint>

#include "base/cancellation.h"
#include "engine/input_file.h"
#include "engine/output_writer.h"
#include "engine/pfs0_container.h"

namespace zorva {

// Reads and validates the whole container and every NCZ header; no output exists yet.
NspPlan PlanNsp(const InputHandle& input, std::uint64_t container_size, const CancelFlag* cancel_flag);

// Writes the header and every entry, verifying announced hashes. The writer's total must be
// plan.size; a rebuild that ends at any other size is Corrupt.
void RebuildNsp(const InputHandle& input, const NspPlan& plan, OutputWriter& writer, const CancelFlag* cancel_flag);

}  // namespace zorva
