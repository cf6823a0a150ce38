// Synthetic NCA images for tests. An NCA is a 16,384-byte header area followed by data; its
// sections (offset, size, crypto type) are listed in the NCZ table. Sections of crypto type 3
// and 4 are stored encrypted with AES-128-CTR under their own key and counter; type 1 is clear.
// Every image exists twice: `plain` (all sections in the clear, what an NCZ body holds) and
// `encrypted` (the NCA as it is stored in an NSP).
#pragma once

#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace zorva::fixture {

inline constexpr std::uint64_t kNcaHeaderArea = 16384;

// Reproducible bytes: std::mt19937_64 is specified exactly by the C++ standard.
class Random {
 public:
  explicit Random(std::uint64_t seed) : engine_(seed) {}
  std::uint64_t Next() { return engine_(); }
  std::uint64_t Below(std::uint64_t bound) { return Next() % bound; }
  void Fill(std::uint8_t* bytes, std::size_t length);
  std::array<std::uint8_t, 16> Block16();

 private:
  std::mt19937_64 engine_;
};

struct SectionPlan {
  std::uint64_t offset;
  std::uint64_t size;
  std::uint64_t crypto_type;  // 1 clear, 3 and 4 AES-128-CTR
};

struct NcaSection {
  SectionPlan plan;
  std::array<std::uint8_t, 16> key;
  std::array<std::uint8_t, 16> counter;  // all 16 bytes random: only the first 8 may matter
};

// What the data after the header area looks like, in 64 KiB tiles.
enum class Content {
  Mixed,         // random, text-like and repetitive tiles: some blocks compress, some stay raw
  Random,        // incompressible throughout: every block is stored raw
  Compressible,  // text-like and repetitive only
};

struct SyntheticNca {
  std::vector<NcaSection> sections;
  std::vector<std::uint8_t> plain;
  std::vector<std::uint8_t> encrypted;
};

// Sections must be contiguous after the first; the NCA ends where the last section ends.
SyntheticNca MakeNca(const std::vector<SectionPlan>& sections, Content content, Random& random);

// Generates `length` bytes of the given content (used for plain files too).
std::vector<std::uint8_t> MakeContent(std::uint64_t length, Content content, Random& random);

// AES-128-CTR over bytes that sit at NCA offset `offset`, computed from the bare block cipher:
// the counter block of offset p is counter[0..8) followed by p / 16 in big-endian.
void ReferenceCtr(const std::array<std::uint8_t, 16>& key, const std::array<std::uint8_t, 16>& counter,
                  std::uint64_t offset, std::uint8_t* bytes, std::size_t length);

// 32 lower-case hexadecimal digits: the first 16 bytes of the SHA-256 of `bytes`.
std::string HashName(const std::vector<std::uint8_t>& bytes);

}  // namespace zorva::fixture
