#include "storage/paths.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "base/conversion_error.h"

namespace zorva {
namespace {

constexpr std::size_t kFirstCwdBuffer = 1024;
constexpr std::size_t kLargestCwdBuffer = 1048576;

[[noreturn]] void ThrowPathError(const char* message, std::uint32_t code) {
  ThrowConversionError(message, PathError, code);
}

[[noreturn]] void ThrowBadUtf8() {
  ThrowPathError("A file path is not valid UTF-8", system_code::kInvalidName);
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
    if (size >= kLargestCwdBuffer) {
      ThrowPathError("The current directory path is too long", system_code::kPathTooLong);
    }
    size *= 2;
  }
}

}  // namespace

std::string PathToUtf8(const std::wstring& path) {
  // A zero would silently cut the path short at the first system call.
  for (wchar_t unit : path) {
    if (unit == L'\0') ThrowPathError("A file path contains a null character", system_code::kInvalidName);
  }
  std::string out;
  out.reserve(path.size());
  for (wchar_t unit : path) {
    const auto cp = static_cast<std::uint32_t>(unit);
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      ThrowPathError("A file path contains invalid Unicode", system_code::kInvalidName);
    }
    if (cp < 0x80) {
      out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
  }
  return out;
}

std::wstring Utf8ToPath(const std::string& path) {
  std::wstring out;
  out.reserve(path.size());
  std::size_t i = 0;
  while (i < path.size()) {
    const auto lead = static_cast<unsigned char>(path[i]);
    std::size_t length;
    std::uint32_t cp;
    std::uint32_t minimum;
    if (lead < 0x80) {
      out.push_back(static_cast<wchar_t>(lead));
      ++i;
      continue;
    } else if ((lead & 0xE0) == 0xC0) {
      length = 2, cp = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
      length = 3, cp = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
      length = 4, cp = lead & 0x07, minimum = 0x10000;
    } else {
      ThrowBadUtf8();  // a stray continuation byte or a lead byte no sequence starts with
    }
    if (path.size() - i < length) ThrowBadUtf8();
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(path[i + k]);
      if ((next & 0xC0) != 0x80) ThrowBadUtf8();
      cp = (cp << 6) | (next & 0x3F);
    }
    if (cp < minimum || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) ThrowBadUtf8();
    out.push_back(static_cast<wchar_t>(cp));
    i += length;
  }
  return out;
}

std::string MakeAbsolutePath(const std::wstring& path) {
  std::string utf8 = PathToUtf8(path);
  if (utf8.empty()) ThrowPathError("A file path is required", system_code::kInvalidName);
  if (utf8.front() == '/') return utf8;
  return CurrentDirectory() + "/" + utf8;
}

std::string FileNameOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  if (name.empty() || name == "." || name == "..") {
    ThrowPathError("A file name is required", system_code::kInvalidName);
  }
  return name;
}

std::string ParentDirectoryOf(const std::string& path) {
  const std::string::size_type slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

}  // namespace zorva
