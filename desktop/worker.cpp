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
  // Named so that debuggers and process listings tell it from the toolkit's threads.
  ::pthread_setname_np(::pthread_self(), "zorva-worker");
  ItemResult result;
  ItemStatus status = ItemStatus::Failed;
  try {
    const ConversionOutcome outcome = RunConversion(
        [&] {
          return ConvertNszToNsp(source, RequestedOutputPath(source, output_folder), ProgressInto(channel),
                                 channel->cancel_flag(), true, delete_sources);
        },
        delete_sources, language);
    status = StatusOf(outcome.status);
    if (outcome.Published()) {
      const ConversionResult& converted = outcome.result;
      result.nsp_created = true;
      result.output = converted.published_path;
      result.source_deleted = converted.source_removed;
      result.source_kept = outcome.status == OutcomeStatus::SourceKept;
      result.delete_error_code = converted.source_removal_code;
    }
    result.message = WindowLine(outcome, language);
  } catch (...) {
    result = ItemResult{};
    status = ItemStatus::Failed;
    result.message = TextsFor(language).err_memory;  // only storing the outcome can fail here
  }
  channel->Finish(std::move(result), status);
}

}  // namespace zorva::desktop
