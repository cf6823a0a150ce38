// The end of a batch as the user sees it: the summary shown before the dialog, the dialogs for the
// problems, the message dialog itself and opening a folder. Runs on the fake toolkit; dialogs
// answer from a script. Which problems are reported, in which words, is tested without a toolkit
// in controller_test.
#include "desktop/results_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <exception>
#include <string>
#include <vector>

#include "desktop/batch_control.h"
#include "desktop/brand_card.h"
#include "desktop/message_dialog.h"
#include "desktop/open_folder.h"
#include "desktop/toolkit_api.h"
#include "tests/desktop/batch_script.h"
#include "tests/desktop/fake_toolkit.h"

namespace zorva::desktop {
namespace {

using fake::FakeToolkit;
using fake::Widget;

using script::Outcome;

// Runs a batch over `outcomes` as the controller would record it, and reports its end the way
// the window does.
void EndBatch(App& app, std::size_t item_count, const std::vector<Outcome>& outcomes, bool delete_sources = false) {
  script::EndBatch(app.controller, item_count, outcomes, delete_sources);
  ReportBatch(app);
}

GtkWidget* RefuseDialog(const gchar*, GtkWindow*, GtkDialogFlags, const gchar*, ...) { return nullptr; }

class ResultsReportTest : public ::testing::Test {
 protected:
  std::string Status() const { return FakeToolkit::Of(app->status_label).text; }
  std::string StatusClass() const {
    const auto& classes = FakeToolkit::Of(app->status_label).classes;
    return classes.empty() ? "" : *classes.begin();
  }

