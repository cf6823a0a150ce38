#include "engine/section_writer.h"

#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/conversion_error.h"
#include "engine/library_errors.h"

namespace zorva {

struct AesState {
  AesState() { mbedtls_aes_init(&context); }
  ~AesState() { mbedtls_aes_free(&context); }  // zeroizes the round keys
  AesState(const AesState&) = delete;
  AesState& operator=(const AesState&) = delete;

  mbedtls_aes_context context;
};

namespace {

constexpr std::size_t kAesBlock = 16;

// Block j is the counter high half followed by (first_block + j) as a big-endian 64-bit number.
void WriteCounterBlocks(std::uint8_t* blocks, std::size_t count, const std::array<std::uint8_t, 8>& counter_high,
                        std::uint64_t first_block) noexcept {
  for (std::size_t j = 0; j < count; ++j, blocks += kAesBlock) {
    std::memcpy(blocks, counter_high.data(), counter_high.size());
    const std::uint64_t number = first_block + j;
    for (int i = 0; i < 8; ++i) blocks[8 + i] = static_cast<std::uint8_t>(number >> (56 - 8 * i));
  }
}

// Eight bytes per step: byte-wise, with the keystream behind a vector, the compiler could not
// rule out aliasing and this loop cost more than half as much as the block cipher itself.
void XorInto(std::uint8_t* bytes, const std::uint8_t* keystream, std::size_t length) noexcept {
  std::size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t data;
    std::uint64_t mask;
    std::memcpy(&data, bytes + i, 8);
    std::memcpy(&mask, keystream + i, 8);
    data ^= mask;
    std::memcpy(bytes + i, &data, 8);
  }
  for (; i < length; ++i) bytes[i] ^= keystream[i];
}

}  // namespace

SectionCipher::SectionCipher(const NczSection& section) : aes_(std::make_unique<AesState>()) {
  std::memcpy(counter_high_.data(), section.counter.data(), counter_high_.size());
  // On failure aes_ is destroyed with this half-built object, which frees the context.
  CheckMbedTls(mbedtls_aes_setkey_enc(&aes_->context, section.key.data(), 128));
}

SectionCipher::~SectionCipher() {
  WipeKeystream();
  mbedtls_platform_zeroize(counter_high_.data(), counter_high_.size());
}

SectionCipher::SectionCipher(SectionCipher&& other) noexcept
    : aes_(std::move(other.aes_)), keystream_(std::move(other.keystream_)), counter_high_(other.counter_high_) {
  mbedtls_platform_zeroize(other.counter_high_.data(), other.counter_high_.size());
}

SectionCipher& SectionCipher::operator=(SectionCipher&& other) noexcept {
  if (this != &other) {
    WipeKeystream();
    aes_ = std::move(other.aes_);
    keystream_ = std::move(other.keystream_);
    counter_high_ = other.counter_high_;
    mbedtls_platform_zeroize(other.counter_high_.data(), other.counter_high_.size());
  }
  return *this;
}

void SectionCipher::WipeKeystream() noexcept {
  mbedtls_platform_zeroize(keystream_.data(), keystream_.size());
}

void SectionCipher::Apply(std::uint8_t* bytes, std::size_t length, std::uint64_t position) {
  if (length == 0) return;
  const std::size_t skip = static_cast<std::size_t>(position % kAesBlock);
  const std::size_t block_count = (length + skip + kAesBlock - 1) / kAesBlock;
  const std::size_t keystream_length = block_count * kAesBlock;
  if (keystream_.size() < keystream_length) {
    // Grown by hand so the smaller buffer is wiped before it is freed.
    std::vector<std::uint8_t> larger(keystream_length);
    WipeKeystream();
    keystream_.swap(larger);
  }

  // The counter blocks are laid out first and then encrypted in place, one block-cipher call
  // each, so the loop around the cipher is nothing but the call and its result test.
  std::uint8_t* const keystream = keystream_.data();
  WriteCounterBlocks(keystream, block_count, counter_high_, position / kAesBlock);
  for (std::size_t j = 0; j < block_count; ++j) {
    std::uint8_t* const block = keystream + kAesBlock * j;
    const int result = mbedtls_aes_crypt_ecb(&aes_->context, MBEDTLS_AES_ENCRYPT, block, block);
    if (result != 0) CheckMbedTls(result);
  }
  XorInto(bytes, keystream + skip, length);
}

SectionWriter::SectionWriter(const NczLayout& layout, OutputWriter& writer, Sha256Context* hash)
    : layout_(layout), writer_(writer), hash_(hash) {}

SectionWriter::~SectionWriter() { ReleaseCipher(); }

void SectionWriter::ReleaseCipher() noexcept { cipher_.reset(); }

void SectionWriter::WriteSectionData(std::uint8_t* bytes, std::uint64_t length) {
  if (layout_.nca_size < position_ || length > layout_.nca_size - position_) {
    ThrowConversionError("NCZ распаковывается в больший размер, чем указан в заголовке.", Corrupt);
  }
  while (length > 0) {
    if (section_index_ >= layout_.sections.size()) {
      ThrowConversionError("Повреждённая таблица секций NCZ.", Corrupt);
    }
    const NczSection& section = layout_.sections[section_index_];
    const std::uint64_t section_end = section.offset + section.size;  // fits: checked by the parser
    if (position_ >= section_end) {
      ++section_index_;
      ReleaseCipher();
      continue;
    }
    std::uint64_t count = 0;
    if (position_ < section.offset) {
      // Bytes between the NCA header and a first section that starts later stay as they are.
      count = std::min(length, section.offset - position_);
    } else {
      count = std::min(length, section_end - position_);
      if (section.crypto_type == 3 || section.crypto_type == 4) {
        if (!cipher_) cipher_.emplace(section);
        cipher_->Apply(bytes, static_cast<std::size_t>(count), position_);
      }
    }
    WriteOutput(writer_, bytes, count, hash_);
    position_ += count;
    bytes += count;
    length -= count;
  }
}

}  // namespace zorva
