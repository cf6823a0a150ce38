#include "desktop/worker.h"

#include <pthread.h>

#include <stdexcept>
#include <utility>

#include "base/conversion_error.h"
#include "conversion/conversion_driver.h"
#include "conversion/output_path.h"
#include "text/conversion_outcome.h"
#include "text/display_text.h"
#include "text/wide_text.h"

namespace zorva::desktop {
namespace {

ProgressCallback ProgressInto(WorkerChannel* channel) {
  return [channel](Progress report) { channel->Report(report); };
}

struct BytePaths {
  std::string source;
  std::string requested;  // the source's name with ".nsp", in the output folder or beside the source
};

// The window's wide paths as the bytes the conversion takes. A path that cannot be converted is
// reported like any failure outside the conversion itself: as unexpected.
BytePaths ToBytePaths(const std::wstring& source, const std::wstring& output_folder) {
  try {
    BytePaths paths;
    paths.source = WidePathToBytes(source);
    paths.requested =
        RequestedOutputPath(paths.source, output_folder.empty() ? std::string() : WidePathToBytes(output_folder));
    return paths;
  } catch (const ConversionError&) {
    throw std::runtime_error("The output path cannot be formed");
  }
}

// The published path as the window's wide path. It is not UTF-8 only when the output folder's
// real path is not; the NSP exists all the same, so its display text stands in.
std::wstring WideOutputPath(const std::string& published) {
  try {
    return BytesToWidePath(published);
  } catch (const ConversionError&) {
    return DisplayTextWide(published);
  }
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

void RunWorker(WorkerChannel* channel, Language language, std::wstring source, std::wstring output_folder,
               bool delete_sources) noexcept {
  // Named so that debuggers and process listings tell it from the toolkit's threads.
  ::pthread_setname_np(::pthread_self(), "zorva-worker");
  ItemResult result;
  ItemStatus status = ItemStatus::Failed;
  try {
    const ConversionOutcome outcome = RunConversion(
        [&] {
          const BytePaths paths = ToBytePaths(source, output_folder);
          return ConvertNszToNsp(paths.source, paths.requested, ProgressInto(channel), channel->cancel_flag(), true,
                                 delete_sources);
        },
        delete_sources, language);
    status = StatusOf(outcome.status);
    if (outcome.Published()) {
      const ConversionResult& converted = outcome.result;
      result.nsp_created = true;
      result.output = WideOutputPath(converted.published_path);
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
