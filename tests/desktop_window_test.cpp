// The real window under Xvfb with the real toolkit, used as a person would: clicks and keys
// through xdotool, and what the window shows read back through the accessibility tree and the
// screen. Each scenario is checked on disk too, and leaves a screenshot of its final state in
// the build directory's artifacts folder.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/desktop/x_session.h"
#include "text/display_text.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/storage_test_util.h"

namespace zorva::desktop::window_test {
namespace {

using namespace std::chrono_literals;
using test::Exists;
using test::ListDirectory;
using test::ReadFile;
using test::TempDir;

constexpr const char* kWorkerThread = "zorva-worker";
// The id the desktop file is named after (packaging/).
constexpr const char* kApplicationId = "example.zorva.NszConverter";

std::string Bytes(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Several MiB of incompressible NCA data in 2 MiB blocks.
fixture::FixtureSpec LargeSpec() {
  fixture::FixtureSpec spec;
  spec.seed = 5;
  spec.entries = {fixture::NcaEntry({{fixture::kNcaHeaderArea, 12u << 20, 3}}, fixture::Packing::Block, 21,
                                    fixture::Content::Random)};
  return spec;
}

// The toolkit's critical warnings in the program's output, except those the accessibility
// bridge raises inside the program when the inspector walks a dialog that is being destroyed
// (state sets, children and references of accessibles that are already gone). They come and go
// with the timing of the inspector's reads and say nothing about the program.
std::string ProgramCriticals(const std::string& log) {
  const char* const bridge_races[] = {"Atk-CRITICAL", "g_object_unref: assertion 'G_IS_OBJECT (object)' failed",
                                      "gtk_container_forall: assertion 'GTK_IS_CONTAINER (container)' failed"};
  std::string criticals;
  std::istringstream lines(log);
  std::string line;
  while (std::getline(lines, line)) {
    if (line.find("CRITICAL") == std::string::npos) continue;
    bool race = false;
    for (const char* pattern : bridge_races) race = race || line.find(pattern) != std::string::npos;
    if (!race) criticals += line + "\n";
  }
  return criticals;
}

// The card's text lines are not exposed to accessibility (the card is one button); this is the
// area of the line `top` pixels below the card's top, inside its 24 px side margins.
Node CardLine(const Node& card, int top, int height) {
  Node line = card;
  line.x = card.x + 24;
  line.y = card.y + top;
  line.width = card.width - 48;
  line.height = height;
  return line;
}

bool HasButton(const Tree& tree, const std::string& name) { return tree.Find("push button", name).has_value(); }
bool HasLabel(const Tree& tree, const std::string& text) { return tree.Find("label", text).has_value(); }
// The status line is a status bar to assistive technologies, named by the line it shows.
constexpr const char* kStatusRole = "status bar";
bool HasStatus(const Tree& tree, const std::string& text) { return tree.Find(kStatusRole, text).has_value(); }
bool IsCancelling(const Tree& tree) {
  const auto cancel = tree.Find("push button", "Cancel");
  return HasStatus(tree, "Cancelling\u2026") && cancel && !cancel->sensitive();
}

class DesktopWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef ZORVA_INSPECTOR_PATH
    GTEST_SKIP() << "window_inspector was not built (the accessibility, X11 or libpng development files are missing)";
#endif
    std::string reason;
    session_ = XSession::Start(&reason);
    if (!session_) GTEST_SKIP() << "no test display: " << reason;
  }

  void TearDown() override {
    if (program_ && !program_exited_) {
      // Closing the idle window ends the program normally.
      session_->RequestClose(kTitle);
      EXPECT_EQ(program_->WaitExit(30s), 0) << ProgramLog();
    }
    if (program_) {
      // The toolkit reports misuse as criticals; the program's own failure line must not appear.
      const std::string log = ProgramLog();
      EXPECT_EQ(ProgramCriticals(log), "") << log;
      EXPECT_EQ(log.find("Could not update the converter window."), std::string::npos) << log;
      // Names are shown as text: the toolkit is never handed bytes that are not UTF-8.
      EXPECT_EQ(log.find("Invalid UTF-8"), std::string::npos) << log;
    }
    program_.reset();
    session_.reset();
  }

  // Starts the program and waits until its window is up.
  Tree Launch(const std::vector<std::string>& arguments, const Environment& extra = {},
              const std::string& working_directory = "") {
    program_ = session_->StartProgram(arguments, extra, working_directory);
    return session_->WaitFor("the main window", [](const Tree& tree) {
      const auto frame = tree.Find("frame", kTitle);
      return frame && frame->showing() && tree.All("push button").size() >= 3;
    });
  }

  // Waits for a state, then reads the tree once more: one read walks the tree node by node while
  // the program runs on, so only a read that starts after the state was reached is consistent.
  Tree Settled(const std::string& what, const std::function<bool(const Tree&)>& ready) {
    session_->WaitFor(what, ready);
    return session_->ReadTree();
  }

  std::string ProgramLog() const { return ReadFile(session_->log_dir() + "/program.log"); }

  void SaveScreenshot(const std::string& name) {
    std::filesystem::create_directories(ZORVA_ARTIFACTS_DIR);
    const std::string path = std::string(ZORVA_ARTIFACTS_DIR) + "/" + name + ".png";
    session_->Screenshot(path);
    EXPECT_TRUE(Exists(path)) << path;
  }

  Node Get(const Tree& tree, const std::string& role, const std::string& name) {
    const auto node = tree.Find(role, name);
    EXPECT_TRUE(node) << "no " << role << " '" << name << "' in\n" << tree.Dump();
    return node.value_or(Node{});
  }

  // A pixel well inside a node, away from its text and rounded corners. Styles change with a
  // short transition, so the colour is read until it stops changing.
  std::string ColourNear(const Node& node, int dx, int dy) {
    std::string last = session_->PixelAt(node.x + dx, node.y + dy);
    for (int reads = 0; reads < 20; ++reads) {
      std::this_thread::sleep_for(100ms);
      const std::string now = session_->PixelAt(node.x + dx, node.y + dy);
      if (now == last) return now;
      last = now;
    }
    return last;
  }

  // The brand card's gradient at its two ends, at rest and with the pointer resting on the card:
  // hovered, every channel is 8 levels brighter. The gradient starts at the left edge, or at the
  // right one for right-to-left languages. Screenshots of both states.
  void ExpectCardGradient(const Node& card, bool right_to_left, const std::string& name) {
    const int left = 2, right = card.width - 3, y = 150;
    const int start = right_to_left ? right : left, end = right_to_left ? left : right;
    session_->MovePointer(0, 0);  // off the window
    EXPECT_EQ(ColourNear(card, start, y), "151821");
    EXPECT_EQ(ColourNear(card, end, y), "401927");
    SaveScreenshot(name + "_card_at_rest");
    session_->MovePointer(card.centre_x(), card.centre_y());
    EXPECT_EQ(ColourNear(card, start, y), "1d2029");
    EXPECT_EQ(ColourNear(card, end, y), "48212f");
    EXPECT_EQ(ColourNear(card, card.width / 2, card.height - 10), "e3202d");  // the band keeps its red
    SaveScreenshot(name + "_card_hovered");
    session_->MovePointer(0, 0);
    EXPECT_EQ(ColourNear(card, start, y), "151821");
  }

