#include "desktop/results_report.h"

#include <string>

#include "desktop/message_dialog.h"
#include "desktop/open_folder.h"
#include "desktop/render_state.h"
#include "text/text_format.h"
#include "text/wide_text.h"

namespace zorva::desktop {
namespace {

bool IsProblem(const ItemResult& result) { return !result.nsp_created || result.source_kept; }

std::wstring OutcomeText(const App& app, const ItemResult& result) {
  return result.source_kept ? SourceKeptText(result.delete_error_code, *app.texts) : result.message;
}

std::wstring NameLine(const App& app, const ItemResult& result) {
  return IsolateForRtl(DisplayNameOf(WidePathToBytes(result.source)), app.right_to_left);
}

void SetStatusSummary(App& app) {
  const Batch& batch = app.batch;
  const UiTexts& texts = *app.texts;
  if (batch.items.size() == 1) {
    // Without a result the item was cancelled and the status already says so.
    if (batch.results.size() != 1) return;
    const ItemResult& only = batch.results.front();
    app.status_text = OutcomeText(app, only);
    if (only.source_deleted) app.status_text = std::wstring(texts.done) + L". " + texts.source_deleted;
    return;
  }
  if (batch.items.size() < 2) return;
  std::wstring summary = std::wstring(texts.saved) + L": " + std::to_wstring(batch.saved) + L" \u00B7 " +
                         texts.failed + L": " + std::to_wstring(batch.failed);
  const std::uint64_t not_reached = batch.items.size() - batch.index;
  if (not_reached != 0) summary += L" \u00B7 " + std::wstring(texts.not_processed) + L": " + std::to_wstring(not_reached);
  if (batch.kept != 0) summary += L"\n" + std::wstring(texts.sources_kept) + L": " + std::to_wstring(batch.kept);
  app.status_text = std::move(summary);
}

void ReportOneProblem(App& app, const ItemResult& problem) {
  const UiTexts& texts = *app.texts;
  const std::wstring text = NameLine(app, problem) + L"\n\n" + OutcomeText(app, problem);
  if (problem.source_kept) {
    if (ShowMessage(app, texts.nsp_created_source_kept, text, GTK_MESSAGE_WARNING, texts.open_folder, texts.close) ==
        GTK_RESPONSE_ACCEPT) {
      OpenFolder(app, problem.output);
    }
  } else {
    ShowMessage(app, texts.conversion_error, text, GTK_MESSAGE_ERROR, nullptr, nullptr);
  }
}

}  // namespace

void ReportBatch(App& app) {
  SetStatusSummary(app);
  RenderState(app);

  const Batch& batch = app.batch;
  const std::uint64_t problems = batch.failed + batch.kept;
  if (problems == 0) return;
  if (problems == 1) {
    for (const ItemResult& result : batch.results) {
      if (IsProblem(result)) {
        // A copy: the dialog runs a nested main loop, and the batch is not ours to pin.
        const ItemResult problem = result;
        ReportOneProblem(app, problem);
        return;
      }
    }
    return;
  }

  std::wstring body;
  std::size_t entries = 0;
  for (const ItemResult& result : batch.results) {
    if (!IsProblem(result)) continue;
    if (entries != 0) body += L"\n\n";
    body += NameLine(app, result) + L"\n" + OutcomeText(app, result);
    ++entries;
  }
  const bool has_failures = batch.failed != 0;
  ShowResultsDialog(app, has_failures ? app.texts->conversion_error : app.texts->completed_with_warnings, body, entries,
                    has_failures);
}

}  // namespace zorva::desktop
