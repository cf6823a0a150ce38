// What the main window shows for each state of the workflow: file card, status line and its
// class, progress bar, sensitivities and the primary button. Runs on the fake toolkit.
#include "desktop/render_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "tests/desktop/fake_toolkit.h"

namespace zorva::desktop {
namespace {

using fake::FakeToolkit;
using fake::Widget;

constexpr std::uint64_t kMiB = 1048576;
constexpr std::uint64_t kGiB = 1073741824;

// 1.2 GB and 3.4 GB as FormatSize rounds them.
constexpr std::uint64_t kDone = kGiB * 12 / 10;
constexpr std::uint64_t kTotal = kGiB * 34 / 10;

struct Shown {
  std::string title;
  std::string subtitle;
  std::string status;
  std::string status_class;  // "", "error", "warning" or "success"
  bool pulsed = false;       // the last progress call was a pulse
  double fraction = 0.0;
  bool bar_success = false;
  bool pick = false;
  bool check = false;
  bool primary = false;
  std::string primary_label;
  bool cancel_action = false;
};

Shown Read(const App& app) {
  const Widget& status = FakeToolkit::Of(app.status_label);
  const Widget& bar = FakeToolkit::Of(app.progress_bar);
  const Widget& primary = FakeToolkit::Of(app.primary_button);
  Shown shown;
  shown.title = FakeToolkit::Of(app.file_title_label).text;
  shown.subtitle = FakeToolkit::Of(app.file_subtitle_label).text;
  shown.status = status.text;
  for (const char* name : {"error", "warning", "success"}) {
    if (status.classes.count(name) != 0) shown.status_class += name;
  }
  shown.pulsed = bar.last_was_pulse;
  shown.fraction = bar.fraction;
  shown.bar_success = bar.classes.count("success") != 0;
  shown.pick = FakeToolkit::Of(app.pick_button).sensitive;
  shown.check = FakeToolkit::Of(app.delete_sources_check).sensitive;
  shown.primary = primary.sensitive;
  shown.primary_label = primary.text;
  shown.cancel_action = primary.classes.count("cancel-action") != 0;
  return shown;
}

void SelectThree(App& app) {
  app.selected_files = {L"/games/Game1.nsz", L"/games/Game2.nsz", L"/games/Game3.nsz"};
  app.current_source = app.selected_files.front();
}

// Item 2 of 3 on the worker.
void RunSecondOfThree(App& app) {
  SelectThree(app);
  app.batch.Start(app.selected_files, false);
  app.batch.index = 1;
  app.current_source = app.batch.items[1];
  app.batch_active = true;
  app.running = true;
  app.status_text = app.texts->preparing;
}

struct Row {
  const char* moment;
  std::function<void(App&)> set_up;
  Shown expected;
};

class RenderStateTest : public ::testing::Test {
 protected:
  FakeToolkit toolkit;
};

TEST_F(RenderStateTest, EveryMomentOfATypicalRunShowsItsTextsBarAndControls) {
  const std::string alongside = "NSP files will be saved alongside their source files.";
  const std::string arrow = "NSZ  \u2192  NSP";
  const double converting_fraction = static_cast<double>(kDone) / static_cast<double>(kTotal);
  const Row rows[] = {
      {"start, nothing chosen", [](App&) {},
       {"Choose NSZ files", arrow, alongside, "", false, 0.0, false, true, true, false, "Convert to NSP", false}},
      {"one file chosen",
       [](App& app) {
         app.selected_files = {L"/games/Game.nsz"};
         app.current_source = app.selected_files.front();
         app.single_file_size = kGiB * 74 / 10;
       },
       {"Game.nsz", "NSZ  \u00B7  7.4 GB", alongside, "", false, 0.0, false, true, true, true, "Convert to NSP", false}},
      {"three files chosen", SelectThree,
       {"Selected files: 3", arrow, alongside, "", false, 0.0, false, true, true, true, "Convert to NSP", false}},
      {"item 2 of 3 starting: total unknown, the bar pulses", RunSecondOfThree,
       {"Game2.nsz", "File 2 / 3", "Preparing file\u2026", "", true, 0.0, false, false, false, true, "Cancel", true}},
      {"item 2 converting",
       [](App& app) {
         RunSecondOfThree(app);
         app.progress_total = kTotal;
         app.progress_done = kDone;
       },
       {"Game2.nsz", "File 2 / 3", "Converting\u2026  1.2 GB / 3.4 GB", "", false, converting_fraction, false, false,
        false, true, "Cancel", true}},
      {"all bytes written while the worker still runs: capped below full",
       [](App& app) {
         RunSecondOfThree(app);
         app.progress_total = kTotal;
         app.progress_done = kTotal;
       },
       {"Game2.nsz", "File 2 / 3", "Converting\u2026  3.4 GB / 3.4 GB", "", false, 0.99, false, false, false, true,
        "Cancel", true}},
      {"a done from a later report than the total: still capped",
       [](App& app) {
         RunSecondOfThree(app);
         app.progress_total = kMiB;
         app.progress_done = 3 * kMiB;
       },
       {"Game2.nsz", "File 2 / 3", "Converting\u2026  3.0 MB / 1.0 MB", "", false, 0.99, false, false, false, true,
        "Cancel", true}},
      {"item 2 finishing",
       [](App& app) {
         RunSecondOfThree(app);
         app.progress_total = kTotal;
         app.progress_done = kTotal;
         app.progress_stage = 1;
       },
       {"Game2.nsz", "File 2 / 3", "Finishing save\u2026", "", false, 0.99, false, false, false, true, "Cancel", true}},
      {"Cancel pressed with a known total: the bar freezes, the button is disabled",
       [](App& app) {
         RunSecondOfThree(app);
         app.progress_total = kTotal;
         app.progress_done = kDone;
         app.cancel_requested = true;
         app.status_text = app.texts->cancelling;
       },
       {"Game2.nsz", "File 2 / 3", "Cancelling\u2026", "", false, converting_fraction, false, false, false, false,
        "Cancel", true}},
      {"Cancel pressed before the total is known: no more pulsing, the bar at 0",
       [](App& app) {
         RunSecondOfThree(app);
         app.cancel_requested = true;
         app.status_text = app.texts->cancelling;
       },
       {"Game2.nsz", "File 2 / 3", "Cancelling\u2026", "", false, 0.0, false, false, false, false, "Cancel", true}},
      {"batch of three ended with a save",
       [](App& app) {
         SelectThree(app);
         app.batch.Start(app.selected_files, false);
         app.progress_total = kTotal;
         app.progress_done = kDone;
         app.status_success = true;
         app.status_text = L"Saved: 3 \u00B7 Failed: 0";
       },
       {"Selected files: 3", arrow, "Saved: 3 \u00B7 Failed: 0", "success", false, 1.0, true, true, true, true,
        "Open folder", false}},
      {"batch ended with a failure only: the bar keeps the last fraction reached",
       [](App& app) {
         SelectThree(app);
         app.progress_total = kTotal;
         app.progress_done = kDone;
         app.status_error = true;
         app.status_text = L"Saved: 0 \u00B7 Failed: 3";
       },
       {"Selected files: 3", arrow, "Saved: 0 \u00B7 Failed: 3", "error", false, converting_fraction, false, true, true,
        true, "Convert to NSP", false}},
      {"error outranks warning and success",
       [](App& app) {
         SelectThree(app);
         app.status_error = app.status_warning = app.status_success = true;
       },
       {"Selected files: 3", arrow, alongside, "error", false, 1.0, true, true, true, true, "Open folder", false}},
      {"warning outranks success",
       [](App& app) {
         SelectThree(app);
         app.status_warning = app.status_success = true;
       },
       {"Selected files: 3", arrow, alongside, "warning", false, 1.0, true, true, true, true, "Open folder", false}},
      {"window closing during a conversion: every control disabled",
       [](App& app) {
         RunSecondOfThree(app);
         app.close_requested = true;
         app.cancel_requested = true;
         app.status_text = app.texts->cancelling;
       },
       {"Game2.nsz", "File 2 / 3", "Cancelling\u2026", "", false, 0.0, false, false, false, false, "Cancel", true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.moment);
    std::unique_ptr<App> app = fake::MakeApp(toolkit);
    row.set_up(*app);
    RenderState(*app);
    const Shown shown = Read(*app);
    const Shown& want = row.expected;
    EXPECT_EQ(shown.title, want.title);
    EXPECT_EQ(shown.subtitle, want.subtitle);
    EXPECT_EQ(shown.status, want.status);
    EXPECT_EQ(shown.status_class, want.status_class);
    EXPECT_EQ(shown.pulsed, want.pulsed);
    if (!want.pulsed) {
      EXPECT_DOUBLE_EQ(shown.fraction, want.fraction);
    }
    EXPECT_EQ(shown.bar_success, want.bar_success);
    EXPECT_EQ(shown.pick, want.pick);
    EXPECT_EQ(shown.check, want.check);
    EXPECT_EQ(shown.primary, want.primary);
    EXPECT_EQ(shown.primary_label, want.primary_label);
    EXPECT_EQ(shown.cancel_action, want.cancel_action);
    // The status line's tooltip repeats the line, whatever produced it.
    EXPECT_EQ(FakeToolkit::Of(app->status_label).tooltip, want.status);
  }
}

TEST_F(RenderStateTest, TheTitleTooltipIsTheFullSourcePathAndIsRemovedWithoutOne) {
  std::unique_ptr<App> app = fake::MakeApp(toolkit);
  RenderState(*app);
  EXPECT_EQ(FakeToolkit::Of(app->file_title_label).tooltip, std::nullopt);
  app->selected_files = {L"/games/Sub dir/Game.nsz"};
  app->current_source = app->selected_files.front();
  RenderState(*app);
  EXPECT_EQ(FakeToolkit::Of(app->file_title_label).tooltip, "/games/Sub dir/Game.nsz");
}

TEST_F(RenderStateTest, PreparingPulsesOncePerRenderSoTheTimerKeepsItMoving) {
  std::unique_ptr<App> app = fake::MakeApp(toolkit);
  RunSecondOfThree(*app);
  for (int i = 0; i < 3; ++i) RenderState(*app);
  EXPECT_EQ(FakeToolkit::Of(app->progress_bar).pulses, 3);
  EXPECT_EQ(FakeToolkit::Of(app->progress_bar).fraction_sets, 0);
}

TEST_F(RenderStateTest, SizesFollowTheLanguageAndOnlyTheConvertingPairIsIsolatedInArabic) {
  struct Case {
    Language language;
    std::string subtitle;
    std::string status;
  };
  const std::string mark = "\u200E";
  const Case cases[] = {
      {Language::English, "NSZ  \u00B7  1.5 MB", "Converting\u2026  1.2 GB / 3.4 GB"},
      {Language::Russian, "NSZ  \u00B7  1,5 МБ", "Конвертация\u2026  1,2 ГБ / 3,4 ГБ"},
      {Language::Italian, "NSZ  \u00B7  1,5 MB", "Conversione in corso\u2026  1,2 GB / 3,4 GB"},
      {Language::Arabic, "NSZ  \u00B7  1.5 م.ب", "جارٍ التحويل\u2026  " + mark + "1.2 غ.ب / 3.4 غ.ب" + mark},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.language));
    std::unique_ptr<App> app = fake::MakeApp(toolkit, c.language);
    app->selected_files = {L"/games/Game.nsz"};
    app->current_source = app->selected_files.front();
    app->single_file_size = kMiB * 3 / 2;
    RenderState(*app);
    EXPECT_EQ(FakeToolkit::Of(app->file_subtitle_label).text, c.subtitle);

    app->batch.Start(app->selected_files, false);
    app->batch_active = app->running = true;
    app->progress_total = kTotal;
    app->progress_done = kDone;
    RenderState(*app);
    EXPECT_EQ(FakeToolkit::Of(app->status_label).text, c.status);
  }
}

TEST_F(RenderStateTest, ClassAndLabelAreOnlyTouchedWhenTheyChange) {
  std::unique_ptr<App> app = fake::MakeApp(toolkit);
  SelectThree(*app);
  app->status_error = true;
  RenderState(*app);
  RenderState(*app);
  RenderState(*app);
  EXPECT_EQ(toolkit.CountCalls("add_class error"), 1);
  EXPECT_EQ(FakeToolkit::Of(app->primary_button).label_sets, 1);

  // A switch removes the old class before adding the new one, so exactly one is ever set.
  app->status_error = false;
  app->status_success = true;
  RenderState(*app);
  EXPECT_EQ(toolkit.CountCalls("remove_class error"), 1);
  EXPECT_EQ(toolkit.CountCalls("add_class success"), 2);  // the status label and the bar
  EXPECT_EQ(FakeToolkit::Of(app->status_label).classes, (std::set<std::string>{"success"}));
  EXPECT_EQ(FakeToolkit::Of(app->primary_button).label_sets, 2);
  EXPECT_EQ(FakeToolkit::Of(app->primary_button).text, "Open folder");

  // Back to no outcome: the class goes and nothing replaces it.
  app->status_success = false;
  RenderState(*app);
  EXPECT_TRUE(FakeToolkit::Of(app->status_label).classes.empty());
  EXPECT_EQ(app->status_class, "");
}

TEST_F(RenderStateTest, ALateRenderAfterTheWindowIsDestroyedTouchesNothing) {
  std::unique_ptr<App> app = fake::MakeApp(toolkit);
  RenderState(*app);
  const std::size_t calls_before = toolkit.calls.size();
  const Shown before = Read(*app);
  SelectThree(*app);
  app->status_error = true;
  app->window_destroyed = true;
  RenderState(*app);
  EXPECT_EQ(toolkit.calls.size(), calls_before);
  const Shown after = Read(*app);
  EXPECT_EQ(after.title, before.title);
  EXPECT_EQ(after.status_class, before.status_class);
  EXPECT_EQ(after.primary, before.primary);
}

}  // namespace
}  // namespace zorva::desktop
