// Typed failures of the engine and the storage layer.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>

namespace zorva {

// Numeric kinds; the values are stable because the front ends map them to texts.
enum ErrorKind : std::uint32_t {
  Corrupt = 0,
  Unsupported = 1,
  InputRead = 2,
  OutputWrite = 3,
  OutputName = 4,
  SystemFailure = 5,
  VerificationFailed = 6,
  OutOfMemory = 7,
  PathError = 8,
  SourceChanged = 9,
  AccessDenied = 10,
  NotNsz = 11,
  RecoveryStorage = 12,
};

// Platform-neutral system codes used without an errno.
namespace system_code {
inline constexpr std::uint32_t kNone = 0;
inline constexpr std::uint32_t kAccessDenied = 5;
inline constexpr std::uint32_t kOutOfMemory = 8;
inline constexpr std::uint32_t kSharingViolation = 32;
inline constexpr std::uint32_t kNotSupported = 50;
inline constexpr std::uint32_t kDiskFull = 112;
inline constexpr std::uint32_t kInvalidName = 123;
inline constexpr std::uint32_t kAlreadyExists = 183;
inline constexpr std::uint32_t kPathTooLong = 206;
inline constexpr std::uint32_t kFileTooLarge = 223;
inline constexpr std::uint32_t kChanged = 1006;
inline constexpr std::uint32_t kCancelled = 1223;
}  // namespace system_code

class ConversionError : public std::runtime_error {
 public:
  ConversionError(const std::string& message, std::uint32_t kind, std::uint32_t system_code,
                  std::uint64_t required_bytes = 0, std::uint64_t available_bytes = 0)
      : std::runtime_error(message),
        kind(kind),
        system_code(system_code),
        required_bytes(required_bytes),
        available_bytes(available_bytes) {}
  ~ConversionError() override;

  std::uint32_t kind;
  std::uint32_t system_code;
  std::uint64_t required_bytes;   // set only by the free-space check
  std::uint64_t available_bytes;  // free bytes, or the file-size limit
};

class Cancelled : public std::exception {
 public:
  const char* what() const noexcept override { return "Conversion cancelled"; }
};

// errno (Linux numbering) to the platform-neutral system code.
std::uint32_t MapErrno(int error_number) noexcept;

[[noreturn]] void ThrowConversionError(const std::string& message, std::uint32_t kind);
[[noreturn]] void ThrowConversionError(const std::string& message, std::uint32_t kind,
                                       std::uint32_t system_code);

// Appends " (errno N)". With access_mapping, EPERM/EACCES/EROFS turn every kind but
// RecoveryStorage into AccessDenied.
[[noreturn]] void ThrowSystemError(std::uint32_t kind, const std::string& message, int error_number,
                                   bool access_mapping);

// The message shared by every size-or-offset overflow test.
inline constexpr const char* kSizeOrOffsetMessage =
    "Повреждённый файл: слишком большой размер или смещение.";

}  // namespace zorva
