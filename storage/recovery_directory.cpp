#include "storage/recovery_directory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/conversion_error.h"
#include "base/posix_calls.h"

namespace zorva {
namespace {

constexpr const char* kPrivateLevels[] = {"zorva-nsz-converter", "recovery"};

[[noreturn]] void ThrowRecoveryError(const char* message, int error_number) {
  ThrowSystemError(RecoveryStorage, message, error_number, true);
}

bool IsAbsolute(const char* value) { return value != nullptr && value[0] == '/'; }

std::string StateHome() {
  const char* home = std::getenv("HOME");
  // HOME is required even when XDG_STATE_HOME is usable: without a home there is no user.
  if (!IsAbsolute(home)) ThrowRecoveryError("Cannot locate the user's recovery directory", ENOENT);
  const char* state_home = std::getenv("XDG_STATE_HOME");
  if (IsAbsolute(state_home)) return state_home;
  return std::string(home) + "/.local/state";
}

int OpenDirectoryAt(int parent, const char* name, int extra_flags) {
  return OpenAtRetrying(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | extra_flags);
}

// An existing level is never repaired; a new one is 0700 whatever the umask.
void MakeDirectoryAt(int parent, const char* name, const char* message) {
  if (MakePrivateDirectoryAt(parent, name) != 0 && errno != EEXIST) ThrowRecoveryError(message, errno);
}

// Steps from `current` into one component of the state home. Symbolic links are followed
// here: the state home is the user's own choice of location.
void EnterStateHomeComponent(UniqueFd& current, const std::string& component, bool create) {
  if (create) MakeDirectoryAt(current.Get(), component.c_str(), "Cannot create the recovery parent directory");
  const int fd = OpenDirectoryAt(current.Get(), component.c_str(), 0);
  if (fd < 0) ThrowRecoveryError("Cannot open the recovery parent directory", errno);
  current.Reset(fd);
}

// Steps into one private level: never through a symbolic link, and only into a directory that
// nobody but the effective user can reach.
void EnterPrivateLevel(UniqueFd& current, const char* name, bool create) {
  if (create) MakeDirectoryAt(current.Get(), name, "Cannot create the private recovery directory");
  UniqueFd next(OpenDirectoryAt(current.Get(), name, O_NOFOLLOW));
  if (!next.IsOpen()) ThrowRecoveryError("Cannot open the private recovery directory", errno);
  struct stat status {};
  if (::fstat(next.Get(), &status) != 0 || !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
      (status.st_mode & 0077) != 0) {
    ThrowRecoveryError("The recovery directory is not private to this user", EACCES);
  }
  current = std::move(next);
}

}  // namespace

UniqueFd OpenRecoveryDirectory(bool create) {
  const std::string state_home = StateHome();

  UniqueFd current(OpenDirectoryAt(AT_FDCWD, "/", 0));
  if (!current.IsOpen()) ThrowRecoveryError("Cannot open the filesystem root", errno);

  if (state_home.size() > 1) {
    std::string_view rest(state_home);
    while (!rest.empty()) {
      const std::string_view::size_type slash = rest.find('/');
      const std::string component(rest.substr(0, slash));
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
      if (component.empty() || component == ".") continue;
      if (component == "..") ThrowRecoveryError("Unsafe recovery directory path", EINVAL);
      EnterStateHomeComponent(current, component, create);
    }
  }

  for (const char* level : kPrivateLevels) EnterPrivateLevel(current, level, create);
  return current;
}

}  // namespace zorva
