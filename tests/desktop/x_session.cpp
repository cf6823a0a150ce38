/*
 * Runs windowed tests against a private X display: Start launches a virtual X server and a session
 * message bus, each reporting its display number or address through a pipe on descriptor 3, and
 * the XSession destructor stops them and reaps any services they left behind. Programs under test
 * get an environment pinned to that display, bus and a private runtime directory, and queries or
 * input go through short helper processes (an inspector and xdotool) whose output is parsed into
 * Tree, Drag and icon values. WaitFor polls the inspector's tree until a predicate holds.
 * ThreadFreeze traces one named thread of a program with ptrace and parks it at the start of a
 * large regular-file read or write until released.
 */
#include "tests/desktop/x_session.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/directory_stream.h"
#include "tests/support/subprocess.h"

namespace zorva::desktop::window_test {
namespace {

using namespace std::chrono_literals;

// One line from `fd` within `timeout`; empty when none came.
std::string ReadLine(int fd, std::chrono::milliseconds timeout) {
  // Bytes are gathered across several reads until a newline shows up; anything after the first
  // newline is dropped.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (line.find('\n') == std::string::npos) {
    // The wait left is recomputed on each pass, so interrupted polls and partial reads all share
    // one deadline.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd ready{fd, POLLIN, 0};
    const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    // Zero means poll timed out; other poll errors also end the wait with an empty result.
    if (polled <= 0) return "";
    char buffer[256];
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    // End of file before a newline counts as no line, even if some bytes arrived.
    if (got <= 0) return "";
    line.append(buffer, static_cast<std::size_t>(got));
  }
  return line.substr(0, line.find('\n'));
}

// Reverses the inspector's escaping: a backslash before n or t gives a newline or tab, and before
// any other character gives that character, so a doubled backslash becomes one. A lone backslash
// at the very end is kept.
std::string Unescape(const std::string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size()) {
      const char next = text[++i];
      out += next == 'n' ? '\n' : next == 't' ? '\t' : next;
    } else {
      out += text[i];
    }
  }
  return out;
}

// getline drops an empty last field, which is put back below: "a\tb\t" yields "a", "b", "". An
// empty line yields no fields at all.
std::vector<std::string> Split(const std::string& line, char separator) {
  std::vector<std::string> fields;
  std::stringstream stream(line);
  std::string field;
  while (std::getline(stream, field, separator)) fields.push_back(field);
  if (!line.empty() && line.back() == separator) fields.emplace_back();
  return fields;
}

// Children of this process that it did not start itself: services a bus activated, reparented
// here after their parent died (this process is their subreaper).
std::vector<pid_t> AdoptedChildren() {
  std::vector<pid_t> children;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return children;
  while (const dirent* entry = ::readdir(proc)) {
    // Entries that are not numbers, such as "self", give 0 from atoi and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (pid <= 0) continue;
    std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
    std::string content((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name sits in parentheses and may itself contain ')', so the last one marks its
    // end; two characters on come the state and then the parent pid.
    const std::size_t close = content.rfind(')');
    if (close == std::string::npos) continue;
    std::stringstream rest(content.substr(close + 2));
    char state = 0;
    pid_t parent = 0;
    rest >> state >> parent;
    if (parent == ::getpid()) children.push_back(pid);
  }
  ::closedir(proc);
  return children;
}

// Kill is asynchronous, so a child may still be listed after one pass; passes repeat every 20 ms
// until none is left or 5 s have gone by. Each pass also reaps every exited child of this process,
// not only the adopted ones, which keeps killed zombies from being listed again.
void ReapAdoptedChildren() {
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  for (;;) {
    const std::vector<pid_t> children = AdoptedChildren();
    for (pid_t child : children) ::kill(child, SIGKILL);
    while (::waitpid(-1, nullptr, WNOHANG) > 0) {
    }
    if (children.empty() || std::chrono::steady_clock::now() > deadline) return;
    std::this_thread::sleep_for(20ms);
  }
}

}  // namespace

// Hidden nodes match too, unlike All, which keeps only showing nodes.
std::optional<Node> Tree::Find(const std::string& role, const std::string& name) const {
  for (const Node& node : nodes_) {
    if (node.role == role && node.name == name) return node;
  }
  return std::nullopt;
}

std::vector<Node> Tree::All(const std::string& role) const {
  std::vector<Node> found;
  for (const Node& node : nodes_) {
    if (node.role == role && node.showing()) found.push_back(node);
  }
  return found;
}

// Nodes are in depth-first order, so a node's descendants are the run right after it with greater
// depth. With depths button 1, label 2, label 3, button 1, the two labels are scanned and the
// second button ends the run. Only the first matching node is used.
std::vector<std::string> Tree::LabelsUnder(const std::string& role, const std::string& name) const {
  std::vector<std::string> labels;
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (nodes_[i].role != role || nodes_[i].name != name) continue;
    for (std::size_t j = i + 1; j < nodes_.size() && nodes_[j].depth > nodes_[i].depth; ++j) {
      if (nodes_[j].role == "label" && nodes_[j].showing()) labels.push_back(nodes_[j].name);
    }
    break;
  }
  return labels;
}

