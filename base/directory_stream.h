// Owns one DIR* opened with fdopendir: closed exactly once, together with its descriptor.
#pragma once

#include <dirent.h>

#include <utility>

namespace zorva {

class DirectoryStream {
 public:
  DirectoryStream() noexcept = default;
  explicit DirectoryStream(DIR* stream) noexcept : stream_(stream) {}
  ~DirectoryStream() { Reset(); }
  // The moved-from object is left holding null, so its destructor closes nothing.
  DirectoryStream(DirectoryStream&& other) noexcept : stream_(std::exchange(other.stream_, nullptr)) {}
  DirectoryStream& operator=(DirectoryStream&& other) noexcept {
    // The incoming stream is taken out of other first, then Reset closes whatever this object held
    // before adopting it.
    if (this != &other) Reset(std::exchange(other.stream_, nullptr));
    return *this;
  }
  DirectoryStream(const DirectoryStream&) = delete;
  DirectoryStream& operator=(const DirectoryStream&) = delete;

  DIR* Get() const noexcept { return stream_; }
  bool IsOpen() const noexcept { return stream_ != nullptr; }
  // closedir also releases the descriptor the stream was opened over, so no separate close may
  // follow; passing nullptr just closes.
  void Reset(DIR* stream = nullptr) noexcept {
    if (stream_ != nullptr) ::closedir(stream_);
    stream_ = stream;
  }

 private:
  DIR* stream_ = nullptr;
};

}  // namespace zorva
