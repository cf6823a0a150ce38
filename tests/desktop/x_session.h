// A private desktop session for the window tests: an Xvfb server and a session bus (which
// starts the accessibility bus on demand), the desktop program running in it, and the ways a
// person uses and looks at it: the pointer and keyboard through xdotool, the accessibility tree
// and the screen through window_inspector. Every process started here lives in its own process
// group and is killed and reaped when its owner goes, so nothing outlives a test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/subprocess.h"

namespace zorva::desktop::window_test {

// The main window's title, by which the tests find it.
inline constexpr const char* kTitle = "ZORVA NSZ Converter";

using Environment = test::Environment;

// A child in its own process group with its output in a log file.
using Process = test::ChildProcess;

// One node of the accessibility tree, as window_inspector prints it.
struct Node {
  int depth = 0;
  std::string role;
  std::string name;
  int x = 0, y = 0, width = 0, height = 0;
  std::string flags;  // s sensitive, v showing, f focused, c checked
  std::optional<double> value;
  std::string text;

  bool sensitive() const { return flags.find('s') != std::string::npos; }
  bool showing() const { return flags.find('v') != std::string::npos; }
  bool checked() const { return flags.find('c') != std::string::npos; }
  int centre_x() const { return x + width / 2; }
  int centre_y() const { return y + height / 2; }
};

class Tree {
 public:
  Tree() = default;
  explicit Tree(std::vector<Node> nodes) : nodes_(std::move(nodes)) {}
  const std::vector<Node>& nodes() const { return nodes_; }
  // The first node with this role whose name is exactly `name`.
  std::optional<Node> Find(const std::string& role, const std::string& name) const;
  // Every showing node with this role, in tree order.
  std::vector<Node> All(const std::string& role) const;
  // Names of the showing labels inside the first node with role `role` and name `name`.
  std::vector<std::string> LabelsUnder(const std::string& role, const std::string& name) const;
  std::string Dump() const;

 private:
  std::vector<Node> nodes_;
};

class XSession {
 public:
  // Starts Xvfb and a session bus; null with `reason` set when that is not possible here.
  static std::unique_ptr<XSession> Start(std::string* reason);
  ~XSession();
  XSession(const XSession&) = delete;
  XSession& operator=(const XSession&) = delete;

  // What a program started in the session needs: the display, the bus, a private runtime
  // directory and no Wayland.
  Environment ProgramEnvironment() const;
  const std::string& log_dir() const { return logs_.path(); }
  const std::string& display() const { return display_; }

  // The desktop program with `arguments`; `extra` goes on top of ProgramEnvironment().
  std::unique_ptr<Process> StartProgram(const std::vector<std::string>& arguments, const Environment& extra,
                                        const std::string& working_directory = "");
  // The same for another copy of the program, an installed one say.
  std::unique_ptr<Process> StartProgramAt(const std::string& program, const std::vector<std::string>& arguments,
                                          const Environment& extra, const std::string& working_directory = "");

  Tree ReadTree() const;
  // Polls the tree until `ready` holds; fails the test (and returns the last tree) after `timeout`.
  Tree WaitFor(const std::string& what, const std::function<bool(const Tree&)>& ready,
               std::chrono::milliseconds timeout = std::chrono::seconds(30)) const;

