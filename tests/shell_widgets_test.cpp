// The shell's small pieces on the fake toolkit: labels aligned to the reading direction, the
// style sheet that is loaded, and the brand card's hover emphasis.
#include <unistd.h>

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "desktop/brand_card.h"
#include "desktop/labels.h"
#include "desktop/main_window.h"
#include "desktop/shortcuts.h"
#include "desktop/style_sheet.h"
#include "tests/desktop/fake_toolkit.h"

namespace zorva::desktop {
namespace {

using fake::FakeToolkit;
using fake::Widget;

// The fixture holds only the fake toolkit, and each test builds its own App or widgets on it.
class ShellWidgetsTest : public ::testing::Test {
 protected:
  FakeToolkit toolkit;
};

TEST_F(ShellWidgetsTest, LabelsAreAlignedToTheStartWhichTheToolkitMirrorsForArabic) {
  // The toolkit mirrors a label's alignment and justification in right-to-left layout, so the
  // start is requested the same way in every language; the window test sees Arabic text land
  // at the right edge.
  for (const Language language : {Language::English, Language::Russian, Language::Arabic}) {
    // The language's numeric value is traced, so a failure names the language it happened in.
    SCOPED_TRACE(static_cast<int>(language));
    std::unique_ptr<App> app = fake::MakeApp(toolkit, language);
    // The arguments are the wide text, a style class (null means none) and whether to wrap. The
    // accented text must come out as the same characters in UTF-8.
    const Widget& plain = FakeToolkit::Of(MakeLabel(*app, L"\u00C9t\u00E9", nullptr, false));
    EXPECT_EQ(plain.text, "\u00C9t\u00E9");
    // English, Russian and Arabic all get the same start alignment and left justification.
    EXPECT_EQ(plain.xalign, 0.0f);
    EXPECT_EQ(plain.justify, GTK_JUSTIFY_LEFT);
    EXPECT_TRUE(plain.classes.empty());
    EXPECT_FALSE(plain.line_wrap);
    // With wrapping off, no wrap mode is ever set.
    EXPECT_EQ(plain.wrap_mode, std::nullopt);

    const Widget& wrapped = FakeToolkit::Of(MakeLabel(*app, L"Long text", "status", true));
    EXPECT_EQ(wrapped.classes, std::set<std::string>{"status"});
    EXPECT_TRUE(wrapped.line_wrap);
    // Word-char wrapping breaks between words and falls back to breaking inside a word that is
    // longer than the line.
    EXPECT_EQ(wrapped.wrap_mode, PANGO_WRAP_WORD_CHAR);
  }
}

// ShortcutFor needs no toolkit state, so this is a plain test without the fixture.
TEST(Shortcuts, KeysWithCtrlAloneOrNoModifierAreShortcutsWhateverShiftAndTheLocks) {
  const auto ctrl = GDK_CONTROL_MASK;
  const auto locks = static_cast<GdkModifierType>(GDK_LOCK_MASK | GDK_MOD2_MASK);  // Caps and Num Lock
  struct Case {
    guint key;
    guint state;
    Shortcut expected;
  };
  // Each shortcut has a case that matches and one where an extra or missing modifier turns it off.
  // Shift and the lock masks never change the result.
  const Case cases[] = {
      {GDK_KEY_o, ctrl, Shortcut::ChooseFiles},
      {GDK_KEY_O, ctrl | GDK_SHIFT_MASK | locks, Shortcut::ChooseFiles},
      {GDK_KEY_o, 0, Shortcut::None},
      {GDK_KEY_o, ctrl | GDK_MOD1_MASK, Shortcut::None},
      {GDK_KEY_w, ctrl, Shortcut::Close},
      {GDK_KEY_Q, ctrl | locks, Shortcut::Close},
      {GDK_KEY_q, 0, Shortcut::None},
      {GDK_KEY_Return, 0, Shortcut::Convert},
      {GDK_KEY_KP_Enter, locks, Shortcut::Convert},
      {GDK_KEY_Return, ctrl, Shortcut::None},
      {GDK_KEY_Escape, 0, Shortcut::Cancel},
      {GDK_KEY_Escape, GDK_SUPER_MASK, Shortcut::None},
      // A Cyrillic layout's symbol: the window asks for the first layout's symbol of that key.
      {GDK_KEY_Cyrillic_shcha, ctrl, Shortcut::None},
  };
  for (const Case& c : cases) {
    // The key and state are traced as numbers.
    SCOPED_TRACE(std::to_string(c.key) + " with " + std::to_string(c.state));
    EXPECT_EQ(ShortcutFor(c.key, static_cast<GdkModifierType>(c.state)), c.expected);
  }
}

TEST_F(ShellWidgetsTest, CardLabelsHaveTheirMarginsAndHeightAndStackInOrder) {
  std::unique_ptr<App> app = fake::MakeApp(toolkit);
  Widget* column = toolkit.NewWidget("box");
  // The arguments are the column, text, style class, requested height and whether to wrap.
  AddCardLabel(*app, FakeToolkit::Handle(column), L"First", "hero", 39, false);
  AddCardLabel(*app, FakeToolkit::Handle(column), L"Second", "platforms", 35, true);
  ASSERT_EQ(column->children.size(), 2u);
  const Widget& first = *column->children[0];
  const Widget& second = *column->children[1];
  EXPECT_EQ(first.text, "First");
  EXPECT_EQ(second.text, "Second");
  EXPECT_EQ(first.margin_start, 24);
  EXPECT_EQ(first.margin_end, 24);
  // A width of -1 leaves the width unset, and only the height is fixed.
  EXPECT_EQ(first.request_width, -1);
  EXPECT_EQ(first.request_height, 39);
  // Without expand or fill, each label keeps its requested height inside the column.
  EXPECT_FALSE(first.packed_expand || first.packed_fill);
  EXPECT_EQ(second.request_height, 35);
  EXPECT_TRUE(second.line_wrap);
}

// Splits a sheet into its lines; every rule sits on its own line as "selector { declarations }".
std::vector<std::string> Rules(const std::string& sheet) {
  std::vector<std::string> rules;
  std::istringstream lines(sheet);
  std::string line;
  while (std::getline(lines, line)) {
    // Empty lines are skipped, so the leading newline of a sheet, or the blank line where two
    // sheets join, yields no rule.
    if (!line.empty()) rules.push_back(line);
  }
  return rules;
}

TEST_F(ShellWidgetsTest, TheArabicSheetIsLoadedAfterTheBaseSheetOnlyForRightToLeft) {
  for (const Language language : {Language::English, Language::Arabic}) {
    SCOPED_TRACE(static_cast<int>(language));
    // Clearing this each round makes index 0 the sheet loaded for this language's app.
    toolkit.css_loaded.clear();
    std::unique_ptr<App> app = fake::MakeApp(toolkit, language);
    InstallStyleSheet(*app);
    ASSERT_EQ(toolkit.css_loaded.size(), 1u);
    const std::string& loaded = toolkit.css_loaded[0];
    const bool arabic = language == Language::Arabic;
    // A single provider receives the base sheet followed by the Arabic rules, so an Arabic rule
    // overrides a base rule of equal specificity by coming later.
    EXPECT_EQ(loaded, arabic ? BaseStyleSheet() + ArabicStyleSheet() : BaseStyleSheet());
    // The Arabic sheet adds 43 − 37 = 6 rules.
    EXPECT_EQ(Rules(loaded).size(), arabic ? 43u : 37u);
  }
  // There is one provider per language, each added at GTK's application priority, 600.
  EXPECT_EQ(toolkit.CountCalls("add_provider 600"), 2);
  // Each provider that was created was also unreferenced.
  EXPECT_EQ(toolkit.objects_unreffed, toolkit.css_providers_created);
}

TEST_F(ShellWidgetsTest, EveryRuleIsOneWellFormedLineAndBothSheetsStartOnANewLine) {
  for (const std::string* sheet : {&BaseStyleSheet(), &ArabicStyleSheet()}) {
    ASSERT_FALSE(sheet->empty());
    // Because both sheets start and end with a newline, joining them never puts two rules on one
    // line.
    EXPECT_EQ(sheet->front(), '\n');
    EXPECT_EQ(sheet->back(), '\n');
    EXPECT_EQ(sheet->find("\n\n"), std::string::npos);
    for (const std::string& rule : Rules(*sheet)) {
      SCOPED_TRACE(rule);
      const std::size_t open = rule.find(" { ");
      ASSERT_NE(open, std::string::npos);
      // The search starts past the first brace, so any brace it finds would be a second one.
      EXPECT_EQ(rule.find('{', open + 2), std::string::npos);
      EXPECT_EQ(rule.substr(rule.size() - 3), "; }");
      // The only closing brace is the last character, right after "; ".
      EXPECT_EQ(rule.find('}'), rule.size() - 1);
    }
  }
  // The base sheet styles the application's window and its dialogs, and nothing else.
  for (const std::string& rule : Rules(BaseStyleSheet())) {
    // rfind(prefix, 0) == 0 is a starts-with test, and the trailing space keeps longer class names
    // from matching.
    EXPECT_TRUE(rule.rfind(".zorva-app ", 0) == 0 || rule.rfind("window.zorva-app ", 0) == 0 ||
                rule.rfind(".zorva-dialog ", 0) == 0)
        << rule;
  }
}

TEST_F(ShellWidgetsTest, TheIconIsLookedUpBesideTheRunningProgram) {
  char self[4096];
  // readlink does not null-terminate its result, so the returned length builds the string, and one
  // byte is kept spare.
  const ssize_t length = ::readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(length, 0);
  const std::string program(self, static_cast<std::size_t>(length));
  // Whatever argv[0] says: the link to the running program wins.
  EXPECT_EQ(IconPath("somewhere/else/zorva-nsz-converter"),
            program.substr(0, program.rfind('/')) + "/zorva-converter.png");
}

// Each test gets a button as the card and two drawing areas for its canvases, all attached to a
// fresh app.
class BrandCardTest : public ShellWidgetsTest {
 protected:
  void SetUp() override {
    app = fake::MakeApp(toolkit);
    card = toolkit.NewWidget("button");
    app->brand_card = FakeToolkit::Handle(card);
    app->card_canvas = FakeToolkit::Handle(toolkit.NewWidget("drawing"));
    app->logo_canvas = FakeToolkit::Handle(toolkit.NewWidget("drawing"));
  }

