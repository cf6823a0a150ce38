/*
 * Starts and owns a test's child processes in two ways. A program is forked and exec'd, with its
 * environment, argument arrays and PATH lookup prepared before the fork; its output is either
 * piped back or appended to a log. A function is forked as a copy of this process and talks to the
 * test over a socketpair through Channel. Collect drains the pipes, Reap records the exit status
 * once, and Wait, WaitExit and Finish are built on these two. Stop, run by the destructor and by
 * move assignment, kills the child, closes its ends and reaps it.
 */
#include "tests/support/subprocess.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

extern char** environ;

namespace zorva::test {
namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

// Both ends are close-on-exec, so only the copies dup2'd onto descriptors 0 to 2 survive into an
// exec'd program.
Pipe MakePipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) throw std::system_error(errno, std::generic_category(), "pipe2");
  return {UniqueFd(ends[0]), UniqueFd(ends[1])};
}

// This process's environment with `changes` applied, made before the fork: a forked copy of a
// process with threads may only make async-signal-safe calls until it execs.
std::vector<std::string> ProgramEnvironment(const Environment& changes) {
  std::vector<std::string> entries;
  for (char** entry = environ; *entry != nullptr; ++entry) {
    const std::string_view text(*entry);
    // An inherited entry is dropped when its name appears in `changes`. For example, with {PATH:
    // "/x", LANG: nullopt} both inherited entries are dropped and only PATH=/x is appended below,
    // which is how nullopt removes a variable.
    if (changes.count(std::string(text.substr(0, text.find('=')))) == 0) entries.emplace_back(text);
  }
  for (const auto& [name, value] : changes) {
    if (value) entries.push_back(name + "=" + *value);
  }
  return entries;
}

// The pointers point into `strings`, which must stay alive and unchanged until execve; the
// trailing null ends the array as execve requires.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& text : strings) pointers.push_back(text.data());
  pointers.push_back(nullptr);
  return pointers;
}

// Follows the shell convention: a normal exit gives its code, and death by a signal gives 128 plus
// the signal, so SIGKILL (9) gives 137.
int ExitStatus(int wait_status) {
  return WIFEXITED(wait_status) ? WEXITSTATUS(wait_status) : 128 + WTERMSIG(wait_status);
}

}  // namespace