  // Opens a large file and starts converting it, with the worker held as soon as it starts, so
  // that what the test does next lands while the conversion runs. Leaves `frozen` null, with
  // the test skipped or failed, when the worker cannot be held.
  void StartHeldConversion(std::unique_ptr<ThreadFreeze>* frozen) {
    fixture::WriteFixture(dir_.path(), "Big.nsz", LargeSpec());
    const Tree tree = Launch({dir_ / "Big.nsz"});
    auto held = std::make_unique<ThreadFreeze>(program_->pid(), kWorkerThread);
    session_->Click(Get(tree, "push button", "Convert to NSP"));
    std::string reason;
    if (held->WaitFrozen(20s, &reason)) {
      *frozen = std::move(held);
      return;
    }
    if (reason.rfind(kPtraceRefused, 0) == 0) GTEST_SKIP() << "cannot hold the conversion: " << reason;
    FAIL() << "Convert started no worker: " << reason;
  }

  // Nothing but the sources in `dir`, and no recovery record anywhere.
  void ExpectOnlySources(const std::string& dir, const std::vector<std::string>& sources) {
    EXPECT_EQ(ListDirectory(dir), sources);
    EXPECT_TRUE(ListDirectory(state_.recovery_dir()).empty());
  }

  test::ScopedStateHome state_;
  TempDir dir_;
  std::unique_ptr<XSession> session_;
  std::unique_ptr<Process> program_;
  bool program_exited_ = false;
};

TEST_F(DesktopWindowTest, WithoutFilesTheWindowOpensStyledWithNothingToConvert) {
  const Tree tree = Launch({});
  const Node frame = Get(tree, "frame", kTitle);
  EXPECT_EQ(frame.width, 720);
  EXPECT_EQ(frame.height, 650);
  EXPECT_TRUE(HasLabel(tree, "Choose NSZ files"));
  EXPECT_TRUE(HasStatus(tree, "NSP files will be saved alongside their source files."));
  EXPECT_TRUE(Get(tree, "push button", "Choose NSZ").sensitive());
  EXPECT_FALSE(Get(tree, "push button", "Convert to NSP").sensitive());
  const Node check = Get(tree, "check box", "Delete sources after successful conversion (permanently)");
  EXPECT_FALSE(check.checked());
  EXPECT_TRUE(Get(tree, "push button", "Open ZORVA.EXAMPLE. Download games").sensitive());

  // The column, 664 px wide inside the 28 px margins, top to bottom with its gaps and heights.
  const Node card = Get(tree, "push button", "Open ZORVA.EXAMPLE. Download games");
  const Node heading = Get(tree, "label", "NSZ files");
  const Node pick = Get(tree, "push button", "Choose NSZ");
  const Node icon = tree.All("drawing area").at(0);
  const Node status = Get(tree, kStatusRole, "NSP files will be saved alongside their source files.");
  const Node bar = tree.All("progress bar").at(0);
  const Node primary = Get(tree, "push button", "Convert to NSP");
  EXPECT_EQ(card.x, frame.x + 28);
  EXPECT_EQ(card.y, frame.y + 24);
  EXPECT_EQ(card.width, 664);
  EXPECT_EQ(card.height, 252);
  EXPECT_EQ(heading.y, card.y + card.height + 25);
  EXPECT_EQ(heading.height, 24);
  const int file_card_top = heading.y + heading.height + 6;
  EXPECT_EQ(pick.y, file_card_top + 14);
  EXPECT_EQ(pick.width, 128);
  EXPECT_EQ(pick.height, 42);
  EXPECT_EQ(pick.x + pick.width, card.x + card.width - 16);
  EXPECT_EQ(icon.x, card.x + 16);
  EXPECT_EQ(icon.width, 32);
  EXPECT_EQ(icon.height, 32);
  EXPECT_EQ(check.y, file_card_top + 14 + 42 + 14 + 16);
  EXPECT_EQ(check.height, 24);
  EXPECT_EQ(status.y, check.y + check.height + 19);
  EXPECT_EQ(status.height, 43);
  EXPECT_EQ(bar.y, status.y + status.height + 10);
  EXPECT_EQ(bar.height, 6);
  EXPECT_EQ(primary.y, bar.y + bar.height + 26);
  EXPECT_EQ(primary.height, 44);
  EXPECT_EQ(primary.width, 664);
  EXPECT_EQ(primary.x, card.x);

  // Text starts at the left edge of its line.
  for (const Node& label : {Get(tree, "label", "NSZ files"), CardLine(card, 56, 39),
                            Get(tree, kStatusRole, "NSP files will be saved alongside their source files.")}) {
    SCOPED_TRACE(label.name);
    const auto ink = session_->InkSpan(label);
    ASSERT_TRUE(ink);
    EXPECT_LE(ink->first, label.x + 4);
    EXPECT_LT(ink->first - label.x, label.x + label.width - 1 - ink->second);
  }

  // The style sheet is in force: window background, disabled primary button, empty trough.
  EXPECT_EQ(ColourNear(frame, 5, frame.height - 5), "f8f9fc");
  EXPECT_EQ(ColourNear(primary, 20, 4), "e8eaf0");
  // The card's gradient runs from dark at the start to wine red at the end, above the red band,
  // and brightens under the pointer.
  EXPECT_EQ(ColourNear(card, card.width / 2, card.height - 10), "e3202d");
  ExpectCardGradient(card, false, "english");

  // The window's icon is the build's drawing, found beside the program.
  ExpectProgramIcon(*session_, kTitle);
  SaveScreenshot("initial_state");
}

TEST_F(DesktopWindowTest, FilesNamedOnTheCommandLineConvertToIdenticalNspsBesideThem) {
  const fixture::Fixture first = fixture::WriteFixture(dir_.path(), "First.nsz", fixture::StandardSpec(1));
  const fixture::Fixture second = fixture::WriteFixture(dir_.path(), "Second.nsz", fixture::StandardSpec(2));
  // A relative and an absolute name, as a shell passes them, and a toolkit option that the
  // toolkit takes for itself.
  Tree tree = Launch({"--display=" + session_->display(), "First.nsz", second.nsz_path}, {}, dir_.path());
  EXPECT_TRUE(HasLabel(tree, "Selected files: 2"));
  const Node convert = Get(tree, "push button", "Convert to NSP");
  EXPECT_TRUE(convert.sensitive());
  EXPECT_EQ(ColourNear(convert, 20, 4), "e3202d");

  session_->Click(convert);
  tree = Settled("the saved state", [](const Tree& t) {
    return HasButton(t, "Open folder") && HasStatus(t, "Saved: 2 \u00B7 Failed: 0");
  });
  EXPECT_TRUE(HasLabel(tree, "Selected files: 2"));
  EXPECT_GT(session_->CountColour(Get(tree, kStatusRole, "Saved: 2 \u00B7 Failed: 0"), "1f7e58"), 20);
  EXPECT_TRUE(ReadFile(dir_ / "First.nsp") == Bytes(first.expected_nsp));
  EXPECT_TRUE(ReadFile(dir_ / "Second.nsp") == Bytes(second.expected_nsp));
  EXPECT_EQ(ListDirectory(dir_.path()), (std::vector<std::string>{"First.nsp", "First.nsz", "Second.nsp", "Second.nsz"}));
  EXPECT_TRUE(ListDirectory(state_.recovery_dir()).empty());
  // No dialog after a clean batch, and the bar is full and green.
  EXPECT_EQ(session_->WindowTitles(), std::vector<std::string>{kTitle});
  const auto bar = tree.All("progress bar");
  ASSERT_EQ(bar.size(), 1u);
  EXPECT_EQ(ColourNear(bar[0], bar[0].width / 2, 3), "22996b");
  EXPECT_EQ(ColourNear(bar[0], bar[0].width - 4, 3), "22996b");
  SaveScreenshot("converted_from_command_line");
}

// The way a file manager opens files with the program: a second start hands them to the open
// window and ends. While files wait for Convert the next ones join them; a start without files
// only brings the window forward. The window's class is the application id, which names the
// desktop file, so the desktop ties the window to its launcher.
TEST_F(DesktopWindowTest, ASecondStartHandsItsFilesToTheOpenWindowAndEnds) {
  const fixture::Fixture first = fixture::WriteFixture(dir_.path(), "First.nsz", fixture::StandardSpec(1));
  const fixture::Fixture second = fixture::WriteFixture(dir_.path(), "Second.nsz", fixture::StandardSpec(2));
  Launch({});
  EXPECT_EQ(session_->WindowClass(kTitle), std::string(kApplicationId) + "\t" + kApplicationId);

  struct Start {
    std::vector<std::string> arguments;
    const char* shown;  // the file card's title afterwards
  };
  const Start starts[] = {
      {{"First.nsz"}, "First.nsz"},                  // relative to the second start's own folder
      {{second.nsz_path}, "Selected files: 2"},      // joins the waiting file
      {{"First.nsz", second.nsz_path}, "Selected files: 2"},  // both again: still each once
      {{}, "Selected files: 2"},                     // nothing to hand over
  };
  for (const Start& start : starts) {
    SCOPED_TRACE(start.shown);
    const std::unique_ptr<Process> other = session_->StartProgram(start.arguments, {}, dir_.path());
    EXPECT_EQ(other->WaitExit(20s), 0) << ProgramLog();
    session_->WaitFor(start.shown, [&](const Tree& t) { return HasLabel(t, start.shown); });
    EXPECT_EQ(session_->WindowTitles(), std::vector<std::string>{kTitle});
  }
  SaveScreenshot("second_start_handed_over");

  const Tree tree = session_->ReadTree();
  session_->Click(Get(tree, "push button", "Convert to NSP"));
  Settled("the saved state", [](const Tree& t) { return HasStatus(t, "Saved: 2 \u00B7 Failed: 0"); });
  EXPECT_TRUE(ReadFile(dir_ / "First.nsp") == Bytes(first.expected_nsp));
  EXPECT_TRUE(ReadFile(dir_ / "Second.nsp") == Bytes(second.expected_nsp));
}

// Without a usable session registration every start keeps its own window and its own files:
// a bus that refuses the application id (the program says so on standard error), and no bus at
// all (the toolkit goes on quietly; the accessibility tree is out of reach then, so only the
// window system is asked).
// Closes the windows of that title one at a time: a second request sent before the first window
// has gone would reach that window again.
void CloseEachWindow(const XSession& session, const std::string& title) {
  for (std::size_t open = session.WindowTitles().size(); open > 0; --open) {
    session.RequestClose(title);
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (session.WindowTitles().size() >= open && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(50ms);
    }
  }
}

TEST_F(DesktopWindowTest, WithoutTheSessionsRegistrationEveryStartKeepsItsOwnWindow) {
  const fixture::Fixture first = fixture::WriteFixture(dir_.path(), "First.nsz", fixture::StandardSpec(1));
  const fixture::Fixture second = fixture::WriteFixture(dir_.path(), "Second.nsz", fixture::StandardSpec(2));
  TempDir config_dir;
  test::WriteFile(config_dir / "refusing.conf",
                  "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                  " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                  "<busconfig>\n  <include>/usr/share/dbus-1/session.conf</include>\n"
                  "  <policy context=\"mandatory\"><deny own=\"" + std::string(kApplicationId) + "\"/></policy>\n"
                  "</busconfig>\n");
  const std::string refusing = session_->StartBus(config_dir / "refusing.conf");
  ASSERT_FALSE(refusing.empty()) << ReadFile(session_->log_dir() + "/other-bus.log");
  session_->UseBus(refusing);

  Tree tree = Launch({first.nsz_path});
  EXPECT_TRUE(HasLabel(tree, "First.nsz"));
  EXPECT_NE(ProgramLog().find("ZORVA NSZ Converter: could not register with the session ("), std::string::npos)
      << ProgramLog();
  std::unique_ptr<Process> other = session_->StartProgram({second.nsz_path}, {});
  tree = session_->WaitFor("a second window with its own file", [](const Tree& t) {
    return HasLabel(t, "First.nsz") && HasLabel(t, "Second.nsz");
  });
  EXPECT_EQ(other->WaitExit(1s), std::nullopt);
  EXPECT_EQ(session_->WindowTitles(), (std::vector<std::string>{kTitle, kTitle}));
  // Each window closes on its own, the same way.
  CloseEachWindow(*session_, kTitle);
  EXPECT_EQ(other->WaitExit(30s), 0) << ProgramLog();
  EXPECT_EQ(program_->WaitExit(30s), 0) << ProgramLog();
  program_exited_ = true;

  session_->UseBus("unix:path=" + session_->runtime_dir() + "/no-bus-here");
  const Environment quiet = {{"NO_AT_BRIDGE", "1"}};
  std::unique_ptr<Process> alone = session_->StartProgram({first.nsz_path}, quiet);
  std::unique_ptr<Process> also_alone = session_->StartProgram({second.nsz_path}, quiet);
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (session_->WindowTitles().size() < 2 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(session_->WindowTitles(), (std::vector<std::string>{kTitle, kTitle}));
  EXPECT_EQ(also_alone->WaitExit(1s), std::nullopt);
  CloseEachWindow(*session_, kTitle);
  EXPECT_EQ(alone->WaitExit(30s), 0) << ProgramLog();
  EXPECT_EQ(also_alone->WaitExit(30s), 0) << ProgramLog();
  EXPECT_EQ(ProgramCriticals(ProgramLog()), "") << ProgramLog();
}

// A file URI as a file manager puts it on the drag: every byte outside the unreserved set
// percent-encoded.
std::string FileUri(const std::string& path) {
  std::string uri = "file://";
  for (const unsigned char byte : path) {
    if (std::isalnum(byte) || std::strchr("/-._~", byte) != nullptr) {
      uri += static_cast<char>(byte);
    } else {
      char escaped[4];
      std::snprintf(escaped, sizeof escaped, "%%%02X", byte);
      uri += escaped;
    }
  }
  return uri;
}

// Files dragged from a file manager: the window lights up under the drag; a drop holding
// anything but NSZ files and folders selects nothing and says why; a folder gives the NSZ files
// directly inside it, and later drops join the files that wait for Convert.
TEST_F(DesktopWindowTest, DroppedNszFilesAndFoldersAreSelectedAndAnythingElseIsRefused) {
  const std::string folder = dir_ / "Dropped folder";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((folder + "/Deeper").c_str(), 0755), 0);
  const fixture::Fixture upper = fixture::WriteFixture(folder, "B.nsz", fixture::StandardSpec(1));
  const fixture::Fixture lower = fixture::WriteFixture(folder, "a.NSZ", fixture::StandardSpec(2));
  fixture::WriteFixture(folder + "/Deeper", "C.nsz", fixture::StandardSpec(3));
  test::WriteFile(folder + "/notes.txt", "not a package\n");
  const fixture::Fixture loose = fixture::WriteFixture(dir_.path(), "Loose #1.nsz", fixture::StandardSpec(4));
  const std::string refused = "The selected file is not an NSZ file. Choose a file in NSZ format.";

  Tree tree = Launch({});
  const Node frame = Get(tree, "frame", kTitle);
  const int x = frame.centre_x(), y = frame.centre_y();
  // At the window's edge, in the side margin, where only the window's own background shows.
  const int probe_x = frame.x + 2, probe_y = frame.y + frame.height / 2;

  XSession::Drag drag =
      session_->DragAndDrop(kTitle, x, y, probe_x, probe_y, {FileUri(loose.nsz_path), FileUri(folder + "/notes.txt")});
  EXPECT_TRUE(drag.accepted);
  EXPECT_EQ(drag.before, "f8f9fc");
  EXPECT_EQ(drag.hover, "e3202d") << "no drop highlight";
  tree = Settled("the refusal", [&](const Tree& t) { return HasStatus(t, refused); });
  EXPECT_TRUE(HasLabel(tree, "Choose NSZ files"));
  EXPECT_FALSE(Get(tree, "push button", "Convert to NSP").sensitive());
  EXPECT_EQ(session_->PixelAt(probe_x, probe_y), "f8f9fc") << "the highlight stayed after the drop";
  SaveScreenshot("drop_refused");

  drag = session_->DragAndDrop(kTitle, x, y, probe_x, probe_y, {FileUri(folder)});
  EXPECT_TRUE(drag.finished);
  Settled("the folder's two files", [](const Tree& t) { return HasLabel(t, "Selected files: 2"); });
  session_->DragAndDrop(kTitle, x, y, probe_x, probe_y, {FileUri(loose.nsz_path)});
  tree = Settled("the loose file joining them", [](const Tree& t) { return HasLabel(t, "Selected files: 3"); });
  SaveScreenshot("dropped_files_selected");

  session_->Click(Get(tree, "push button", "Convert to NSP"));
  Settled("the saved state", [](const Tree& t) { return HasStatus(t, "Saved: 3 \u00B7 Failed: 0"); });
  EXPECT_TRUE(ReadFile(folder + "/B.nsp") == Bytes(upper.expected_nsp));
  EXPECT_TRUE(ReadFile(folder + "/a.nsp") == Bytes(lower.expected_nsp));
  EXPECT_TRUE(ReadFile(dir_ / "Loose #1.nsp") == Bytes(loose.expected_nsp));
  EXPECT_EQ(ListDirectory(folder + "/Deeper"), std::vector<std::string>{"C.nsz"});
}

// In Arabic the mirrored window lights up under a drag the same way, refuses what is not an NSZ
// file in Arabic, and selects an NSZ file.
TEST_F(DesktopWindowTest, ArabicRefusesADropInItsOwnWords) {
  test::WriteFile(dir_ / "notes.txt", "not a package\n");
  const Tree tree = Launch({}, {{"LANGUAGE", "ar"}});
  const Node frame = Get(tree, "frame", kTitle);
  const XSession::Drag drag = session_->DragAndDrop(kTitle, frame.centre_x(), frame.centre_y(),
                                                    frame.x + frame.width - 3, frame.centre_y(),
                                                    {FileUri(dir_ / "notes.txt")});
  EXPECT_EQ(drag.before, "f8f9fc");
  EXPECT_EQ(drag.hover, "e3202d") << "no drop highlight";
  Settled("the Arabic refusal",
          [](const Tree& t) { return HasStatus(t, "الملف المحدد ليس ملف NSZ. اختر ملفًا بصيغة NSZ."); });
  SaveScreenshot("arabic_drop_refused");

  const fixture::Fixture game = fixture::WriteFixture(dir_.path(), "Game.nsz", fixture::StandardSpec(1));
  session_->DragAndDrop(kTitle, frame.centre_x(), frame.centre_y(), frame.x + frame.width - 3, frame.centre_y(),
                        {FileUri(game.nsz_path)});
  const Tree selected = Settled("the dropped file selected", [](const Tree& t) {
    const auto convert = t.Find("push button", "حوّل إلى NSP");
    return HasLabel(t, "Game.nsz") && convert && convert->sensitive();
  });
  // Once its style has come to rest, the enabled button's red.
  EXPECT_EQ(ColourNear(Get(selected, "push button", "حوّل إلى NSP"), 20, 4), "e3202d");
  SaveScreenshot("arabic_dropped_file_selected");
}

// What the session hears, through stand-ins for its notification server and session manager:
// each conversion holds off suspend and logout until it has ended; a batch that ends while the
// window is not focused sends its outcome as a notification, and one that ends in front of the
// user does not.
TEST_F(DesktopWindowTest, AConversionHoldsOffSuspendAndAnUnfocusedEndIsNotified) {
#ifndef ZORVA_SESSION_SERVICES_PATH
  GTEST_SKIP() << "session_services was not built (the GIO development files are missing)";
#else
  const fixture::Fixture second = fixture::WriteFixture(dir_.path(), "Second.nsz", fixture::StandardSpec(2));
  const std::string log = session_->log_dir() + "/services.log";
  Process services({ZORVA_SESSION_SERVICES_PATH},
                   {.environment = session_->ProgramEnvironment(), .log_path = log, .own_process_group = true});
  const auto ready_by = std::chrono::steady_clock::now() + 30s;
  while (ReadFile(log).find("ready\n") == std::string::npos && std::chrono::steady_clock::now() < ready_by) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_NE(ReadFile(log).find("ready\n"), std::string::npos) << ReadFile(log);

  // The conversion is held while the user turns to something else: the pointer leaves the
  // window and the keyboard goes with it.
  std::unique_ptr<ThreadFreeze> frozen;
  StartHeldConversion(&frozen);
  if (!frozen) return;
  session_->MovePointer(0, 0);
  session_->Unfocus();
  std::this_thread::sleep_for(300ms);
  frozen->Release();
  Settled("the saved state", [](const Tree& t) { return HasStatus(t, "Done: Big.nsp"); });
  const std::string inhibit = std::string("Inhibit ") + kApplicationId + " 5 Converting\u2026\n";
  const std::string notified =
      inhibit + "Uninhibit 100\nNotify ZORVA NSZ Converter|Conversion results|Done: Big.nsp\n";
  const auto sent_by = std::chrono::steady_clock::now() + 10s;
  while (ReadFile(log) != "ready\n" + notified && std::chrono::steady_clock::now() < sent_by) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(ReadFile(log), "ready\n" + notified);

  // The next file, converted with the window in front: held off and released, not notified.
  const std::unique_ptr<Process> other = session_->StartProgram({second.nsz_path}, {});
  EXPECT_EQ(other->WaitExit(20s), 0) << ProgramLog();
  Settled("the second file", [](const Tree& t) { return HasLabel(t, "Second.nsz"); });
  session_->Focus(kTitle);
  session_->Keys("Return");
  Settled("the second save", [](const Tree& t) { return HasStatus(t, "Done: Second.nsp"); });
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(ReadFile(log), "ready\n" + notified + std::string("Inhibit ") + kApplicationId +
                               " 5 Converting\u2026\nUninhibit 101\n");
#endif
}

TEST_F(DesktopWindowTest, ANameThatIsNotUtf8GivenInTwoSpellingsConvertsOnceUnderTheSameBytes) {
  const std::string name = "Caf\xE9.nsz";
  const fixture::Fixture cafe = fixture::WriteFixture(dir_.path(), name, fixture::StandardSpec(1));
  const std::string nsz_bytes = ReadFile(cafe.nsz_path);
  ASSERT_EQ(::mkdir((dir_ / "sub").c_str(), 0755), 0);
  // Relative to the working directory, and absolute through "..": one file.
  Tree tree = Launch({name, dir_ / ("sub/../" + name)}, {}, dir_.path());
  const std::string shown = "Caf\uFFFD.nsz";
  EXPECT_TRUE(HasLabel(tree, shown)) << tree.Dump();
  EXPECT_FALSE(HasLabel(tree, "Selected files: 2"));
  session_->Click(Get(tree, "push button", "Convert to NSP"));

  const std::string done = "Done: Caf\uFFFD.nsp";
  tree = Settled("the saved state", [&](const Tree& t) { return HasButton(t, "Open folder") && HasStatus(t, done); });
  // The card and the status line read as valid UTF-8 text, with U+FFFD for the byte that is not.
  for (const Node& label : {Get(tree, "label", shown), Get(tree, kStatusRole, done)}) {
    EXPECT_EQ(DisplayText(label.name), label.name);
    EXPECT_NE(label.name.find("\uFFFD"), std::string::npos) << label.name;
  }
  EXPECT_EQ(session_->WindowTitles(), std::vector<std::string>{kTitle});
  // Exactly one NSP, whose name has the source's bytes; the source is as it was.
  EXPECT_EQ(ListDirectory(dir_.path()), (std::vector<std::string>{"Caf\xE9.nsp", name, "sub"}));
  EXPECT_TRUE(ReadFile(dir_ / "Caf\xE9.nsp") == Bytes(cafe.expected_nsp));
  EXPECT_TRUE(ReadFile(cafe.nsz_path) == nsz_bytes);
  EXPECT_TRUE(ListDirectory(state_.recovery_dir()).empty());
  SaveScreenshot("name_not_utf8_converted_once");
}

TEST_F(DesktopWindowTest, AMissingFileWhoseNameIsNotUtf8IsReportedReadablyInTheErrorColour) {
  Tree tree = Launch({"Game\xff.nsz"}, {}, dir_.path());
  EXPECT_TRUE(HasLabel(tree, "Game\uFFFD.nsz")) << tree.Dump();
  EXPECT_TRUE(Get(tree, "push button", "Choose NSZ").sensitive());
  session_->Click(Get(tree, "push button", "Convert to NSP"));

  const std::string gone = "The source file was moved or deleted. Choose the file again.";
  tree = Settled("the error dialog", [](const Tree& t) { return !t.All("alert").empty(); });
  EXPECT_EQ(tree.LabelsUnder("alert", "Error"),
            (std::vector<std::string>{"Conversion error", "Game\uFFFD.nsz\n\n" + gone}));
  session_->Click(Get(tree, "push button", "Close"));
  tree = Settled("the window alone again", [&](const Tree& t) { return t.All("alert").empty() && HasStatus(t, gone); });
  const auto status = tree.Find(kStatusRole, gone);
  ASSERT_TRUE(status);
  // Written in the error colour (the solid strokes of the glyphs), not the plain status colour.
  EXPECT_GT(session_->CountColour(*status, "bb2131"), 20);
  EXPECT_EQ(session_->CountColour(*status, "686f80"), 0);
  EXPECT_TRUE(Get(tree, "push button", "Convert to NSP").sensitive());
  EXPECT_TRUE(ListDirectory(dir_.path()).empty());
}

TEST_F(DesktopWindowTest, ADamagedFileInTheMiddleIsReportedAndTheNextOneStillConverts) {
  const fixture::Fixture one = fixture::WriteFixture(dir_.path(), "One.nsz", fixture::StandardSpec(1));
  fixture::FixtureSpec damaged = fixture::StandardSpec(2);
  damaged.corruption = fixture::Corruption::NczHashMismatch;
  fixture::WriteFixture(dir_.path(), "Two.nsz", damaged);
  const fixture::Fixture three = fixture::WriteFixture(dir_.path(), "Three.nsz", fixture::StandardSpec(3));
  Tree tree = Launch({one.nsz_path, dir_ / "Two.nsz", three.nsz_path});
  session_->Click(Get(tree, "push button", "Convert to NSP"));

  tree = Settled("the error dialog", [](const Tree& t) { return !t.All("alert").empty(); });
  EXPECT_EQ(tree.LabelsUnder("alert", "Error"),
            (std::vector<std::string>{
                "Conversion error",
                "Two.nsz\n\nThe source file failed verification: its data is damaged. Download it again."}));
  EXPECT_TRUE(HasStatus(tree, "Saved: 2 \u00B7 Failed: 1"));
  const std::vector<std::string> windows = session_->WindowTitles();
  EXPECT_NE(std::find(windows.begin(), windows.end(), "Conversion error"), windows.end());
  EXPECT_TRUE(ReadFile(dir_ / "One.nsp") == Bytes(one.expected_nsp));
  EXPECT_TRUE(ReadFile(dir_ / "Three.nsp") == Bytes(three.expected_nsp));
  EXPECT_FALSE(Exists(dir_ / "Two.nsp"));
  // The bar is full, but not in the colour of a batch that saved everything.
  const auto bar = tree.All("progress bar");
  ASSERT_EQ(bar.size(), 1u);
  EXPECT_EQ(ColourNear(bar[0], bar[0].width / 2, 3), "c98a1b");
  EXPECT_EQ(ColourNear(bar[0], bar[0].width - 4, 3), "c98a1b");
  SaveScreenshot("damaged_second_of_three");

  // The window cannot be closed while the dialog is up.
  session_->RequestClose(kTitle);
  EXPECT_EQ(program_->WaitExit(1s), std::nullopt);
  session_->Click(Get(tree, "push button", "Close"));
  session_->WaitFor("the dialog to close, back to the window", [](const Tree& t) {
    return t.All("alert").empty() && HasButton(t, "Open folder");
  });
}

TEST_F(DesktopWindowTest, CancelDuringAConversionLeavesTheFolderAsItWas) {
  std::unique_ptr<ThreadFreeze> frozen;
  StartHeldConversion(&frozen);
  if (!frozen) return;

  Tree tree = Settled("the Cancel button", [](const Tree& t) { return HasButton(t, "Cancel"); });
  EXPECT_TRUE(HasLabel(tree, "File 1 / 1"));
  session_->Click(Get(tree, "push button", "Cancel"));
  tree = Settled("Cancelling, with the button disabled", IsCancelling);
  EXPECT_FALSE(Get(tree, "push button", "Choose NSZ").sensitive());
  SaveScreenshot("cancelling");

  frozen->Release();
  tree = session_->WaitFor("the cancelled state, ready for another try", [](const Tree& t) {
    const auto convert = t.Find("push button", "Convert to NSP");
    const auto pick = t.Find("push button", "Choose NSZ");
    return HasStatus(t, "Conversion cancelled.") && convert && convert->sensitive() && pick && pick->sensitive();
  });
  EXPECT_EQ(session_->WindowTitles(), std::vector<std::string>{kTitle});
  ExpectOnlySources(dir_.path(), {"Big.nsz"});
  SaveScreenshot("cancelled");
}

// The keyboard alone: Ctrl+O opens the chooser, Enter converts, Alt with a button's underlined
// letter presses it, Ctrl+W closes the idle window.
TEST_F(DesktopWindowTest, KeysChooseConvertPressButtonsAndClose) {
  const fixture::Fixture game = fixture::WriteFixture(dir_.path(), "Game.nsz", fixture::StandardSpec(1));
  Tree tree = Launch({game.nsz_path});
  session_->Focus(kTitle);
  session_->Keys("ctrl+o");
  session_->WaitFor("the file chooser", [](const Tree& t) { return t.Find("file chooser", "Choose NSZ files").has_value(); });
  session_->Focus("Choose NSZ files");
  session_->Keys("Escape");
  session_->WaitFor("the chooser gone", [](const Tree& t) { return !t.Find("file chooser", "Choose NSZ files").has_value(); });
  EXPECT_TRUE(HasLabel(session_->ReadTree(), "Game.nsz"));

  session_->Focus(kTitle);
  session_->Keys("alt+d");
  tree = Settled("the delete-sources box ticked", [](const Tree& t) {
    const auto check = t.Find("check box", "Delete sources after successful conversion (permanently)");
    return check && check->checked();
  });
  session_->Keys("alt+d");
  Settled("the box clear again", [](const Tree& t) {
    const auto check = t.Find("check box", "Delete sources after successful conversion (permanently)");
    return check && !check->checked();
  });

  session_->Keys("Return");
  Settled("the saved state", [](const Tree& t) { return HasButton(t, "Open folder") && HasStatus(t, "Done: Game.nsp"); });
  EXPECT_TRUE(ReadFile(dir_ / "Game.nsp") == Bytes(game.expected_nsp));
  EXPECT_TRUE(Exists(game.nsz_path));
  // Enter belongs to the focused button again once there is nothing to convert.
  session_->Keys("ctrl+w");
  EXPECT_EQ(program_->WaitExit(30s), 0) << ProgramLog();
  program_exited_ = true;
}

// The folder files were last chosen from outlives the program: the first run picks a file in
// the chooser (opened in the selection's folder, picked with pointer and Enter), the second run
// starts elsewhere with nothing selected and its chooser opens in that same folder. The path bar
// tells the folder: the toolkit's own list of recent files also names the file, but shows no path.
TEST_F(DesktopWindowTest, TheChooserOpensNextRunInTheFolderLastChosenFrom) {
  const std::string folder = dir_ / "Folder A";
  const std::string elsewhere = dir_ / "Elsewhere";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(elsewhere.c_str(), 0755), 0);
  const fixture::Fixture game = fixture::WriteFixture(folder, "Game.nsz", fixture::StandardSpec(1));
  fixture::WriteFixture(elsewhere, "Other.nsz", fixture::StandardSpec(2));
  const std::string remembered = session_->runtime_dir() + "/config/zorva-nsz-converter/last-folder";
  const std::string parent = std::filesystem::path(dir_.path()).filename();
  // The chooser listing Folder A: its path bar ends in Folder A (the pressed button), under the
  // test's folder, and the list holds Game.nsz.
  const auto in_folder_a = [&](const Tree& t) {
    const auto current = t.Find("toggle button", "Folder A");
    const auto above = t.Find("toggle button", parent);
    return t.Find("file chooser", "Choose NSZ files") && current && current->showing() && current->checked() &&
           above && above->showing() && t.Find("table cell", "Game.nsz");
  };

