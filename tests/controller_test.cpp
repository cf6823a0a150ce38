// The window's logic without a toolkit: what each phase shows and allows, the selection, a
// batch from its first item to its report, cancellation, the offer of another folder, closing
// and failures nobody expected. Worker outcomes are handed over on this thread.
#include "desktop/controller.h"
#include "desktop/dropped_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/desktop/batch_script.h"
#include "tests/support/storage_test_util.h"

namespace zorva::desktop {
namespace {

using script::Games;
using script::Outcome;
using test::TempDir;

// kMiB is 2^20 and kGiB is 2^30 bytes. The sizes below are built from them, so each expected text
// such as "1.5 MB" or "7.4 GB" follows from binary units rounded to one decimal.
constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;
// 1.2 GB and 3.4 GB as FormatSize rounds them.
constexpr std::uint64_t kDone = kGiB * 12 / 10;
constexpr std::uint64_t kTotal = kGiB * 34 / 10;

// The English texts the controller shows. The expected rows compare against them directly, so a
// change to the controller's wording must be made here too.
const std::wstring kAlongside = L"NSP files will be saved alongside their source files.";
const std::wstring kArrow = L"NSZ  \u2192  NSP";
const std::wstring kUnexpected = L"An unexpected error stopped conversion. Restart the app and try again.";

// A file of `size` bytes that takes no room: only its size is ever read.
std::string SparseFile(const TempDir& dir, const std::string& name, std::uint64_t size) {
  // Only the file's length matters, so an empty file is written and then lengthened with truncate
  // instead of writing the bytes.
  const std::string path = dir / name;
  test::WriteFile(path, "");
  // This is EXPECT rather than ASSERT because the helper returns a value. A failed truncate is
  // reported but the test goes on with the path, and a later size check then fails. The size must
  // fit in off_t.
  EXPECT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0);
  return path;
}

// An ASCII path as the text the window shows of it.
std::wstring AsciiText(const std::string& ascii) { return std::wstring(ascii.begin(), ascii.end()); }

// Hands progress to the controller through its channel, the way the worker does. The stage
// defaults to Converting, so a call without a stage sets done and total during conversion.
void Report(Controller& controller, std::uint64_t done, std::uint64_t total, std::uint32_t stage = Converting) {
  Progress progress;
  progress.done = done;
  progress.total = total;
  progress.stage = stage;
  controller.channel().Report(progress);
}

// The outcome of an item whose output folder cannot take it.
ItemResult NotWritable(const Controller& controller) {
  // The message comes from the controller's own texts, so it is in the controller's language and
  // matches what the status line shows for a location problem.
  ItemResult result;
  result.message = controller.texts().err_folder_not_writable;
  return result;
}

// The phases, each reached the way the window reaches it.
void ToReady(Controller& c) { c.Select(Games(3)); }
// StartBatch(false) moves a Ready selection to BetweenItems. No worker runs until BeginItem.
void ToBetweenItems(Controller& c) {
  ToReady(c);
  c.StartBatch(false);
}
void ToConverting(Controller& c) {
  ToBetweenItems(c);
  c.BeginItem();
}
// Cancelling is reached only from Converting. RequestCancel does nothing in other phases, as the
// cancel test checks for AwaitingFolder.
void ToCancelling(Controller& c) {
  ToConverting(c);
  c.RequestCancel();
}
// A LocationProblem outcome does not record the item. It parks the batch in AwaitingFolder until
// UseOutputFolder or NoOutputFolder.
void ToAwaitingFolder(Controller& c) {
  ToConverting(c);
  c.OnWorkerFinished(NotWritable(c), ItemStatus::LocationProblem);
}
// Three items with two saves and one failure: the batch ends in Finished and the primary button
// opens the folder.
void ToFinishedWithSaves(Controller& c) { script::EndBatch(c, 3, {Outcome::Saved, Outcome::Failed, Outcome::Saved}); }
// Two failures and no save: Finished, with Convert offered again instead of Open folder.
void ToFinishedWithoutSaves(Controller& c) { script::EndBatch(c, 2, {Outcome::Failed, Outcome::Failed}); }
// RequestClose(false) means no dialog is open. During a conversion it answers WaitForWorker and
// moves to Closing.
void ToClosing(Controller& c) {
  ToConverting(c);
  c.RequestClose(false);
}
// WindowDestroyed during a conversion reaches Closed without waiting for the worker's outcome.
void ToClosed(Controller& c) {
  ToConverting(c);
  c.WindowDestroyed();
}

// Item 2 of 3 on the worker, nothing reported yet.
void ToSecondOfThree(Controller& c) {
  // The first item's Saved outcome leaves the batch in BetweenItems. BeginItem then hands item 2
  // to the worker with an empty channel, so the size is still unknown.
  ToConverting(c);
  script::Finish(c, Outcome::Saved);
  c.BeginItem();
}

// Compares field by field so a failure names the field that differs. progress_fraction uses
// EXPECT_DOUBLE_EQ because the expected fraction is computed in floating point. Rows that list
// only thirteen values leave progress_partial at WindowState's default.
void ExpectShown(const WindowState& shown, const WindowState& want) {
  EXPECT_EQ(shown.file_title, want.file_title);
  EXPECT_EQ(shown.file_subtitle, want.file_subtitle);
  EXPECT_EQ(shown.file_tooltip, want.file_tooltip);
  EXPECT_EQ(shown.status_line, want.status_line);
  EXPECT_EQ(shown.status_kind, want.status_kind);
  EXPECT_EQ(shown.progress_pulses, want.progress_pulses);
  EXPECT_DOUBLE_EQ(shown.progress_fraction, want.progress_fraction);
  EXPECT_EQ(shown.progress_saved, want.progress_saved);
  EXPECT_EQ(shown.choosing_allowed, want.choosing_allowed);
  EXPECT_EQ(shown.primary_action, want.primary_action);
  EXPECT_EQ(shown.primary_label, want.primary_label);
  EXPECT_EQ(shown.primary_enabled, want.primary_enabled);
  EXPECT_EQ(shown.primary_cancels, want.primary_cancels);
  EXPECT_EQ(shown.progress_partial, want.progress_partial);
}

TEST(ControllerShows, EveryMomentOfARunWithItsTextsBarAndButtons) {
  TempDir dir;
  // A 7.4 GiB sparse file, so the one-file subtitle shows a real size read from disk while the
  // test uses no disk space.
  const std::string big = SparseFile(dir, "Game.nsz", kGiB * 74 / 10);
  // The fraction the bar should show after Report(kDone, kTotal): 1288490188 / 3650722201, about
  // 0.353. It is computed the same way the controller would divide, so it compares exactly.
  const double converting_fraction = static_cast<double>(kDone) / static_cast<double>(kTotal);
  const std::wstring game1 = L"/games/Game1.nsz";
  const std::wstring game2 = L"/games/Game2.nsz";
  struct Row {
    const char* moment;
    std::function<void(Controller&)> set_up;
    WindowState want;
  };
  // Each row names a moment, reaches it on a fresh controller and lists every shown field. A
  // single-file selection reads its size into the subtitle, while several files show a count with
  // the conversion arrow.
  const Row rows[] = {
      {"start, nothing chosen", [](Controller&) {},
       {L"Choose NSZ files", kArrow, L"", kAlongside, StatusKind::Neutral, false, 0.0, false,
        true, PrimaryAction::ChooseFiles, L"_Convert to NSP", false, false}},
      {"one file chosen", [&](Controller& c) { c.Select({big}); },
       {L"Game.nsz", L"NSZ  \u00B7  7.4 GB", AsciiText(big), kAlongside, StatusKind::Neutral, false, 0.0, false, true,
        PrimaryAction::Convert, L"_Convert to NSP", true, false}},
      {"three files chosen", ToReady,
       {L"Selected files: 3", kArrow, game1, kAlongside, StatusKind::Neutral, false, 0.0, false, true,
        PrimaryAction::Convert, L"_Convert to NSP", true, false}},
      {"item 2 of 3 starting: the size is unknown, the bar pulses", ToSecondOfThree,
       {L"Game2.nsz", L"File 2 / 3", game2, L"Preparing file\u2026", StatusKind::Neutral, true, 0.0, false, false,
        PrimaryAction::Cancel, L"_Cancel", true, true}},
      {"item 2 converting",
       [](Controller& c) {
         ToSecondOfThree(c);
         // Once a size is known the bar stops pulsing. The fraction is done over total, and the
         // status adds both sizes formatted by FormatSize.
         Report(c, kDone, kTotal);
       },
       {L"Game2.nsz", L"File 2 / 3", game2, L"Converting\u2026  1.2 GB / 3.4 GB", StatusKind::Neutral, false,
        converting_fraction, false, false, PrimaryAction::Cancel, L"_Cancel", true, true}},
      {"all bytes written while the worker still runs: capped below full",
       [](Controller& c) {
         ToSecondOfThree(c);
         // Done equals total while the worker has not finished, so the bar holds at 0.99 instead
         // of 1.0. Only a finished batch fills it.
         Report(c, kTotal, kTotal);
       },
       {L"Game2.nsz", L"File 2 / 3", game2, L"Converting\u2026  3.4 GB / 3.4 GB", StatusKind::Neutral, false, 0.99,
        false, false, PrimaryAction::Cancel, L"_Cancel", true, true}},
      {"a done from a later report than the total: still capped",
       [](Controller& c) {
         ToSecondOfThree(c);
         // A done larger than its total, 3 MiB over 1 MiB, still shows both sizes as reported. The
         // fraction is capped at 0.99 rather than exceeding 1.
         Report(c, 3 * kMiB, kMiB);
       },
       {L"Game2.nsz", L"File 2 / 3", game2, L"Converting\u2026  3.0 MB / 1.0 MB", StatusKind::Neutral, false, 0.99,
        false, false, PrimaryAction::Cancel, L"_Cancel", true, true}},
      {"item 2 finishing",
       [](Controller& c) {
         ToSecondOfThree(c);
         // The Finishing stage replaces the sizes with the finishing text. The bar stays at the
         // 0.99 cap reached from kTotal over kTotal.
         Report(c, kTotal, kTotal, Finishing);
       },
       {L"Game2.nsz", L"File 2 / 3", game2, L"Finishing save\u2026", StatusKind::Neutral, false, 0.99, false, false,
        PrimaryAction::Cancel, L"_Cancel", true, true}},
      {"Cancel pressed with a known size: the bar freezes, the button is disabled",
       [](Controller& c) {
         ToSecondOfThree(c);
         Report(c, kDone, kTotal);
         // After Cancel the bar keeps the last reported fraction. The button still reads Cancel
         // but is disabled, so a second press cannot reach the controller.
         c.RequestCancel();
       },
       {L"Game2.nsz", L"File 2 / 3", game2, L"Cancelling\u2026", StatusKind::Neutral, false, converting_fraction,
        false, false, PrimaryAction::Cancel, L"_Cancel", false, true}},
      {"Cancel pressed before the size is known: no more pulsing, the bar at 0",
       [](Controller& c) {
         ToSecondOfThree(c);
         // With no size reported yet, cancelling turns pulsing off and leaves the fraction at 0.0
         // instead of inventing progress.
         c.RequestCancel();
       },
       {L"Game2.nsz", L"File 2 / 3", game2, L"Cancelling\u2026", StatusKind::Neutral, false, 0.0, false, false,
        PrimaryAction::Cancel, L"_Cancel", false, true}},
      {"window closing during a conversion: every control disabled",
       [](Controller& c) {
         ToSecondOfThree(c);
         Report(c, kDone, kTotal);
         // Closing during a conversion shows the same texts as a cancel, because the worker must
         // be stopped before the window can go. Choosing stays off and the button is disabled.
         c.RequestClose(false);
       },
       {L"Game2.nsz", L"File 2 / 3", game2, L"Cancelling\u2026", StatusKind::Neutral, false, converting_fraction,
        false, false, PrimaryAction::Cancel, L"_Cancel", false, true}},
      {"an unexpected failure during a conversion: the error, and the worker is stopped",
       [](Controller& c) {
         ToSecondOfThree(c);
         // No progress was reported before the failure, so the bar is at 0.0. The error text and
         // kind replace the converting status while the worker is asked to stop.
         c.OnUnexpectedFailure();
       },
       {L"Game2.nsz", L"File 2 / 3", game2, kUnexpected, StatusKind::Error, false, 0.0, false, false,
        PrimaryAction::Cancel, L"_Cancel", false, true}},
      {"another folder offered: the reason shows and the bar starts over",
       [](Controller& c) {
         ToConverting(c);
         Report(c, kDone, kTotal);
         // The progress reached before the folder problem is discarded. The card keeps item 1 of
         // 3, and the primary button becomes Convert again for the retry in a new folder.
         c.OnWorkerFinished(NotWritable(c), ItemStatus::LocationProblem);
       },
       {L"Game1.nsz", L"File 1 / 3", game1, L"Cannot write to this folder. Choose another folder for the NSP.",
        StatusKind::Neutral, false, 0.0, false, false, PrimaryAction::Convert, L"_Convert to NSP", true, false}},
      {"batch of three ended with saves only",
       [](Controller& c) {
         ToConverting(c);
         Report(c, kDone, kTotal);
         // The first item is finished here. The loop runs the remaining two, so three Saved
         // outcomes reach the end of the batch.
         script::Finish(c, Outcome::Saved);
         for (int i = 0; i < 2; ++i) {
           c.BeginItem();
           script::Finish(c, Outcome::Saved);
         }
       },
       {L"Selected files: 3", kArrow, L"/games/Game3.nsz", L"Saved: 3 \u00B7 Failed: 0", StatusKind::Success, false,
        1.0, true, true, PrimaryAction::OpenFolder, L"Open folder", true, false}},
      {"saves and a failure: the error colour, the folder is offered, the bar full but not green",
       ToFinishedWithSaves,
       {L"Selected files: 3", kArrow, L"/games/Game3.nsz", L"Saved: 2 \u00B7 Failed: 1", StatusKind::Error, false, 1.0,
        false, true, PrimaryAction::OpenFolder, L"Open folder", true, false, true}},
      {"a kept source: the warning colour",
       [](Controller& c) { script::EndBatch(c, 2, {Outcome::Saved, Outcome::SavedSourceKept}, true); },
       {L"Selected files: 2", kArrow, game2, L"Saved: 2 \u00B7 Failed: 0\nSources kept: 1", StatusKind::Warning,
        false, 1.0, true, true, PrimaryAction::OpenFolder, L"Open folder", true, false}},
      {"failures only: Convert again, and the bar keeps the last fraction reached",
       [](Controller& c) {
         // Every item reports the same fraction and fails. No save means the bar is neither filled
         // nor green: it keeps converting_fraction from the last report.
         ToConverting(c);
         Report(c, kDone, kTotal);
         script::Finish(c, Outcome::Failed);
         c.BeginItem();
         Report(c, kDone, kTotal);
         script::Finish(c, Outcome::Failed);
         c.BeginItem();
         Report(c, kDone, kTotal);
         script::Finish(c, Outcome::Failed);
       },
       {L"Selected files: 3", kArrow, L"/games/Game3.nsz", L"Saved: 0 \u00B7 Failed: 3", StatusKind::Error, false,
        converting_fraction, false, true, PrimaryAction::Convert, L"_Convert to NSP", true, false}},
  };
  // A fresh Controller per row keeps one row's state out of the next. SCOPED_TRACE prefixes any
  // failure with the row's moment.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.moment);
    Controller controller;
    row.set_up(controller);
    ExpectShown(controller.Shown(), row.want);
  }
}

