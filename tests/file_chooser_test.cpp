// Choosing files through the toolkit: the file chooser's set-up, what reaches the controller
// after a choice or a cancel, the primary button before any batch, and the reaction to a failure
// nobody expected. Runs on the fake toolkit; the selection's own rules are in controller_test.
#include "desktop/file_chooser.h"

#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>
#include <vector>

#include "desktop/batch_control.h"
#include "desktop/render_state.h"
#include "desktop/unexpected_failure.h"
#include "tests/desktop/batch_script.h"
#include "tests/desktop/fake_toolkit.h"
#include "tests/support/storage_test_util.h"

namespace zorva::desktop {
namespace {

using fake::FakeToolkit;
using fake::Widget;
using script::Outcome;
using test::TempDir;

class FileChooserTest : public ::testing::Test {
 protected:
  std::string Title() const { return FakeToolkit::Of(app->file_title_label).text; }
  std::string Subtitle() const { return FakeToolkit::Of(app->file_subtitle_label).text; }
  std::string Status() const { return FakeToolkit::Of(app->status_label).text; }

  TempDir config_;
  test::ScopedEnv config_home_{"XDG_CONFIG_HOME", config_.path()};
  FakeToolkit toolkit;
  std::unique_ptr<App> app = fake::MakeApp(toolkit);
  TempDir dir_;
};

TEST_F(FileChooserTest, TheChooserOffersNszFilesInEverySpellingOfTheExtension) {
  ChooseFiles(*app);
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  const Widget& chooser = *toolkit.dialogs[0];
  EXPECT_EQ(chooser.chooser_action, GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_EQ(chooser.title, "Choose NSZ files");
  EXPECT_EQ(chooser.transient_parent, GTK_WINDOW(app->window));
  EXPECT_EQ(chooser.buttons, (std::vector<std::pair<std::string, int>>{{"_Cancel", GTK_RESPONSE_CANCEL},
                                                                       {"Choose _NSZ", GTK_RESPONSE_ACCEPT}}));
  EXPECT_TRUE(chooser.select_multiple);
  EXPECT_TRUE(chooser.local_only);
  EXPECT_EQ(chooser.filter_name, "NSZ files (*.nsz)");
  EXPECT_EQ(chooser.filter_patterns, (std::vector<std::string>{"*.nsz", "*.Nsz", "*.nSz", "*.NSz", "*.nsZ", "*.NsZ",
                                                               "*.nSZ", "*.NSZ"}));
  // Nothing chosen before: the chooser starts where the toolkit likes.
  EXPECT_EQ(chooser.current_folder, std::nullopt);
  EXPECT_TRUE(chooser.destroyed);
}

TEST_F(FileChooserTest, AChoiceReachesTheSelectionWithEveryNameGivenBack) {
  test::WriteFile(dir_ / "b.nsz", std::string(1572864, 'x'));
  toolkit.answers.push_back(fake::ChooseFilesAnswer(
      {dir_ / "b.nsz", "/games/a.nsz", dir_ / "b.nsz", "/games/A.nsz", "/games/\u00E9t\u00E9.nsz"}));
  ChooseFiles(*app);
  EXPECT_EQ(app->controller.selection(), (std::vector<std::string>{dir_ / "b.nsz", "/games/a.nsz", "/games/A.nsz",
                                                                   "/games/\u00E9t\u00E9.nsz"}));
  EXPECT_EQ(Title(), "Selected files: 4");
  // Every name handed out and the list itself were given back.
  EXPECT_EQ(toolkit.strings_freed, 5);
  EXPECT_EQ(toolkit.lists_freed, 1);

  // The next chooser opens where the first chosen file lives.
  toolkit.answers.push_back(fake::ChooseFilesAnswer({dir_ / "b.nsz"}));
  ChooseFiles(*app);
  EXPECT_EQ(toolkit.dialogs.back()->current_folder, dir_.path());
  EXPECT_EQ(Title(), "b.nsz");
  EXPECT_EQ(Subtitle(), "NSZ  \u00B7  1.5 MB");
}

// The folder files were chosen from is kept for the next run, whose first chooser opens there.
TEST_F(FileChooserTest, TheNextRunsChooserOpensInTheFolderLastChosenFrom) {
  ASSERT_EQ(::mkdir((dir_ / "Games \xFF").c_str(), 0755), 0);
  const std::string folder = dir_ / "Games \xFF";  // bytes that are not UTF-8 are kept as they are
  toolkit.answers.push_back(fake::ChooseFilesAnswer({folder + "/b.nsz", "/elsewhere/a.nsz"}));
  ChooseFiles(*app);
  const std::string file = config_ / "zorva-nsz-converter/last-folder";
  EXPECT_EQ(test::ReadFile(file), folder);
  EXPECT_EQ(test::ListDirectory(config_ / "zorva-nsz-converter"), std::vector<std::string>{"last-folder"});

  // A cancelled chooser remembers nothing new.
  std::unique_ptr<App> next_run = fake::MakeApp(toolkit);
  ChooseFiles(*next_run);
  EXPECT_EQ(toolkit.dialogs.back()->current_folder, folder);
  EXPECT_EQ(test::ReadFile(file), folder);

  // A file that names no usable folder is ignored: the chooser starts where the toolkit likes.
  struct Case {
    const char* name;
    std::function<void()> spoil;
  };
  const Case cases[] = {
      {"missing", [&] { ::unlink(file.c_str()); }},
      {"empty", [&] { test::WriteFile(file, ""); }},
      {"a relative path", [&] { test::WriteFile(file, "games"); }},
      {"a folder that is gone", [&] { test::WriteFile(file, dir_ / "gone"); }},
      {"a file, not a folder", [&] { test::WriteFile(file, file); }},
      {"a NUL byte inside", [&] { test::WriteFile(file, dir_.path() + std::string(1, '\0') + "x"); }},
      {"longer than any path", [&] { test::WriteFile(file, "/" + std::string(PATH_MAX + 10, 'a')); }},
      {"unreadable: a folder in its place",
       [&] {
         ::unlink(file.c_str());
         ::mkdir(file.c_str(), 0755);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.spoil();
    std::unique_ptr<App> spoiled_run = fake::MakeApp(toolkit);
    ChooseFiles(*spoiled_run);
    EXPECT_EQ(toolkit.dialogs.back()->current_folder, std::nullopt);
  }
}

TEST_F(FileChooserTest, CancelOrAnEmptyChoiceKeepsTheSelectionAndWhatWasShown) {
  script::EndBatch(app->controller, 2, {Outcome::Saved, Outcome::Failed});
  RenderState(*app);
  const std::string status = Status();
  toolkit.answers.push_back(fake::Answer(GTK_RESPONSE_CANCEL));
  ChooseFiles(*app);
  toolkit.answers.push_back(fake::ChooseFilesAnswer({}));  // accepted with nothing chosen
  ChooseFiles(*app);
  EXPECT_EQ(toolkit.dialogs.size(), 2u);
  EXPECT_EQ(app->controller.selection(), script::Games(2));
  EXPECT_EQ(app->controller.last_output(), "/out/Game1.nsp");
  EXPECT_EQ(Status(), status);
  EXPECT_EQ(FakeToolkit::Of(app->primary_button).text, "Open folder");

  toolkit.answers.push_back(fake::ChooseFilesAnswer({"/games/missing.nsz"}));
  ChooseFiles(*app);
  EXPECT_EQ(app->controller.selection(), std::vector<std::string>{"/games/missing.nsz"});
  EXPECT_EQ(Status(), "NSP files will be saved alongside their source files.");
  EXPECT_TRUE(FakeToolkit::Of(app->primary_button).sensitive);
  EXPECT_EQ(FakeToolkit::Of(app->primary_button).text, "_Convert to NSP");
}

TEST_F(FileChooserTest, NoChooserWhileABatchRunsOrTheWindowCloses) {
  // A worker that is never started: the controller only has to believe it runs.
  app->controller.Select(script::Games(2));
  app->controller.StartBatch(false);
  OnPickClicked(nullptr, app.get());  // between items
  app->controller.BeginItem();
  OnPickClicked(nullptr, app.get());  // converting
  app->controller.RequestClose(false);
  OnPickClicked(nullptr, app.get());  // closing
  EXPECT_TRUE(toolkit.dialogs.empty());
}

TEST_F(FileChooserTest, AChooserThatCannotBeCreatedIsReportedInTheStatusLine) {
  toolkit.refuse_dialogs = true;
  OnPickClicked(nullptr, app.get());
  EXPECT_EQ(Status(), "Could not open the file selector. Restart the app and try again.");
  EXPECT_TRUE(FakeToolkit::Of(app->status_label).classes.count("error"));
  EXPECT_EQ(app->modal_depth, 0);
}

TEST_F(FileChooserTest, NamesThatAreNotUtf8AreChosenAsTheirBytesAndShownReadably) {
  toolkit.answers.push_back(fake::ChooseFilesAnswer({"/games/ok.nsz", "/games/\xC3(.nsz"}));
  OnPickClicked(nullptr, app.get());
  EXPECT_EQ(app->controller.selection(), (std::vector<std::string>{"/games/ok.nsz", "/games/\xC3(.nsz"}));
  EXPECT_EQ(app->controller.status_kind(), StatusKind::Neutral);
  EXPECT_EQ(toolkit.strings_freed, 2);

  toolkit.answers.push_back(fake::ChooseFilesAnswer({"/games/\xC3(.nsz"}));
  OnPickClicked(nullptr, app.get());
  // The next chooser opened in the folder of that name, given as the same bytes.
  toolkit.answers.push_back(fake::Answer(GTK_RESPONSE_CANCEL));
  OnPickClicked(nullptr, app.get());
  EXPECT_EQ(toolkit.dialogs.back()->current_folder, "/games");
  EXPECT_EQ(app->controller.selection(), std::vector<std::string>{"/games/\xC3(.nsz"});
  EXPECT_EQ(Title(), "\uFFFD(.nsz");
  EXPECT_EQ(FakeToolkit::Of(app->file_title_label).tooltip, "/games/\uFFFD(.nsz");
}

GtkFileFilter* ThrowingFilterNew() { throw std::bad_alloc(); }

TEST_F(FileChooserTest, AFailureWhileTheChooserIsUpIsReportedAndTheChooserIsStillDestroyed) {
  toolkit.api().gtk_file_filter_new = ThrowingFilterNew;
  OnPickClicked(nullptr, app.get());
  EXPECT_EQ(Status(), "An unexpected error stopped conversion. Restart the app and try again.");
  EXPECT_EQ(app->controller.status_kind(), StatusKind::Error);
  EXPECT_TRUE(app->controller.selection().empty());
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  EXPECT_TRUE(toolkit.dialogs[0]->destroyed);
  EXPECT_EQ(app->modal_depth, 0);
}

TEST_F(FileChooserTest, ThePrimaryButtonWithoutASelectionChoosesFiles) {
  toolkit.answers.push_back(fake::ChooseFilesAnswer({"/games/a.nsz"}));
  OnPrimaryClicked(nullptr, app.get());
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  EXPECT_EQ(toolkit.dialogs[0]->chooser_action, GTK_FILE_CHOOSER_ACTION_OPEN);
  EXPECT_EQ(app->controller.selection(), std::vector<std::string>{"/games/a.nsz"});
  EXPECT_EQ(app->controller.phase(), Phase::Ready);
}

void ThrowingSetText(GtkLabel*, const gchar*) { throw std::bad_alloc(); }

TEST_F(FileChooserTest, WhenEvenTheReportFailsOneLineGoesToStandardErrorAndNothingEscapes) {
  app->controller.Select(script::Games(1));
  app->controller.StartBatch(false);
  app->controller.BeginItem();
  toolkit.api().gtk_label_set_text = ThrowingSetText;
  ::testing::internal::CaptureStderr();
  ReportUnexpectedFailure(*app);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Could not update the converter window.\n");
  // What could be set before the failure is set: the worker is still asked to stop.
  EXPECT_TRUE(app->controller.channel().cancel_requested());
  EXPECT_EQ(app->controller.status_kind(), StatusKind::Error);
}

}  // namespace
}  // namespace zorva::desktop
