#include "engine/nsp_rebuild.h"

#include "base/conversion_error.h"
#include "engine/planned_entry_writer.h"

namespace zorva {

NspPlan PlanNsp(const InputHandle& input, std::uint64_t container_size, const CancelFlag* cancel_flag) {
  NspPlan plan;
  plan.entries = ReadContainer(input, container_size, cancel_flag);
  plan.header = BuildNspHeader(plan.entries);
  plan.size = PlannedNspSize(plan.header, plan.entries);
  return plan;
}

void RebuildNsp(const InputHandle& input, const NspPlan& plan, OutputWriter& writer, const CancelFlag* cancel_flag) {
  ReportProgress(writer);
  WriteOutput(writer, plan.header.bytes.data(), plan.header.bytes.size(), nullptr);
  for (const PlannedEntry& entry : plan.entries) WritePlannedEntry(input, entry, writer, cancel_flag);
  if (writer.progress.done != plan.size) ThrowConversionError("The completed NSP has the wrong size", Corrupt);
}

}  // namespace zorva
