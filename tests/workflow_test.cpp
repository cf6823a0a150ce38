// The window's workflow with real conversions on real files and real worker threads: the buttons,
// the hand-over to the poll, cancellation, the offer of another folder and closing during a
// conversion, as the window shows them. The toolkit is the fake one; dialogs answer from a
// script. (The decisions themselves are tested without a toolkit in controller_test, the worker
// body in worker_test.)
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "desktop/batch_control.h"
#include "desktop/drop_target.h"
#include "desktop/file_chooser.h"
#include "desktop/main_window.h"
#include "desktop/render_state.h"
#include "desktop/single_instance.h"
#include "text/wide_text.h"
#include "tests/desktop/fake_toolkit.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/storage_test_util.h"

namespace zorva::desktop {
namespace {

using fake::FakeToolkit;
using fake::Widget;
using test::Exists;
using test::ListDirectory;
using test::ReadFile;
using test::TempDir;

std::string Bytes(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// The 5 MiB random-content layout: large enough that a conversion is still running when the
// test reacts to its start.
fixture::FixtureSpec LargeSpec() {
  for (fixture::NamedSpec& layout : fixture::WellFormedLayouts()) {
    if (layout.name == "block_large_raw_blocks") return layout.spec;
  }
  throw std::logic_error("layout missing");
}

fixture::FixtureSpec DamagedSpec() {
  fixture::FixtureSpec spec = fixture::StandardSpec(7);
  spec.corruption = fixture::Corruption::NczHashMismatch;
  return spec;
}

// No temporary directory of a conversion is left in `dir`.
void ExpectNoTemporaries(const std::string& dir) {
  for (const std::string& name : ListDirectory(dir)) {
    EXPECT_EQ(name.rfind(".zorva-", 0), std::string::npos) << "left behind: " << dir << "/" << name;
  }
}

class WorkflowTest : public ::testing::Test {
 protected:
  void SetUp() override { app = fake::MakeApp(toolkit); }
  void TearDown() override { TearDownApp(*app); }

  fixture::Fixture Write(const std::string& name, const fixture::FixtureSpec& spec, const std::string& dir = "") {
    return fixture::WriteFixture(dir.empty() ? dir_.path() : dir, name, spec);
  }

  void Select(const std::vector<fixture::Fixture>& fixtures) {
    std::vector<std::string> files;
    for (const fixture::Fixture& f : fixtures) files.push_back(f.nsz_path);
    SetSelectedFiles(*app, files);
  }

  // What the 100 ms timer does, until `done` holds (or a minute has passed).
  void PollUntil(const std::function<bool()>& done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (!done()) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the workflow did not get there in time";
      PollWorker(*app);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }
  void PollUntilBatchEnds() {
    PollUntil([&] { return app->controller.phase() == Phase::Finished; });
  }

  void ClickPrimary() { OnPrimaryClicked(nullptr, app.get()); }
  std::string Status() const { return FakeToolkit::Of(app->status_label).text; }
  std::string PrimaryLabel() const { return FakeToolkit::Of(app->primary_button).text; }

  test::ScopedStateHome state_;
  TempDir dir_;
  FakeToolkit toolkit;
  std::unique_ptr<App> app;
};

TEST_F(WorkflowTest, ConvertWritesByteIdenticalNspsNextToTheSourcesAndThenOffersTheFolder) {
  const fixture::Fixture first = Write("First.nsz", fixture::StandardSpec(1));
  const fixture::Fixture second = Write("Second.Update.nsz", fixture::StandardSpec(2));
  Select({first, second});
  RenderState(*app);
  EXPECT_EQ(FakeToolkit::Of(app->file_title_label).text, "Selected files: 2");
  EXPECT_TRUE(FakeToolkit::Of(app->primary_button).sensitive);

  ClickPrimary();
  EXPECT_TRUE(app->controller.WorkerRunning());
  EXPECT_EQ(PrimaryLabel(), "_Cancel");
  PollUntilBatchEnds();

  EXPECT_TRUE(ReadFile(dir_ / "First.nsp") == Bytes(first.expected_nsp));
  EXPECT_TRUE(ReadFile(dir_ / "Second.Update.nsp") == Bytes(second.expected_nsp));
  ExpectNoTemporaries(dir_.path());
  EXPECT_TRUE(ListDirectory(state_.recovery_dir()).empty());
  EXPECT_EQ(Status(), "Saved: 2 \u00B7 Failed: 0");
  EXPECT_EQ(PrimaryLabel(), "Open folder");
  EXPECT_DOUBLE_EQ(FakeToolkit::Of(app->progress_bar).fraction, 1.0);
  EXPECT_TRUE(toolkit.dialogs.empty());
  EXPECT_EQ(app->controller.last_output(), dir_ / "Second.Update.nsp");

  // The primary button now opens the folder of the last NSP instead of converting again.
  ClickPrimary();
  ASSERT_EQ(toolkit.launches.size(), 1u);
  EXPECT_EQ(toolkit.launches[0].uri, "file://" + dir_.path());
  EXPECT_EQ(app->controller.phase(), Phase::Finished);
  toolkit.CompleteLaunch(true);
}

TEST_F(WorkflowTest, ADamagedItemFailsAndTheBatchGoesOnToTheNextOne) {
  const fixture::Fixture one = Write("One.nsz", fixture::StandardSpec(1));
  const fixture::Fixture two = Write("Two.nsz", DamagedSpec());
  const fixture::Fixture three = Write("Three.nsz", fixture::StandardSpec(3));
  Select({one, two, three});
  ClickPrimary();
  PollUntilBatchEnds();

  EXPECT_TRUE(ReadFile(dir_ / "One.nsp") == Bytes(one.expected_nsp));
  EXPECT_FALSE(Exists(dir_ / "Two.nsp"));
  EXPECT_TRUE(ReadFile(dir_ / "Three.nsp") == Bytes(three.expected_nsp));
  ExpectNoTemporaries(dir_.path());
  EXPECT_EQ(app->controller.batch().saved, 2u);
  EXPECT_EQ(app->controller.batch().failed, 1u);
  EXPECT_EQ(Status(), "Saved: 2 \u00B7 Failed: 1");
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  EXPECT_EQ(toolkit.dialogs[0]->title, "Conversion error");
  EXPECT_EQ(toolkit.dialogs[0]->secondary_text,
            "Two.nsz\n\nThe source file failed verification: its data is damaged. Download it again.");
  // A batch that saved something offers the folder; the last NSP of the selection is the third.
  EXPECT_EQ(app->controller.last_output(), dir_ / "Three.nsp");
}

TEST_F(WorkflowTest, CancelDuringTheSecondOfFiveLeavesItUnrecordedAndTheRestNotProcessed) {
  std::vector<fixture::Fixture> fixtures;
  for (int i = 1; i <= 5; ++i) fixtures.push_back(Write("Game" + std::to_string(i) + ".nsz", LargeSpec()));
  Select(fixtures);
  ClickPrimary();
  PollUntil([&] { return app->controller.batch().index == 1 && app->controller.WorkerRunning(); });
  ClickPrimary();  // the primary button is Cancel now
  EXPECT_TRUE(app->controller.channel().cancel_requested());
  RenderState(*app);
  EXPECT_EQ(Status(), "Cancelling\u2026");
  EXPECT_FALSE(FakeToolkit::Of(app->primary_button).sensitive);
  PollUntilBatchEnds();

  EXPECT_EQ(app->controller.batch().results.size(), 1u);
  EXPECT_EQ(Status(), "Saved: 1 \u00B7 Failed: 0 \u00B7 Not processed: 4");
  EXPECT_TRUE(Exists(dir_ / "Game1.nsp"));
  for (int i = 2; i <= 5; ++i) EXPECT_FALSE(Exists(dir_ / ("Game" + std::to_string(i) + ".nsp"))) << i;
  ExpectNoTemporaries(dir_.path());
  EXPECT_TRUE(ListDirectory(state_.recovery_dir()).empty());
  EXPECT_TRUE(toolkit.dialogs.empty());
}

TEST_F(WorkflowTest, CancelOfASingleItemShowsTheCancelTextAndKeepsTheConvertButton) {
  const fixture::Fixture only = Write("Only.nsz", LargeSpec());
  Select({only});
  ClickPrimary();
  ClickPrimary();
  PollUntilBatchEnds();
  EXPECT_EQ(Status(), "Conversion cancelled.");
  EXPECT_EQ(PrimaryLabel(), "_Convert to NSP");
  EXPECT_TRUE(FakeToolkit::Of(app->primary_button).sensitive);
  EXPECT_EQ(ListDirectory(dir_.path()), std::vector<std::string>{"Only.nsz"});
}

// While a batch runs the session is asked not to suspend or log out, and the request is
// withdrawn when the batch ends, however it ends. A batch that ends while the window is not
// focused calls the user back: a notification with the status line's outcome, or the urgency
// hint when the window runs without the session's application.
TEST_F(WorkflowTest, ABatchHoldsOffSuspendUntilItEndsAndCallsAnAbsentUserBack) {
  const fixture::Fixture good = Write("Good.nsz", fixture::StandardSpec(1));
  const fixture::Fixture damaged = Write("Damaged.nsz", DamagedSpec());
  const fixture::Fixture big = Write("Big.nsz", LargeSpec());
  const std::string inhibit = "inhibit " + std::to_string(GTK_APPLICATION_INHIBIT_LOGOUT | GTK_APPLICATION_INHIBIT_SUSPEND) +
                              " Converting\u2026";
  struct Case {
    const char* name;
    const fixture::Fixture* file;
    bool registered;
    bool focused;
    bool cancel;
    guint cookie;  // what the session answers; 0 when it offers no inhibition
    std::vector<std::string> session_calls;
  };
  const Case cases[] = {
      {"saved while elsewhere", &good, true, false, false, 7, {inhibit, "uninhibit 7", "send_notification"}},
      {"saved while focused", &good, true, true, false, 7, {inhibit, "uninhibit 7"}},
      {"failed while elsewhere", &damaged, true, false, false, 9, {inhibit, "uninhibit 9", "send_notification"}},
      {"cancelled while elsewhere", &big, true, false, true, 7, {inhibit, "uninhibit 7", "send_notification"}},
      {"a session that cannot hold off suspend", &good, true, false, false, 0, {inhibit, "send_notification"}},
      {"without the session's application", &good, false, false, false, 7, {"urgency on"}},
      {"without it, focused", &good, false, true, false, 7, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDownApp(*app);
    app = fake::MakeApp(toolkit);
    if (c.registered) app->application = reinterpret_cast<GtkApplication*>(toolkit.NewWidget("application"));
    toolkit.calls.clear();
    toolkit.notifications.clear();
    toolkit.window_active = c.focused;
    toolkit.next_inhibit_cookie = c.cookie;

    Select({*c.file});
    ClickPrimary();
    if (c.cancel) ClickPrimary();
    PollUntilBatchEnds();
    PollWorker(*app);
    if (c.file == &good && c.cookie == 7 && c.registered && !c.focused) {
      EXPECT_EQ(toolkit.notifications, std::vector<std::string>{"batch-ended: Conversion results / Done: Good.nsp"});
    }
    std::vector<std::string> session_calls;
    for (const std::string& call : toolkit.calls) {
      for (const char* kind : {"inhibit", "uninhibit", "send_notification", "urgency"}) {
        if (call.rfind(kind, 0) == 0) session_calls.push_back(call);
      }
    }
    EXPECT_EQ(session_calls, c.session_calls);
    EXPECT_EQ(app->inhibit_cookie, 0u);
    if (!toolkit.notifications.empty()) {
      EXPECT_EQ(toolkit.notifications, std::vector<std::string>{"batch-ended: Conversion results / " + Status()});
    }
  }
}

// Files opened from outside while a batch runs cannot join it: they are refused with a message
// shown from the main loop (not from inside the drop or the other start), and the batch and the
// selection stay as they were. Refused drops as well.
TEST_F(WorkflowTest, FilesOpenedOrDroppedDuringABatchAreRefusedWithAMessage) {
  const fixture::Fixture big = Write("Big.nsz", LargeSpec());
  const fixture::Fixture other = Write("Other.nsz", fixture::StandardSpec(2));
  Select({big});
  ClickPrimary();
  ASSERT_TRUE(app->controller.BatchRunning());
  AddOpenedFiles(*app, {other.nsz_path});
  TakeDroppedPaths(*app, {other.nsz_path}, false);
  EXPECT_TRUE(toolkit.dialogs.empty());
  ASSERT_EQ(toolkit.timeouts.size(), 2u);
  EXPECT_EQ(toolkit.timeouts[0].first(toolkit.timeouts[0].second), G_SOURCE_REMOVE);
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  EXPECT_EQ(toolkit.dialogs[0]->text, "Converting\u2026");
  EXPECT_EQ(toolkit.dialogs[0]->secondary_text,
            "A conversion is running. Open these files again when it has finished.");
  EXPECT_EQ(app->controller.selection(), std::vector<std::string>{big.nsz_path});
  EXPECT_EQ(app->controller.batch().items, std::vector<std::string>{big.nsz_path});
  PollUntilBatchEnds();
  EXPECT_FALSE(Exists(dir_ / "Other.nsp"));
}

TEST_F(WorkflowTest, CancelWhileAnItemIsAlreadyEndingCountsItAndStopsTheRest) {
  std::vector<fixture::Fixture> fixtures;
  for (int i = 1; i <= 5; ++i) fixtures.push_back(Write("Game" + std::to_string(i) + ".nsz", fixture::StandardSpec(i)));
  Select(fixtures);
  ClickPrimary();
  PollUntil([&] { return app->controller.batch().index == 1 && app->controller.WorkerRunning(); });
  // Item 2 has ended on the worker but the poll has not seen it yet.
  PollUntil([&] { return app->controller.channel().finished(); });
  ClickPrimary();
  PollUntilBatchEnds();
  EXPECT_EQ(Status(), "Saved: 2 \u00B7 Failed: 0 \u00B7 Not processed: 3");
  EXPECT_TRUE(ReadFile(dir_ / "Game2.nsp") == Bytes(fixtures[1].expected_nsp));
  EXPECT_FALSE(Exists(dir_ / "Game3.nsp"));
}

TEST_F(WorkflowTest, CloseDuringAConversionWaitsForTheWorkerAndThenDestroysTheWindowWithoutReport) {
  const fixture::Fixture one = Write("One.nsz", LargeSpec());
  const fixture::Fixture two = Write("Two.nsz", LargeSpec());
  Select({one, two});
  ClickPrimary();
  EXPECT_TRUE(OnWindowDeleteEvent(app->window, nullptr, app.get()));  // the window stays
  EXPECT_EQ(app->controller.phase(), Phase::Closing);
  EXPECT_EQ(Status(), "Cancelling\u2026");
  EXPECT_FALSE(FakeToolkit::Of(app->primary_button).sensitive);
  EXPECT_FALSE(FakeToolkit::Of(app->pick_button).sensitive);
  EXPECT_FALSE(FakeToolkit::Of(app->window).destroyed);

  PollUntil([&] { return FakeToolkit::Of(app->window).destroyed; });
  EXPECT_FALSE(app->controller.WorkerRunning());
  EXPECT_FALSE(app->worker.joinable());
  EXPECT_TRUE(app->controller.batch().results.empty());
  EXPECT_TRUE(toolkit.dialogs.empty());
  EXPECT_EQ(ListDirectory(dir_.path()), (std::vector<std::string>{"One.nsz", "Two.nsz"}));
  EXPECT_TRUE(ListDirectory(state_.recovery_dir()).empty());
}

GtkWidget* ThrowingMessageDialog(GtkWindow*, GtkDialogFlags, GtkMessageType, GtkButtonsType, const gchar*, ...) {
  throw std::bad_alloc();
}

void ThrowingPulse(GtkProgressBar*) { throw std::runtime_error("the bar cannot be drawn"); }

// The first render of a new item ("Preparing file…" pulses the bar) fails right after Convert
// started the worker: the failure is shown, the worker is stopped and joined, and the window is
// usable again with the error still in its status line, instead of waiting for an outcome.
TEST_F(WorkflowTest, ARenderThatFailsRightAfterTheLaunchNeverLeavesTheWindowWaiting) {
  const fixture::Fixture game = Write("Game.nsz", LargeSpec());
  Select({game});
  toolkit.api().gtk_progress_bar_pulse = ThrowingPulse;
  ClickPrimary();
  const std::string unexpected = "An unexpected error stopped conversion. Restart the app and try again.";
  EXPECT_EQ(Status(), unexpected);
  EXPECT_TRUE(app->controller.channel().cancel_requested());
  PollUntilBatchEnds();
  EXPECT_FALSE(app->worker.joinable());
  EXPECT_EQ(Status(), unexpected);
  EXPECT_EQ(FakeToolkit::Of(app->status_label).classes, std::set<std::string>{"error"});
  EXPECT_TRUE(FakeToolkit::Of(app->pick_button).sensitive);
  EXPECT_TRUE(FakeToolkit::Of(app->delete_sources_check).sensitive);
  EXPECT_TRUE(FakeToolkit::Of(app->primary_button).sensitive);
  ExpectNoTemporaries(dir_.path());
}

TEST_F(WorkflowTest, ThePollTimerStopsWithTheWindowAndTurnsAFailedPollIntoTheUnexpectedError) {
  app->poll_timer_id = 7;
  EXPECT_TRUE(OnPollTimer(app.get()));  // idle: nothing to do, the timer stays
  EXPECT_EQ(app->poll_timer_id, 7u);

  // The batch's one item fails at once, and the dialog that would report it cannot be made.
  SetSelectedFiles(*app, {dir_ / "Missing.nsz"});
  toolkit.api().gtk_message_dialog_new = ThrowingMessageDialog;
  ClickPrimary();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
  while (app->controller.phase() != Phase::Finished) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline);
    EXPECT_TRUE(OnPollTimer(app.get()));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  EXPECT_EQ(FakeToolkit::Of(app->status_label).text,
            "An unexpected error stopped conversion. Restart the app and try again.");
  EXPECT_EQ(FakeToolkit::Of(app->status_label).classes, std::set<std::string>{"error"});
  EXPECT_EQ(app->poll_timer_id, 7u);

  app->controller.WindowDestroyed();
  EXPECT_FALSE(OnPollTimer(app.get()));
  EXPECT_EQ(app->poll_timer_id, 0u);
}

// A small tmpfs holds the source, so its NSP does not fit beside it.
class FullDiskTest : public WorkflowTest {
 protected:
  void SetUp() override {
    WorkflowTest::SetUp();
    std::string reason;
    disk_ = test::TmpfsMount::Create(disk_dir_.path(), "size=1m", &reason);
    if (!disk_) GTEST_SKIP() << "cannot mount a small tmpfs: " << reason;
    sources_.push_back(Write("Game1.nsz", fixture::StandardSpec(1), disk_->path()));
    sources_.push_back(Write("Game2.nsz", fixture::StandardSpec(2), disk_->path()));
    struct statvfs space {};
    ASSERT_EQ(::statvfs(disk_->path().c_str(), &space), 0);
    ASSERT_LT(space.f_bavail * space.f_frsize, sources_[0].expected_nsp.size()) << "the NSP must not fit";
    Select(sources_);
  }

  TempDir disk_dir_;
  std::unique_ptr<test::TmpfsMount> disk_;
  std::vector<fixture::Fixture> sources_;
  TempDir other_;
};

TEST_F(FullDiskTest, ChoosingAnotherFolderConvertsTheItemThereAndTheRestFollow) {
  // A folder whose name is not UTF-8 is as good as any other.
  const std::string other = other_ / "Dossier\xE9";
  ASSERT_EQ(::mkdir(other.c_str(), 0755), 0);
  std::string offer_status;
  toolkit.on_run = [&](Widget& dialog) {
    // The tooltip holds the status line's whole text, with its line breaks.
    if (dialog.kind == "message-dialog") offer_status = FakeToolkit::Of(app->status_label).tooltip.value_or("");
  };
  toolkit.answers.push_back(fake::Answer(GTK_RESPONSE_ACCEPT));
  toolkit.answers.push_back(fake::ChooseFolderAnswer(other));
  ClickPrimary();
  PollUntilBatchEnds();

  ASSERT_GE(toolkit.dialogs.size(), 2u);
  const Widget& offer = *toolkit.dialogs[0];
  EXPECT_EQ(offer.kind, "message-dialog");
  EXPECT_EQ(offer.message_type, GTK_MESSAGE_INFO);
  EXPECT_EQ(offer.title, "Choose a folder for the NSP");
  EXPECT_EQ(offer.secondary_text.rfind("The disk is full. Free up space or choose another disk.\nRequired: ", 0), 0u)
      << offer.secondary_text;
  EXPECT_NE(offer.secondary_text.find(" \u00B7 Available: "), std::string::npos);
  EXPECT_EQ(offer.buttons, (std::vector<std::pair<std::string, int>>{{"_Cancel", GTK_RESPONSE_CANCEL},
                                                                     {"Choose _folder", GTK_RESPONSE_ACCEPT}}));
  // While the offer is up the progress display is reset.
  EXPECT_EQ(offer_status, offer.secondary_text);

  const Widget& chooser = *toolkit.dialogs[1];
  EXPECT_EQ(chooser.chooser_action, GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
  EXPECT_EQ(chooser.title, "Choose a folder for the NSP");
  EXPECT_TRUE(chooser.local_only);
  EXPECT_EQ(chooser.current_folder, disk_->path());
  EXPECT_TRUE(chooser.destroyed);
  EXPECT_EQ(toolkit.strings_freed, 1);  // the chosen folder's name

  EXPECT_TRUE(ReadFile(other + "/Game1.nsp") == Bytes(sources_[0].expected_nsp));
  EXPECT_TRUE(ReadFile(other + "/Game2.nsp") == Bytes(sources_[1].expected_nsp));
  EXPECT_EQ(ListDirectory(disk_->path()), (std::vector<std::string>{"Game1.nsz", "Game2.nsz"}));
  EXPECT_EQ(Status(), "Saved: 2 \u00B7 Failed: 0");
  EXPECT_EQ(toolkit.dialogs.size(), 2u);
  EXPECT_EQ(app->controller.output_folder(), other);

  // The folder stays for later batches of the same selection, and a new selection drops it.
  Select(sources_);
  EXPECT_TRUE(app->controller.output_folder().empty());
}

TEST_F(FullDiskTest, EveryWayOfNotGettingAFolderStopsTheBatchWithTheReason) {
  struct Case {
    const char* name;
    std::vector<fake::DialogAnswer> answers;
    std::string reason;
  };
  const std::string no_folder = "No folder selected. Conversion stopped.";
  const std::string chooser_failed = "Could not open the folder selector. Restart the app and try again.";
  const Case cases[] = {
      {"offer refused", {fake::Answer(GTK_RESPONSE_CANCEL)}, no_folder},
      {"folder chooser dismissed", {fake::Answer(GTK_RESPONSE_ACCEPT), fake::Answer(GTK_RESPONSE_CANCEL)}, no_folder},
      {"accepted without a folder", {fake::Answer(GTK_RESPONSE_ACCEPT), fake::ChooseFolderAnswer(std::nullopt)},
       chooser_failed},
      {"accepted with an empty name", {fake::Answer(GTK_RESPONSE_ACCEPT), fake::ChooseFolderAnswer(std::string())},
       chooser_failed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toolkit.dialogs.clear();
    toolkit.answers.assign(c.answers.begin(), c.answers.end());
    Select(sources_);
    ClickPrimary();
    PollUntilBatchEnds();

    ASSERT_EQ(app->controller.batch().results.size(), 1u);
    const ItemResult& failed = app->controller.batch().results[0];
    EXPECT_FALSE(failed.nsp_created);
    EXPECT_EQ(failed.message.rfind(L"The disk is full.", 0), 0u);
    EXPECT_EQ(WideToUtf8(failed.message.substr(failed.message.rfind(L'\n') + 1)), c.reason);
    EXPECT_EQ(app->controller.batch().failed, 1u);
    EXPECT_TRUE(app->controller.output_folder().empty());
    // The single failure is reported with the disk-full text, its sizes and the reason.
    const Widget& report = *toolkit.dialogs.back();
    EXPECT_EQ(report.title, "Conversion error");
    EXPECT_NE(report.secondary_text.find("\nRequired: "), std::string::npos);
    EXPECT_EQ(report.secondary_text.substr(report.secondary_text.size() - c.reason.size()), c.reason);
    EXPECT_EQ(Status(), "Saved: 0 \u00B7 Failed: 1 \u00B7 Not processed: 1");
    EXPECT_EQ(ListDirectory(disk_->path()), (std::vector<std::string>{"Game1.nsz", "Game2.nsz"}));
  }
}

}  // namespace
}  // namespace zorva::desktop
