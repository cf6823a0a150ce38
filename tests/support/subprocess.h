// Every child process a test starts, through one type: a program run the way a user or a script
// runs it (its output captured, or appended to a log), or a function of the test run in a
// forked copy of this process that talks to the test through a line-based channel. A child that
// is still running when its owner goes is killed and reaped, so none outlives its test.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/unique_fd.h"

namespace zorva::test {

// Changes to the inherited environment: a value sets the variable, nullopt removes it.
using Environment = std::map<std::string, std::optional<std::string>>;

struct ProcessResult {
  int exit_status = -1;  // the exit code, or 128 + signal when the child was killed
  std::string standard_output;
  std::string standard_error;
};

// One end of a line-based connection between a test and a forked child. A socket, not pipes:
// a line sent to a child that has died is lost instead of raising SIGPIPE in the test, and
// send and recv are no calls the fault-injection shim wraps, so talking never counts as a call
// of the code under test.
class Channel {
 public:
  explicit Channel(UniqueFd socket) : socket_(std::move(socket)) {}
  void Send(const std::string& line);
  // The next line, or nullopt on end of file or after `timeout_ms` (-1: no limit).
  std::optional<std::string> Receive(int timeout_ms = 60000);

 private:
  UniqueFd socket_;
  std::string buffer_;
};

// Every member has a default, so a caller names only what it changes ({.log_path = ...}).
struct ProgramOptions {
  Environment environment{};
  std::string working_directory{};  // empty: the test's own
  // Empty: standard output and error are captured (Finish hands them back). Otherwise both are
  // appended to this file. Standard input is always /dev/null.
  std::string log_path{};
  int descriptor_3 = -1;  // when not negative, becomes the program's descriptor 3
  // The program and whatever it starts form a process group of their own, signalled as one.
  bool own_process_group = false;
};

class ChildProcess {
 public:
  // A program; argv[0] without a slash is looked up on the PATH the program will see.
  explicit ChildProcess(const std::vector<std::string>& argv, const ProgramOptions& options = {});
  // `body` in a forked copy of this process. Its return value is the exit status (99 when it
  // threw, after sending "child threw: ..." on the channel).
  explicit ChildProcess(const std::function<int(Channel&)>& body);
  ~ChildProcess();
  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // The test's end of a forked function's channel.
  Channel& channel() { return *channel_; }
  // Signals the child (its whole group with own_process_group) until it has been reaped.
  void Signal(int signal_number);
  // Reads captured output to its end and reaps the child: the exit code, or 128 + signal.
  int Wait();
  // The same once the child has ended within `timeout`; nullopt while it still runs.
  std::optional<int> WaitExit(std::chrono::milliseconds timeout);
  // Wait, with what the program wrote.
  ProcessResult Finish();

 private:
  void Collect(int timeout_ms);
  bool Reap(bool block);
  void Stop() noexcept;

  pid_t pid_ = -1;
  bool own_group_ = false;
  std::optional<int> status_;
  UniqueFd output_;
  UniqueFd error_;
  std::string standard_output_;
  std::string standard_error_;
  std::unique_ptr<Channel> channel_;
};

// Runs a program to its end.
ProcessResult RunProcess(const std::vector<std::string>& argv, const Environment& environment = {});

// The full path of a program on PATH (or on `path_list`), or "" when there is none.
std::string FindOnPath(const std::string& program);
std::string FindOnPath(const std::string& program, const std::string& path_list);

inline constexpr uid_t kNobodyUid = 65534;
inline constexpr gid_t kNobodyGid = 65534;
// Drops this (child) process to nobody with no supplementary groups; false if refused.
bool BecomeNobody();

// Runs `body` in a forked child and returns the line it produced. With `as_nobody` the child
// first drops to nobody; it runs with `umask_value`. Returns "child failed: ..." when the child
// produced nothing.
std::string RunInChild(const std::function<std::string()>& body, bool as_nobody = false, mode_t umask_value = 022);

}  // namespace zorva::test