// One line per node, indented two spaces per depth level, giving role, quoted name, bounds, flags
// and any text; used in timeout messages.
std::string Tree::Dump() const {
  std::string dump;
  for (const Node& node : nodes_) {
    dump += std::string(static_cast<std::size_t>(node.depth) * 2, ' ') + node.role + " '" + node.name + "' [" +
            std::to_string(node.x) + "," + std::to_string(node.y) + " " + std::to_string(node.width) + "x" +
            std::to_string(node.height) + "] " + node.flags + (node.text.empty() ? "" : " text='" + node.text + "'") +
            "\n";
  }
  return dump;
}

// Returns null with `reason` set when a tool is missing or a server does not report in 30 s; the
// partly built session is then destroyed, which stops whatever was already started.
std::unique_ptr<XSession> XSession::Start(std::string* reason) {
  for (const char* program : {"Xvfb", "dbus-daemon", "xdotool"}) {
    if (test::FindOnPath(program).empty()) {
      *reason = std::string(program) + " is not installed";
      return nullptr;
    }
  }
  // Services the session bus starts (the accessibility bus and its registry) are reparented to
  // this process when the bus ends, so they can be reaped here.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);

  std::unique_ptr<XSession> session(new XSession());
  // The path found here is what the input methods run, so they do not depend on PATH inside the
  // test environment.
  session->xdotool_ = test::FindOnPath("xdotool");
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *reason = "pipe failed";
    return nullptr;
  }
  session->server_ = std::make_unique<Process>(
      std::vector<std::string>{"Xvfb", "-displayfd", "3", "-screen", "0", "1280x960x24", "-nolisten", "tcp", "-noreset"},
      test::ProgramOptions{
          .log_path = session->logs_ / "xvfb.log", .descriptor_3 = pipe_fds[1], .own_process_group = true});
  // Xvfb writes the display number it chose to descriptor 3; both pipe ends are closed only after
  // the read so the write end exists until the server has been launched with it.
  const std::string display = ReadLine(pipe_fds[0], 30s);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  if (display.empty()) {
    *reason = "Xvfb did not start (see " + session->logs_ / "xvfb.log" + ")";
    return nullptr;
  }
  // A number such as 99 becomes the display name ":99".
  session->display_ = ":" + display;

  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
    *reason = "pipe failed";
    return nullptr;
  }
  session->bus_ = std::make_unique<Process>(
      std::vector<std::string>{"dbus-daemon", "--session", "--nofork", "--nopidfile", "--print-address=3"},
      test::ProgramOptions{.environment = {{"DISPLAY", session->display_},
                                           {"XDG_RUNTIME_DIR", session->runtime_.path()}},
                           .log_path = session->logs_ / "bus.log",
                           .descriptor_3 = pipe_fds[1],
                           .own_process_group = true});
  // The bus prints its address on descriptor 3, read the same way as the display number.
  session->bus_address_ = ReadLine(pipe_fds[0], 30s);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  if (session->bus_address_.empty()) {
    *reason = "the session bus did not start (see " + session->logs_ / "bus.log" + ")";
    return nullptr;
  }
  ::chmod(session->runtime_.path().c_str(), 0700);
  return session;
}

