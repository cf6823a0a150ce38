#include "desktop/worker.h"

#include <pthread.h>

#include <utility>

#include "conversion/conversion_driver.h"
#include "conversion/output_path.h"
#include "text/conversion_outcome.h"

namespace zorva::desktop {
namespace {

ProgressCallback ProgressInto(WorkerChannel* channel) {
  return [channel](Progress report) { channel->Report(report); };
}

ItemStatus StatusOf(OutcomeStatus status) {
  switch (status) {
    case OutcomeStatus::Converted:
    case OutcomeStatus::SourceKept: return ItemStatus::Succeeded;
    case OutcomeStatus::Cancelled: return ItemStatus::Cancelled;
    case OutcomeStatus::LocationProblem: return ItemStatus::LocationProblem;
    case OutcomeStatus::Failed: break;
  }
  return ItemStatus::Failed;
}

}  // namespace

void RunWorker(WorkerChannel* channel, Language language, std::string source, std::string output_folder,
               bool delete_sources) noexcept {
  std::function<ConversionResult()> convert;
  try {
    convert = [&] {
      return ConvertNszToNsp(source, RequestedOutputPath(source, output_folder), ProgressInto(channel),
                             channel->cancel_flag(), true, delete_sources);
    };
  } catch (...) {
    channel->Finish(ItemResult{}, ItemStatus::Failed);  // out of memory before starting: said by the main loop
    return;
  }
  RunWorkerOn(channel, language, convert, delete_sources);
}

void RunWorkerOn(WorkerChannel* channel, Language language, const std::function<ConversionResult()>& convert,
                 bool delete_sources) noexcept {
  // Named so that debuggers and process listings tell it from the toolkit's threads.
  ::pthread_setname_np(::pthread_self(), "zorva-worker");
  // Nothing below may allocate outside the try block: this function cannot throw, so a failed
  // allocation there would end the process. Whatever cannot be said for lack of memory is left
  // empty and said by the main loop (Controller::OnWorkerFinished).
  ItemResult result;
  ItemStatus status = ItemStatus::Failed;
  try {
    ConversionOutcome outcome = RunConversion(convert, delete_sources, language);
    status = StatusOf(outcome.status);
    if (outcome.Published()) {
      ConversionResult& converted = outcome.result;
      result.nsp_created = true;
      result.source_deleted = converted.source_removed;
      result.source_kept = outcome.status == OutcomeStatus::SourceKept;
      result.delete_error_code = converted.source_removal_code;
      // The NSP exists, and its source may be gone: a name that cannot be composed only costs
      // the name in the message, never the success.
      try {
        result.message = WindowLine(outcome, language);
      } catch (...) {
        result.message.clear();
      }
      result.output = std::move(converted.published_path);  // moved, not copied: cannot fail
    } else {
      result.message = std::move(outcome.reason);
    }
  } catch (...) {
    // Only RunConversion storing its memory text can get here; the result is still empty.
    status = ItemStatus::Failed;
  }
  channel->Finish(std::move(result), status);
}

}  // namespace zorva::desktop
