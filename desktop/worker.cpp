#include "desktop/worker.h"

#include <pthread.h>

#include <new>
#include <stdexcept>
#include <utility>

#include "base/conversion_error.h"
#include "conversion/conversion_driver.h"
#include "conversion/output_path.h"
#include "storage/paths.h"
#include "text/text_format.h"

namespace zorva::desktop {
namespace {

ProgressCallback ProgressInto(WorkerChannel* channel) {
  return [channel](Progress report) { channel->Report(report); };
}

// The source's name with ".nsp", in the output folder or beside the source. A path that cannot
// be converted is reported like any failure outside the conversion itself: as unexpected.
std::wstring RequestedOutput(const std::wstring& source, const std::wstring& output_folder) {
  try {
    return Utf8ToPath(
        RequestedOutputPath(PathToUtf8(source), output_folder.empty() ? std::string() : PathToUtf8(output_folder)));
  } catch (const ConversionError&) {
    throw std::runtime_error("The output path cannot be formed");
  }
}

std::wstring SavedLine(Language language, const std::wstring& output) {
  const UiTexts& texts = TextsFor(language);
  try {
    return std::wstring(texts.done) + L": " + IsolateForRtl(DisplayNameOf(output), IsRightToLeft(language));
  } catch (...) {
    // The NSP exists; a name that cannot be shown must not turn the save into a failure.
    return texts.done;
  }
}

}  // namespace

void RunWorker(WorkerChannel* channel, Language language, std::wstring source, std::wstring output_folder,
               bool delete_sources) noexcept {
  // Named so that debuggers and process listings tell it from the toolkit's threads.
  ::pthread_setname_np(::pthread_self(), "zorva-worker");
  const UiTexts& texts = TextsFor(language);
  ItemResult result;
  ItemStatus status = ItemStatus::Failed;
  try {
    const std::wstring requested = RequestedOutput(source, output_folder);
    const ConversionResult converted =
        ConvertNszToNsp(source, requested, ProgressInto(channel), channel->cancel_flag(), true, delete_sources);
    result.nsp_created = true;
    result.output = converted.published_path;
    result.source_deleted = converted.source_removed;
    result.source_kept = delete_sources && !converted.source_removed;
    result.delete_error_code = converted.source_removal_code;
    result.message = SavedLine(language, result.output);
    status = ItemStatus::Succeeded;
  } catch (const Cancelled&) {
    result = ItemResult{};
    status = ItemStatus::Cancelled;
    result.message = texts.cancelled;
  } catch (const ConversionError& error) {
    result = ItemResult{};
    status = IsOutputLocationError(error) ? ItemStatus::LocationProblem : ItemStatus::Failed;
    try {
      result.message = ErrorLine(error, language);
    } catch (...) {
      result.message = texts.err_memory;  // composing the line is the only thing that can fail
    }
  } catch (const std::bad_alloc&) {
    result = ItemResult{};
    status = ItemStatus::Failed;
    result.message = texts.err_memory;
  } catch (...) {
    result = ItemResult{};
    status = ItemStatus::Failed;
    result.message = texts.err_unexpected;
  }
  channel->Finish(std::move(result), status);
}

}  // namespace zorva::desktop