// Starts another bus from a given configuration file. Returns its address, or empty if the pipe
// fails or nothing arrives in 30 s; a started bus stays in other_buses_ in either case and is
// stopped with the session. All such buses log to one shared file.
std::string XSession::StartBus(const std::string& config) {
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "";
  other_buses_.push_back(std::make_unique<Process>(
      std::vector<std::string>{"dbus-daemon", "--config-file=" + config, "--nofork", "--nopidfile",
                               "--print-address=3"},
      test::ProgramOptions{.environment = {{"DISPLAY", display_}, {"XDG_RUNTIME_DIR", runtime_.path()}},
                           .log_path = logs_ / "other-bus.log",
                           .descriptor_3 = pipe_fds[1],
                           .own_process_group = true}));
  const std::string address = ReadLine(pipe_fds[0], 30s);
  ::close(pipe_fds[0]);
  ::close(pipe_fds[1]);
  return address;
}

// Buses are stopped before the X server, and reaping comes last so it also catches services that
// the buses' exit reparented to this process.
XSession::~XSession() {
  other_buses_.clear();
  bus_.reset();
  server_.reset();
  ReapAdoptedChildren();
}

// Pins display, bus, runtime and XDG directories to this session and fixes toolkit backend, scale,
// settings backend and locale, so layout, pixels and text do not follow the host's settings.
// Entries without a value carry no value into the program's environment.
Environment XSession::ProgramEnvironment() const {
  return {
      {"DISPLAY", display_},
      {"DBUS_SESSION_BUS_ADDRESS", bus_address_},
      {"XDG_RUNTIME_DIR", runtime_.path()},
      {"XDG_CONFIG_HOME", runtime_ / "config"},
      {"XDG_DATA_HOME", runtime_ / "data"},
      {"XDG_CACHE_HOME", runtime_ / "cache"},
      {"WAYLAND_DISPLAY", std::nullopt},
      {"GDK_BACKEND", "x11"},
      {"GDK_SCALE", "1"},
      {"GDK_DPI_SCALE", "1"},
      {"GSETTINGS_BACKEND", "memory"},
      {"GIO_USE_VFS", "local"},
      {"NO_AT_BRIDGE", std::nullopt},
      {"GTK_THEME", std::nullopt},
      {"GTK_MODULES", std::nullopt},
      {"LANG", "C.UTF-8"},
      {"LC_ALL", std::nullopt},
      {"LC_MESSAGES", std::nullopt},
      {"LANGUAGE", std::nullopt},
  };
}

// Runs the program under test, at its build-time path.
std::unique_ptr<Process> XSession::StartProgram(const std::vector<std::string>& arguments, const Environment& extra,
                                                const std::string& working_directory) {
  return StartProgramAt(ZORVA_DESKTOP_PATH, arguments, extra, working_directory);
}

std::unique_ptr<Process> XSession::StartProgramAt(const std::string& program, const std::vector<std::string>& arguments,
                                                  const Environment& extra, const std::string& working_directory) {
  // Any LSAN_OPTIONS already set is kept and the suppressions file appended: "verbosity=1" becomes
  // "verbosity=1:suppressions=" followed by the file path.
  Environment environment = ProgramEnvironment();
  // In sanitizer builds, what the toolkit's libraries keep until exit is no leak of ours.
  const char* leak_options = std::getenv("LSAN_OPTIONS");
  environment["LSAN_OPTIONS"] = std::string(leak_options != nullptr ? std::string(leak_options) + ":" : "") +
                                "suppressions=" + ZORVA_TOOLKIT_LEAK_SUPPRESSIONS;
  // Extra entries are applied last, so a caller can override any session value, LSAN_OPTIONS
  // included.
  for (const auto& [name, value] : extra) environment[name] = value;
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  // Every program started this way writes to the same program.log.
  return std::make_unique<Process>(argv, test::ProgramOptions{.environment = environment,
                                                               .working_directory = working_directory,
                                                               .log_path = logs_ / "program.log",
                                                               .own_process_group = true});
}

