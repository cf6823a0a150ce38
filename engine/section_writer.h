// Turns the decompressed NCA body back into the stored NCA: sections of crypto type 3 and 4 are
// encrypted again with AES-128-CTR, everything else passes through, and every piece goes to
// the output writer with the entry's hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "engine/ncz_layout.h"
#include "engine/output_writer.h"

namespace zorva {

class Sha256Context;
struct AesState;  // the libcrypto cipher context, kept out of this header

// AES-128-CTR keyed for one section. The counter block of NCA offset p is the section's first
// 8 counter bytes followed by p / 16 as a big-endian 64-bit number, so any piece can be
// encrypted on its own; consecutive pieces continue the running keystream.
// Move-only; the cipher context and the counter are wiped when it is destroyed.
class SectionCipher {
 public:
  explicit SectionCipher(const NczSection& section);
  ~SectionCipher();
  SectionCipher(SectionCipher&& other) noexcept;
  SectionCipher& operator=(SectionCipher&& other) noexcept;
  SectionCipher(const SectionCipher&) = delete;
  SectionCipher& operator=(const SectionCipher&) = delete;

  // XORs the keystream of NCA offsets [position, position + length) into bytes, in place.
  void Apply(std::uint8_t* bytes, std::size_t length, std::uint64_t position);

 private:
  std::unique_ptr<AesState> aes_;
  std::array<std::uint8_t, 8> counter_high_{};
};

// One per NCZ entry. Receives the decompressed bytes in order from NCA offset 16,384 on.
class SectionWriter {
 public:
  SectionWriter(const NczLayout& layout, OutputWriter& writer, Sha256Context* hash);
  ~SectionWriter();
  SectionWriter(const SectionWriter&) = delete;
  SectionWriter& operator=(const SectionWriter&) = delete;

  // The writer's next piece buffer (NextPieceBuffer), for the data to come.
  std::uint8_t* NextBuffer() { return NextPieceBuffer(writer_); }
  // Consumes the next bytes; encrypts them in place where a section asks for it.
  void WriteSectionData(std::uint8_t* bytes, std::uint64_t length);
  // Drops the current section's cipher, wiping it.
  void ReleaseCipher() noexcept;
  // NCA offset of the next byte.
  std::uint64_t Position() const noexcept { return position_; }

 private:
  const NczLayout& layout_;
  OutputWriter& writer_;
  Sha256Context* hash_;
  std::uint64_t position_ = kNcaHeaderSize;
  std::size_t section_index_ = 0;
  std::optional<SectionCipher> cipher_;
};

}  // namespace zorva
