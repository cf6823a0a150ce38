/*
 * Computes SHA-256 over an entry's bytes through OpenSSL's EVP interface and checks it against a
 * 16-byte hash read from the entry's stored name. BeginEntryHash creates and initialises a
 * context, and callers feed it data through Update. FinishEntryHash then finalises the context,
 * which leaves it inactive, and throws VerificationFailed unless the digest's first 16 bytes match
 * the expected hash.
 */
#include "engine/entry_hash.h"

#include <openssl/evp.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "base/ascii.h"
#include "base/conversion_error.h"
#include "engine/library_errors.h"

namespace zorva {

// Owns one EVP digest context. Construction throws std::bad_alloc when OpenSSL returns none, and
// the destructor frees the context.
struct Sha256State {
  Sha256State() : context(::EVP_MD_CTX_new()) {
    if (context == nullptr) throw std::bad_alloc();
  }
  ~Sha256State() { ::EVP_MD_CTX_free(context); }
  Sha256State(const Sha256State&) = delete;
  Sha256State& operator=(const Sha256State&) = delete;

  EVP_MD_CTX* context;
};

Sha256Context::Sha256Context() noexcept = default;
Sha256Context::~Sha256Context() = default;
Sha256Context::Sha256Context(Sha256Context&& other) noexcept = default;
Sha256Context& Sha256Context::operator=(Sha256Context&& other) noexcept = default;

bool Sha256Context::IsActive() const noexcept { return state_ != nullptr; }

void Sha256Context::Update(const std::uint8_t* bytes, std::size_t length) {
  if (!state_) throw std::logic_error("SHA-256 update on an inactive context");
  CheckCrypto(::EVP_DigestUpdate(state_->context, bytes, length));
}

std::array<std::uint8_t, 32> Sha256Context::Finish() {
  if (!state_) throw std::logic_error("SHA-256 finish on an inactive context");
  // Taken out first so the context is freed on the error path too.
  const std::unique_ptr<Sha256State> state = std::move(state_);
  std::array<std::uint8_t, 32> digest{};
  unsigned int digest_length = 0;
  CheckCrypto(::EVP_DigestFinal_ex(state->context, digest.data(), &digest_length));
  // A digest of any other length is passed to CheckCrypto as a failed result.
  if (digest_length != digest.size()) CheckCrypto(0);
  return digest;
}

namespace {

int HexValue(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

// Accepts only a 36-character name ending in .nca or .ncz and decodes its first 32 characters as
// 16 hex bytes, high nibble first. For example, a name starting with "0A" gives 0x0a as its first
// byte, because the name is lowered before decoding. Any other name, or a non-hex character, gives
// no hash.
std::optional<std::array<std::uint8_t, 16>> AnnouncedHash(std::string_view stored_name) {
  const std::string name = AsciiLower(stored_name);
  if (name.size() != 36 || !(EndsWith(name, ".nca") || EndsWith(name, ".ncz"))) return std::nullopt;
  std::array<std::uint8_t, 16> hash{};
  for (std::size_t i = 0; i < hash.size(); ++i) {
    const int high = HexValue(name[2 * i]);
    const int low = HexValue(name[2 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    hash[i] = static_cast<std::uint8_t>((high << 4) | low);
  }
  return hash;
}

Sha256Context BeginEntryHash() {
  Sha256Context context;
  context.state_ = std::make_unique<Sha256State>();
  CheckCrypto(::EVP_DigestInit_ex(context.state_->context, ::EVP_sha256(), nullptr));
  return context;
}

void FinishEntryHash(Sha256Context& context, const std::array<std::uint8_t, 16>& expected,
                     const std::string& output_name) {
  const std::array<std::uint8_t, 32> digest = context.Finish();
  // Only the first 16 of the 32 digest bytes are compared.
  if (!std::equal(expected.begin(), expected.end(), digest.begin())) {
    ThrowConversionError("SHA-256 verification failed for " + output_name + ". The NSP was not saved.",
                         VerificationFailed);
  }
}

}  // namespace zorva