// Runs a tool to completion in the session environment. A nonzero exit records a non-fatal test
// failure naming the first two arguments, yet its output is still returned. `argv` must not be
// empty.
std::string XSession::Helper(const std::vector<std::string>& argv) const {
  const test::ProcessResult result = test::RunProcess(argv, ProgramEnvironment());
  if (result.exit_status != 0) {
    ADD_FAILURE() << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << " failed with " << result.exit_status
                  << ": " << result.standard_error;
  }
  return result.standard_output;
}

#ifdef ZORVA_INSPECTOR_PATH
// The inspector prints one node per line in seven tab-separated fields: depth, role, name, bounds
// as "x,y,w,h" or "-", flags, value or "-", and text. Lines with fewer fields, such as the empty
// one after the final newline, are skipped. For "2\tlabel\tOpen\t10,20,30,40\tF\t-\t" the empty
// text field exists only because Split restores it.
Tree XSession::ReadTree() const {
  const test::ProcessResult result = test::RunProcess({ZORVA_INSPECTOR_PATH, "tree"}, ProgramEnvironment());
  std::vector<Node> nodes;
  for (const std::string& line : Split(result.standard_output, '\n')) {
    const std::vector<std::string> fields = Split(line, '\t');
    if (fields.size() < 7) continue;
    Node node;
    node.depth = std::atoi(fields[0].c_str());
    node.role = Unescape(fields[1]);
    node.name = Unescape(fields[2]);
    if (fields[3] != "-") std::sscanf(fields[3].c_str(), "%d,%d,%d,%d", &node.x, &node.y, &node.width, &node.height);
    // Flags are kept as printed, without unescaping.
    node.flags = fields[4];
    if (fields[5] != "-") node.value = std::atof(fields[5].c_str());
    node.text = Unescape(fields[6]);
    nodes.push_back(std::move(node));
  }
  return Tree(std::move(nodes));
}

void XSession::RequestClose(const std::string& title) const { Helper({ZORVA_INSPECTOR_PATH, "close", title}); }
void XSession::Focus(const std::string& title) const { Helper({ZORVA_INSPECTOR_PATH, "focus", title}); }
void XSession::Unfocus() const { Helper({ZORVA_INSPECTOR_PATH, "unfocus"}); }

// Each line holds a title, then a tab and further fields that are ignored.
std::vector<std::string> XSession::WindowTitles() const {
  std::vector<std::string> titles;
  for (const std::string& line : Split(Helper({ZORVA_INSPECTOR_PATH, "windows"}), '\n')) {
    if (!line.empty()) titles.push_back(Unescape(line.substr(0, line.find('\t'))));
  }
  return titles;
}

// The helper answers with "key value" lines; the value is whatever follows the first space.
// accepted and finished are true only when their value is exactly "1", and unknown lines are
// ignored.
XSession::Drag XSession::DragAndDrop(const std::string& title, int x, int y, int probe_x, int probe_y,
                                     const std::vector<std::string>& uris) const {
  std::vector<std::string> argv{ZORVA_INSPECTOR_PATH, "drop", title, std::to_string(x), std::to_string(y),
                                std::to_string(probe_x), std::to_string(probe_y)};
  argv.insert(argv.end(), uris.begin(), uris.end());
  Drag drag;
  for (const std::string& line : Split(Helper(argv), '\n')) {
    // With no space, find gives npos and npos + 1 wraps to 0, so the value is the whole line.
    const std::string value = line.substr(line.find(' ') + 1);
    if (line.rfind("before ", 0) == 0) drag.before = value;
    if (line.rfind("hover ", 0) == 0) drag.hover = value;
    if (line.rfind("status ", 0) == 0) drag.accepted = value == "1";
    if (line.rfind("finished ", 0) == 0) drag.finished = value == "1";
  }
  return drag;
}

std::string XSession::WindowClass(const std::string& title) const {
  std::string hint = Helper({ZORVA_INSPECTOR_PATH, "class", title});
  while (!hint.empty() && hint.back() == '\n') hint.pop_back();
  return hint;
}

std::string XSession::PixelAt(int x, int y) const {
  std::string colour = Helper({ZORVA_INSPECTOR_PATH, "pixel", std::to_string(x), std::to_string(y)});
  while (!colour.empty() && colour.back() == '\n') colour.pop_back();
  return colour;
}