  Launch({game.nsz_path}, {}, elsewhere);
  EXPECT_FALSE(Exists(remembered));
  session_->Focus(kTitle);
  session_->Keys("ctrl+o");
  Tree tree = Settled("the chooser in the selection's folder", in_folder_a);
  session_->Click(Get(tree, "table cell", "Game.nsz"));
  session_->Keys("Return");
  session_->WaitFor("the chooser gone", [](const Tree& t) { return !t.Find("file chooser", "Choose NSZ files"); });
  EXPECT_EQ(ReadFile(remembered), folder);
  session_->RequestClose(kTitle);
  ASSERT_EQ(program_->WaitExit(30s), 0) << ProgramLog();

  tree = Launch({}, {}, elsewhere);
  EXPECT_TRUE(HasLabel(tree, "Choose NSZ files"));
  session_->Focus(kTitle);
  session_->Keys("ctrl+o");
  tree = Settled("the chooser in the remembered folder", in_folder_a);
  EXPECT_FALSE(tree.Find("table cell", "Other.nsz")) << tree.Dump();
  SaveScreenshot("chooser_in_remembered_folder");
  session_->Focus("Choose NSZ files");
  session_->Keys("Escape");
  session_->WaitFor("the chooser gone", [](const Tree& t) { return !t.Find("file chooser", "Choose NSZ files"); });
}

