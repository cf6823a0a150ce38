/*
 * Produces reproducible synthetic NCA images and the reference values tests check them against.
 * Random draws all bytes from one mt19937_64, so a seed gives the same output only if the calls
 * happen in the same order. MakeNca checks the section plan, fills a random header area and tiled
 * content into `plain`, then copies it to `encrypted` and runs ReferenceCtr over each type 3 or 4
 * section. ReferenceCtr builds counter-mode keystream from AES-128-ECB. HashName turns SHA-256
 * into the 32-digit hash name.
 */
#include "tests/support/fixture_nca.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace zorva::fixture {

void Random::Fill(std::uint8_t* bytes, std::size_t length) {
  // A trailing chunk shorter than 8 bytes still uses a whole draw: length 13 takes two draws and
  // copies 5 bytes of the second.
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
    // The last word may be cut short where the tile ends.
    const char* word = kWords[random.Below(std::size(kWords))];
    const std::size_t take = std::min(std::strlen(word), length - at);
    std::memcpy(bytes + at, word, take);
    at += take;
  }
}

void FillRepetitive(std::uint8_t* bytes, std::size_t length, Random& random) {
  std::uint8_t pattern[16];
  random.Fill(pattern, sizeof pattern);
  // In each 4096-byte stretch the first 3000 bytes are zero and the other 1096 repeat the 16-byte
  // pattern, placed by i % 16.
  for (std::size_t i = 0; i < length; ++i) bytes[i] = (i % 4096 < 3000) ? 0 : pattern[i % 16];
}

void FillContent(std::uint8_t* bytes, std::size_t length, Content content, Random& random) {
  // `index` counts 64 KiB tiles, so Mixed gives tile 0 random, 1 text-like, 2 repetitive, 3 random
  // again; the last tile may be shorter.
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
    // Only the sections after the first are checked; the first section's offset is taken as given.
    if (sections[i].offset != sections[i - 1].offset + sections[i - 1].size) {
      throw std::invalid_argument("NCA sections must be contiguous");
    }
  }
  // Example: sections {16384, 4096} and {20480, 8192} give an NCA of 28,672 bytes.
  const std::uint64_t size = sections.back().offset + sections.back().size;
  if (size <= kNcaHeaderArea) throw std::invalid_argument("an NCA must extend past its header area");

  SyntheticNca nca;
  nca.plain.resize(size);
  // The header area is filled before the content, which fixes the order of random draws.
  random.Fill(nca.plain.data(), kNcaHeaderArea);  // a stored NCA header looks random
  FillContent(nca.plain.data() + kNcaHeaderArea, size - kNcaHeaderArea, content, random);
  // The header area and type 1 sections stay identical in `plain` and `encrypted`.
  nca.encrypted = nca.plain;
  for (const SectionPlan& plan : sections) {
    // Key and counter are drawn for every section, clear ones too, so later draws do not depend on
    // crypto types.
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
  // Built block by block from the bare block cipher, so it shares nothing with the engine's use
  // of the library's counter mode: every counter block is written out from its NCA offset.
  std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> aes(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  // Padding is off so each 16-byte counter block becomes exactly 16 bytes of keystream.
  if (!aes || EVP_EncryptInit_ex(aes.get(), EVP_aes_128_ecb(), nullptr, key.data(), nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(aes.get(), 0) != 1) {
    throw std::runtime_error("reference AES failed");
  }
  // Counter blocks are laid out for a run of blocks and encrypted in one call, so generating a
  // large benchmark input stays quick.
  constexpr std::size_t kRunBlocks = 4096;
  std::vector<unsigned char> keystream(16 * kRunBlocks);
  for (std::size_t done = 0; done < length;) {
    const std::uint64_t position = offset + done;
    const std::uint64_t first = position / 16;
    const std::size_t from = position % 16;
    // `from` is the position inside the first block. Example: offset 20, length 40 gives first =
    // 1, from = 4, blocks = (4 + 40 + 15) / 16 = 3.
    const std::size_t blocks = std::min<std::size_t>(kRunBlocks, (from + (length - done) + 15) / 16);
    for (std::size_t j = 0; j < blocks; ++j) {
      unsigned char* block = keystream.data() + 16 * j;
      std::memcpy(block, counter.data(), 8);
      // Bytes 8..15 of the counter block hold the block index in big-endian.
      for (int i = 0; i < 8; ++i) block[8 + i] = static_cast<unsigned char>((first + j) >> (56 - 8 * i));
    }
    int produced = 0;
    const int size = static_cast<int>(16 * blocks);
    if (EVP_EncryptUpdate(aes.get(), keystream.data(), &produced, keystream.data(), size) != 1 || produced != size) {
      throw std::runtime_error("reference AES failed");
    }
    // In the example count = min(48 - 4, 40) = 40. When a run hits the 4096-block cap, count ends
    // on a block boundary, so the next run starts with from = 0.
    const std::size_t count = std::min<std::size_t>(16 * blocks - from, length - done);
    for (std::size_t k = 0; k < count; ++k) bytes[done + k] ^= keystream[from + k];
    done += count;
  }
}

std::string HashName(const std::vector<std::uint8_t>& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_length, EVP_sha256(), nullptr) != 1 ||
      digest_length != 32) {
    throw std::runtime_error("reference SHA-256 failed");
  }
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  // Only the first 16 digest bytes are used, two lower-case digits each.
  for (int i = 0; i < 16; ++i) {
    name += kHex[digest[i] >> 4];
    name += kHex[digest[i] & 15];
  }
  return name;
}

}  // namespace zorva::fixture
