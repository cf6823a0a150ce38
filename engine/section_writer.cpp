#include "engine/section_writer.h"

#include <mbedtls/aes.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "engine/conversion_error.h"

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
  const std::size_t keystream_length = (length + skip + kAesBlock - 1) / kAesBlock * kAesBlock;
  if (keystream_.size() < keystream_length) {
    // Grown by hand so the smaller buffer is wiped before it is freed.
    std::vector<std::uint8_t> larger(keystream_length);
    WipeKeystream();
    keystream_.swap(larger);
  }

  const std::uint64_t first_block = position / kAesBlock;
  std::uint8_t counter_block[kAesBlock];
  std::memcpy(counter_block, counter_high_.data(), counter_high_.size());
  for (std::size_t j = 0; j < keystream_length / kAesBlock; ++j) {
    const std::uint64_t block_number = first_block + j;
    for (int i = 0; i < 8; ++i) counter_block[8 + i] = static_cast<std::uint8_t>(block_number >> (56 - 8 * i));
    CheckMbedTls(mbedtls_aes_crypt_ecb(&aes_->context, MBEDTLS_AES_ENCRYPT, counter_block,
                                       keystream_.data() + kAesBlock * j));
  }
  mbedtls_platform_zeroize(counter_block, sizeof counter_block);
  for (std::size_t i = 0; i < length; ++i) bytes[i] ^= keystream_[skip + i];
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
