// The desktop window's logic, free of the toolkit: the selection, the batch and its worker
// hand-over, the output folder, the status line, and what each part of the window shows and
// does in every phase. The view (App and its handlers) renders Shown(), runs the dialogs and the
// worker thread, and turns the toolkit's events into the calls below.
//
// Threads: the main loop only. The worker shares nothing with it but the channel.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktop/batch.h"
#include "desktop/batch_report.h"
#include "desktop/selection.h"
#include "desktop/worker_channel.h"
#include "text/localization.h"

namespace zorva::desktop {

// Where the window is; exactly one at a time.
enum class Phase {
  Idle,            // nothing selected
  Ready,           // files selected; Convert starts a batch over them
  BetweenItems,    // a batch runs and its current item is about to start
  Converting,      // a worker converts the batch's current item
  Cancelling,      // the same, after the worker was asked to stop
  AwaitingFolder,  // the current item could not be written where it was asked; another folder is offered
  Finished,        // the batch ended and its outcome is shown
  Closing,         // the window was asked to close during a conversion; it goes once the worker stops
  Closed,          // the window is destroyed: nothing may touch a widget any more
};

// The emphasis of the status line.
enum class StatusKind { Neutral, Success, Warning, Error };

// What the primary button does when clicked.
enum class PrimaryAction { ChooseFiles, Convert, Cancel, OpenFolder };

// Everything the main window shows, as data.
struct WindowState {
  std::wstring file_title;
  std::wstring file_subtitle;
  std::wstring file_tooltip;  // the current source's full path as DisplayText; empty: no tooltip
  std::wstring status_line;
  StatusKind status_kind = StatusKind::Neutral;
  bool progress_pulses = false;    // the size is not known yet: the bar moves instead
  double progress_fraction = 0.0;  // when it does not pulse
  bool progress_saved = false;     // the bar in the success colour
  bool choosing_allowed = false;   // the pick button and the delete-sources check
  PrimaryAction primary_action = PrimaryAction::ChooseFiles;
  std::wstring primary_label;
  bool primary_enabled = false;
  bool primary_cancels = false;  // styled as the cancel action
  // The batch ended with saves and failures: the bar is full, but not in the success colour.
  bool progress_partial = false;
};

// What a conversion worker is to do.
struct WorkerOrder {
  std::string source;         // path bytes
  std::string output_folder;  // path bytes; empty: beside the source
  bool delete_sources = false;
};

// What the view does after a worker's outcome has been taken.
enum class AfterItem {
  StartNext,      // launch the batch's current item
  OfferFolder,    // offer another output folder for the same item
  ReportBatch,    // the batch ended: render and show Report()
  DestroyWindow,  // a close was waiting for the worker; no report
};

// Why no other output folder came after the offer.
enum class NoFolder {
  Declined,       // the offer or the folder chooser was dismissed
  ChooserFailed,  // the chooser could not open or gave no usable folder
};

// The answer to a request to close the window.
enum class CloseAnswer {
  Close,          // nothing runs: the window may go
  Refuse,         // a dialog is up
  WaitForWorker,  // the conversion is being stopped; the window goes when the worker has ended
};

class Controller {
 public:
  explicit Controller(Language language = Language::English);
  Controller(const Controller&) = delete;
  Controller& operator=(const Controller&) = delete;

  Language language() const noexcept { return language_; }
  const UiTexts& texts() const noexcept { return *texts_; }
  bool right_to_left() const noexcept { return right_to_left_; }

  Phase phase() const noexcept { return phase_; }
  // Converting, Cancelling or Closing: a worker thread exists and will hand over an outcome.
  bool WorkerRunning() const noexcept;
  // Closing or Closed: no dialog may open and no failure is reported any more.
  bool WindowClosing() const noexcept;
  // From Convert until the batch has ended, whatever the worker is doing.
  bool BatchRunning() const noexcept;
  // Idle, Ready or Finished: the selection and the delete-sources choice may change.
  bool CanChooseFiles() const noexcept;

  // Paths are bytes, as the system calls take them; Shown() and Report() make them readable.
  const std::vector<std::string>& selection() const noexcept { return selection_.files(); }
  // The first selected file; during and after a batch, the item converted last.
  const std::string& current_source() const noexcept { return current_source_; }
  const std::string& output_folder() const noexcept { return output_folder_; }  // empty: beside each source
  const std::string& last_output() const noexcept { return last_output_; }      // what Open folder shows
  const std::wstring& status_text() const noexcept { return status_text_; }
  StatusKind status_kind() const noexcept { return status_kind_; }
  const Batch& batch() const noexcept { return batch_; }
  WorkerChannel& channel() noexcept { return channel_; }
  const WorkerChannel& channel() const noexcept { return channel_; }

  WindowState Shown() const;
  PrimaryAction primary_action() const noexcept;

  // A new selection (each file once, see Selection::Replace), when choosing is allowed and
  // `files` is not empty: drops the output folder, the last output, the outcome and the
  // progress. Returns whether the selection changed.
  bool Select(const std::vector<std::string>& files);
  // Files opened from outside the window (the file manager, a drop): while a selection waits
  // for Convert they join it, each file still once; otherwise they become the selection. During
  // a batch nothing changes and false is returned: the view tells the user to open them again
  // once the batch has ended, since a batch's items are fixed when it starts.
  bool AddFiles(const std::vector<std::string>& files);

  // Shows `text` as an error in the status line; nothing else changes.
  void ShowError(std::wstring text);
  // The reaction to a failure nobody expected: the error in the status line, and whatever runs
  // stops (a worker is asked to stop; a batch between items ends without a report).
  void OnUnexpectedFailure();

  // Convert: starts a batch over the selection (Ready, or Finished without a save). Returns false
  // and changes nothing otherwise.
  bool StartBatch(bool delete_sources);
  // BetweenItems to Converting: resets the channel and returns what the worker of the current
  // item is to do. Throws std::logic_error "No batch item to start" in any other phase.
  WorkerOrder BeginItem();
  // Converting to Cancelling: the worker stops at its next check. Nothing in other phases.
  void RequestCancel();
  // The outcome the worker of the current item handed over. Throws std::logic_error
  // "No worker is running" unless a worker runs. A worker that ran out of memory before it could
  // compose its message hands over none: a saved item then reads "Done", any other the memory
  // text. After an unexpected failure of the window the error stays in the status line.
  AfterItem OnWorkerFinished(ItemResult result, ItemStatus status);
  // After OfferFolder: the same item runs again, into `folder`, and so do the ones after it.
  void UseOutputFolder(std::string folder);
  // After OfferFolder: the item fails with the reason added to its message and the batch ends.
  void NoOutputFolder(NoFolder reason);
  // What the ended batch tells the user beyond the status line.
  BatchReport Report() const;

  CloseAnswer RequestClose(bool dialog_open);
  // The window is gone: everything stops and nothing is shown any more.
  void WindowDestroyed() noexcept;

 private:
  void FinishBatch();
  void StopBatch();
  bool ShowsSave() const noexcept;

  Language language_;
  const UiTexts* texts_;
  bool right_to_left_;

  Phase phase_ = Phase::Idle;
  Selection selection_;
  std::string current_source_;
  std::string output_folder_;
  std::string last_output_;
  std::wstring status_text_;
  StatusKind status_kind_ = StatusKind::Neutral;
  Batch batch_;
  std::optional<ItemResult> location_problem_;  // AwaitingFolder: the outcome that caused the offer
  bool unexpected_failure_ = false;  // the running batch was stopped by a failure of the window
  WorkerChannel channel_;
};

}  // namespace zorva::desktop