// Esc cancels a running conversion as the Cancel button does; Ctrl+Q during a conversion waits
// for the worker like the window's close button.
TEST_F(DesktopWindowTest, EscapeCancelsAndCtrlQClosesOnceTheWorkerHasStopped) {
  std::unique_ptr<ThreadFreeze> frozen;
  StartHeldConversion(&frozen);
  if (!frozen) return;
  session_->WaitFor("the Cancel button", [](const Tree& t) { return HasButton(t, "Cancel"); });
  session_->Focus(kTitle);
  session_->Keys("Escape");
  Settled("Cancelling, with the button disabled", IsCancelling);
  frozen->Release();
  Tree tree = Settled("the cancelled state", [](const Tree& t) {
    const auto convert = t.Find("push button", "Convert to NSP");
    return HasStatus(t, "Conversion cancelled.") && convert && convert->sensitive();
  });
  ExpectOnlySources(dir_.path(), {"Big.nsz"});

  auto again = std::make_unique<ThreadFreeze>(program_->pid(), kWorkerThread);
  session_->Focus(kTitle);
  session_->Keys("Return");
  std::string reason;
  ASSERT_TRUE(again->WaitFrozen(20s, &reason)) << reason;
  session_->WaitFor("the Cancel button", [](const Tree& t) { return HasButton(t, "Cancel"); });
  session_->Keys("ctrl+q");
  Settled("Cancelling, with the button disabled", IsCancelling);
  EXPECT_EQ(program_->WaitExit(1s), std::nullopt);
  again->Release();
  EXPECT_EQ(program_->WaitExit(30s), 0) << ProgramLog();
  program_exited_ = true;
  ExpectOnlySources(dir_.path(), {"Big.nsz"});
}