  FakeToolkit toolkit;
  std::unique_ptr<App> app = fake::MakeApp(toolkit);
};

TEST_F(ResultsReportTest, ACleanBatchShowsItsSummaryWithoutADialog) {
  EndBatch(*app, 3, {Outcome::Saved, Outcome::SavedSourceDeleted, Outcome::Saved}, true);
  EXPECT_EQ(Status(), "Saved: 3 \u00B7 Failed: 0");
  EXPECT_EQ(StatusClass(), "success");
  EXPECT_TRUE(toolkit.dialogs.empty());
}

TEST_F(ResultsReportTest, TheWindowShowsTheSummaryBeforeTheDialogOpens) {
  std::string status_during_dialog;
  toolkit.on_run = [&](Widget&) { status_during_dialog = Status(); };
  EndBatch(*app, 2, {Outcome::Failed, Outcome::Saved});
  EXPECT_EQ(status_during_dialog, "Saved: 1 \u00B7 Failed: 1");
}

TEST_F(ResultsReportTest, OneFailureIsAnErrorMessageNamingTheFileAndItsReason) {
  int depth_during_run = -1;
  toolkit.on_run = [&](Widget&) { depth_during_run = app->modal_depth; };
  EndBatch(*app, 3, {Outcome::Saved, Outcome::Failed, Outcome::Saved});
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  const Widget& dialog = *toolkit.dialogs[0];
  EXPECT_EQ(dialog.kind, "message-dialog");
  EXPECT_EQ(dialog.message_type, GTK_MESSAGE_ERROR);
  EXPECT_EQ(dialog.text, "Conversion error");
  EXPECT_EQ(dialog.title, "Conversion error");
  EXPECT_EQ(dialog.secondary_text,
            "Game2.nsz\n\nThe NSZ file is damaged or was not fully downloaded. Download it again.");
  // The batch saved files as well: their folder can be opened from here.
  EXPECT_EQ(dialog.buttons, (std::vector<std::pair<std::string, int>>{{"_Close", GTK_RESPONSE_CANCEL},
                                                                      {"Open folder", GTK_RESPONSE_ACCEPT}}));
  EXPECT_EQ(dialog.default_response, GTK_RESPONSE_CANCEL);
  EXPECT_EQ(dialog.flags, GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
  EXPECT_EQ(dialog.transient_parent, GTK_WINDOW(app->window));
  EXPECT_EQ(depth_during_run, 1);
  EXPECT_EQ(app->modal_depth, 0);
  EXPECT_TRUE(dialog.destroyed);
}

TEST_F(ResultsReportTest, OneKeptSourceIsAWarningWhoseOpenFolderOpensTheNspFolder) {
  toolkit.answers.push_back(fake::Answer(GTK_RESPONSE_ACCEPT));
  EndBatch(*app, 1, {Outcome::SavedSourceBusy}, true);
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  const Widget& dialog = *toolkit.dialogs[0];
  EXPECT_EQ(dialog.message_type, GTK_MESSAGE_WARNING);
  EXPECT_EQ(dialog.title, "NSP created, source not deleted");
  EXPECT_EQ(dialog.secondary_text,
            "Game1.nsz\n\nNSP created. Another app is using the source, so it was kept. Close that app and delete "
            "the source manually.");
  EXPECT_EQ(dialog.buttons, (std::vector<std::pair<std::string, int>>{{"_Close", GTK_RESPONSE_CANCEL},
                                                                      {"Open folder", GTK_RESPONSE_ACCEPT}}));
  ASSERT_EQ(toolkit.launches.size(), 1u);
  EXPECT_EQ(toolkit.launches[0].uri, "file:///out");
  toolkit.CompleteLaunch(true);
  EXPECT_EQ(toolkit.dialogs.size(), 1u);  // a successful launch reports nothing
}

TEST_F(ResultsReportTest, ClosingTheKeptSourceWarningOpensNothing) {
  toolkit.answers.push_back(fake::Answer(GTK_RESPONSE_CANCEL));
  EndBatch(*app, 1, {Outcome::SavedSourceKept}, true);
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  EXPECT_EQ(toolkit.dialogs[0]->secondary_text,
            "Game1.nsz\n\nThe NSP was saved, but the source could not be deleted. The source was kept.");
  EXPECT_TRUE(toolkit.launches.empty());
}

TEST_F(ResultsReportTest, SeveralProblemsAreListedInBatchOrderInTheResultsDialog) {
  int depth_during_run = -1;
  toolkit.on_run = [&](Widget&) { depth_during_run = app->modal_depth; };
  EndBatch(*app, 5, {Outcome::Saved, Outcome::Failed, Outcome::SavedSourceKept, Outcome::Failed, Outcome::Saved},
           true);
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  const Widget& dialog = *toolkit.dialogs[0];
  EXPECT_EQ(dialog.kind, "dialog");
  EXPECT_EQ(dialog.title, "Conversion error");
  EXPECT_EQ(dialog.buttons, (std::vector<std::pair<std::string, int>>{{"_Close", GTK_RESPONSE_CLOSE},
                                                                      {"Open folder", GTK_RESPONSE_ACCEPT}}));
  EXPECT_EQ(dialog.flags, GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT);
  EXPECT_TRUE(dialog.classes.count("zorva-dialog"));

  const Widget& content = *dialog.children.front();
  EXPECT_EQ(content.border_width, 16);
  ASSERT_EQ(content.children.size(), 1u);
  const Widget& scroller = *content.children[0];
  EXPECT_EQ(scroller.kind, "scrolled");
  EXPECT_TRUE(scroller.packed_expand && scroller.packed_fill && scroller.hexpand && scroller.vexpand);
  EXPECT_EQ(scroller.text, std::to_string(GTK_POLICY_NEVER) + "," + std::to_string(GTK_POLICY_AUTOMATIC));
  ASSERT_EQ(scroller.children.size(), 1u);
  const Widget& view = *scroller.children[0];
  EXPECT_EQ(view.buffer_text,
            "Game2.nsz\nThe NSZ file is damaged or was not fully downloaded. Download it again.\n\n"
            "Game3.nsz\nThe NSP was saved, but the source could not be deleted. The source was kept.\n\n"
            "Game4.nsz\nThe NSZ file is damaged or was not fully downloaded. Download it again.");
  EXPECT_FALSE(view.editable);
  EXPECT_FALSE(view.cursor_visible);
  EXPECT_EQ(view.text_wrap, GTK_WRAP_WORD_CHAR);
  EXPECT_EQ(view.left_margin, 12);
  EXPECT_EQ(view.right_margin, 12);
  EXPECT_EQ(view.top_margin, 12);

  // Three entries: 3 x 85 px of text area, and 80 px more for the window.
  EXPECT_EQ(scroller.request_width, 620);
  EXPECT_EQ(scroller.request_height, 255);
  EXPECT_EQ(dialog.default_width, 688);
  EXPECT_EQ(dialog.default_height, 335);
  EXPECT_TRUE(dialog.shown);
  EXPECT_EQ(dialog.runs, 1);
  EXPECT_EQ(depth_during_run, 1);
  EXPECT_TRUE(dialog.destroyed);
  EXPECT_EQ(Status(), "Saved: 3 \u00B7 Failed: 2\u2028Sources kept: 1");  // one paragraph, two lines
}

// Open folder in a report of failures shows the folder of the last NSP the batch saved, and is
// offered only when it saved one.
TEST_F(ResultsReportTest, AReportOfFailuresOffersTheFolderOfTheSavedFiles) {
  struct Case {
    const char* name;
    std::vector<Outcome> outcomes;
    std::string dialog_kind;
    bool offered;
  };
  const Case cases[] = {
      {"a list, files saved", {Outcome::Failed, Outcome::Saved, Outcome::Failed}, "dialog", true},
      {"a list, nothing saved", {Outcome::Failed, Outcome::Failed, Outcome::Failed}, "dialog", false},
      {"one failure, files saved", {Outcome::Saved, Outcome::Failed, Outcome::Saved}, "message-dialog", true},
      {"one failure, nothing saved", {Outcome::Failed}, "message-dialog", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    toolkit.dialogs.clear();
    toolkit.launches.clear();
    app = fake::MakeApp(toolkit);
    toolkit.answers.push_back(fake::Answer(GTK_RESPONSE_ACCEPT));
    EndBatch(*app, c.outcomes.size(), c.outcomes);
    ASSERT_EQ(toolkit.dialogs.size(), 1u);
    const Widget& dialog = *toolkit.dialogs[0];
    EXPECT_EQ(dialog.kind, c.dialog_kind);
    const bool has_button = std::find(dialog.buttons.begin(), dialog.buttons.end(),
                                      std::pair<std::string, int>{"Open folder", GTK_RESPONSE_ACCEPT}) !=
                            dialog.buttons.end();
    EXPECT_EQ(has_button, c.offered);
    if (c.offered) {
      ASSERT_EQ(toolkit.launches.size(), 1u);
      EXPECT_EQ(toolkit.launches[0].uri, "file:///out");
      toolkit.CompleteLaunch(true);
    } else {
      EXPECT_TRUE(toolkit.launches.empty());
    }
  }
}

TEST_F(ResultsReportTest, TheTextAreaGrowsWithTheEntriesUpToFourAndThenScrolls) {
  struct Case {
    std::size_t failures;
    int text_height;
  };
  for (const Case c : {Case{2, 170}, Case{4, 340}, Case{6, 340}}) {
    SCOPED_TRACE(c.failures);
    app = fake::MakeApp(toolkit);
    toolkit.dialogs.clear();
    EndBatch(*app, c.failures, std::vector<Outcome>(c.failures, Outcome::Failed));
    ASSERT_EQ(toolkit.dialogs.size(), 1u);
    const Widget& scroller = *toolkit.dialogs[0]->children.front()->children[0];
    EXPECT_EQ(scroller.request_height, c.text_height);
    EXPECT_EQ(toolkit.dialogs[0]->default_height, c.text_height + 80);
  }
}

TEST_F(ResultsReportTest, AResultsDialogThatCannotBeCreatedFallsBackToAMessage) {
  // The results dialog is refused; the message dialog that replaces it is allowed.
  toolkit.api().gtk_dialog_new_with_buttons = RefuseDialog;
  EndBatch(*app, 2, {Outcome::SavedSourceKept, Outcome::SavedSourceBusy}, true);
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  const Widget& fallback = *toolkit.dialogs[0];
  EXPECT_EQ(fallback.kind, "message-dialog");
  EXPECT_EQ(fallback.message_type, GTK_MESSAGE_WARNING);
  EXPECT_EQ(fallback.title, "Conversion completed with warnings");
  EXPECT_NE(fallback.secondary_text.find("Game1.nsz\n"), std::string::npos);
  EXPECT_NE(fallback.secondary_text.find("\n\nGame2.nsz\n"), std::string::npos);
}

TEST_F(ResultsReportTest, NoMessageIsShownWhileTheWindowClosesOrIsGone) {
  app->controller.Select(script::Games(1));
  app->controller.StartBatch(false);
  app->controller.BeginItem();
  app->controller.RequestClose(false);
  EXPECT_EQ(ShowMessage(*app, L"Title", L"Text", GTK_MESSAGE_ERROR, L"Yes", nullptr), GTK_RESPONSE_CANCEL);
  app->controller.WindowDestroyed();
  EXPECT_EQ(ShowMessage(*app, L"Title", L"Text", GTK_MESSAGE_ERROR, L"Yes", nullptr), GTK_RESPONSE_CANCEL);
  EXPECT_TRUE(toolkit.dialogs.empty());
  EXPECT_EQ(toolkit.CountCalls("gtk_message_dialog_new"), 0);
}

TEST_F(ResultsReportTest, MessageTextsArePassedAsDataNotAsFormats) {
  toolkit.answers.push_back(fake::Answer(GTK_RESPONSE_ACCEPT));
  EXPECT_EQ(ShowMessage(*app, L"100% done", L"Game %s %n.nsz", GTK_MESSAGE_INFO, L"Go", L"Stop"), GTK_RESPONSE_ACCEPT);
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  EXPECT_EQ(toolkit.dialogs[0]->text, "100% done");
  EXPECT_EQ(toolkit.dialogs[0]->secondary_text, "Game %s %n.nsz");
  EXPECT_EQ(toolkit.dialogs[0]->buttons,
            (std::vector<std::pair<std::string, int>>{{"Stop", GTK_RESPONSE_CANCEL}, {"Go", GTK_RESPONSE_ACCEPT}}));
}

TEST_F(ResultsReportTest, ADialogThatCannotBeCreatedAnswersCancel) {
  toolkit.refuse_dialogs = true;
  toolkit.answers.push_back(fake::Answer(GTK_RESPONSE_ACCEPT));
  EXPECT_EQ(ShowMessage(*app, L"Title", L"Text", GTK_MESSAGE_INFO, L"Yes", nullptr), GTK_RESPONSE_CANCEL);
  EXPECT_EQ(app->modal_depth, 0);
}

TEST_F(ResultsReportTest, FailedLaunchesAreReportedUnlessTheWindowIsClosing) {
  // The folder of a finished NSP.
  OpenFolder(*app, "/out/sub/Game.nsp");
  ASSERT_EQ(toolkit.launches.size(), 1u);
  EXPECT_EQ(toolkit.launches[0].uri, "file:///out/sub");
  EXPECT_EQ(toolkit.objects_unreffed, 1);  // the file object
  EXPECT_EQ(toolkit.strings_freed, 1);     // the toolkit's URI string
  toolkit.CompleteLaunch(false);
  EXPECT_EQ(toolkit.errors_freed, 2);  // no session bus, then the failed launch
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  EXPECT_EQ(toolkit.dialogs[0]->title, "Open folder");
  EXPECT_EQ(toolkit.dialogs[0]->secondary_text,
            "Could not open the folder. Open the saved location in your file manager.");

  // The maker's website, from the brand card.
  OnBrandCardClicked(nullptr, app.get());
  ASSERT_EQ(toolkit.launches.size(), 1u);
  EXPECT_EQ(toolkit.launches[0].uri, "https://zorva.example");
  toolkit.CompleteLaunch(false);
  ASSERT_EQ(toolkit.dialogs.size(), 2u);
  EXPECT_EQ(toolkit.dialogs[1]->title, "ZORVA.EXAMPLE");
  EXPECT_EQ(toolkit.dialogs[1]->message_type, GTK_MESSAGE_ERROR);
  EXPECT_EQ(toolkit.dialogs[1]->secondary_text,
            "Could not open the browser. Open ZORVA.EXAMPLE manually in your browser.");

  // A launch that fails while the window closes, or after it is gone, stays silent.
  OpenFolder(*app, "/out/Game.nsp");
  OnBrandCardClicked(nullptr, app.get());
  app->controller.Select(script::Games(1));
  app->controller.StartBatch(false);
  app->controller.BeginItem();
  app->controller.RequestClose(false);
  toolkit.CompleteLaunch(false);
  app->controller.WindowDestroyed();
  toolkit.CompleteLaunch(false);
  EXPECT_EQ(toolkit.dialogs.size(), 2u);
  EXPECT_EQ(toolkit.errors_freed, 6);
}

// With a file manager on the session bus, Open folder asks it to show the NSP itself, selected in
// its folder; when none answers, the folder opens as the desktop opens folders, unless the
// window is closing by then.
TEST_F(ResultsReportTest, OpenFolderSelectsTheNspInTheFileManagerOrOpensTheFolder) {
  toolkit.session_bus_available = true;
  OpenFolder(*app, "/out/sub/Game \xE9.nsp");
  ASSERT_EQ(toolkit.bus_calls.size(), 1u);
  const fake::PendingBusCall& call = toolkit.bus_calls[0];
  EXPECT_EQ(call.bus_name, "org.freedesktop.FileManager1");
  EXPECT_EQ(call.object_path, "/org/freedesktop/FileManager1");
  EXPECT_EQ(call.interface_name, "org.freedesktop.FileManager1");
  EXPECT_EQ(call.method, "ShowItems");
  EXPECT_EQ(call.items, std::vector<std::string>{"file:///out/sub/Game \xE9.nsp"});
  EXPECT_EQ(call.text, "");
  EXPECT_GT(call.timeout_ms, 0);
  EXPECT_TRUE(toolkit.launches.empty());
  toolkit.CompleteBusCall(true);
  EXPECT_TRUE(toolkit.launches.empty());
  EXPECT_TRUE(toolkit.dialogs.empty());
  EXPECT_EQ(toolkit.variants_unreffed, 1);

  // No file manager answers: the folder, through the default handler.
  OpenFolder(*app, "/out/sub/Game.nsp");
  toolkit.CompleteBusCall(false);
  ASSERT_EQ(toolkit.launches.size(), 1u);
  EXPECT_EQ(toolkit.launches[0].uri, "file:///out/sub");
  toolkit.CompleteLaunch(true);
  EXPECT_TRUE(toolkit.dialogs.empty());

  // The same while the window closes: nothing more.
  OpenFolder(*app, "/out/sub/Game.nsp");
  app->controller.WindowDestroyed();
  toolkit.CompleteBusCall(false);
  EXPECT_TRUE(toolkit.launches.empty());
  EXPECT_EQ(toolkit.errors_freed, 2);
  // Every file object and URI string handed out was given back.
  EXPECT_EQ(toolkit.objects_unreffed, 9);  // per call: the folder and file objects and the bus
  EXPECT_EQ(toolkit.strings_freed, 6);
}

TEST_F(ResultsReportTest, AFolderWhoseNameIsNotUtf8OpensUnderItsOwnBytes) {
  // The fake's URI is "file://" and the bytes it was given: nothing on the way changed them.
  OpenFolder(*app, "/out/Dossier\xE9/Game.nsp");
  ASSERT_EQ(toolkit.launches.size(), 1u);
  EXPECT_EQ(toolkit.launches[0].uri, "file:///out/Dossier\xE9");
  toolkit.CompleteLaunch(true);

  // The real toolkit turns those bytes into a URI, escaping each one that is not plain ASCII.
  ToolkitApi real{};
  try {
    LoadToolkit(real);
  } catch (const std::exception& error) {
    GTEST_SKIP() << "no GTK 3 runtime: " << error.what();
  }
  ToolkitApi mixed = toolkit.api();
  mixed.g_file_new_for_path = real.g_file_new_for_path;
  mixed.g_file_get_uri = real.g_file_get_uri;
  mixed.g_object_unref = real.g_object_unref;
  mixed.g_free = real.g_free;
  app->api = &mixed;
  OpenFolder(*app, "/out/Dossier\xE9/Game.nsp");
  app->api = &toolkit.api();
  ASSERT_EQ(toolkit.launches.size(), 1u);
  EXPECT_EQ(toolkit.launches[0].uri, "file:///out/Dossier%E9");
  toolkit.CompleteLaunch(true);
}

TEST_F(ResultsReportTest, AFolderWithoutAUriIsReportedAtOnce) {
  toolkit.file_uri_unavailable = true;
  OpenFolder(*app, "/out/Game.nsp");
  EXPECT_TRUE(toolkit.launches.empty());
  ASSERT_EQ(toolkit.dialogs.size(), 1u);
  EXPECT_EQ(toolkit.dialogs[0]->title, "Open folder");
  EXPECT_EQ(toolkit.objects_unreffed, 1);

  toolkit.dialogs.clear();
  OpenFolder(*app, "");  // nothing to open: nothing happens
  EXPECT_TRUE(toolkit.dialogs.empty());
}

}  // namespace
}  // namespace zorva::desktop