TEST(ControllerShows, SizesFollowTheLanguageAndOnlyTheConvertingPairIsIsolatedInArabic) {
  TempDir dir;
  // kMiB * 3 / 2 is 1572864 bytes, exactly 1.5 MiB. Each language's decimal separator and unit
  // show in the subtitle.
  const std::string game = SparseFile(dir, "Game.nsz", kMiB * 3 / 2);
  struct Case {
    Language language;
    std::wstring subtitle;
    std::wstring status;
  };
  // U+200E is the left-to-right mark. In Arabic it brackets only the "done / total" pair of the
  // status line; the subtitle's size gets no mark.
  const std::wstring mark = L"\u200E";
  const Case cases[] = {
      {Language::English, L"NSZ  \u00B7  1.5 MB", L"Converting\u2026  1.2 GB / 3.4 GB"},
      {Language::Russian, L"NSZ  \u00B7  1,5 МБ", L"Конвертация\u2026  1,2 ГБ / 3,4 ГБ"},
      {Language::Italian, L"NSZ  \u00B7  1,5 MB", L"Conversione in corso\u2026  1,2 GB / 3,4 GB"},
      {Language::Arabic, L"NSZ  \u00B7  1.5 م.ب", L"جارٍ التحويل\u2026  " + mark + L"1.2 غ.ب / 3.4 غ.ب" + mark},
  };
  for (const Case& c : cases) {
    // The enum is traced as its integer because SCOPED_TRACE needs a printable value.
    SCOPED_TRACE(static_cast<int>(c.language));
    Controller controller(c.language);
    // ASSERT stops this case if the selection or the batch is refused, since the later calls
    // require Ready and then BetweenItems.
    ASSERT_TRUE(controller.Select({game}));
    EXPECT_EQ(controller.Shown().file_subtitle, c.subtitle);
    ASSERT_TRUE(controller.StartBatch(false));
    controller.BeginItem();
    Report(controller, kDone, kTotal);
    EXPECT_EQ(controller.Shown().status_line, c.status);
  }
}

