/*
 * Holds the window's state machine: phase_ records where the window is, and each public call
 * checks that it may run in that phase. The view calls Select or AddFiles, then StartBatch, then
 * BeginItem for each item, and hands the worker's outcome to OnWorkerFinished, whose answer says
 * what comes next. A location problem pauses the batch in AwaitingFolder until UseOutputFolder or
 * NoOutputFolder is called. Shown derives everything displayed from the phase, the batch, the
 * selection and the channel's progress, while unexpected_failure_ keeps an error in the status
 * line even when later outcomes arrive.
 */
#include "desktop/controller.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "text/display_text.h"
#include "text/text_format.h"

namespace zorva::desktop {
namespace {

// The default subtitle, kept whenever neither a batch position nor a single file's size applies.
constexpr const wchar_t* kDirectionSubtitle = L"NSZ  \u2192  NSP";
constexpr const wchar_t* kSizePrefix = L"NSZ  \u00B7  ";
// While the worker runs the bar never reaches the end, which is kept for a finished save.
constexpr double kRunningFractionCap = 0.99;

// A call the view makes only in certain phases; any other is a broken invariant of the view.
void Require(bool allowed, const char* what) {
  // Throwing std::logic_error turns a call made in the wrong phase into an error instead of a
  // silent state change.
  if (!allowed) throw std::logic_error(what);
}

}  // namespace

// The status starts as the same hint that Select restores for a new selection.
Controller::Controller(Language language)
    : language_(language),
      texts_(&TextsFor(language)),
      right_to_left_(IsRightToLeft(language)),
      status_text_(texts_->saved_alongside) {}

bool Controller::WorkerRunning() const noexcept {
  // In each of these phases a worker is in flight and its outcome has not yet been handed back.
  return phase_ == Phase::Converting || phase_ == Phase::Cancelling || phase_ == Phase::Closing;
}

bool Controller::BatchRunning() const noexcept {
  // A batch runs from StartBatch until it reaches Finished, or until an unexpected failure between
  // items returns it to Ready.
  return phase_ == Phase::BetweenItems || phase_ == Phase::AwaitingFolder || WorkerRunning();
}

bool Controller::WindowClosing() const noexcept { return phase_ == Phase::Closing || phase_ == Phase::Closed; }

bool Controller::CanChooseFiles() const noexcept {
  // Files may be chosen only while no batch runs and the window is not closing.
  return phase_ == Phase::Idle || phase_ == Phase::Ready || phase_ == Phase::Finished;
}

// A batch that saved something offers the folder of its last NSP.
bool Controller::ShowsSave() const noexcept { return phase_ == Phase::Finished && batch_.saved != 0; }

PrimaryAction Controller::primary_action() const noexcept {
  // Cancel takes precedence, so a running worker can always be stopped from the button.
  if (WorkerRunning()) return PrimaryAction::Cancel;
  if (ShowsSave()) return PrimaryAction::OpenFolder;
  return selection_.empty() ? PrimaryAction::ChooseFiles : PrimaryAction::Convert;
}

WindowState Controller::Shown() const {
  const UiTexts& texts = *texts_;
  WindowState shown;

  // The file card names the item being converted while a batch runs.
  const bool in_batch = BatchRunning();
  const std::vector<std::string>& files = selection_.files();
  shown.file_title = texts.choose_nsz_files;
  shown.file_subtitle = kDirectionSubtitle;
  if (!current_source_.empty()) {
    // Outside a batch, two or more files show a count; during a batch the current item's name is
    // shown.
    if (files.size() >= 2 && !in_batch) {
      shown.file_title = std::wstring(texts.selected_files) + L": " + std::to_wstring(files.size());
    } else {
      shown.file_title = DisplayNameOf(current_source_);
    }
    if (in_batch) {
      // index is zero-based, so the first of 3 items reads file 1 / 3.
      shown.file_subtitle = std::wstring(texts.file) + L" " + std::to_wstring(batch_.index + 1) + L" / " +
                            std::to_wstring(batch_.items.size());
    } else if (files.size() == 1) {
      shown.file_subtitle = kSizePrefix + FormatSize(selection_.single_file_size(), kRoundNearest, language_);
    }
    shown.file_tooltip = DisplayTextWide(current_source_);
  }

  // While the size is unknown ("Preparing file…") or after a cancel request ("Cancelling…") the
  // status text is shown; otherwise the live stage.
  const Progress progress = channel_.progress();
  const bool live = phase_ == Phase::Converting;
  // A total of zero means the size is not yet known, so the status text is shown instead.
  if (live && progress.total != 0) {
    if (progress.stage == zorva::Finishing) {
      shown.status_line = texts.finishing;
    } else {
      // The sizes are isolated so that right-to-left text keeps the done / total pair in order.
      shown.status_line = std::wstring(texts.converting) + L"  " +
                          IsolateForRtl(FormatSize(progress.done, kRoundNearest, language_) + L" / " +
                                            FormatSize(progress.total, kRoundNearest, language_),
                                        right_to_left_);
    }
  } else {
    shown.status_line = status_text_;
  }
  shown.status_kind = status_kind_;

  // Done and total may come from neighbouring reports, so the fraction is clamped. An ended
  // batch that saved something shows a full bar, in the success colour only when nothing failed.
  shown.progress_saved = ShowsSave() && batch_.failed == 0;
  shown.progress_partial = ShowsSave() && batch_.failed != 0;
  if (ShowsSave()) {
    shown.progress_fraction = 1.0;
  } else if (progress.total != 0) {
    // For example, done 600 with total 400 from mismatched reports would give 1.5 and is shown as
    // 1.0; while running, the value is capped again at 0.99.
    shown.progress_fraction =
        std::min(static_cast<double>(progress.done) / static_cast<double>(progress.total), 1.0);
  }
  if (WorkerRunning()) {
    shown.progress_fraction = std::min(shown.progress_fraction, kRunningFractionCap);
    // With no total yet, the bar pulses instead of showing a fraction.
    shown.progress_pulses = live && progress.total == 0;
  }

  shown.choosing_allowed = CanChooseFiles();
  shown.primary_action = primary_action();
  shown.primary_cancels = WorkerRunning();
  switch (shown.primary_action) {
    case PrimaryAction::Cancel:
      shown.primary_label = texts.cancel;
      // Once a cancel or close is pending, the button stays disabled.
      shown.primary_enabled = phase_ == Phase::Converting;
      break;
    case PrimaryAction::OpenFolder:
      shown.primary_label = texts.open_folder;
      shown.primary_enabled = true;
      break;
    case PrimaryAction::Convert:
    case PrimaryAction::ChooseFiles:
      // Both actions share the convert label, and the button is disabled while nothing is
      // selected.
      shown.primary_label = texts.convert;
      shown.primary_enabled = phase_ != Phase::Closed && !selection_.empty();
      break;
  }
  return shown;
}

bool Controller::Select(const std::vector<std::string>& files) {
  // A refused phase, or a list that Replace rejects, leaves everything as it was.
  if (!CanChooseFiles() || !selection_.Replace(files)) return false;
  phase_ = Phase::Ready;
  current_source_ = selection_.files().front();
  // A new selection forgets the previous output and any folder chosen after a location problem, so
  // the next batch starts with no output folder.
  last_output_.clear();
  output_folder_.clear();
  unexpected_failure_ = false;
  status_kind_ = StatusKind::Neutral;
  status_text_ = texts_->saved_alongside;
  channel_.ClearProgress();
  return true;
}

bool Controller::AddFiles(const std::vector<std::string>& files) {
  // Outside Ready, or with nothing to add, this is a plain replacement; otherwise the joined list
  // goes through Select like any other.
  if (phase_ != Phase::Ready || files.empty()) return Select(files);
  std::vector<std::string> joined = selection_.files();
  joined.insert(joined.end(), files.begin(), files.end());
  return Select(joined);
}

void Controller::ShowError(std::wstring text) {
  status_kind_ = StatusKind::Error;
  status_text_ = std::move(text);
}

void Controller::OnUnexpectedFailure() {
  ShowError(texts_->err_unexpected);
  // The worker's outcome, still to come, must not replace the error.
  if (WorkerRunning()) unexpected_failure_ = true;
  switch (phase_) {
    case Phase::Converting:
      // The worker's outcome still arrives and ends the batch as a cancellation would.
      phase_ = Phase::Cancelling;
      channel_.RequestCancel();
      break;
    case Phase::Cancelling:
    case Phase::Closing:
      channel_.RequestCancel();
      break;
    case Phase::BetweenItems:
    case Phase::AwaitingFolder:
      // No worker runs between items, so the batch is stopped at once and the window returns to
      // Ready without a report.
      batch_.stopped = true;
      location_problem_.reset();
      phase_ = Phase::Ready;
      break;
    case Phase::Idle:
    case Phase::Ready:
    case Phase::Finished:
    case Phase::Closed:
      break;
  }
}

bool Controller::StartBatch(bool delete_sources) {
  // Convert is the primary action only with a non-empty selection and no worker, and
  // CanChooseFiles also rules out a waiting or closing batch.
  if (primary_action() != PrimaryAction::Convert || !CanChooseFiles()) return false;
  batch_.Start(selection_.files(), delete_sources);
  unexpected_failure_ = false;
  phase_ = Phase::BetweenItems;
  return true;
}

WorkerOrder Controller::BeginItem() {
  Require(phase_ == Phase::BetweenItems && !batch_.stopped && batch_.index < batch_.items.size(),
              "No batch item to start");
  // The order carries its own copies of the source, folder and delete flag, so the worker never
  // reads controller state.
  WorkerOrder order{batch_.items[batch_.index], output_folder_, batch_.delete_sources};
  std::wstring preparing = texts_->preparing;
  current_source_ = order.source;
  status_kind_ = StatusKind::Neutral;
  status_text_ = std::move(preparing);
  channel_.Reset();
  phase_ = Phase::Converting;
  return order;
}

void Controller::RequestCancel() {
  // Only a running conversion can be cancelled; repeated requests are ignored.
  if (phase_ != Phase::Converting) return;
  channel_.RequestCancel();
  status_text_ = texts_->cancelling;
  phase_ = Phase::Cancelling;
}

AfterItem Controller::OnWorkerFinished(ItemResult result, ItemStatus status) {
  Require(WorkerRunning(), "No worker is running");
  // A cancel that came while the item was already ending lets it count but stops the rest.
  const bool stop_asked = phase_ != Phase::Converting;
  // A worker that left no message gets a default: the done text if the NSP was created, otherwise
  // the memory error text.
  if (result.message.empty()) result.message = result.nsp_created ? texts_->done : texts_->err_memory;
  if (!unexpected_failure_) status_text_ = result.message;
  // A close was waiting for this worker, so nothing is recorded and the window may now be
  // destroyed.
  if (phase_ == Phase::Closing) {
    phase_ = Phase::Closed;
    return AfterItem::DestroyWindow;
  }

  switch (status) {
    case ItemStatus::Cancelled:
      // The item is not recorded: it counts as not processed.
      if (!unexpected_failure_) status_text_ = texts_->cancelled;
      StopBatch();
      return AfterItem::ReportBatch;
    case ItemStatus::LocationProblem:
      // After a cancel, a location problem is recorded as an ordinary failure instead of offering
      // a folder.
      if (stop_asked) break;
      // The result is held without being recorded, so the same index can run again.
      location_problem_ = std::move(result);
      channel_.ClearProgress();
      phase_ = Phase::AwaitingFolder;
      return AfterItem::OfferFolder;
    case ItemStatus::Succeeded:
    case ItemStatus::Failed:
    default:
      if (result.nsp_created) last_output_ = result.output;
      break;
  }
  batch_.Record(std::move(result));
  if (stop_asked) {
    StopBatch();
    return AfterItem::ReportBatch;
  }
  // Once every item has an outcome, the batch ends normally.
  if (batch_.stopped || batch_.index >= batch_.items.size()) {
    FinishBatch();
    return AfterItem::ReportBatch;
  }
  phase_ = Phase::BetweenItems;
  return AfterItem::StartNext;
}

void Controller::UseOutputFolder(std::string folder) {
  Require(phase_ == Phase::AwaitingFolder, "No folder was offered");
  // The batch's index has not moved: the same item runs again, now into the folder.
  output_folder_ = std::move(folder);
  location_problem_.reset();
  phase_ = Phase::BetweenItems;
}

void Controller::NoOutputFolder(NoFolder reason) {
  Require(phase_ == Phase::AwaitingFolder && location_problem_.has_value(), "No folder was offered");
  status_text_ = reason == NoFolder::Declined ? texts_->no_folder : texts_->err_folder_chooser;
  ItemResult result = std::move(*location_problem_);
  location_problem_.reset();
  // The reason goes on a new line after the item's own message, so the report shows both.
  result.message += L"\n" + status_text_;
  batch_.Record(std::move(result));
  StopBatch();
}

BatchReport Controller::Report() const { return ReportFor(batch_, *texts_, right_to_left_); }

void Controller::StopBatch() {
  // Stopping leaves the remaining items counted as not processed, since BatchSummary counts them
  // from index.
  batch_.stopped = true;
  FinishBatch();
}

void Controller::FinishBatch() {
  phase_ = Phase::Finished;
  if (unexpected_failure_) return;  // the error stays in the status line, in the error colour
  // Failures outrank kept sources, which outrank saves; for example, one failure and one kept
  // source show as an error.
  status_kind_ = batch_.failed != 0  ? StatusKind::Error
                 : batch_.kept != 0  ? StatusKind::Warning
                 : batch_.saved != 0 ? StatusKind::Success
                                     : StatusKind::Neutral;
  // A nullopt summary, as for a cancelled single item, leaves the current status text in place.
  if (std::optional<std::wstring> summary = BatchSummary(batch_, *texts_)) status_text_ = std::move(*summary);
}

CloseAnswer Controller::RequestClose(bool dialog_open) {
  if (dialog_open) return CloseAnswer::Refuse;
  if (phase_ == Phase::Closing) return CloseAnswer::WaitForWorker;
  if (!WorkerRunning()) return CloseAnswer::Close;
  // With a worker running, the close becomes a cancel, and the window goes only once
  // OnWorkerFinished returns DestroyWindow.
  channel_.RequestCancel();
  status_text_ = texts_->cancelling;
  phase_ = Phase::Closing;
  return CloseAnswer::WaitForWorker;
}

void Controller::WindowDestroyed() noexcept {
  // After destruction any worker is asked to stop, and a held location problem is dropped.
  channel_.RequestCancel();
  location_problem_.reset();
  phase_ = Phase::Closed;
}

}  // namespace zorva::desktop