TEST_F(DesktopWindowTest, ClosingDuringAConversionWaitsForTheWorkerAndLeavesNothingBehind) {
  std::unique_ptr<ThreadFreeze> frozen;
  StartHeldConversion(&frozen);
  if (!frozen) return;
  session_->WaitFor("the Cancel button", [](const Tree& t) { return HasButton(t, "Cancel"); });

  session_->RequestClose(kTitle);
  Tree tree = Settled("Cancelling, with the button disabled", IsCancelling);
  // The window stays, with every control disabled, until the worker has stopped.
  EXPECT_TRUE(tree.Find("frame", kTitle));
  EXPECT_FALSE(Get(tree, "push button", "Cancel").sensitive());
  EXPECT_FALSE(Get(tree, "push button", "Choose NSZ").sensitive());
  EXPECT_FALSE(Get(tree, "check box", "Delete sources after successful conversion (permanently)").sensitive());
  EXPECT_EQ(program_->WaitExit(1s), std::nullopt);
  SaveScreenshot("closing_during_conversion");

  frozen->Release();
  EXPECT_EQ(program_->WaitExit(30s), 0) << ProgramLog();
  program_exited_ = true;
  ExpectOnlySources(dir_.path(), {"Big.nsz"});
}

TEST_F(DesktopWindowTest, AFullDiskOffersAnotherFolderAndTheItemIsConvertedThere) {
  TempDir mount_point;
  std::string reason;
  auto disk = test::TmpfsMount::Create(mount_point.path(), "size=1m", &reason);
  if (!disk) GTEST_SKIP() << "cannot mount a small tmpfs: " << reason;
  const fixture::Fixture game = fixture::WriteFixture(disk->path(), "Game.nsz", fixture::StandardSpec(1));
  TempDir other;
  Tree tree = Launch({game.nsz_path});
  session_->Click(Get(tree, "push button", "Convert to NSP"));

  tree = Settled("the offer of another folder", [](const Tree& t) { return HasButton(t, "Choose folder"); });
  const std::vector<std::string> offer = tree.LabelsUnder("alert", "Information");
  ASSERT_EQ(offer.size(), 2u) << tree.Dump();
  EXPECT_EQ(offer[0], "Choose a folder for the NSP");
  EXPECT_EQ(offer[1].rfind("The disk is full. Free up space or choose another disk.\nRequired: ", 0), 0u) << offer[1];
  EXPECT_NE(offer[1].find(" MB \u00B7 Available: "), std::string::npos) << offer[1];
  EXPECT_TRUE(HasButton(tree, "Cancel"));
  SaveScreenshot("full_disk_offer");

  session_->Click(Get(tree, "push button", "Choose folder"));
  tree = Settled("the folder chooser in the source's folder", [](const Tree& t) {
    return t.Find("file chooser", "Choose a folder for the NSP").has_value() && t.Find("table cell", "Game.nsz");
  });
  // It opens in the source's folder; the person types the other folder's path.
  EXPECT_TRUE(tree.Find("table cell", "Game.nsz")) << tree.Dump();
  SaveScreenshot("folder_chooser");
  session_->Focus("Choose a folder for the NSP");
  session_->Keys("ctrl+l");
  session_->Type(other.path() + "/");
  session_->Keys("Return");

  session_->WaitFor("the saved state",
                    [](const Tree& t) { return HasButton(t, "Open folder") && HasStatus(t, "Done: Game.nsp"); });
  EXPECT_TRUE(ReadFile(other / "Game.nsp") == Bytes(game.expected_nsp));
  EXPECT_EQ(ListDirectory(other.path()), std::vector<std::string>{"Game.nsp"});
  ExpectOnlySources(disk->path(), {"Game.nsz"});
  EXPECT_EQ(session_->WindowTitles(), std::vector<std::string>{kTitle});
  SaveScreenshot("converted_into_another_folder");
}

