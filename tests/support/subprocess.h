// Runs a program of this project as a child process with its output captured, the way a user
// or a script would run it.
#pragma once

#include <sys/types.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace zorva::test_support {

struct ProcessResult {
  int exit_status = -1;  // the exit code, or 128 + signal when the child was killed
  std::string standard_output;
  std::string standard_error;
};

// A program named without a slash is looked up on PATH. The child inherits the environment
// with `environment` applied on top (a nullopt value removes the variable).
class Subprocess {
 public:
  Subprocess(const std::vector<std::string>& arguments,
             const std::map<std::string, std::optional<std::string>>& environment = {});
  ~Subprocess();
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;

  pid_t Pid() const noexcept { return pid_; }
  void Signal(int signal_number) const;
  // Reads both outputs to their end and reaps the child.
  ProcessResult Finish();

 private:
  pid_t pid_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  bool finished_ = false;
};

ProcessResult RunProcess(const std::vector<std::string>& arguments,
                         const std::map<std::string, std::optional<std::string>>& environment = {});

// The full path of a program on PATH, or "" when there is none.
std::string FindOnPath(const std::string& program);

}  // namespace zorva::test_support