// Loops until the line and its newline are fully written. MSG_NOSIGNAL turns a closed peer into an
// error instead of SIGPIPE, and any error or zero-length send drops the rest without reporting it.
void Channel::Send(const std::string& line) {
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::send(socket_.Get(), data.data() + done, data.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

// A complete line already buffered is returned first, so several lines that arrived in one recv
// come out one per call. Only when no full line is buffered does it wait; partial text stays in
// buffer_.
std::optional<std::string> Channel::Receive(int timeout_ms) {
  for (;;) {
    const std::string::size_type newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    pollfd waiting{socket_.Get(), POLLIN, 0};
    // The timeout applies afresh to each poll, so a line arriving in several pieces can take
    // longer than timeout_ms in total.
    const int ready = ::poll(&waiting, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::recv(socket_.Get(), chunk, sizeof chunk, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

// Everything execve needs is built before the fork: argument and environment copies, their pointer
// arrays and the resolved path. After fork, the child of a threaded process may only make
// async-signal-safe calls.
ChildProcess::ChildProcess(const std::vector<std::string>& argv, const ProgramOptions& options)
    : own_group_(options.own_process_group) {
  if (argv.empty()) throw std::invalid_argument("a program needs at least its name");
  std::vector<std::string> arguments = argv;
  std::vector<std::string> environment = ProgramEnvironment(options.environment);
  std::vector<char*> argument_pointers = Pointers(arguments);
  std::vector<char*> environment_pointers = Pointers(environment);

  std::string program = argv[0];
  if (program.find('/') == std::string::npos) {
    // PATH comes from the environment the program will get. An override in options wins, and a
    // removed PATH yields an empty list in which nothing is found. Next comes the test's own PATH,
    // then /usr/bin:/bin.
    const auto path = options.environment.find("PATH");
    const char* inherited = std::getenv("PATH");
    const std::string path_list = path != options.environment.end() ? path->second.value_or("")
                                  : inherited != nullptr            ? inherited
                                                                    : "/usr/bin:/bin";
    const std::string found = FindOnPath(program, path_list);
    if (!found.empty()) program = found;  // else execve fails and the status is 127, as from a shell
  }

  // Standard input is /dev/null, so a program that reads input gets end of file instead of
  // waiting.
  const UniqueFd nothing(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (!nothing.IsOpen()) throw std::system_error(errno, std::generic_category(), "open /dev/null");
  Pipe output;
  Pipe error;
  UniqueFd log;
  // With a log path, both streams go to one append-mode file and output_ and error_ stay closed,
  // so Wait has nothing to collect; otherwise each stream gets its own pipe.
  if (options.log_path.empty()) {
    output = MakePipe();
    error = MakePipe();
  } else {
    log.Reset(::open(options.log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644));
    if (!log.IsOpen()) throw std::system_error(errno, std::generic_category(), "open " + options.log_path);
  }
  const int output_end = log.IsOpen() ? log.Get() : output.write.Get();
  const int error_end = log.IsOpen() ? log.Get() : error.write.Get();

  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  if (pid_ == 0) {
    // Close-on-exec everywhere: only descriptors 0 to 2 (and 3) reach the program.
    if (options.own_process_group) ::setpgid(0, 0);
    ::dup2(nothing.Get(), STDIN_FILENO);
    ::dup2(output_end, STDOUT_FILENO);
    ::dup2(error_end, STDERR_FILENO);
    // When descriptor_3 is already 3, dup2 onto itself would leave close-on-exec set, so the flag
    // is cleared instead. Any other descriptor is copied onto 3, and the copy dup2 makes is not
    // close-on-exec.
    if (options.descriptor_3 == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (options.descriptor_3 >= 0) {
      ::dup2(options.descriptor_3, 3);
    }
    // A failed chdir exits with 126 and a failed execve with 127; _exit leaves the forked copy
    // without running exit handlers or flushing inherited stdio buffers.
    if (!options.working_directory.empty() && ::chdir(options.working_directory.c_str()) != 0) ::_exit(126);
    ::execve(program.c_str(), argument_pointers.data(), environment_pointers.data());
    ::_exit(127);
  }
  if (own_group_) ::setpgid(pid_, pid_);  // here too, so the group exists whichever runs first
  // Only the read ends are kept. The parent's write ends close when `output` and `error` go out of
  // scope, so the pipes reach end of file once the program and everything it started have closed
  // theirs.
  output_ = std::move(output.read);
  error_ = std::move(error.read);
}

ChildProcess::ChildProcess(const std::function<int(Channel&)>& body) {
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) {
    throw std::system_error(errno, std::generic_category(), "socketpair");
  }
  UniqueFd test_end(ends[0]);
  UniqueFd child_end(ends[1]);
  pid_ = ::fork();
  if (pid_ < 0) throw std::system_error(errno, std::generic_category(), "fork");
  // PR_SET_PDEATHSIG kills the child if the process that forked it dies. Closing test_end leaves
  // the child with only its own end.
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    test_end.Reset();
    // Stays 99 when body throws. The inner scope destroys the Channel before _exit, which would
    // otherwise skip its destructor.
    int status = 99;
    {
      Channel channel(std::move(child_end));
      try {
        status = body(channel);
      } catch (const std::exception& error) {
        channel.Send(std::string("child threw: ") + error.what());
      } catch (...) {
        channel.Send("child threw");
      }
    }
    ::_exit(status);
  }
  // child_end closes in the parent when the constructor returns, so the test's end reports end of
  // file once the child exits.
  channel_ = std::make_unique<Channel>(std::move(test_end));
}

ChildProcess::~ChildProcess() { Stop(); }

// The moved-from object is left with pid -1, so its Stop does nothing.
ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      own_group_(other.own_group_),
      status_(other.status_),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)),
      standard_output_(std::move(other.standard_output_)),
      standard_error_(std::move(other.standard_error_)),
      channel_(std::move(other.channel_)) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    // Ends this object's own child before taking over the other's.
    Stop();
    pid_ = std::exchange(other.pid_, -1);
    own_group_ = other.own_group_;
    status_ = other.status_;
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
    standard_output_ = std::move(other.standard_output_);
    standard_error_ = std::move(other.standard_error_);
    channel_ = std::move(other.channel_);
  }
  return *this;
}

void ChildProcess::Stop() noexcept {
  if (pid_ <= 0) return;
  if (own_group_) {
    ::kill(-pid_, SIGKILL);  // even after the program ended: what it started goes too
  } else if (!status_) {
    ::kill(pid_, SIGKILL);
  }
  // Not read to the end: something the program started might hold the pipes open for ever.
  output_.Reset();
  // The ends and the channel are closed before the blocking reap. Reap(true) returns at once when
  // the status is already known.
  error_.Reset();
  channel_.reset();
  Reap(true);
  pid_ = -1;
}

void ChildProcess::Signal(int signal_number) {
  if (status_) return;  // reaped: the number may belong to another process by now
  ::kill(own_group_ ? -pid_ : pid_, signal_number);
}

// Performs one round of draining. It waits up to timeout_ms for either open pipe, then reads at
// most 64 KiB from each ready one. A read of 0, or an error other than EINTR, closes that end,
// which is how Wait learns the stream is over. With no open ends, it only sleeps for a positive
// timeout.
void ChildProcess::Collect(int timeout_ms) {
  pollfd fds[2];
  std::string* sinks[2];
  UniqueFd* owners[2];
  nfds_t count = 0;
  for (auto [owner, sink] : {std::pair{&output_, &standard_output_}, std::pair{&error_, &standard_error_}}) {
    if (!owner->IsOpen()) continue;
    fds[count] = {owner->Get(), POLLIN, 0};
    sinks[count] = sink;
    owners[count] = owner;
    ++count;
  }
  if (count == 0) {
    if (timeout_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeout_ms));
    return;
  }
  if (::poll(fds, count, timeout_ms) <= 0) return;
  for (nfds_t i = 0; i < count; ++i) {
    if (fds[i].revents == 0) continue;
    char buffer[65536];
    const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
    if (got > 0) {
      sinks[i]->append(buffer, static_cast<std::size_t>(got));
    } else if (got == 0 || errno != EINTR) {
      owners[i]->Reset();
    }
  }
}

// Records the status only once; later calls return true at once. A non-blocking call on a running
// child returns false. A waitpid failure other than EINTR stores -1.
bool ChildProcess::Reap(bool block) {
  if (status_) return true;
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == 0) return false;
  status_ = reaped == pid_ ? ExitStatus(status) : -1;  // -1: reaped elsewhere, status unknown
  return true;
}

