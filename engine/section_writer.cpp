#include "engine/section_writer.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>
#include <utility>

#include "base/conversion_error.h"
#include "base/wipe.h"
#include "engine/library_errors.h"

namespace zorva {

struct AesState {
  AesState() : context(::EVP_CIPHER_CTX_new()) {
    if (context == nullptr) throw std::bad_alloc();
  }
  ~AesState() { ::EVP_CIPHER_CTX_free(context); }  // cleanses the round keys
  AesState(const AesState&) = delete;
  AesState& operator=(const AesState&) = delete;

  EVP_CIPHER_CTX* context;
  // NCA offset the running keystream stands at; a piece that starts there needs no new counter.
  std::uint64_t next_position = UINT64_MAX;
};

namespace {

constexpr std::size_t kAesBlock = 16;
// libcrypto counts in int; pieces are far smaller, but a longer call is split rather than cut.
constexpr std::size_t kLargestUpdate = std::size_t{1} << 30;

}  // namespace

SectionCipher::SectionCipher(const NczSection& section) : aes_(std::make_unique<AesState>()) {
  std::memcpy(counter_high_.data(), section.counter.data(), counter_high_.size());
  // On failure aes_ is destroyed with this half-built object, which frees the context. The
  // counter is set per piece in Apply.
  CheckCrypto(::EVP_EncryptInit_ex(aes_->context, ::EVP_aes_128_ctr(), nullptr, section.key.data(), nullptr));
}

SectionCipher::~SectionCipher() { WipeBytes(counter_high_.data(), counter_high_.size()); }

SectionCipher::SectionCipher(SectionCipher&& other) noexcept
    : aes_(std::move(other.aes_)), counter_high_(other.counter_high_) {
  WipeBytes(other.counter_high_.data(), other.counter_high_.size());
}

SectionCipher& SectionCipher::operator=(SectionCipher&& other) noexcept {
  if (this != &other) {
    aes_ = std::move(other.aes_);
    counter_high_ = other.counter_high_;
    WipeBytes(other.counter_high_.data(), other.counter_high_.size());
  }
  return *this;
}

void SectionCipher::Apply(std::uint8_t* bytes, std::size_t length, std::uint64_t position) {
  if (length == 0) return;
  EVP_CIPHER_CTX* const context = aes_->context;
  if (position != aes_->next_position) {
    // The counter block of offset p is the section's high half followed by p / 16 as a
    // big-endian 64-bit number; the bytes of the block before p are generated and dropped.
    std::array<std::uint8_t, kAesBlock> counter{};
    std::memcpy(counter.data(), counter_high_.data(), counter_high_.size());
    const std::uint64_t block = position / kAesBlock;
    for (int i = 0; i < 8; ++i) counter[8 + i] = static_cast<std::uint8_t>(block >> (56 - 8 * i));
    const int set = ::EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, counter.data());
    WipeBytes(counter.data(), counter.size());
    CheckCrypto(set);
    const int skip = static_cast<int>(position % kAesBlock);
    if (skip != 0) {
      std::array<std::uint8_t, kAesBlock> discard{};
      int produced = 0;
      const int skipped = ::EVP_EncryptUpdate(context, discard.data(), &produced, discard.data(), skip);
      WipeBytes(discard.data(), discard.size());  // the keystream bytes themselves
      CheckCrypto(skipped);
    }
    aes_->next_position = position;
  }
  // Unknown until this piece is through: a failure part-way leaves the keystream elsewhere.
  aes_->next_position = UINT64_MAX;
  for (std::size_t done = 0; done < length;) {
    const int piece = static_cast<int>(std::min(length - done, kLargestUpdate));
    int produced = 0;
    CheckCrypto(::EVP_EncryptUpdate(context, bytes + done, &produced, bytes + done, piece));
    if (produced != piece) CheckCrypto(0);  // counter mode returns every byte at once
    done += static_cast<std::size_t>(piece);
  }
  aes_->next_position = position + length;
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
