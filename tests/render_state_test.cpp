// Rendering the controller's state into the main window's widgets: each part reaches its widget,
// the bar pulses once per render, classes and labels are only touched when they change, and
// nothing is touched once the window is gone. Runs on the fake toolkit; what the controller
// decides to show is tested without a toolkit in controller_test.
#include "desktop/render_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>

#include "tests/desktop/batch_script.h"
#include "tests/desktop/fake_toolkit.h"

namespace zorva::desktop {
namespace {

using fake::FakeToolkit;
using fake::Widget;
using script::Outcome;

constexpr std::uint64_t kGiB = 1073741824;

struct Shown {
  std::string title;
  std::optional<std::string> title_tooltip;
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
  bool bar_partial = false;  // full, in the colour of a batch with failures
};

Shown Read(const App& app) {
  const Widget& status = FakeToolkit::Of(app.status_label);
  const Widget& bar = FakeToolkit::Of(app.progress_bar);
  const Widget& primary = FakeToolkit::Of(app.primary_button);
  Shown shown;
  shown.title = FakeToolkit::Of(app.file_title_label).text;
  shown.title_tooltip = FakeToolkit::Of(app.file_title_label).tooltip;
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
  shown.bar_partial = bar.classes.count("partial") != 0;
  return shown;
}

// Item 2 of 3 on the worker.
void SecondOfThree(Controller& controller) {
  controller.Select(script::Games(3));
  controller.StartBatch(false);
  controller.BeginItem();
  script::Finish(controller, Outcome::Saved);
  controller.BeginItem();
}

class RenderStateTest : public ::testing::Test {
 protected:
  FakeToolkit toolkit;
  std::unique_ptr<App> app = fake::MakeApp(toolkit);
};

TEST_F(RenderStateTest, EachPartOfTheStateReachesItsWidget) {
  struct Row {
    const char* moment;
    std::function<void(Controller&)> set_up;
    Shown expected;
  };
  const std::string arrow = "NSZ  \u2192  NSP";
  const Row rows[] = {
      {"nothing chosen: no tooltip, nothing to convert", [](Controller&) {},
       {"Choose NSZ files", std::nullopt, arrow, "NSP files will be saved alongside their source files.", "", false,
        0.0, false, true, true, false, "_Convert to NSP", false}},
      {"item 2 of 3 before its size is known", SecondOfThree,
       {"Game2.nsz", "/games/Game2.nsz", "File 2 / 3", "Preparing file\u2026", "", true, 0.0, false, false, false,
        true, "_Cancel", true}},
      {"item 2 converting",
       [](Controller& c) {
         SecondOfThree(c);
         c.channel().Report(Progress{kGiB, 4 * kGiB, Converting});
       },
       {"Game2.nsz", "/games/Game2.nsz", "File 2 / 3", "Converting\u2026  1.0 GB / 4.0 GB", "", false, 0.25, false,
        false, false, true, "_Cancel", true}},
      {"cancelling", [](Controller& c) {
         SecondOfThree(c);
         c.RequestCancel();
       },
       {"Game2.nsz", "/games/Game2.nsz", "File 2 / 3", "Cancelling\u2026", "", false, 0.0, false, false, false, false,
        "_Cancel", true}},
      {"saves and a failure", [](Controller& c) { script::EndBatch(c, 2, {Outcome::Saved, Outcome::Failed}); },
       {"Selected files: 2", "/games/Game2.nsz", arrow, "Saved: 1 \u00B7 Failed: 1", "error", false, 1.0, false, true,
        true, true, "Open folder", false, true}},
      {"a kept source", [](Controller& c) { script::EndBatch(c, 1, {Outcome::SavedSourceKept}, true); },
       {"Game1.nsz", "/games/Game1.nsz", "NSZ  \u00B7  0.0 MB",
        "The NSP was saved, but the source could not be deleted. The source was kept.", "warning", false, 1.0, true,
        true, true, true, "Open folder", false}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.moment);
    app = fake::MakeApp(toolkit);
    row.set_up(app->controller);
    RenderState(*app);
    const Shown shown = Read(*app);
    const Shown& want = row.expected;
    EXPECT_EQ(shown.title, want.title);
    EXPECT_EQ(shown.title_tooltip, want.title_tooltip);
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
    EXPECT_EQ(shown.bar_partial, want.bar_partial);
    // The status line's tooltip repeats the line, whatever produced it.
    EXPECT_EQ(FakeToolkit::Of(app->status_label).tooltip, want.status);
  }
}

// The status label's line limit counts lines per paragraph, so the lines of a status become one
// paragraph; the tooltip keeps the whole text with its line breaks.
TEST_F(RenderStateTest, AStatusOfSeveralLinesIsOneParagraph) {
  script::EndBatch(app->controller, 2, {Outcome::Saved, Outcome::SavedSourceKept}, true);
  RenderState(*app);
  EXPECT_EQ(FakeToolkit::Of(app->status_label).text, "Saved: 2 \u00B7 Failed: 0\u2028Sources kept: 1");
  EXPECT_EQ(FakeToolkit::Of(app->status_label).tooltip, "Saved: 2 \u00B7 Failed: 0\nSources kept: 1");
}

TEST_F(RenderStateTest, PreparingPulsesOncePerRenderSoTheTimerKeepsItMoving) {
  SecondOfThree(app->controller);
  for (int i = 0; i < 3; ++i) RenderState(*app);
  EXPECT_EQ(FakeToolkit::Of(app->progress_bar).pulses, 3);
  EXPECT_EQ(FakeToolkit::Of(app->progress_bar).fraction_sets, 0);
}

TEST_F(RenderStateTest, ClassAndLabelAreOnlyTouchedWhenTheyChange) {
  script::EndBatch(app->controller, 2, {Outcome::Failed, Outcome::Failed});
  RenderState(*app);
  RenderState(*app);
  RenderState(*app);
  EXPECT_EQ(toolkit.CountCalls("add_class error"), 1);
  EXPECT_EQ(FakeToolkit::Of(app->primary_button).label_sets, 1);

  // A switch removes the old class before adding the new one, so exactly one is ever set.
  script::EndBatch(app->controller, 2, {Outcome::Saved, Outcome::Saved});
  RenderState(*app);
  EXPECT_EQ(toolkit.CountCalls("remove_class error"), 1);
  EXPECT_EQ(toolkit.CountCalls("add_class success"), 2);  // the status label and the bar
  EXPECT_EQ(FakeToolkit::Of(app->status_label).classes, (std::set<std::string>{"success"}));
  EXPECT_EQ(FakeToolkit::Of(app->primary_button).label_sets, 2);
  EXPECT_EQ(FakeToolkit::Of(app->primary_button).text, "Open folder");

  // Back to no outcome: the class goes and nothing replaces it.
  app->controller.Select(script::Games(1));
  RenderState(*app);
  EXPECT_TRUE(FakeToolkit::Of(app->status_label).classes.empty());
  EXPECT_EQ(app->status_class, "");
}

TEST_F(RenderStateTest, ALateRenderAfterTheWindowIsDestroyedTouchesNothing) {
  RenderState(*app);
  const std::size_t calls_before = toolkit.calls.size();
  const Shown before = Read(*app);
  app->controller.Select(script::Games(3));
  app->controller.ShowError(L"An error nobody will see");
  app->controller.WindowDestroyed();
  RenderState(*app);
  EXPECT_EQ(toolkit.calls.size(), calls_before);
  const Shown after = Read(*app);
  EXPECT_EQ(after.title, before.title);
  EXPECT_EQ(after.status, before.status);
  EXPECT_EQ(after.status_class, before.status_class);
  EXPECT_EQ(after.primary, before.primary);
}

}  // namespace
}  // namespace zorva::desktop