void XSession::Screenshot(const std::string& path) const { Helper({ZORVA_INSPECTOR_PATH, "screenshot", path}); }

// Counts pixels of the given colour inside the node's bounds; output that is not a number gives 0.
long XSession::CountColour(const Node& node, const std::string& colour) const {
  return std::atol(Helper({ZORVA_INSPECTOR_PATH, "count", std::to_string(node.x), std::to_string(node.y),
                           std::to_string(node.width), std::to_string(node.height), colour})
                       .c_str());
}

// Asks for the window icon's pixels at the given points. The first output line must hold the
// icon's width and height or the result is empty; every later non-empty line is kept as a pixel
// string, in output order.
std::optional<XSession::WindowIcon> XSession::IconOf(const std::string& title,
                                                    const std::vector<std::pair<int, int>>& points) const {
  std::vector<std::string> argv{ZORVA_INSPECTOR_PATH, "icon", title};
  for (const auto& [x, y] : points) {
    argv.push_back(std::to_string(x));
    argv.push_back(std::to_string(y));
  }
  const std::vector<std::string> lines = Split(Helper(argv), '\n');
  WindowIcon icon;
  if (lines.empty() || std::sscanf(lines[0].c_str(), "%d %d", &icon.width, &icon.height) != 2) return std::nullopt;
  for (std::size_t i = 1; i < lines.size(); ++i) {
    if (!lines[i].empty()) icon.pixels.push_back(lines[i]);
  }
  return icon;
}

// The helper prints left, top, right and bottom of the drawn ink inside the node's bounds; only
// the horizontal pair is returned, and unparsable output gives an empty result.
std::optional<std::pair<int, int>> XSession::InkSpan(const Node& node) const {
  const std::string bounds = Helper({ZORVA_INSPECTOR_PATH, "ink", std::to_string(node.x), std::to_string(node.y),
                                     std::to_string(node.width), std::to_string(node.height)});
  int left = 0, top = 0, right = 0, bottom = 0;
  if (std::sscanf(bounds.c_str(), "%d %d %d %d", &left, &top, &right, &bottom) != 4) return std::nullopt;
  return std::make_pair(left, right);
}
#else
// Without the inspector these queries return empty or zero results and actions do nothing, so a
// WaitFor on such a build only ends at its timeout.
std::optional<XSession::WindowIcon> XSession::IconOf(const std::string&, const std::vector<std::pair<int, int>>&) const {
  return std::nullopt;
}
long XSession::CountColour(const Node&, const std::string&) const { return 0; }
std::optional<std::pair<int, int>> XSession::InkSpan(const Node&) const { return std::nullopt; }
Tree XSession::ReadTree() const { return Tree(); }
void XSession::RequestClose(const std::string&) const {}
void XSession::Focus(const std::string&) const {}
void XSession::Unfocus() const {}
std::vector<std::string> XSession::WindowTitles() const { return {}; }
std::string XSession::WindowClass(const std::string&) const { return ""; }
XSession::Drag XSession::DragAndDrop(const std::string&, int, int, int, int, const std::vector<std::string>&) const {
  return {};
}
std::string XSession::PixelAt(int, int) const { return ""; }
void XSession::Screenshot(const std::string&) const {}
#endif

// Reads at least one tree and tests it before looking at the clock, so a tree read just before the
// deadline still counts. A timeout records a non-fatal failure with the last tree dumped and
// returns that tree anyway.
Tree XSession::WaitFor(const std::string& what, const std::function<bool(const Tree&)>& ready,
                       std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Tree tree = ReadTree();
    if (ready(tree)) return tree;
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "timed out waiting for: " << what << "\nlast tree:\n" << tree.Dump();
      return tree;
    }
    std::this_thread::sleep_for(100ms);
  }
}

// Moves the pointer to the node's centre and presses button 1 there.
void XSession::Click(const Node& node) const {
  Helper({xdotool_, "mousemove", std::to_string(node.centre_x()), std::to_string(node.centre_y()), "click",
          "1"});
}

