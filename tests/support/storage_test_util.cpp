#include "tests/support/storage_test_util.h"

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/conversion_error.h"

namespace zorva::test {

TempDir::TempDir(const std::string& base) {
  std::string pattern = base + "/zorva-test-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + base);
  path_ = pattern;
  ::chmod(path_.c_str(), 0755);
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value) : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) saved_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (saved_) {
    ::setenv(name_.c_str(), saved_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedStateHome::ScopedStateHome()
    : home_("HOME", dir_.path()), state_("XDG_STATE_HOME", dir_ / "state") {}

void ScopedStateHome::CreateRecoveryDir() const {
  std::filesystem::create_directories(recovery_dir());
  ::chmod((dir_ / "state/zorva-nsz-converter").c_str(), 0700);
  ::chmod(recovery_dir().c_str(), 0700);
}

std::unique_ptr<TmpfsMount> TmpfsMount::Create(const std::string& where, const std::string& options,
                                               std::string* reason) {
  ::mkdir(where.c_str(), 0755);
  if (::mount("tmpfs", where.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    *reason = "cannot mount a tmpfs at " + where + ": " + std::strerror(errno);
    return nullptr;
  }
  return std::unique_ptr<TmpfsMount>(new TmpfsMount(where));
}

TmpfsMount::~TmpfsMount() { ::umount2(path_.c_str(), MNT_DETACH); }

Channel::~Channel() {
  ::close(read_fd_);
  ::close(write_fd_);
}

void Channel::Send(const std::string& line) {
  const std::string data = line + "\n";
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(write_fd_, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    done += static_cast<std::size_t>(n);
  }
}

std::optional<std::string> Channel::Receive(int timeout_ms) {
  for (;;) {
    const std::string::size_type newline = buffer_.find('\n');
    if (newline != std::string::npos) {
      std::string line = buffer_.substr(0, newline);
      buffer_.erase(0, newline + 1);
      return line;
    }
    pollfd waiting{read_fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, timeout_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return std::nullopt;
    char chunk[4096];
    const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }
}

ChildProcess::ChildProcess(const std::function<int(Channel&)>& body) {
  int to_child[2];
  int to_parent[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (::pipe2(to_parent, O_CLOEXEC) != 0) {
    ::close(to_child[0]);
    ::close(to_child[1]);
    throw std::runtime_error("pipe failed");
  }
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(to_child[1]);
    ::close(to_parent[0]);
    int status = 99;
    {
      Channel channel(to_child[0], to_parent[1]);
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
  ::close(to_child[0]);
  ::close(to_parent[1]);
  channel_ = std::make_unique<Channel>(to_parent[0], to_child[1]);
}

ChildProcess::~ChildProcess() {
  if (!reaped_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    Wait();
  }
}

void ChildProcess::Kill(int signal_number) { ::kill(pid_, signal_number); }

int ChildProcess::Wait() {
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  return status;
}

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
  std::optional<std::string> line = child.channel().Receive();
  if (!line) child.Kill(SIGKILL);  // a child that hangs must not hang the test
  const int status = child.Wait();
  if (!line) return "child failed: status " + std::to_string(status);
  return *line;
}

FlockHolder::FlockHolder(const std::string& path) {
  child_ = std::make_unique<ChildProcess>([path](Channel& channel) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      channel.Send("failed");
      return 1;
    }
    channel.Send("locked");
    channel.Receive(-1);  // holds the lock until the test ends and the pipe closes
    return 0;
  });
  locked_ = child_->channel().Receive() == std::optional<std::string>("locked");
}

std::string ErrorLine(std::uint32_t kind, std::uint32_t code, const std::string& message,
                      std::uint64_t required, std::uint64_t available) {
  std::ostringstream out;
  out << "kind=" << kind << " code=" << code << " required=" << required << " available=" << available
      << " " << message;
  return out.str();
}

std::string Outcome(const std::function<void()>& action) {
  try {
    action();
    return "ok";
  } catch (const ConversionError& error) {
    return ErrorLine(error.kind, error.system_code, error.what(), error.required_bytes, error.available_bytes);
  } catch (const Cancelled&) {
    return "cancelled";
  }
}

std::optional<RecoveryRecord> ReadRecordFile(const std::string& path) {
  const std::string content = ReadFile(path);
  const std::string::size_type slash = path.rfind('/');
  return DecodeRecoveryRecord(std::vector<unsigned char>(content.begin(), content.end()),
                              slash == std::string::npos ? path : path.substr(slash + 1));
}

bool IsIncompleteRecord(const std::string& path) {
  if (Exists(path) && StatOf(path).st_size == 0) return true;
  const std::optional<RecoveryRecord> record = ReadRecordFile(path);
  return record.has_value() && IsReservation(*record);
}

std::vector<std::string> ListDirectory(const std::string& path) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(path, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

void WriteFile(const std::string& path, const std::string& content, mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) throw std::runtime_error("cannot create " + path);
  WriteAll(fd, content);
  ::close(fd);
}

void MakeExistingNames(const std::string& dir, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    if (name.back() == '/') {
      if (::mkdir(path.c_str(), 0755) != 0) throw std::runtime_error("cannot make " + path);
    } else if (name.back() == '@') {
      if (::symlink("/nonexistent", path.substr(0, path.size() - 1).c_str()) != 0) {
        throw std::runtime_error("cannot make " + path);
      }
    } else {
      WriteFile(path, "existing " + name);
    }
  }
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool Exists(const std::string& path) {
  struct stat status {};
  return ::lstat(path.c_str(), &status) == 0;
}

struct stat StatOf(const std::string& path) {
  struct stat status {};
  if (::lstat(path.c_str(), &status) != 0) status = {};
  return status;
}

std::string PatternBytes(std::size_t size, unsigned seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  for (char& c : bytes) {
    state = state * 1664525u + 1013904223u;
    c = static_cast<char>(state >> 24);
  }
  return bytes;
}

void WriteAll(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw std::runtime_error(std::string("write failed: ") + std::strerror(errno));
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace zorva::test