TEST_F(DesktopWindowTest, ArabicLaysTheWindowOutRightToLeft) {
  const fixture::Fixture game = fixture::WriteFixture(dir_.path(), "Game.nsz", fixture::StandardSpec(1));
  Tree tree = Launch({game.nsz_path}, {{"LANGUAGE", "ar"}});
  const Node frame = Get(tree, "frame", kTitle);
  const Node heading = Get(tree, "label", "ملفات NSZ");
  const Node direction = Get(tree, "label", "NSZ  \u2192  NSP");  // the heading row's, which stays left to right
  const Node pick = Get(tree, "push button", "اختر NSZ");
  const Node title = Get(tree, "label", "Game.nsz");
  const Node convert = Get(tree, "push button", "حوّل إلى NSP");
  // Mirrored rows: the heading at the right, the direction label at the left; the choose button
  // at the left of the file card and the file name to its right.
  EXPECT_GT(heading.x, direction.x);
  EXPECT_EQ(direction.x, frame.x + 28);
  EXPECT_EQ(heading.x + heading.width, frame.x + frame.width - 28);
  EXPECT_LT(pick.x + pick.width, title.x);
  EXPECT_EQ(convert.width, 664);
  // Text starts at the right edge of its line: the heading, the card's lines, the status line.
  const Node card = Get(tree, "push button", "افتح ZORVA.EXAMPLE. حمّل الألعاب");
  for (const Node& label : {heading, CardLine(card, 56, 39),
                            Get(tree, kStatusRole, "ستُحفظ ملفات NSP في المجلد نفسه الذي يحتوي على الملفات الأصلية.")}) {
    SCOPED_TRACE(label.name);
    const auto ink = session_->InkSpan(label);
    ASSERT_TRUE(ink);
    EXPECT_GE(ink->second, label.x + label.width - 4);
    EXPECT_GT(ink->first - label.x, label.x + label.width - 1 - ink->second);
  }
  // The card's gradient runs the other way: darkest at the right.
  ExpectCardGradient(card, true, "arabic");

  session_->Click(convert);
  // The file name keeps its own order inside the Arabic sentence.
  session_->WaitFor("the saved state", [](const Tree& t) {
    return HasButton(t, "افتح المجلد") && HasStatus(t, "تم التحويل: \u200EGame.nsp\u200E");
  });
  EXPECT_TRUE(ReadFile(dir_ / "Game.nsp") == Bytes(game.expected_nsp));
  SaveScreenshot("arabic_right_to_left");
}

