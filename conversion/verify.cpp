/*
 * Verification runs a conversion's steps in the same order, but the rebuilt NSP goes into a
 * discarding writer, so the same checks and errors arise without any output.
 */
#include "conversion/verify.h"

#include "conversion/nsz_input.h"
#include "engine/nsp_rebuild.h"
#include "engine/output_writer.h"
#include "storage/paths.h"

namespace zorva {

void VerifyNsz(const std::string& input_path, const ProgressCallback& progress_callback,
               const CancelFlag* cancel_flag) {
  CancelFlagScope cancel_scope(cancel_flag);
  ThrowIfCancelled(cancel_flag);
  const OpenedNsz opened = OpenNszInput(MakeAbsolutePath(input_path), cancel_flag);
  const NspPlan plan = PlanNsp(opened.input, opened.size, cancel_flag);
  OutputWriter discard(kDiscardOutput, progress_callback, cancel_flag, plan.size);
  RebuildNsp(opened.input, plan, discard, cancel_flag);
  // The recheck comes after the rebuild, so a change to the input while it was being read is still
  // caught.
  RecheckNszInput(opened);
  ThrowIfCancelled(cancel_flag);
}

}  // namespace zorva
