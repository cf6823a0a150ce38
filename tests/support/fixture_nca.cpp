#include "tests/support/fixture_nca.h"

#include <mbedtls/aes.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "engine/mbedtls_compat.h"

namespace zorva::fixture {

void Random::Fill(std::uint8_t* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; i += 8) {
    const std::uint64_t value = Next();
    std::memcpy(bytes + i, &value, std::min<std::size_t>(8, length - i));
  }
}

std::array<std::uint8_t, 16> Random::Block16() {
  std::array<std::uint8_t, 16> block{};
  Fill(block.data(), block.size());
  return block;
}

namespace {

constexpr std::size_t kTile = 64 * 1024;

void FillTextLike(std::uint8_t* bytes, std::size_t length, Random& random) {
  static const char* const kWords[] = {"section ", "content ", "archive ", "zorva ", "block ", "counter ",
                                       "stream ",  "header ",  "update ",  "title ", "\n",     "0x1F ",
                                       "data ",    "offset ",  "key ",     "tile "};
  std::size_t at = 0;
  while (at < length) {
    const char* word = kWords[random.Below(std::size(kWords))];
    const std::size_t take = std::min(std::strlen(word), length - at);
    std::memcpy(bytes + at, word, take);
    at += take;
  }
}

void FillRepetitive(std::uint8_t* bytes, std::size_t length, Random& random) {
  std::uint8_t pattern[16];
  random.Fill(pattern, sizeof pattern);
  for (std::size_t i = 0; i < length; ++i) bytes[i] = (i % 4096 < 3000) ? 0 : pattern[i % 16];
}

void FillContent(std::uint8_t* bytes, std::size_t length, Content content, Random& random) {
  for (std::size_t at = 0, index = 0; at < length; at += kTile, ++index) {
    const std::size_t tile = std::min(kTile, length - at);
    // Mixed content cycles through the kinds, so every 192 KiB holds a raw-block candidate.
    int kind = 0;
    switch (content) {
      case Content::Random: kind = 0; break;
      case Content::Compressible: kind = 1 + static_cast<int>(index % 2); break;
      case Content::Mixed: kind = static_cast<int>(index % 3); break;
    }
    if (kind == 0) random.Fill(bytes + at, tile);
    if (kind == 1) FillTextLike(bytes + at, tile, random);
    if (kind == 2) FillRepetitive(bytes + at, tile, random);
  }
}

}  // namespace

std::vector<std::uint8_t> MakeContent(std::uint64_t length, Content content, Random& random) {
  std::vector<std::uint8_t> bytes(length);
  FillContent(bytes.data(), bytes.size(), content, random);
  return bytes;
}

SyntheticNca MakeNca(const std::vector<SectionPlan>& sections, Content content, Random& random) {
  if (sections.empty()) throw std::invalid_argument("an NCA needs at least one section");
  for (std::size_t i = 1; i < sections.size(); ++i) {
    if (sections[i].offset != sections[i - 1].offset + sections[i - 1].size) {
      throw std::invalid_argument("NCA sections must be contiguous");
    }
  }
  const std::uint64_t size = sections.back().offset + sections.back().size;
  if (size <= kNcaHeaderArea) throw std::invalid_argument("an NCA must extend past its header area");

  SyntheticNca nca;
  nca.plain.resize(size);
  random.Fill(nca.plain.data(), kNcaHeaderArea);  // a stored NCA header looks random
  FillContent(nca.plain.data() + kNcaHeaderArea, size - kNcaHeaderArea, content, random);
  nca.encrypted = nca.plain;
  for (const SectionPlan& plan : sections) {
    NcaSection section{plan, random.Block16(), random.Block16()};
    if (plan.crypto_type == 3 || plan.crypto_type == 4) {
      ReferenceCtr(section.key, section.counter, plan.offset, nca.encrypted.data() + plan.offset, plan.size);
    }
    nca.sections.push_back(section);
  }
  return nca;
}

void ReferenceCtr(const std::array<std::uint8_t, 16>& key, const std::array<std::uint8_t, 16>& counter,
                  std::uint64_t offset, std::uint8_t* bytes, std::size_t length) {
  // Start at the 16-byte boundary below `offset` so the library's counter lines up with it.
  const std::size_t skip = offset % 16;
  std::vector<std::uint8_t> work(skip + length, 0);
  std::memcpy(work.data() + skip, bytes, length);

  unsigned char nonce_counter[16];
  std::memcpy(nonce_counter, counter.data(), 8);
  const std::uint64_t block = offset / 16;
  for (int i = 0; i < 8; ++i) nonce_counter[8 + i] = static_cast<unsigned char>(block >> (56 - 8 * i));
  unsigned char stream_block[16] = {};
  std::size_t stream_offset = 0;

  mbedtls_aes_context aes;
  mbedtls_aes_init(&aes);
  int result = mbedtls_aes_setkey_enc(&aes, key.data(), 128);
  if (result == 0) {
    result = mbedtls_aes_crypt_ctr(&aes, work.size(), &stream_offset, nonce_counter, stream_block, work.data(),
                                   work.data());
  }
  mbedtls_aes_free(&aes);
  if (result != 0) throw std::runtime_error("reference AES-CTR failed");
  std::memcpy(bytes, work.data() + skip, length);
}

std::string HashName(const std::vector<std::uint8_t>& bytes) {
  mbedtls_sha256_context context;
  mbedtls_sha256_init(&context);
  unsigned char digest[32];
  const int result = (mbed::Sha256Starts(&context) != 0 || mbed::Sha256Update(&context, bytes.data(), bytes.size()) != 0 ||
                      mbed::Sha256Finish(&context, digest) != 0);
  mbedtls_sha256_free(&context);
  if (result != 0) throw std::runtime_error("reference SHA-256 failed");
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 16; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  return name;
}

}  // namespace zorva::fixture