// Every phase with what it allows: choosing files, converting, closing, and what a failure
// nobody expected does there.
TEST(ControllerPhases, WhatEachPhaseAllows) {
  // One row per phase. It gives whether files can be chosen and whether StartBatch starts, the
  // answer to a close with no dialog and the phase after it, and the phase after an unexpected
  // failure with whether the worker was then asked to stop.
  struct Row {
    const char* name;
    std::function<void(Controller&)> reach;
    Phase phase;
    bool choosing;
    bool converting_starts;
    CloseAnswer close;
    Phase after_close;
    Phase after_failure;
    bool stop_asked_after_failure;
  };
  // Phases with no worker (idle, ready, between items, awaiting a folder, finished) close at once.
  // Converting, cancelling and closing wait for the worker. Only between items and awaiting a
  // folder drop back to Ready on a failure.
  const Row rows[] = {
      {"idle", [](Controller&) {}, Phase::Idle, true, false, CloseAnswer::Close, Phase::Idle, Phase::Idle, false},
      {"ready", ToReady, Phase::Ready, true, true, CloseAnswer::Close, Phase::Ready, Phase::Ready, false},
      {"between items", ToBetweenItems, Phase::BetweenItems, false, false, CloseAnswer::Close, Phase::BetweenItems,
       Phase::Ready, false},
      {"converting", ToConverting, Phase::Converting, false, false, CloseAnswer::WaitForWorker, Phase::Closing,
       Phase::Cancelling, true},
      {"cancelling", ToCancelling, Phase::Cancelling, false, false, CloseAnswer::WaitForWorker, Phase::Closing,
       Phase::Cancelling, true},
      {"awaiting a folder", ToAwaitingFolder, Phase::AwaitingFolder, false, false, CloseAnswer::Close,
       Phase::AwaitingFolder, Phase::Ready, false},
      {"finished with saves: the button opens the folder", ToFinishedWithSaves, Phase::Finished, true, false,
       CloseAnswer::Close, Phase::Finished, Phase::Finished, false},
      {"finished without saves: converting again", ToFinishedWithoutSaves, Phase::Finished, true, true,
       CloseAnswer::Close, Phase::Finished, Phase::Finished, false},
      {"closing", ToClosing, Phase::Closing, false, false, CloseAnswer::WaitForWorker, Phase::Closing, Phase::Closing,
       true},
      {"closed", ToClosed, Phase::Closed, false, false, CloseAnswer::Close, Phase::Closed, Phase::Closed, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Rebuilds a controller in the row's phase. Each block below starts from the same state, so a
    // call that changes the phase in one block cannot affect the next.
    auto reached = [&] {
      auto controller = std::make_unique<Controller>();
      row.reach(*controller);
      return controller;
    };

    std::unique_ptr<Controller> c = reached();
    ASSERT_EQ(c->phase(), row.phase);
    EXPECT_EQ(c->CanChooseFiles(), row.choosing);
    EXPECT_EQ(c->Shown().choosing_allowed, row.choosing);
    const std::vector<std::string> before = c->selection();
    // Select succeeds exactly where choosing is allowed. A refused Select must leave the previous
    // selection untouched.
    EXPECT_EQ(c->Select({"/other/New.nsz"}), row.choosing);
    EXPECT_EQ(c->selection(), row.choosing ? std::vector<std::string>{"/other/New.nsz"} : before);

    c = reached();
    // The argument of StartBatch becomes delete_sources in each WorkerOrder, as the channel test
    // shows. Only Ready and a Finished batch without saves start converting, and they move to
    // BetweenItems.
    EXPECT_EQ(c->StartBatch(true), row.converting_starts);
    EXPECT_EQ(c->phase(), row.converting_starts ? Phase::BetweenItems : row.phase);

    // An open dialog refuses every close and changes nothing.
    c = reached();
    // The argument says a dialog is open. Every phase then answers Refuse and stays where it was,
    // so the second close below starts from the row's phase.
    EXPECT_EQ(c->RequestClose(true), CloseAnswer::Refuse);
    EXPECT_EQ(c->phase(), row.phase);
    EXPECT_EQ(c->RequestClose(false), row.close);
    EXPECT_EQ(c->phase(), row.after_close);
    // A close that must wait turns into a cancel: the channel carries the request, the status says
    // Cancelling and WindowClosing reports true.
    if (row.after_close == Phase::Closing) {
      EXPECT_TRUE(c->channel().cancel_requested());
      EXPECT_EQ(c->status_text(), L"Cancelling\u2026");
      EXPECT_TRUE(c->WindowClosing());
    }

    c = reached();
    // Counted before the failure, so the check at the end proves the failure itself records no
    // item.
    const std::uint64_t recorded = c->batch().results.size();
    c->OnUnexpectedFailure();
    EXPECT_EQ(c->phase(), row.after_failure);
    EXPECT_EQ(c->channel().cancel_requested(), row.stop_asked_after_failure);
    EXPECT_EQ(c->status_kind(), StatusKind::Error);
    EXPECT_EQ(c->status_text(), kUnexpected);
    EXPECT_EQ(c->batch().results.size(), recorded);  // nothing is recorded for the stopped item
    // Between items and while awaiting a folder, a failure ends the batch as stopped and falls
    // back to Ready with Convert offered. The remaining items can then be run again.
    if (row.phase != row.after_failure && row.after_failure == Phase::Ready) {
      EXPECT_TRUE(c->batch().stopped);
      EXPECT_EQ(c->primary_action(), PrimaryAction::Convert);
    }
  }
}

// A call made in the wrong phase throws std::logic_error with a fixed message. The controller
// refuses it instead of corrupting the batch.
TEST(ControllerPhases, CallsThatBelongToAnotherPhaseAreRefused) {
  struct Case {
    const char* name;
    std::function<void(Controller&)> reach;
    std::function<void(Controller&)> call;
    const char* error;
  };
  const Case cases[] = {
      {"an outcome without a worker", ToBetweenItems,
       [](Controller& c) { c.OnWorkerFinished(ItemResult{}, ItemStatus::Succeeded); }, "No worker is running"},
      {"a second outcome for the same worker", ToSecondOfThree,
       [](Controller& c) {
         // The first Finish ends item 2 and leaves BetweenItems. The second finds no worker,
         // because BeginItem was not called in between.
         script::Finish(c, Outcome::Saved);
         script::Finish(c, Outcome::Saved);
       },
       "No worker is running"},
      {"an item started without a batch", ToReady, [](Controller& c) { c.BeginItem(); }, "No batch item to start"},
      {"an item started while one converts", ToConverting, [](Controller& c) { c.BeginItem(); },
       "No batch item to start"},
      {"a folder used without an offer", ToConverting, [](Controller& c) { c.UseOutputFolder("/other"); },
       "No folder was offered"},
      {"a folder declined without an offer", ToFinishedWithSaves,
       [](Controller& c) { c.NoOutputFolder(NoFolder::Declined); }, "No folder was offered"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller controller;
    c.reach(controller);
    // If the call returns, ADD_FAILURE marks the case. An exception of another type escapes the
    // catch and fails the test through gtest.
    try {
      c.call(controller);
      ADD_FAILURE() << "accepted";
    } catch (const std::logic_error& error) {
      EXPECT_STREQ(error.what(), c.error);
    }
  }
}

TEST(ControllerSelection, KeepsTheFirstOccurrenceOfEachFileInOrderAndReadsASingleFilesSize) {
  TempDir dir;
  // 1572864 bytes is 1.5 MiB, so the single-file subtitle below reads "1.5 MB".
  const std::string b = SparseFile(dir, "b.nsz", 1572864);
  Controller controller;
  // An empty choice is refused and the phase stays Idle.
  EXPECT_FALSE(controller.Select({}));
  EXPECT_EQ(controller.phase(), Phase::Idle);

  // Missing files are told apart by their names, letter case included.
  ASSERT_TRUE(controller.Select(
      {b, "/games/a.nsz", b, "/games/A.nsz", "/games/\u00E9t\u00E9.nsz", "/games/./a.nsz"}));
  // b appears once at its first position. "/games/./a.nsz" is dropped as a spelling of
  // "/games/a.nsz" although neither exists, while "/games/A.nsz" stays separate because case
  // differs.
  EXPECT_EQ(controller.selection(),
            (std::vector<std::string>{b, "/games/a.nsz", "/games/A.nsz", "/games/\u00E9t\u00E9.nsz"}));
  // The card shows the first item of the deduplicated selection.
  EXPECT_EQ(controller.current_source(), b);
  EXPECT_EQ(controller.Shown().file_title, L"Selected files: 4");

  // A name given twice is one file: its size is read, and a batch converts it once.
  ASSERT_TRUE(controller.Select({b, b}));
  // With one file left after deduplication, the card switches from the count to the file's own
  // name and size.
  EXPECT_EQ(controller.Shown().file_title, L"b.nsz");
  EXPECT_EQ(controller.Shown().file_subtitle, L"NSZ  \u00B7  1.5 MB");
  ASSERT_TRUE(controller.StartBatch(false));
  // The batch's items are the deduplicated selection, so the file goes to a worker once.
  EXPECT_EQ(controller.batch().items, std::vector<std::string>{b});

  // A size that cannot be read shows as nothing rather than failing the choice.
  Controller missing;
  // The size of a missing file cannot be read and shows as 0.0 MB. Select still returns true.
  ASSERT_TRUE(missing.Select({dir / "missing.nsz"}));
  EXPECT_EQ(missing.Shown().file_subtitle, L"NSZ  \u00B7  0.0 MB");
}

TEST(ControllerSelection, OneFileHoweverItIsNamedIsOneItemUnderItsFirstName) {
  TempDir dir;
  const std::string game = SparseFile(dir, "Game.nsz", 1572864);
  const std::string other = SparseFile(dir, "Other.nsz", 1);
  // The sub folder must exist so that "sub/../Game.nsz" names a real path on disk.
  ASSERT_EQ(::mkdir((dir / "sub").c_str(), 0755), 0);
  // A hard link gives the same file a second name that no path spelling reduces to. It is matched
  // only as the same file on disk.
  ASSERT_EQ(::link(game.c_str(), (dir / "Hard.nsz").c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> items;
  };
  // The first case folds four names of one file into its first spelling. The second shows that
  // whichever name comes first, here the link, is the one kept, and that Other's two spellings
  // fold the same way.
  const Case cases[] = {
      {"two spellings, then the plain name and a hard link",
       {dir / "sub/../Game.nsz", dir / "./Game.nsz", game, dir / "Hard.nsz"},
       {dir / "sub/../Game.nsz"}},
      {"the hard link first, and another file in two spellings",
       {dir / "Hard.nsz", other, game, dir / "sub/../Other.nsz"},
       {dir / "Hard.nsz", other}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller controller;
    ASSERT_TRUE(controller.Select(c.given));
    EXPECT_EQ(controller.selection(), c.items);
    EXPECT_EQ(controller.current_source(), c.items.front());
    // Each file goes to a worker once.
    ASSERT_TRUE(controller.StartBatch(false));
    std::vector<std::string> converted;
    // BeginItem and a Saved outcome alternate until the batch leaves BetweenItems. This collects
    // the source of each order the worker would get.
    while (controller.phase() == Phase::BetweenItems) {
      converted.push_back(controller.BeginItem().source);
      script::Finish(controller, Outcome::Saved);
    }
    EXPECT_EQ(converted, c.items);
  }
}

TEST(ControllerSelection, NamesThatAreNotUtf8StayTheirBytesAndAreShownReadably) {
  TempDir dir;
  // Two names that differ in a single byte which is not valid UTF-8 on its own.
  const std::string cafe = SparseFile(dir, "Caf\xE9.nsz", 1572864);
  const std::string cafe_grave = SparseFile(dir, "Caf\xE8.nsz", 1);
  Controller controller;
  // Both names read "Caf\uFFFD.nsz", yet they are two files; another spelling of the first is not.
  ASSERT_TRUE(controller.Select({cafe, cafe_grave, dir / "./Caf\xE9.nsz"}));
  // The two files stay apart because they are compared by their bytes, not by the replaced text,
  // while "./" before the first name still folds into it.
  EXPECT_EQ(controller.selection(), (std::vector<std::string>{cafe, cafe_grave}));

  ASSERT_TRUE(controller.Select({cafe, dir / "./Caf\xE9.nsz"}));
  EXPECT_EQ(controller.selection(), std::vector<std::string>{cafe});
  WindowState shown = controller.Shown();
  EXPECT_EQ(shown.file_title, L"Caf\uFFFD.nsz");
  EXPECT_EQ(shown.file_subtitle, L"NSZ  \u00B7  1.5 MB");  // the size was read through the bytes
  // The tooltip shows the full path with the same replacement character. The directory part is
  // ASCII, so it widens unchanged.
  EXPECT_EQ(shown.file_tooltip, AsciiText(dir.path()) + L"/Caf\uFFFD.nsz");

  ASSERT_TRUE(controller.StartBatch(false));
  // The worker is ordered with the original bytes, not the readable text.
  EXPECT_EQ(controller.BeginItem().source, cafe);
  EXPECT_EQ(controller.Shown().file_title, L"Caf\uFFFD.nsz");
  script::Finish(controller, Outcome::SavedSourceKept);
  // The output path keeps the source name's raw bytes. Only the texts shown to the user are
  // replaced.
  EXPECT_EQ(controller.last_output(), "/out/Caf\xE9.nsp");
  const BatchReport report = controller.Report();
  EXPECT_EQ(report.nsp, "/out/Caf\xE9.nsp");
  // The report's first line is the readable name, up to the newline before the reason.
  EXPECT_EQ(report.text.substr(0, report.text.find(L'\n')), L"Caf\uFFFD.nsz");

  // Control characters are escaped, so a name never breaks the card's line.
  ASSERT_TRUE(controller.Select({"/games/new\nline\x1B.nsz"}));
  shown = controller.Shown();
  EXPECT_EQ(shown.file_title, L"new\\nline\\x1b.nsz");
  EXPECT_EQ(shown.file_tooltip, L"/games/new\\nline\\x1b.nsz");
}

TEST(ControllerSelection, ANewSelectionDropsTheLastBatchsFolderOutputOutcomeAndProgress) {
  Controller controller;
  ToAwaitingFolder(controller);
  // The offered folder is accepted, so all three items are written to "/elsewhere" and the batch
  // finishes with saves.
  controller.UseOutputFolder("/elsewhere");
  for (int item = 0; item < 3; ++item) {
    controller.BeginItem();
    Report(controller, 5, 9);
    script::Finish(controller, Outcome::Saved);
  }
  ASSERT_EQ(controller.phase(), Phase::Finished);
  EXPECT_EQ(controller.output_folder(), "/elsewhere");
  EXPECT_EQ(controller.last_output(), "/out/Game3.nsp");
  // Puts an error in the status line on top of the finished batch, so the empty Select below can
  // show it is kept.
  controller.ShowError(L"Could not open the file selector.");

  // Nothing chosen: everything stays.
  EXPECT_FALSE(controller.Select({}));
  EXPECT_EQ(controller.output_folder(), "/elsewhere");
  EXPECT_EQ(controller.status_kind(), StatusKind::Error);
  EXPECT_EQ(controller.primary_action(), PrimaryAction::OpenFolder);

  // A real selection resets to Ready and forgets the folder, the last output, the error status and
  // the channel's progress. The bar therefore starts empty and is not marked as saved.
  ASSERT_TRUE(controller.Select({"/games/New.nsz"}));
  EXPECT_EQ(controller.phase(), Phase::Ready);
  EXPECT_TRUE(controller.output_folder().empty());
  EXPECT_TRUE(controller.last_output().empty());
  EXPECT_EQ(controller.status_kind(), StatusKind::Neutral);
  EXPECT_EQ(controller.status_text(), kAlongside);
  // Both counters are unsigned and small here, so a zero sum means done and total are each zero.
  EXPECT_EQ(controller.channel().progress().done + controller.channel().progress().total, 0u);
  const WindowState shown = controller.Shown();
  EXPECT_EQ(shown.primary_action, PrimaryAction::Convert);
  EXPECT_FALSE(shown.progress_saved);
  EXPECT_DOUBLE_EQ(shown.progress_fraction, 0.0);
}

TEST(ControllerSelection, FilesOpenedFromOutsideJoinAWaitingSelectionAndAreRefusedDuringABatch) {
  const std::vector<std::string> waiting = Games(3);
  struct Case {
    const char* name;
    // Captureless lambdas convert to this plain function pointer, as do the To... helpers.
    void (*reach)(Controller&);
    bool taken;
    std::vector<std::string> selection;  // afterwards
  };
  // Where taken, files join a Ready selection after the waiting ones, and a name already there is
  // not added twice. Idle and Finished start a new selection from the added files. Refused phases
  // keep the three waiting files.
  const Case cases[] = {
      {"nothing selected", [](Controller&) {}, true, {"/games/Game2.nsz", "/games/New.nsz"}},
      {"files waiting for Convert", ToReady, true, {waiting[0], waiting[1], waiting[2], "/games/New.nsz"}},
      {"a batch ended with saves", ToFinishedWithSaves, true, {"/games/Game2.nsz", "/games/New.nsz"}},
      {"a batch ended without saves", ToFinishedWithoutSaves, true, {"/games/Game2.nsz", "/games/New.nsz"}},
      {"between items", ToBetweenItems, false, waiting},
      {"converting", ToConverting, false, waiting},
      {"cancelling", ToCancelling, false, waiting},
      {"offering another folder", ToAwaitingFolder, false, waiting},
      {"closing", ToClosing, false, waiting},
      {"closed", ToClosed, false, waiting},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller controller;
    c.reach(controller);
    const Phase before = controller.phase();
    // An empty list is refused in every phase.
    EXPECT_FALSE(controller.AddFiles({}));
    EXPECT_EQ(controller.AddFiles({"/games/Game2.nsz", "/games/New.nsz"}), c.taken);
    if (c.taken) {
      EXPECT_EQ(controller.phase(), Phase::Ready);
      EXPECT_EQ(controller.status_text(), kAlongside);
    } else {
      EXPECT_EQ(controller.phase(), before);
    }
    EXPECT_EQ(controller.selection(), c.selection);
  }
}

TEST(ControllerDrop, NszFilesAndTheOnesDirectlyInsideFoldersAreTakenAndAnythingElseRefusesTheDrop) {
  TempDir dir;
  ASSERT_EQ(::mkdir((dir / "games").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((dir / "games/more").c_str(), 0755), 0);
  // A directory whose name ends in .nsz is not a file to convert.
  ASSERT_EQ(::mkdir((dir / "games/dir.nsz").c_str(), 0755), 0);  // a folder named like a file
  ASSERT_EQ(::mkdir((dir / "empty").c_str(), 0755), 0);
  // b.nsz and A.NSZ are taken from games. The hidden file, notes.txt inside games and the file in
  // games/more are skipped. The loose notes.txt and the empty folder's readme make drops refuse.
  for (const char* name : {"games/b.nsz", "games/A.NSZ", "games/.hidden.nsz", "games/notes.txt",
                           "games/more/deep.nsz", "Loose.Nsz", "empty/readme.txt", "notes.txt"}) {
    test::WriteFile(dir / name, "");
  }
  struct Case {
    const char* name;
    std::vector<std::string> dropped;
    std::vector<std::string> taken;
    bool refused;
  };
  // A loose file of another type, a folder without NSZ files or a missing name refuses the whole
  // drop and takes no files, even when NSZ files were dropped with it.
  const Case cases[] = {
      {"a file in any letter case", {dir / "Loose.Nsz"}, {dir / "Loose.Nsz"}, false},
      {"a folder: its own visible NSZ files in name order, not its subfolders'",
       {dir / "games"},
       {dir / "games/A.NSZ", dir / "games/b.nsz"},
       false},
      {"a folder given with a slash, then a file", {dir / "games/", dir / "Loose.Nsz"},
       {dir / "games/A.NSZ", dir / "games/b.nsz", dir / "Loose.Nsz"}, false},
      {"another file among NSZ files", {dir / "Loose.Nsz", dir / "notes.txt"}, {}, true},
      {"a folder without NSZ files", {dir / "empty"}, {}, true},
      {"a name that is gone", {dir / "Gone.nsz"}, {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DroppedFiles dropped = SortDroppedPaths(c.dropped);
    EXPECT_EQ(dropped.files, c.taken);
    EXPECT_EQ(dropped.refused, c.refused);
  }
}

TEST(ControllerBatch, EachItemGetsAFreshChannelAndItsOrder) {
  Controller controller;
  ASSERT_TRUE(controller.Select(Games(2)));
  ASSERT_TRUE(controller.StartBatch(true));
  // What a previous run may have left in the channel.
  controller.channel().RequestCancel();
  Report(controller, 7, 9, Finishing);
  controller.channel().Finish(ItemResult{}, ItemStatus::Failed);

  const WorkerOrder first = controller.BeginItem();
  EXPECT_EQ(first.source, "/games/Game1.nsz");
  EXPECT_TRUE(first.output_folder.empty());
  // StartBatch(true) above sets delete_sources, and an empty output_folder means the NSP goes
  // beside its source.
  EXPECT_TRUE(first.delete_sources);
  EXPECT_FALSE(controller.channel().cancel_requested());
  EXPECT_FALSE(controller.channel().finished());
  const Progress progress = controller.channel().progress();
  // After the reset, done, total and stage are all zero.
  EXPECT_EQ(progress.done + progress.total + progress.stage, 0u);
  EXPECT_EQ(controller.status_text(), L"Preparing file\u2026");

  Report(controller, 9, 9, Finishing);
  // StartNext is returned while items remain, and the phase goes back to BetweenItems.
  EXPECT_EQ(script::Finish(controller, Outcome::SavedSourceDeleted), AfterItem::StartNext);
  EXPECT_EQ(controller.phase(), Phase::BetweenItems);
  const WorkerOrder second = controller.BeginItem();
  EXPECT_EQ(second.source, "/games/Game2.nsz");
  EXPECT_EQ(controller.current_source(), "/games/Game2.nsz");
  EXPECT_EQ(controller.channel().progress().total, 0u);
  // ReportBatch is returned for the last item, whatever its outcome.
  EXPECT_EQ(script::Finish(controller, Outcome::Failed), AfterItem::ReportBatch);
  // A failure after a save: the folder offered is the last NSP's.
  EXPECT_EQ(controller.last_output(), "/out/Game1.nsp");
  // Only recorded outcomes are in results, in batch order: Game1's save comes first.
  EXPECT_EQ(controller.batch().results[0].source, "/games/Game1.nsz");
}

TEST(ControllerBatch, StatusAndReportForEachShapeOfBatch) {
  using Kind = BatchReport::Kind;
  struct Case {
    const char* name;
    std::size_t items;
    std::vector<Outcome> outcomes;
    std::wstring status;
    StatusKind kind;
    Kind report;
    std::wstring title;
  };
  // Any failure makes the status an error even beside saves. Kept sources without failures make a
  // warning. Fewer outcomes than items means the batch was cancelled after them, and the rest
  // count as not processed.
  const Case cases[] = {
      {"one file saved", 1, {Outcome::Saved}, L"Done: Game1.nsp", StatusKind::Success, Kind::Nothing, L""},
      {"one file saved, source deleted", 1, {Outcome::SavedSourceDeleted}, L"Done. Source file deleted.",
       StatusKind::Success, Kind::Nothing, L""},
      {"one file, source busy", 1, {Outcome::SavedSourceBusy},
       L"NSP created. Another app is using the source, so it was kept. Close that app and delete the source manually.",
       StatusKind::Warning, Kind::OneKeptSource, L"NSP created, source not deleted"},
      {"one file cancelled: the cancel text stays", 1, {}, L"Conversion cancelled.", StatusKind::Neutral,
       Kind::Nothing, L""},
      {"one file failed", 1, {Outcome::Failed},
       L"The NSZ file is damaged or was not fully downloaded. Download it again.", StatusKind::Error,
       Kind::OneFailure, L"Conversion error"},
      {"two failures among five", 5, {Outcome::Saved, Outcome::Failed, Outcome::Saved, Outcome::Failed, Outcome::Saved},
       L"Saved: 3 \u00B7 Failed: 2", StatusKind::Error, Kind::List, L"Conversion error"},
      {"cancelled after two of five", 5, {Outcome::Saved, Outcome::Saved},
       L"Saved: 2 \u00B7 Failed: 0 \u00B7 Not processed: 3", StatusKind::Success, Kind::Nothing, L""},
      {"a kept source adds a second line", 3, {Outcome::Saved, Outcome::SavedSourceKept, Outcome::Failed},
       L"Saved: 2 \u00B7 Failed: 1\nSources kept: 1", StatusKind::Error, Kind::List, L"Conversion error"},
      {"kept sources only make a warning", 3, {Outcome::SavedSourceKept, Outcome::Saved, Outcome::SavedSourceBusy},
       L"Saved: 3 \u00B7 Failed: 0\nSources kept: 2", StatusKind::Warning, Kind::List,
       L"Conversion completed with warnings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller controller;
    script::EndBatch(controller, c.items, c.outcomes, true);
    EXPECT_EQ(controller.status_text(), c.status);
    EXPECT_EQ(controller.status_kind(), c.kind);
    const BatchReport report = controller.Report();
    EXPECT_EQ(report.kind, c.report);
    EXPECT_EQ(report.title, c.title);
    // Every ending shape lets the user choose files again.
    EXPECT_EQ(controller.Shown().choosing_allowed, true);
  }
}

TEST(ControllerBatch, ProblemsAreReportedWithTheirFilesAndReasons) {
  Controller one;
  script::EndBatch(one, 3, {Outcome::Saved, Outcome::Failed, Outcome::Saved});
  BatchReport report = one.Report();
  // One problem is shown as its name, a blank line and the reason. Saved items do not appear.
  EXPECT_EQ(report.text, L"Game2.nsz\n\nThe NSZ file is damaged or was not fully downloaded. Download it again.");
  EXPECT_TRUE(report.has_failures);

  Controller kept;
  script::EndBatch(kept, 1, {Outcome::SavedSourceKept}, true);
  report = kept.Report();
  EXPECT_EQ(report.text, L"Game1.nsz\n\nThe NSP was saved, but the source could not be deleted. The source was kept.");
  EXPECT_EQ(report.nsp, "/out/Game1.nsp");
  // A kept source is reported with its NSP path but is not a failure.
  EXPECT_FALSE(report.has_failures);

  Controller several;
  script::EndBatch(several, 5,
                   {Outcome::Saved, Outcome::Failed, Outcome::SavedSourceKept, Outcome::Failed, Outcome::Saved}, true);
  report = several.Report();
  // Several problems each take a name line and a reason line, separated by blank lines.
  EXPECT_EQ(report.text,
            L"Game2.nsz\nThe NSZ file is damaged or was not fully downloaded. Download it again.\n\n"
            L"Game3.nsz\nThe NSP was saved, but the source could not be deleted. The source was kept.\n\n"
            L"Game4.nsz\nThe NSZ file is damaged or was not fully downloaded. Download it again.");
  // entries counts the problem items listed: two failures and one kept source.
  EXPECT_EQ(report.entries, 3u);
  EXPECT_TRUE(report.has_failures);

  // In Arabic each name line starts right to left and the name is isolated inside it.
  const std::wstring opens = L"\u200F\u2068";
  const std::wstring closes = L"\u2069";
  Controller arabic_list(Language::Arabic);
  script::EndBatch(arabic_list, 3, {Outcome::Failed, Outcome::Saved, Outcome::Failed});
  report = arabic_list.Report();
  // rfind at position 0 checks that the text starts with the isolated first name. The size is
  // printed to help when it does not.
  EXPECT_EQ(report.text.rfind(opens + L"Game1.nsz" + closes + L"\n", 0), 0u) << report.text.size();
  EXPECT_NE(report.text.find(L"\n\n" + opens + L"Game3.nsz" + closes + L"\n"), std::wstring::npos);
  // The report uses no left-to-right mark, unlike the Arabic status line's size pair.
  EXPECT_EQ(report.text.find(L"\u200E"), std::wstring::npos);
  Controller arabic_one(Language::Arabic);
  script::EndBatch(arabic_one, 1, {Outcome::Failed});
  // A single problem keeps the blank line after the isolated name, as in the English
  // single-problem form.
  EXPECT_EQ(arabic_one.Report().text.rfind(opens + L"Game1.nsz" + closes + L"\n\n", 0), 0u);
}

TEST(ControllerBatch, ANameThatRepeatsInTheBatchIsShownWithItsFolder) {
  Controller controller;
  ASSERT_TRUE(controller.Select({"/a/Game.nsz", "/b/Game.nsz", "/c/Other.nsz"}));
  ASSERT_TRUE(controller.StartBatch(false));
  for (int i = 0; i < 3; ++i) {
    controller.BeginItem();
    script::Finish(controller, Outcome::Failed);
  }
  const std::wstring damaged = controller.texts().err_damaged;
  // The two files named Game.nsz are shown by full path to tell them apart, while Other.nsz, which
  // occurs once, keeps its bare name.
  EXPECT_EQ(controller.Report().text, L"/a/Game.nsz\n" + damaged + L"\n\n/b/Game.nsz\n" + damaged +
                                          L"\n\nOther.nsz\n" + damaged);
}

// A failure of the window during a run stops the batch; whatever the worker then hands over,
// the error stays in the status line until the next selection or batch.
TEST(ControllerUnexpected, TheErrorOutlivesTheWorkersOutcome) {
  struct Case {
    const char* name;
    ItemStatus worker_says;
    bool nsp_created;
  };
  const Case cases[] = {
      {"the worker stopped", ItemStatus::Cancelled, false},
      {"the item was already saved", ItemStatus::Succeeded, true},
      {"the item failed", ItemStatus::Failed, false},
      {"its folder was unusable", ItemStatus::LocationProblem, false},
  };
  // Each case fails the window during item 1 of the three from ToConverting, then delivers a
  // different worker outcome for that item.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller controller;
    ToConverting(controller);
    controller.OnUnexpectedFailure();
    EXPECT_TRUE(controller.channel().cancel_requested());
    ItemResult result = c.nsp_created ? script::ResultFor(controller.texts(), "/games/Game1.nsz", Outcome::Saved)
                                      : NotWritable(controller);
    // Whatever the worker says, the batch is reported and Finished. The unexpected error stays in
    // the status line instead of the item's own outcome.
    EXPECT_EQ(controller.OnWorkerFinished(result, c.worker_says), AfterItem::ReportBatch);
    EXPECT_EQ(controller.phase(), Phase::Finished);
    EXPECT_EQ(controller.status_text(), kUnexpected);
    EXPECT_EQ(controller.Shown().status_line, kUnexpected);
    EXPECT_EQ(controller.status_kind(), StatusKind::Error);
    EXPECT_TRUE(controller.Shown().choosing_allowed);

    // A new selection clears it, and its batch reports its own outcome.
    ASSERT_TRUE(controller.Select(Games(1)));
    EXPECT_EQ(controller.status_text(), kAlongside);
    EXPECT_EQ(controller.status_kind(), StatusKind::Neutral);
    ASSERT_TRUE(controller.StartBatch(false));
    controller.BeginItem();
    script::Finish(controller, Outcome::Saved);
    EXPECT_EQ(controller.status_text(), L"Done: Game1.nsp");
    EXPECT_EQ(controller.status_kind(), StatusKind::Success);
  }
}

TEST(ControllerCancel, WhatACancelStopsDependsOnWhenTheWorkerSawIt) {
  struct Case {
    const char* name;
    ItemStatus worker_says;
    bool nsp_created;
    std::size_t recorded;
    std::wstring status;
  };
  const Case cases[] = {
      {"the worker stopped: the item is not recorded", ItemStatus::Cancelled, false, 1,
       L"Saved: 1 \u00B7 Failed: 0 \u00B7 Not processed: 4"},
      {"the item was already ending: it counts", ItemStatus::Succeeded, true, 2,
       L"Saved: 2 \u00B7 Failed: 0 \u00B7 Not processed: 3"},
      {"the item failed meanwhile: it counts", ItemStatus::Failed, false, 2,
       L"Saved: 1 \u00B7 Failed: 1 \u00B7 Not processed: 3"},
      {"its folder was unusable: no folder is offered, it fails", ItemStatus::LocationProblem, false, 2,
       L"Saved: 1 \u00B7 Failed: 1 \u00B7 Not processed: 3"},
  };
  // Each case saves item 1 of five, then cancels during item 2 before the worker's outcome
  // arrives.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Controller controller;
    ASSERT_TRUE(controller.Select(Games(5)));
    ASSERT_TRUE(controller.StartBatch(false));
    controller.BeginItem();
    script::Finish(controller, Outcome::Saved);
    controller.BeginItem();
    controller.RequestCancel();
    EXPECT_TRUE(controller.channel().cancel_requested());
    EXPECT_EQ(controller.phase(), Phase::Cancelling);
    // A second click while Cancelling neither changes the phase nor throws.
    controller.RequestCancel();  // a second click changes nothing
    EXPECT_EQ(controller.phase(), Phase::Cancelling);

    ItemResult result = c.nsp_created ? script::ResultFor(controller.texts(), "/games/Game2.nsz", Outcome::Saved)
                                      : NotWritable(controller);
    // Every outcome after a cancel ends the batch. Cancelled leaves the item unrecorded, while
    // Succeeded, Failed and LocationProblem record it; the last counts as a failure without
    // offering a folder.
    EXPECT_EQ(controller.OnWorkerFinished(result, c.worker_says), AfterItem::ReportBatch);
    EXPECT_EQ(controller.phase(), Phase::Finished);
    EXPECT_EQ(controller.batch().results.size(), c.recorded);
    EXPECT_TRUE(controller.batch().stopped);
    // Not processed counts the items neither recorded nor started: five minus results.
    EXPECT_EQ(controller.status_text(), c.status);
  }

  // Cancel does nothing when no worker converts.
  Controller idle;
  ToAwaitingFolder(idle);
  // In AwaitingFolder no worker runs, so Cancel leaves the phase and the channel as they were.
  idle.RequestCancel();
  EXPECT_EQ(idle.phase(), Phase::AwaitingFolder);
  EXPECT_FALSE(idle.channel().cancel_requested());
}

TEST(ControllerFolder, TheChosenFolderTakesTheSameItemAndTheOnesAfterIt) {
  Controller controller;
  ToAwaitingFolder(controller);
  EXPECT_EQ(controller.status_text(), L"Cannot write to this folder. Choose another folder for the NSP.");
  // The item that hit the folder problem is not recorded yet, because it will be retried.
  EXPECT_TRUE(controller.batch().results.empty());

  // The chosen folder sends the batch back to BetweenItems with the same item next.
  controller.UseOutputFolder("/other");
  EXPECT_EQ(controller.phase(), Phase::BetweenItems);
  // Game1 is retried in /other, and Game2 and Game3 follow to the same folder.
  for (const char* source : {"/games/Game1.nsz", "/games/Game2.nsz", "/games/Game3.nsz"}) {
    const WorkerOrder order = controller.BeginItem();
    EXPECT_EQ(order.source, source);
    EXPECT_EQ(order.output_folder, "/other");
    script::Finish(controller, Outcome::Saved);
  }
  EXPECT_EQ(controller.status_text(), L"Saved: 3 \u00B7 Failed: 0");
  EXPECT_EQ(controller.batch().results.size(), 3u);
}

TEST(ControllerFolder, WithoutAnotherFolderTheItemFailsWithTheReasonAndTheBatchEnds) {
  struct Case {
    NoFolder reason;
    std::size_t items;
    std::wstring reason_text;
    std::wstring status;
  };
  const std::wstring not_writable = L"Cannot write to this folder. Choose another folder for the NSP.";
  const std::wstring no_folder = L"No folder selected. Conversion stopped.";
  const std::wstring chooser_failed = L"Could not open the folder selector. Restart the app and try again.";
  // With three items, the status counts the one failure and the two not processed. With one item,
  // the status is the failure's message itself.
  const Case cases[] = {
      {NoFolder::Declined, 3, no_folder, L"Saved: 0 \u00B7 Failed: 1 \u00B7 Not processed: 2"},
      {NoFolder::ChooserFailed, 3, chooser_failed, L"Saved: 0 \u00B7 Failed: 1 \u00B7 Not processed: 2"},
      {NoFolder::Declined, 1, no_folder, not_writable + L"\n" + no_folder},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.reason));
    SCOPED_TRACE(c.items);
    Controller controller;
    ASSERT_TRUE(controller.Select(Games(c.items)));
    ASSERT_TRUE(controller.StartBatch(false));
    controller.BeginItem();
    // The folder offer comes back as OfferFolder, and the controller waits for the answer below.
    ASSERT_EQ(controller.OnWorkerFinished(NotWritable(controller), ItemStatus::LocationProblem),
              AfterItem::OfferFolder);
    controller.NoOutputFolder(c.reason);
    EXPECT_EQ(controller.phase(), Phase::Finished);
    ASSERT_EQ(controller.batch().results.size(), 1u);
    // The failed item's message joins the folder reason and the reason no other folder was used,
    // with a newline.
    EXPECT_EQ(controller.batch().results[0].message, not_writable + L"\n" + c.reason_text);
    EXPECT_EQ(controller.batch().failed, 1u);
    EXPECT_TRUE(controller.output_folder().empty());
    EXPECT_EQ(controller.status_text(), c.status);
    EXPECT_EQ(controller.status_kind(), StatusKind::Error);
    const BatchReport report = controller.Report();
    // One recorded problem gives a OneFailure report even in a batch of three.
    EXPECT_EQ(report.kind, BatchReport::Kind::OneFailure);
    EXPECT_EQ(report.text, L"Game1.nsz\n\n" + not_writable + L"\n" + c.reason_text);
  }
}

TEST(ControllerClose, AWaitingCloseDestroysTheWindowWhenTheWorkerEndsWithoutARecord) {
  Controller controller;
  ToConverting(controller);
  EXPECT_EQ(controller.RequestClose(false), CloseAnswer::WaitForWorker);
  // Asking again while waiting changes nothing and still answers WaitForWorker.
  EXPECT_EQ(controller.RequestClose(false), CloseAnswer::WaitForWorker);
  ItemResult cancelled;
  cancelled.message = controller.texts().cancelled;
  // With a close pending, the worker's outcome no longer feeds the batch: the answer is
  // DestroyWindow and the phase becomes Closed.
  EXPECT_EQ(controller.OnWorkerFinished(cancelled, ItemStatus::Cancelled), AfterItem::DestroyWindow);
  EXPECT_EQ(controller.phase(), Phase::Closed);
  EXPECT_FALSE(controller.WorkerRunning());
  EXPECT_TRUE(controller.batch().results.empty());

  // Even an item that still got saved before the worker saw the close is only left on disk.
  Controller saved;
  ToConverting(saved);
  saved.RequestClose(false);
  // Even a save is answered with DestroyWindow and left out of the results. The NSP stays on disk,
  // but no report is made.
  EXPECT_EQ(script::Finish(saved, Outcome::Saved), AfterItem::DestroyWindow);
  EXPECT_TRUE(saved.batch().results.empty());
}

TEST(ControllerClose, ADestroyedWindowStopsTheWorkerAndAcceptsNothingMore) {
  Controller controller;
  ToConverting(controller);
  // Destroying the window requests a cancel and stops treating the worker as running, without
  // waiting for its outcome.
  controller.WindowDestroyed();
  EXPECT_TRUE(controller.channel().cancel_requested());
  EXPECT_TRUE(controller.WindowClosing());
  EXPECT_FALSE(controller.WorkerRunning());
  // Once Closed, batches and selections are refused, and the primary button is disabled.
  EXPECT_FALSE(controller.StartBatch(false));
  EXPECT_FALSE(controller.Select(Games(1)));
  EXPECT_FALSE(controller.Shown().primary_enabled);
}

}  // namespace
}  // namespace zorva::desktop
