// SHA-256 verification of entries whose names announce their hash: 32 hexadecimal digits
// followed by ".nca" or ".ncz". The digest covers exactly the bytes written to the NSP.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace zorva {

struct Sha256State;  // the libcrypto digest context, kept out of this header

// Move-only owner of one running SHA-256; the digest context is freed exactly once.
// A default-constructed or moved-from context is inactive.
class Sha256Context {
 public:
  Sha256Context() noexcept;
  ~Sha256Context();
  Sha256Context(Sha256Context&& other) noexcept;
  Sha256Context& operator=(Sha256Context&& other) noexcept;
  Sha256Context(const Sha256Context&) = delete;
  Sha256Context& operator=(const Sha256Context&) = delete;

  bool IsActive() const noexcept;
  void Update(const std::uint8_t* bytes, std::size_t length);
  // Completes the digest and frees the context, which is inactive afterwards.
  std::array<std::uint8_t, 32> Finish();

 private:
  friend Sha256Context BeginEntryHash();
  std::unique_ptr<Sha256State> state_;
};

// The 16 bytes an entry name announces, or nothing. The name is taken as stored (before any
// renaming); letter case does not matter. A non-hex digit simply means no announced hash.
std::optional<std::array<std::uint8_t, 16>> AnnouncedHash(std::string_view stored_name);

Sha256Context BeginEntryHash();

// Finishes the digest and compares its first 16 bytes; a mismatch is VerificationFailed
// naming the output name. The context is freed either way.
void FinishEntryHash(Sha256Context& context, const std::array<std::uint8_t, 16>& expected,
                     const std::string& output_name);

}  // namespace zorva