// In Arabic, files a second start hands over join the window's, and a batch in which one file
// fails ends with the partial bar and a results dialog that offers the saved files' folder.
TEST_F(DesktopWindowTest, ArabicTakesHandedOverFilesAndReportsAPartialBatch) {
  const fixture::Fixture good = fixture::WriteFixture(dir_.path(), "Good.nsz", fixture::StandardSpec(1));
  fixture::FixtureSpec damaged = fixture::StandardSpec(2);
  damaged.corruption = fixture::Corruption::NczHashMismatch;
  fixture::WriteFixture(dir_.path(), "Damaged.nsz", damaged);
  Launch({good.nsz_path}, {{"LANGUAGE", "ar"}});
  const std::unique_ptr<Process> other = session_->StartProgram({dir_ / "Damaged.nsz"}, {{"LANGUAGE", "ar"}});
  EXPECT_EQ(other->WaitExit(20s), 0) << ProgramLog();
  Tree tree = Settled("both files selected", [](const Tree& t) { return HasLabel(t, "الملفات المحددة: 2"); });
  EXPECT_EQ(session_->WindowTitles(), std::vector<std::string>{kTitle});
  SaveScreenshot("arabic_second_start_handed_over");

  session_->Click(Get(tree, "push button", "حوّل إلى NSP"));
  tree = Settled("the results dialog", [](const Tree& t) { return !t.All("alert").empty(); });
  const auto open_folder = tree.All("push button");
  EXPECT_EQ(std::count_if(open_folder.begin(), open_folder.end(), [](const Node& b) { return b.name == "افتح المجلد"; }),
            2)
      << "the dialog's and the window's Open folder\n" << tree.Dump();
  EXPECT_TRUE(ReadFile(dir_ / "Good.nsp") == Bytes(good.expected_nsp));
  EXPECT_FALSE(Exists(dir_ / "Damaged.nsp"));
  const auto bar = tree.All("progress bar");
  ASSERT_EQ(bar.size(), 1u);
  EXPECT_EQ(ColourNear(bar[0], bar[0].width / 2, 3), "c98a1b");
  SaveScreenshot("arabic_partial_batch_results_dialog");
  session_->Click(Get(tree, "push button", "إغلاق"));
  session_->WaitFor("the window alone again", [](const Tree& t) { return t.All("alert").empty(); });
}

