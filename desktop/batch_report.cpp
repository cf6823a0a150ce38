#include "desktop/batch_report.h"

#include "text/display_text.h"
#include "text/text_format.h"

namespace zorva::desktop {
namespace {

bool IsProblem(const ItemResult& result) { return !result.nsp_created || result.source_kept; }

std::wstring OutcomeText(const ItemResult& result, const UiTexts& texts) {
  return result.source_kept ? SourceKeptText(result.delete_error_code, texts) : result.message;
}

// The NSP the batch saved last, the one the window's Open folder shows too; empty when none.
std::string LastSavedNsp(const Batch& batch) {
  for (auto result = batch.results.rbegin(); result != batch.results.rend(); ++result) {
    if (result->nsp_created) return result->output;
  }
  return {};
}

// Whether another item of the batch has the same file name, so the name alone cannot tell
// which file is meant.
bool NameRepeats(const Batch& batch, const std::string& source) {
  const std::wstring name = DisplayNameOf(source);
  for (const std::string& item : batch.items) {
    if (item != source && DisplayNameOf(item) == name) return true;
  }
  return false;
}

// The file's name, or its whole path (and so its folder) when the name repeats in the batch.
std::wstring NameLine(const Batch& batch, const ItemResult& result, bool right_to_left) {
  const std::wstring shown = NameRepeats(batch, result.source) ? DisplayTextWide(result.source)
                                                              : DisplayNameOf(result.source);
  return NameLineForRtl(shown, right_to_left);
}

}  // namespace

std::optional<std::wstring> BatchSummary(const Batch& batch, const UiTexts& texts) {
  if (batch.items.size() == 1) {
    // Without a result the item was cancelled and the status already says so.
    if (batch.results.size() != 1) return std::nullopt;
    const ItemResult& only = batch.results.front();
    if (only.source_deleted) return std::wstring(texts.done) + L". " + texts.source_deleted;
    return OutcomeText(only, texts);
  }
  if (batch.items.size() < 2) return std::nullopt;
  std::wstring summary = std::wstring(texts.saved) + L": " + std::to_wstring(batch.saved) + L" \u00B7 " +
                         texts.failed + L": " + std::to_wstring(batch.failed);
  const std::uint64_t not_reached = batch.items.size() - batch.index;
  if (not_reached != 0) summary += L" \u00B7 " + std::wstring(texts.not_processed) + L": " + std::to_wstring(not_reached);
  if (batch.kept != 0) summary += L"\n" + std::wstring(texts.sources_kept) + L": " + std::to_wstring(batch.kept);
  return summary;
}

BatchReport ReportFor(const Batch& batch, const UiTexts& texts, bool right_to_left) {
  BatchReport report;
  const std::uint64_t problems = batch.failed + batch.kept;
  if (problems == 0) return report;
  if (problems == 1) {
    for (const ItemResult& result : batch.results) {
      if (!IsProblem(result)) continue;
      report.text = NameLine(batch, result, right_to_left) + L"\n\n" + OutcomeText(result, texts);
      report.entries = 1;
      if (result.source_kept) {
        report.kind = BatchReport::Kind::OneKeptSource;
        report.title = texts.nsp_created_source_kept;
        report.nsp = result.output;
      } else {
        report.kind = BatchReport::Kind::OneFailure;
        report.title = texts.conversion_error;
        report.has_failures = true;
        report.nsp = LastSavedNsp(batch);
      }
      return report;
    }
    return report;
  }

  report.kind = BatchReport::Kind::List;
  for (const ItemResult& result : batch.results) {
    if (!IsProblem(result)) continue;
    if (report.entries != 0) report.text += L"\n\n";
    report.text += NameLine(batch, result, right_to_left) + L"\n" + OutcomeText(result, texts);
    ++report.entries;
  }
  report.has_failures = batch.failed != 0;
  report.title = report.has_failures ? texts.conversion_error : texts.completed_with_warnings;
  report.nsp = LastSavedNsp(batch);
  return report;
}

}  // namespace zorva::desktop
