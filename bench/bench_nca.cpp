/*
 * Plans the benchmark NCA and produces its body. PlanBenchNca fixes three contiguous sections
 * after the header area, each with a random key and counter. BodyContent yields the plain body
 * piece by piece from its own generator, and EncryptStored turns each piece into its stored form
 * section by section.
 */
#include "bench/bench_nca.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace zorva::bench {
namespace {

constexpr std::size_t kTile = 64 * 1024;
// Share of random tiles among the compressible MiBs, in percent; with every eighth MiB random
// this brings the whole body to about 0.6 of its size at the generator's compression level.
constexpr std::uint64_t kRandomTilePercent = 50;

}  // namespace

BenchNca PlanBenchNca(std::uint64_t size, fixture::Random& random) {
  if (size <= 64 * kMiB) throw std::invalid_argument("the benchmark NCA must be larger than 64 MiB");
  // The code section spans 6 MiB + 0x205 bytes after the header area and the clear one 4 MiB +
  // 0x17 after that; the last section takes the rest, which stays positive because size exceeds 64
  // MiB.
  const std::uint64_t code_end = fixture::kNcaHeaderArea + 6 * kMiB + 0x205;
  const std::uint64_t clear_end = code_end + 4 * kMiB + 0x17;
  BenchNca nca;
  nca.size = size;
  const fixture::SectionPlan plans[] = {{fixture::kNcaHeaderArea, code_end - fixture::kNcaHeaderArea, 3},
                                        {code_end, clear_end - code_end, 1},
                                        {clear_end, size - clear_end, 4}};
  for (const fixture::SectionPlan& plan : plans) nca.sections.push_back({plan, random.Block16(), random.Block16()});
  nca.header_area.resize(fixture::kNcaHeaderArea);
  random.Fill(nca.header_area.data(), nca.header_area.size());  // a stored NCA header looks random
  return nca;
}

void BodyContent::Next(std::uint8_t* bytes, std::size_t length) {
  if (length > kMiB) throw std::invalid_argument("body content comes 1 MiB at a time");
  // mebibyte_index_ counts calls, not bytes, so the 6th, 14th, 22nd call (index 5 mod 8) is wholly
  // random; every eighth MiB lines up only with one call per MiB.
  if (mebibyte_index_++ % 8 == 5) {
    random_.Fill(bytes, length);
    return;
  }
  const std::vector<std::uint8_t> compressible = fixture::MakeContent(length, fixture::Content::Compressible, random_);
  std::memcpy(bytes, compressible.data(), length);
  // Each 64 KiB tile of the compressible content is overwritten with random bytes with the chance
  // set by kRandomTilePercent; the last tile is shortened to the bytes left.
  for (std::size_t at = 0; at < length; at += kTile) {
    if (random_.Below(100) < kRandomTilePercent) random_.Fill(bytes + at, std::min(kTile, length - at));
  }
}

void EncryptStored(const BenchNca& nca, std::uint64_t offset, std::uint8_t* bytes, std::size_t length) {
  for (const fixture::NcaSection& section : nca.sections) {
    // Sections planned with crypto type 1, the clear one, stay plain.
    if (section.plan.crypto_type == 1) continue;
    const std::uint64_t start = std::max(offset, section.plan.offset);
    const std::uint64_t end = std::min(offset + length, section.plan.offset + section.plan.size);
    if (start >= end) continue;
    // start and end clip the section to the piece. For example, the first body MiB lies wholly in
    // the code section and is encrypted whole, while a section the piece never reaches gives start
    // >= end and is skipped.
    fixture::ReferenceCtr(section.key, section.counter, start, bytes + (start - offset), end - start);
  }
}

}  // namespace zorva::bench
