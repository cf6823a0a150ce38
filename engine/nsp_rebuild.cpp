#include "engine/nsp_rebuild.h"

#include "base/conversion_error.h"
#include "engine/planned_entry_writer.h"

namespace zorva {

NspPlan PlanNsp(const InputHandle& input, std::uint64_t container_size, const CancelFlag* cancel_flag) {
  return ReadContainer(input, container_size, cancel_flag);
}

void RebuildNsp(const InputHandle& input, const NspPlan& plan, OutputWriter& writer, const CancelFlag* cancel_flag) {
  ReportProgress(writer);
  WriteOutput(writer, plan.header.bytes.data(), plan.header.bytes.size(), nullptr);
  for (const PlannedEntry& entry : plan.entries) {
    WritePlannedEntry(input, entry, plan.OutputName(entry), writer, cancel_flag);
  }
  if (writer.progress.done != plan.size) ThrowConversionError("The completed NSP has the wrong size", Corrupt);
}

}  // namespace zorva