// In Arabic the results dialog reads right to left line by line: the file names, isolated inside
// their lines, stand at the right edge like the reasons under them, not at the left.
TEST_F(DesktopWindowTest, TheArabicResultsDialogStartsEveryLineAtTheRight) {
  Tree tree = Launch({dir_ / "Missing1.nsz", dir_ / "Missing2.nsz"}, {{"LANGUAGE", "ar"}});
  session_->Click(Get(tree, "push button", "حوّل إلى NSP"));
  tree = Settled("the results dialog", [](const Tree& t) {
    for (const Node& text : t.All("text")) {
      if (text.text.find("Missing2.nsz") != std::string::npos) return true;
    }
    return false;
  });
  std::optional<Node> body;
  for (const Node& text : tree.All("text")) {
    if (text.text.find("Missing1.nsz") != std::string::npos) body = text;
  }
  ASSERT_TRUE(body) << tree.Dump();
  EXPECT_EQ(body->text.find("\u200E"), std::string::npos);
  EXPECT_NE(body->text.find("\u200F\u2068Missing1.nsz\u2069\n"), std::string::npos) << body->text;
  SaveScreenshot("arabic_results_dialog");

  // Thin strips down the text area: whatever is written in them (names and reasons, whose lines
  // are short here) keeps to the right part, and reaches the right margin. A name line laid out
  // left to right would start at the left margin instead.
  int strips = 0;
  int right_edge = 0;
  for (int top = body->y; top + 2 <= body->y + body->height; top += 2) {
    Node strip = *body;
    strip.y = top;
    strip.height = 2;
    const auto ink = session_->InkSpan(strip);
    if (!ink) continue;
    ++strips;
    right_edge = std::max(right_edge, ink->second);
    EXPECT_GT(ink->first, body->x + body->width / 3) << "ink from " << ink->first << " at y " << top;
  }
  EXPECT_GE(strips, 16) << "too little text found in the results dialog";
  EXPECT_GE(right_edge, body->x + body->width - 24);
  session_->Click(Get(tree, "push button", "إغلاق"));
  session_->WaitFor("the window alone again", [](const Tree& t) { return t.All("text").empty() || t.Find("frame", kTitle); });
}

}  // namespace
}  // namespace zorva::desktop::window_test