// Output is drained to end of file before reaping, so a program that writes more than a pipe holds
// cannot block on a test that is waiting for it. End of file needs every writer closed, so
// anything the program started that keeps a pipe open keeps Wait waiting.
int ChildProcess::Wait() {
  while (output_.IsOpen() || error_.IsOpen()) Collect(-1);
  Reap(true);
  return *status_;
}

// Between status checks it collects output for at most 20 ms, so the pipes keep draining and the
// deadline is checked at least that often.
std::optional<int> ChildProcess::WaitExit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!Reap(false)) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    Collect(static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count(), 20)));
  }
  return status_;
}

// The captured output is moved out, so a second call returns it empty.
ProcessResult ChildProcess::Finish() {
  ProcessResult result;
  result.exit_status = Wait();
  result.standard_output = std::move(standard_output_);
  result.standard_error = std::move(standard_error_);
  return result;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const Environment& environment) {
  return ChildProcess(argv, {.environment = environment}).Finish();
}

std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  return FindOnPath(program, path != nullptr ? path : "/usr/bin:/bin");
}

// Empty list entries are skipped, not read as the current directory. The first candidate that is a
// regular, executable file wins; for example, "a:b" with "ls" tries a/ls, then b/ls.
std::string FindOnPath(const std::string& program, const std::string& path_list) {
  std::istringstream directories(path_list);
  std::string directory;
  while (std::getline(directories, directory, ':')) {
    const std::string candidate = directory + "/" + program;
    struct stat status {};
    if (!directory.empty() && ::stat(candidate.c_str(), &status) == 0 && S_ISREG(status.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
  }
  return "";
}

// Changes groups, then the gid, then the uid, because once the uid is dropped the process could no
// longer change the other two; && stops at the first refusal.
bool BecomeNobody() {
  return ::setgroups(0, nullptr) == 0 && ::setgid(kNobodyGid) == 0 && ::setuid(kNobodyUid) == 0;
}

std::string RunInChild(const std::function<std::string()>& body, bool as_nobody, mode_t umask_value) {
  ChildProcess child([&](Channel& channel) {
    if (as_nobody && !BecomeNobody()) {
      channel.Send("child failed: cannot become nobody");
      return 1;
    }
    ::umask(umask_value);
    channel.Send(body());
    return 0;
  });
  // When body throws, this line is the "child threw: ..." message the forked child sends.
  const std::optional<std::string> line = child.channel().Receive();
  if (!line) child.Signal(SIGKILL);  // a child that hangs must not hang the test
  const int status = child.Wait();
  // Without a line, the status explains the failure, for example 137 after the SIGKILL above.
  if (!line) return "child failed: status " + std::to_string(status);
  return *line;
}

}  // namespace zorva::test
