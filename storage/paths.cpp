/*
 * Turns user paths into absolute ones and splits or joins them at the last slash, reporting each
 * refusal as a PathError with a system code. Only MakeAbsolutePath asks the system anything: it
 * calls getcwd with a buffer that doubles until the current directory fits.
 */
#include "storage/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/conversion_error.h"

namespace zorva {
namespace {

// Buffer sizes tried are 1024, 2048, up to 1048576, so getcwd is called at most eleven times
// before the path is called too long.
constexpr std::size_t kFirstCwdBuffer = 1024;
constexpr std::size_t kLargestCwdBuffer = 1048576;

[[noreturn]] void ThrowPathError(const char* message, std::uint32_t code) {
  ThrowConversionError(message, PathError, code);
}

std::string CurrentDirectory() {
  std::size_t size = kFirstCwdBuffer;
  for (;;) {
    std::vector<char> buffer(size, '\0');
    if (::getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    const int error = errno;
    if (error != ERANGE) {
      // The kind stays PathError even for EACCES: this is not a fault of the output folder.
      ThrowSystemError(PathError, "Cannot resolve the current directory", error, false);
    }
    // Checked after the call, so the largest buffer is still tried once.
    if (size >= kLargestCwdBuffer) {
      ThrowPathError("The current directory path is too long", system_code::kPathTooLong);
    }
    size *= 2;
  }
}

}  // namespace

void RequireNoNullByte(const std::string& path) {
  if (path.find('\0') != std::string::npos) {
    ThrowPathError("A file path contains a null character", system_code::kInvalidName);
  }
}

std::string MakeAbsolutePath(const std::string& path) {
  RequireNoNullByte(path);
  if (path.empty()) ThrowPathError("A file path is required", system_code::kInvalidName);
  // A leading slash is enough; nothing is normalised or checked for existence.
  if (path.front() == '/') return path;
  return CurrentDirectory() + "/" + path;
}

std::string FileNameOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  // A path ending in "/" leaves an empty name, so "/a/b/" is refused while "b" and "/a/b" both
  // give "b".
  if (name.empty() || name == "." || name == "..") {
    ThrowPathError("A file name is required", system_code::kInvalidName);
  }
  return name;
}

std::string ParentDirectoryOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  // For "/x" the slash is at index 0, so the parent is "/" rather than an empty string.
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string PathInFolder(const std::string& folder, const std::string& name) {
  return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

}  // namespace zorva
