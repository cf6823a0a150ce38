// The benchmark tools' own use of libcrypto: a running SHA-256 and one section's AES-128-CTR,
// each a move-free owner of its context.
#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <stdexcept>
#include <string>

namespace zorva::bench {

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1) {
      EVP_MD_CTX_free(context_);
      throw std::runtime_error("SHA-256 start failed");
    }
  }
  ~Sha256() { EVP_MD_CTX_free(context_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;

  void Update(const std::uint8_t* bytes, std::size_t length) {
    if (EVP_DigestUpdate(context_, bytes, length) != 1) throw std::runtime_error("SHA-256 update failed");
  }

  // The first 16 bytes of the digest in lower-case hex, as an NCA name announces them.
  std::string HexPrefix() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context_, digest, &length) != 1 || length != 32) {
      throw std::runtime_error("SHA-256 finish failed");
    }
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 16; ++i) hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
    return hex;
  }

 private:
  EVP_MD_CTX* context_;
};

// AES-128-CTR for one section: the counter block of offset p is the section's high half
// followed by p / 16 in big-endian. Any piece can start anywhere.
class SectionCtr {
 public:
  SectionCtr(const std::array<std::uint8_t, 16>& key, const std::array<std::uint8_t, 8>& counter_high)
      : context_(EVP_CIPHER_CTX_new()), counter_high_(counter_high) {
    if (context_ == nullptr || EVP_EncryptInit_ex(context_, EVP_aes_128_ctr(), nullptr, key.data(), nullptr) != 1) {
      EVP_CIPHER_CTX_free(context_);
      throw std::runtime_error("AES key schedule failed");
    }
  }
  ~SectionCtr() { EVP_CIPHER_CTX_free(context_); }
  SectionCtr(const SectionCtr&) = delete;
  SectionCtr& operator=(const SectionCtr&) = delete;

  void Apply(std::uint8_t* bytes, std::size_t length, std::uint64_t position) {
    int produced = 0;
    if (position != next_) {
      std::array<std::uint8_t, 16> counter{};
      std::memcpy(counter.data(), counter_high_.data(), 8);
      const std::uint64_t block = position / 16;
      for (int i = 0; i < 8; ++i) counter[8 + i] = static_cast<std::uint8_t>(block >> (56 - 8 * i));
      std::array<std::uint8_t, 16> discard{};
      const int skip = static_cast<int>(position % 16);
      if (EVP_EncryptInit_ex(context_, nullptr, nullptr, nullptr, counter.data()) != 1 ||
          (skip != 0 && EVP_EncryptUpdate(context_, discard.data(), &produced, discard.data(), skip) != 1)) {
        throw std::runtime_error("AES counter setup failed");
      }
    }
    if (EVP_EncryptUpdate(context_, bytes, &produced, bytes, static_cast<int>(length)) != 1) {
      throw std::runtime_error("AES encryption failed");
    }
    next_ = position + length;
  }

 private:
  EVP_CIPHER_CTX* context_;
  std::array<std::uint8_t, 8> counter_high_;
  std::uint64_t next_ = UINT64_MAX;
};

}  // namespace zorva::bench