void XSession::MovePointer(int x, int y) const {
  Helper({xdotool_, "mousemove", std::to_string(x), std::to_string(y)});
}

// --clearmodifiers keeps modifiers that happen to be held from changing the keys sent.
void XSession::Keys(const std::string& keys) const { Helper({xdotool_, "key", "--clearmodifiers", keys}); }

// Keys are sent 20 ms apart, and "--" stops text that starts with a dash being read as an option.
void XSession::Type(const std::string& text) const { Helper({xdotool_, "type", "--delay", "20", "--", text}); }

// The watcher thread starts at once and runs Watch until it freezes the thread, gives up, or sees
// a release.
ThreadFreeze::ThreadFreeze(pid_t pid, std::string thread_name)
    : watcher_([this, pid, name = std::move(thread_name)] { Watch(pid, name); }) {}

// Release must come before join: a watcher holding a frozen thread waits for released_ and would
// never end otherwise.
ThreadFreeze::~ThreadFreeze() {
  Release();
  watcher_.join();
}

// Waits until the thread is frozen, the watcher reports a failure, or the timeout passes. `reason`
// is written only when false is returned.
bool ThreadFreeze::WaitFrozen(std::chrono::milliseconds timeout, std::string* reason) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return frozen_ || !failure_.empty(); });
  if (!frozen_) *reason = failure_.empty() ? "the thread did not appear in time" : failure_;
  return frozen_;
}

