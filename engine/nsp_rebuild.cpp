/*
 * Plans an NSP from the container, then rebuilds it by writing the planned header and each entry
 * in table order through one OutputWriter. For the rebuild's duration, SecondCore attaches a
 * hashing pipeline only when none is attached and a second processor exists.
 */
#include "engine/nsp_rebuild.h"

#include <optional>

#include "base/conversion_error.h"
#include "engine/hash_pipeline.h"
#include "engine/planned_entry_writer.h"

namespace zorva {

NspPlan PlanNsp(const InputHandle& input, std::uint64_t container_size, const CancelFlag* cancel_flag) {
  return ReadContainer(input, container_size, cancel_flag);
}

namespace {

// Attaches a hashing thread to the writer for one rebuild, when a second processor is there.
class SecondCore {
 public:
  SecondCore(OutputWriter& writer, const CancelFlag* cancel_flag) : writer_(writer) {
    // An already attached pipeline is left as it is, and the destructor then leaves it attached.
    if (writer.hashing != nullptr || !SecondProcessorAvailable()) return;
    pipeline_.emplace(cancel_flag);
    writer.hashing = &*pipeline_;
  }
  ~SecondCore() {
    // Detached in the body, before pipeline_ is destroyed, so the writer never points at a
    // destroyed pipeline.
    if (pipeline_) writer_.hashing = nullptr;
  }
  SecondCore(const SecondCore&) = delete;
  SecondCore& operator=(const SecondCore&) = delete;

 private:
  OutputWriter& writer_;
  std::optional<HashPipeline> pipeline_;
};

}  // namespace

void RebuildNsp(const InputHandle& input, const NspPlan& plan, OutputWriter& writer, const CancelFlag* cancel_flag) {
  const SecondCore second_core(writer, cancel_flag);
  ReportProgress(writer);
  // Null hash: the header is in no entry's digest.
  WriteOutput(writer, plan.header.bytes.data(), plan.header.bytes.size(), nullptr);
  for (const PlannedEntry& entry : plan.entries) {
    WritePlannedEntry(input, entry, plan.OutputName(entry), writer, cancel_flag);
  }
  // WriteOutput already refuses to pass the total, so this catches an NSP that ended short.
  if (writer.progress.done != plan.size) ThrowConversionError("The completed NSP has the wrong size", Corrupt);
}

}  // namespace zorva
