// Choosing files: the file chooser's set-up, what a choice or a cancel does to the selection,
// and the primary button before any batch. Runs on the fake toolkit.
#include "desktop/selection.h"

#include <gtest/gtest.h>

#include <new>
#include <string>
#include <vector>

#include "desktop/batch_control.h"
#include "desktop/render_state.h"
#include "desktop/unexpected_failure.h"
#include "text/wide_text.h"
#include "tests/desktop/fake_toolkit.h"
#include "tests/support/storage_test_util.h"

namespace zorva::desktop {
namespace {

using fake::FakeToolkit;
using fake::Widget;
using test::TempDir;

// Each test gets a fresh fake toolkit, an App built on it and an empty temporary folder. The
// toolkit is declared before the app, so it is constructed first and MakeApp(toolkit) receives a
// live object.
class SelectionTest : public ::testing::Test {
 protected:
  // These read the text the fake recorded on each label, which is what the window would show.
  std::string Title() const { return FakeToolkit::Of(app->file_title_label).text; }
  std::string Subtitle() const { return FakeToolkit::Of(app->file_subtitle_label).text; }
  std::string Status() const { return FakeToolkit::Of(app->status_label).text; }

  FakeToolkit toolkit;
  std::unique_ptr<App> app = fake::MakeApp(toolkit);
  TempDir dir_;
};

TEST_F(SelectionTest, TheChooserOffersNszFilesInEverySpellingOfTheExtension) {
  ChooseFiles(*app);
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  const Widget& chooser = *toolkit.dialogs[0];
  EXPECT_EQ(chooser.chooser_action, GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_EQ(chooser.title, "Choose NSZ files");
  EXPECT_EQ(chooser.transient_parent, GTK_WINDOW(app->window));
  EXPECT_EQ(chooser.buttons, (std::vector<std::pair<std::string, int>>{{"Cancel", GTK_RESPONSE_CANCEL},
                                                                       {"Choose NSZ", GTK_RESPONSE_ACCEPT}}));
  EXPECT_TRUE(chooser.select_multiple);
  EXPECT_TRUE(chooser.local_only);
  EXPECT_EQ(chooser.filter_name, "NSZ files (*.nsz)");
  // Eight patterns because each of the three letters can be upper or lower case: 2 × 2 × 2 = 8.
  EXPECT_EQ(chooser.filter_patterns, (std::vector<std::string>{"*.nsz", "*.Nsz", "*.nSz", "*.NSz", "*.nsZ", "*.NsZ",
                                                               "*.nSZ", "*.NSZ"}));
  // Nothing chosen before: the chooser starts where the toolkit likes.
  EXPECT_EQ(chooser.current_folder, std::nullopt);
  // The chooser is destroyed once its run returns, even though no answer was queued for it.
  EXPECT_TRUE(chooser.destroyed);
}

TEST_F(SelectionTest, AChoiceKeepsTheFirstOccurrenceOfEachNameInTheChoosersOrder) {
  // 1572864 bytes is 1.5 × 1048576, so the single-file subtitle later reads 1.5 MB.
  test::WriteFile(dir_ / "b.nsz", std::string(1572864, 'x'));
  // The second b.nsz is a repeat and is dropped. a.nsz and A.nsz are both kept, so names are
  // compared case-sensitively. The accented name reaches the selection unchanged as wide text.
  toolkit.answers.push_back(fake::ChooseFilesAnswer(
      {dir_ / "b.nsz", "/games/a.nsz", dir_ / "b.nsz", "/games/A.nsz", "/games/\u00E9t\u00E9.nsz"}));
  ChooseFiles(*app);
  EXPECT_EQ(app->selected_files, (std::vector<std::wstring>{BytesToWidePath(dir_ / "b.nsz"), L"/games/a.nsz",
                                                            L"/games/A.nsz", L"/games/\u00E9t\u00E9.nsz"}));
  // The current source is the first name that was kept.
  EXPECT_EQ(app->current_source, BytesToWidePath(dir_ / "b.nsz"));
  // Five names, minus one repeat, leave 4 files.
  EXPECT_EQ(Title(), "Selected files: 4");
  // Every name handed out and the list itself were given back.
  EXPECT_EQ(toolkit.strings_freed, 5);
  // The count of 5 includes the repeated name, so a name that is dropped is still freed.
  EXPECT_EQ(toolkit.lists_freed, 1);

  // The next chooser opens where the first chosen file lives.
  toolkit.answers.push_back(fake::ChooseFilesAnswer({dir_ / "b.nsz"}));
  ChooseFiles(*app);
  // The folder comes from current_source, which the previous choice set.
  EXPECT_EQ(toolkit.dialogs.back()->current_folder, dir_.path());
  // With exactly one file, the title is its base name and the subtitle shows its size: 1572864 /
  // 1048576 = 1.5 MB.
  EXPECT_EQ(Title(), "b.nsz");
  EXPECT_EQ(Subtitle(), "NSZ  \u00B7  1.5 MB");
  EXPECT_EQ(app->single_file_size, 1572864u);
}

TEST_F(SelectionTest, ANewSelectionClearsTheLastBatchsOutcomeButCancelKeepsEverything) {
  // This state looks like a finished batch, so the test can see what a new choice clears.
  app->selected_files = {L"/games/old.nsz"};
  app->current_source = L"/games/old.nsz";
  app->output_folder = L"/elsewhere";
  app->last_output = L"/elsewhere/old.nsp";
  app->status_success = app->status_warning = app->status_error = true;
  app->status_text = L"Saved: 1 \u00B7 Failed: 1";
  app->progress_done = 5;
  app->progress_total = 9;

  // Neither a cancel nor an accept with nothing chosen counts as a choice, and both leave every
  // field as it was.
  toolkit.answers.push_back(fake::Answer(GTK_RESPONSE_CANCEL));
  ChooseFiles(*app);
  toolkit.answers.push_back(fake::ChooseFilesAnswer({}));  // accepted with nothing chosen
  ChooseFiles(*app);
  EXPECT_EQ(app->selected_files, std::vector<std::wstring>{L"/games/old.nsz"});
  EXPECT_EQ(app->output_folder, L"/elsewhere");
  EXPECT_EQ(app->last_output, L"/elsewhere/old.nsp");
  EXPECT_TRUE(app->status_success && app->status_warning && app->status_error);
  EXPECT_EQ(app->status_text, L"Saved: 1 \u00B7 Failed: 1");

  // A file that does not exist is still accepted, because choosing does not check existence.
  toolkit.answers.push_back(fake::ChooseFilesAnswer({"/games/missing.nsz"}));
  ChooseFiles(*app);
  EXPECT_EQ(app->selected_files, std::vector<std::wstring>{L"/games/missing.nsz"});
  EXPECT_TRUE(app->output_folder.empty());
  EXPECT_TRUE(app->last_output.empty());
  EXPECT_FALSE(app->status_success || app->status_warning || app->status_error);
  EXPECT_EQ(app->progress_done.load() + app->progress_total.load(), 0u);
  EXPECT_EQ(app->single_file_size, 0u);  // the size cannot be read
  EXPECT_EQ(Status(), "NSP files will be saved alongside their source files.");
  // Once a selection is present, the primary button is enabled and offers conversion.
  EXPECT_TRUE(FakeToolkit::Of(app->primary_button).sensitive);
  EXPECT_EQ(FakeToolkit::Of(app->primary_button).text, "Convert to NSP");
}

TEST_F(SelectionTest, NoChooserWhileABatchRunsOrTheWindowCloses) {
  // A fresh app for each flag sets exactly one flag at a time. Each guard must block the chooser
  // on its own.
  for (bool App::*flag : {&App::running, &App::batch_active, &App::close_requested}) {
    app = fake::MakeApp(toolkit);
    (*app).*flag = true;
    // The widget argument is null here, so the handler works from its user data alone.
    OnPickClicked(nullptr, app.get());
  }
  // This is checked once after all three rounds, so a dialog opened in any round fails it.
  EXPECT_TRUE(toolkit.dialogs.empty());
}

TEST_F(SelectionTest, AChooserThatCannotBeCreatedIsReportedInTheStatusLine) {
  toolkit.refuse_dialogs = true;
  OnPickClicked(nullptr, app.get());
  EXPECT_EQ(Status(), "Could not open the file selector. Restart the app and try again.");
  EXPECT_TRUE(FakeToolkit::Of(app->status_label).classes.count("error"));
  // A modal depth of zero shows that the failed attempt left no modal count behind.
  EXPECT_EQ(app->modal_depth, 0);
}

TEST_F(SelectionTest, ANameThatIsNotUtf8IsAnUnexpectedFailureAndTheChooserIsStillDestroyed) {
  toolkit.answers.push_back(fake::ChooseFilesAnswer({"/games/ok.nsz", "/games/\xC3(.nsz"}));
  OnPickClicked(nullptr, app.get());
  EXPECT_EQ(Status(), "An unexpected error stopped conversion. Restart the app and try again.");
  EXPECT_TRUE(app->status_error);
  // The whole choice is discarded, including the valid ok.nsz that came first.
  EXPECT_TRUE(app->selected_files.empty());
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  EXPECT_TRUE(toolkit.dialogs[0]->destroyed);
  // Both names are freed even though converting the second one failed.
  EXPECT_EQ(toolkit.strings_freed, 2);
  EXPECT_EQ(app->modal_depth, 0);
}

TEST_F(SelectionTest, ThePrimaryButtonWithoutASelectionChoosesFiles) {
  toolkit.answers.push_back(fake::ChooseFilesAnswer({"/games/a.nsz"}));
  OnPrimaryClicked(nullptr, app.get());
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  EXPECT_EQ(toolkit.dialogs[0]->chooser_action, GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_EQ(app->selected_files, std::vector<std::wstring>{L"/games/a.nsz"});
  // Choosing files from the primary button does not start a batch.
  EXPECT_FALSE(app->batch_active);
}

TEST_F(SelectionTest, AnUnexpectedFailureStopsWhatRuns) {
  struct Case {
    const char* name;
    bool running;
    bool batch_active;
    bool cancel_after;
    bool stopped_after;
    bool batch_active_after;
  };
  // Each row lists the starting flags, then the expected cancel request, batch stop and
  // batch_active afterwards.
  const Case cases[] = {
      {"worker running: asked to stop", true, true, true, false, true},
      {"batch between items: stopped", false, true, false, true, false},
      {"idle: only the message", false, false, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app = fake::MakeApp(toolkit);
    app->running = c.running;
    app->batch_active = c.batch_active;
    // A running worker is only asked to stop and its batch stays active. A batch between items is
    // stopped outright. An idle app only gets the error status.
    ReportUnexpectedFailure(*app);
    EXPECT_EQ(app->cancel_requested.load(), c.cancel_after);
    EXPECT_EQ(app->batch.stopped, c.stopped_after);
    EXPECT_EQ(app->batch_active, c.batch_active_after);
    EXPECT_TRUE(app->status_error);
    EXPECT_EQ(Status(), "An unexpected error stopped conversion. Restart the app and try again.");
  }
}

// Every label update made through this function throws, as if memory ran out.
void ThrowingSetText(GtkLabel*, const gchar*) { throw std::bad_alloc(); }

TEST_F(SelectionTest, WhenEvenTheReportFailsOneLineGoesToStandardErrorAndNothingEscapes) {
  app->running = true;
  // This is swapped into the fake's function table after MakeApp, so building the app still
  // succeeds.
  toolkit.api().gtk_label_set_text = ThrowingSetText;
  ::testing::internal::CaptureStderr();
  ReportUnexpectedFailure(*app);
  // The output is exactly one line ending in a newline, so the exception does not leave
  // ReportUnexpectedFailure.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Could not update the converter window.\n");
  // What could be set before the failure is set: the worker is still asked to stop.
  EXPECT_TRUE(app->cancel_requested.load());
  EXPECT_TRUE(app->status_error);
}

}  // namespace
}  // namespace zorva::desktop