// Wakes the watcher wherever it is, including its wait while holding a frozen thread; it then
// detaches and the held system call goes ahead.
void ThreadFreeze::Release() {
  const std::lock_guard<std::mutex> lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

namespace {

// Whether the system call entry `info` of a thread of `pid` reads or writes at least a page of a
// regular file: the engine's own I/O. A thread stopped there holds none of the toolkit's locks
// (posting to the main loop writes 8 bytes to an eventfd under the context lock, and a thread
// frozen anywhere in user space may hold that lock or the allocator's, leaving the window dead).
bool IsFileTransfer(pid_t pid, const __ptrace_syscall_info& info) {
  // Only syscall-entry stops count, so the thread is held before the transfer starts. The third
  // argument is the byte count: an 8-byte write to an eventfd fails here, while a 4096-byte read
  // of a socket passes here and fails the regular-file check.
  if (info.op != PTRACE_SYSCALL_INFO_ENTRY) return false;
  const auto nr = static_cast<long>(info.entry.nr);
  if (nr != SYS_read && nr != SYS_pread64 && nr != SYS_write && nr != SYS_pwrite64) return false;
  if (info.entry.args[2] < 4096) return false;
  struct stat target {};
  // Threads share one descriptor table, so the process's fd directory resolves the thread's
  // descriptor; stat follows the link to the file itself.
  const std::string fd = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(info.entry.args[0]);
  return ::stat(fd.c_str(), &target) == 0 && S_ISREG(target.st_mode);
}

}  // namespace

// Runs on the watcher thread, which is the tracer: find the thread, seize it, let it run from
// system call to system call until it enters file I/O, hold it there until Release, detach.
void ThreadFreeze::Watch(pid_t pid, const std::string& thread_name) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  // A thread that ends is skipped when the task list is scanned again, so a later thread with the
  // same name can be tried.
  std::vector<pid_t> gone;  // threads of that name that ended before doing any file I/O
  const auto fail = [&](std::string failure) {
    const std::lock_guard<std::mutex> lock(mutex_);
    failure_ = std::move(failure);
    changed_.notify_all();
  };
  for (;;) {
    pid_t found = 0;
    while (found == 0) {
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        if (released_) return;
      }
      // The 60 s deadline covers both finding the thread and waiting for its file I/O.
      if (std::chrono::steady_clock::now() > deadline) return fail("no thread named " + thread_name + " appeared");
      const DirectoryStream directory(::opendir(tasks.c_str()));
      while (directory.IsOpen() && found == 0) {
        const dirent* entry = ::readdir(directory.Get());
        if (entry == nullptr) break;
        std::ifstream comm(tasks + "/" + entry->d_name + "/comm");
        std::string name;
        const auto tid = static_cast<pid_t>(std::atoi(entry->d_name));
        if (std::getline(comm, name) && name == thread_name && std::find(gone.begin(), gone.end(), tid) == gone.end()) {
          found = tid;
        }
      }
      // A short sleep between scans so a short-lived thread is not missed.
      if (found == 0) std::this_thread::sleep_for(200us);
    }

    int status = 0;
    // TRACESYSGOOD marks syscall stops as SIGTRAP | 0x80, which tells them apart from real
    // SIGTRAPs below.
    if (::ptrace(PTRACE_SEIZE, found, nullptr, PTRACE_O_TRACESYSGOOD) != 0) {
      // The thread ended between the scan and the seize; look for another.
      if (errno == ESRCH) {
        gone.push_back(found);
        continue;
      }
      return fail(std::string(kPtraceRefused) + ": " + std::strerror(errno));
    }
    // A seized thread runs until interrupted; __WALL is needed to wait for a traced thread that is
    // not a process leader. This first stop is not a syscall stop, so the loop below just resumes
    // it.
    if (::ptrace(PTRACE_INTERRUPT, found, nullptr, nullptr) != 0 || ::waitpid(found, &status, __WALL) != found) {
      return fail(std::string("the thread could not be stopped: ") + std::strerror(errno));
    }
    bool at_transfer = false;
    while (!at_transfer && !WIFEXITED(status) && !WIFSIGNALED(status)) {
      int deliver = 0;
      if (WIFSTOPPED(status) && WSTOPSIG(status) == (SIGTRAP | 0x80)) {
        __ptrace_syscall_info info {};
        at_transfer = ::ptrace(PTRACE_GET_SYSCALL_INFO, found, sizeof info, &info) > 0 && IsFileTransfer(pid, info);
        if (at_transfer) break;
      } else if (WIFSTOPPED(status) && WSTOPSIG(status) != SIGTRAP && (status >> 16) == 0) {
        deliver = WSTOPSIG(status);  // a signal meant for the program goes on to it
      }
      bool released = false;
      {
        const std::lock_guard<std::mutex> lock(mutex_);
        released = released_;
      }
      const bool late = std::chrono::steady_clock::now() > deadline;
      // Release and deadline are checked at every stop, while the thread is stopped, so detaching
      // leaves it running normally.
      if (released || late) {
        ::ptrace(PTRACE_DETACH, found, nullptr, nullptr);
        if (!released) fail("the thread did no file I/O in time");
        return;
      }
      // Resumes until the next system call entry or exit. ESRCH or ECHILD means the thread is gone
      // and another is searched for.
      if (::ptrace(PTRACE_SYSCALL, found, nullptr, deliver) != 0 || ::waitpid(found, &status, __WALL) != found) {
        if (errno != ESRCH && errno != ECHILD) return fail(std::string("the thread could not be followed: ") + std::strerror(errno));
        status = 0;  // it is gone
        break;
      }
    }
    if (!at_transfer) {
      gone.push_back(found);
      continue;
    }

    // frozen_ is set and released_ awaited under one lock hold; a Release made earlier is seen by
    // the predicate at once and is not lost.
    std::unique_lock<std::mutex> lock(mutex_);
    frozen_ = true;
    changed_.notify_all();
    changed_.wait(lock, [&] { return released_; });
    ::ptrace(PTRACE_DETACH, found, nullptr, nullptr);
    return;
  }
}

// Samples the icon of the titled window at five points and checks its size and the colours there.
void ExpectProgramIcon(const XSession& session, const std::string& title) {
  const auto icon = session.IconOf(title, {{128, 12}, {100, 100}, {155, 70}, {100, 156}, {1, 1}});
  // ASSERT_TRUE returns from this function when there is no icon, so the checks below only run
  // with one.
  ASSERT_TRUE(icon) << "the window has no icon";
  EXPECT_EQ(icon->width, 256);
  EXPECT_EQ(icon->height, 256);
  EXPECT_EQ(icon->pixels, (std::vector<std::string>{"e3202dff", "ffffffff", "f8bbc0ff", "e3202dff", "00000000"}));
}

}  // namespace zorva::desktop::window_test