  // A person's hands: a click at the centre of a node, keys, typed text.
  void Click(const Node& node) const;
  // Moves the pointer to a screen position without clicking.
  void MovePointer(int x, int y) const;
  void Keys(const std::string& keys) const;
  void Type(const std::string& text) const;
  // Gives the keyboard to the top-level window titled `title`, as clicking into it would.
  void Focus(const std::string& title) const;
  // Takes the keyboard from every window (to whatever is under the pointer).
  void Unfocus() const;
  // The window manager's close request to the top-level window titled `title`.
  void RequestClose(const std::string& title) const;
  // Titles of the mapped top-level windows.
  std::vector<std::string> WindowTitles() const;
  // "instance<TAB>class" of the window class of the top-level window titled `title`.
  std::string WindowClass(const std::string& title) const;
  // From now on programs and helpers use the session bus at `address` (one the test started).
  void UseBus(const std::string& address) { bus_address_ = address; }
  const std::string& runtime_dir() const { return runtime_.path(); }
  // Starts another bus daemon with the configuration file `config` (a bus that refuses
  // something, say) and returns its address; "" when it did not start. It ends with the session.
  std::string StartBus(const std::string& config);
  // A file manager's drag of `uris` onto the top-level window titled `title`, resting at the
  // screen position (x, y) before the drop; the pixel at (probe_x, probe_y) is read before the
  // drag and while it rests.
  struct Drag {
    std::string before;         // "rrggbb"
    std::string hover;          // "rrggbb"
    bool accepted = false;      // the window's answer while the drag rested on it
    bool finished = false;      // the window finished the drop and took it
  };
  Drag DragAndDrop(const std::string& title, int x, int y, int probe_x, int probe_y,
                   const std::vector<std::string>& uris) const;
  // "rrggbb" of one screen pixel.
  std::string PixelAt(int x, int y) const;
  // How many pixels of a node have exactly the colour "rrggbb".
  long CountColour(const Node& node, const std::string& colour) const;
  // The horizontal extent [left, right] of what is drawn inside a node (its text, for a label)
  // on the node's own background; nullopt when nothing is.
  std::optional<std::pair<int, int>> InkSpan(const Node& node) const;
  void Screenshot(const std::string& path) const;
  // The largest icon the top-level window titled `title` hands the window manager, with the
  // "rrggbbaa" of each of `points` in that image; nullopt when the window has none.
  struct WindowIcon {
    int width = 0;
    int height = 0;
    std::vector<std::string> pixels;
  };
  std::optional<WindowIcon> IconOf(const std::string& title, const std::vector<std::pair<int, int>>& points) const;

 private:
  XSession() = default;
  std::string Helper(const std::vector<std::string>& argv) const;

  test::TempDir logs_;
  test::TempDir runtime_;
  std::string xdotool_;
  std::string display_;
  std::string bus_address_;
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> bus_;
  std::vector<std::unique_ptr<Process>> other_buses_;
};

// Freezes one thread of another process with ptrace while the rest of the process runs on, so a
// test can act "during" a conversion however fast the machine is. The thread is held as it enters
// its first read or write of a regular file, never at a random point where it might hold a lock
// the window's thread needs. Watching starts before the
// action that creates the thread; ptrace binds a tracee to the tracing thread, so one helper
// thread of the test does all of it.
// How WaitFrozen's reason starts when this machine does not allow ptrace at all.
inline constexpr const char* kPtraceRefused = "ptrace refused";

class ThreadFreeze {
 public:
  // Starts watching `pid` for a thread named `thread_name`, to stop it at its first file I/O.
  ThreadFreeze(pid_t pid, std::string thread_name);
  ~ThreadFreeze();
  ThreadFreeze(const ThreadFreeze&) = delete;
  ThreadFreeze& operator=(const ThreadFreeze&) = delete;

  // Whether the thread was found and stopped within `timeout`; `reason` says why not.
  bool WaitFrozen(std::chrono::milliseconds timeout, std::string* reason);
  // Lets the thread run on.
  void Release();

 private:
  void Watch(pid_t pid, const std::string& thread_name);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool frozen_ = false;
  bool released_ = false;
  std::string failure_;
  std::thread watcher_;
};

// Checks, as test failures, that the window titled `title` hands the window manager the program
// icon: 256 x 256, the build's drawing of the file icon design (the red badge, the white sheet,
// its pink folded corner, the red arrow), clear outside the badge.
void ExpectProgramIcon(const XSession& session, const std::string& title);

}  // namespace zorva::desktop::window_test