  // This sets the clock and the card's prelight state, then calls the handler the way the toolkit
  // would.
  void Hover(bool inside, std::int64_t now_us) {
    toolkit.monotonic_time_us = now_us;
    card->state_flags = inside ? GTK_STATE_FLAG_PRELIGHT : GTK_STATE_FLAG_NORMAL;
    OnBrandCardStateFlagsChanged(app->brand_card, GTK_STATE_FLAG_NORMAL, app.get());
  }
  // One frame of the registered tick callback; returns whether it wants more frames.
  bool Frame(std::int64_t frame_time_us) {
    toolkit.frame_time_us = frame_time_us;
    // The tick id minus one is used as an index, so the fake numbers ticks from one in the order
    // they were registered.
    const auto& [callback, data] = toolkit.tick_callbacks.at(app->hover_tick_id - 1);
    // Returning FALSE asks the toolkit to remove the tick callback.
    return callback(app->brand_card, nullptr, data) != FALSE;
  }

  std::unique_ptr<App> app;
  Widget* card = nullptr;
};

TEST_F(BrandCardTest, HoverEasesInOverItsDurationAndStops) {
  Hover(true, 1000000);
  ASSERT_NE(app->hover_tick_id, 0u);
  EXPECT_EQ(app->hover_to, 1.0);
  EXPECT_EQ(app->hover_value, 0.0);
  // Halfway through, the progress is 0.5, and smoothstep(0.5) = 0.5.
  EXPECT_TRUE(Frame(1000000 + kHoverDurationUs / 2));
  EXPECT_DOUBLE_EQ(app->hover_value, 0.5);  // smoothstep is symmetric
  // This frame is earlier than the previous one. The value comes from the time elapsed since the
  // start, not from the last frame.
  EXPECT_TRUE(Frame(1000000 + kHoverDurationUs / 4));
  EXPECT_DOUBLE_EQ(app->hover_value, HoverEasing(0.25));
  EXPECT_LT(HoverEasing(0.25), 0.25);  // it starts slowly
  // At the full duration the value is exactly 1, and the tick removes itself and clears its id.
  EXPECT_FALSE(Frame(1000000 + kHoverDurationUs));
  EXPECT_EQ(app->hover_value, 1.0);
  EXPECT_EQ(app->hover_tick_id, 0u);
  EXPECT_GE(FakeToolkit::Of(app->card_canvas).redraws, 4);
  EXPECT_GE(FakeToolkit::Of(app->logo_canvas).redraws, 4);
}

TEST_F(BrandCardTest, LeavingMidwayReversesFromTheCurrentEmphasisWithoutAJump) {
  Hover(true, 0);
  EXPECT_TRUE(Frame(kHoverDurationUs / 2));
  // The card is left at 0.6 of the duration, so the reverse starts from HoverEasing(0.6) and
  // hover_start_us moves to the moment of leaving.
  Hover(false, kHoverDurationUs / 2 + kHoverDurationUs / 10);
  const double reached = HoverEasing(0.6);
  EXPECT_DOUBLE_EQ(app->hover_from, reached);
  EXPECT_DOUBLE_EQ(app->hover_value, reached);
  EXPECT_EQ(app->hover_to, 0.0);
  EXPECT_EQ(toolkit.tick_callbacks.size(), 1u);  // the running tick goes on
  EXPECT_TRUE(Frame(app->hover_start_us + kHoverDurationUs / 2));
  // Halfway back the value is reached + (0 − reached) × 0.5 = reached / 2.
  EXPECT_DOUBLE_EQ(app->hover_value, reached / 2);
  // Frames past the duration clamp to the target and stop the tick.
  EXPECT_FALSE(Frame(app->hover_start_us + 2 * kHoverDurationUs));
  EXPECT_EQ(app->hover_value, 0.0);
}

TEST_F(BrandCardTest, WithoutAnimationsOrWhileUnmappedTheEmphasisJumps) {
  toolkit.animations_enabled = false;
  Hover(true, 0);
  // With animations disabled, no tick is registered and the value jumps straight to its target.
  EXPECT_EQ(app->hover_tick_id, 0u);
  EXPECT_EQ(app->hover_value, 1.0);
  Hover(false, 10);
  EXPECT_EQ(app->hover_value, 0.0);

  toolkit.animations_enabled = true;
  // An unmapped card would never draw frames, so it jumps too.
  card->mapped = false;
  Hover(true, 20);
  EXPECT_EQ(app->hover_tick_id, 0u);
  EXPECT_EQ(app->hover_value, 1.0);
  EXPECT_TRUE(toolkit.tick_callbacks.empty());
}

TEST_F(BrandCardTest, UnmapStopsTheAnimationAndDestroyForgetsTheCard) {
  Hover(true, 0);
  const guint tick = app->hover_tick_id;
  ASSERT_NE(tick, 0u);
  OnBrandCardUnmap(app->brand_card, app.get());
  EXPECT_EQ(toolkit.removed_ticks, std::set<guint>{tick});
  EXPECT_EQ(app->hover_tick_id, 0u);
  // Unmapping resets the value, start and target to zero.
  EXPECT_EQ(app->hover_value + app->hover_from + app->hover_to, 0.0);

  // Hovering again registers a second tick, which the destroy removes, so two ticks have been
  // removed in all.
  Hover(true, 1000);
  OnBrandCardDestroy(app->brand_card, app.get());
  EXPECT_EQ(app->brand_card, nullptr);
  EXPECT_EQ(app->card_canvas, nullptr);
  EXPECT_EQ(app->logo_canvas, nullptr);
  EXPECT_EQ(app->hover_tick_id, 0u);
  EXPECT_EQ(toolkit.removed_ticks.size(), 2u);
}

TEST_F(BrandCardTest, ATickAfterTheWindowIsGoneRemovesItselfAndDrawsNothing) {
  Hover(true, 0);
  // Once the controller knows the window is gone, the next frame only removes the tick.
  app->controller.WindowDestroyed();
  const int redraws = FakeToolkit::Of(app->card_canvas).redraws;
  EXPECT_FALSE(Frame(kHoverDurationUs / 2));
  EXPECT_EQ(app->hover_tick_id, 0u);
  EXPECT_EQ(FakeToolkit::Of(app->card_canvas).redraws, redraws);
  // Nor does a state change then.
  Hover(false, kHoverDurationUs);
  EXPECT_EQ(FakeToolkit::Of(app->card_canvas).redraws, redraws);
}

}  // namespace
}  // namespace zorva::desktop
