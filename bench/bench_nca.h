// The NCA the benchmark converts: large, mostly AES-CTR encrypted, with plain data that
// Zstandard shrinks to about 0.6 of its size, produced 1 MiB at a time so that an NCA of any
// size can be generated with flat memory.
#pragma once

#include <cstdint>
#include <vector>

#include "tests/support/fixture_nca.h"

namespace zorva::bench {

inline constexpr std::uint64_t kMiB = 1u << 20;

struct BenchNca {
  std::uint64_t size = 0;                    // the whole NCA, header area included
  std::vector<fixture::NcaSection> sections;  // contiguous from the header area to the end
  std::vector<std::uint8_t> header_area;      // the first 16,384 bytes as stored
};

// A small encrypted code section, a small clear one, then one encrypted section to the end,
// with boundaries that fall inside AES blocks and 1 MiB pieces. `size` must exceed 64 MiB.
BenchNca PlanBenchNca(std::uint64_t size, fixture::Random& random);

// The plain body, in order: most 64 KiB tiles text-like or repetitive, some random, and every
// eighth MiB wholly random so that block mode stores some blocks without compression.
class BodyContent {
 public:
  explicit BodyContent(std::uint64_t seed) : random_(seed) {}
  // Fills the next `length` (at most 1 MiB) plain bytes of the body.
  void Next(std::uint8_t* bytes, std::size_t length);

 private:
  fixture::Random random_;
  std::uint64_t mebibyte_index_ = 0;
};

// Encrypts, in place, the parts of NCA bytes [offset, offset + length) that lie in encrypted
// sections, so that `bytes` becomes the NCA as stored.
void EncryptStored(const BenchNca& nca, std::uint64_t offset, std::uint8_t* bytes, std::size_t length);

}  // namespace zorva::bench
