// zorva-bench-make-nsz DIR MIB: writes DIR/stream.nsz and DIR/block.nsz, two NSZ files holding
// the same MIB-MiB NCA (see bench_nca.h), one as a single Zstandard stream and one as 1 MiB
// blocks. The entry is named by the SHA-256 of the NCA as stored, so every conversion of these
// files verifies what it rebuilt. Memory stays flat: the NCA passes through 1 MiB at a time.
//
// Prints key=value lines for bench/run.sh, among them where the stream file's one Zstandard frame
// lies (for the standard-tools pipeline it is held against).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "bench/bench_crypto.h"
#include "bench/bench_nca.h"
#include "bench/ncz_body_encoders.h"
#include "tests/support/fixture_pfs0.h"

namespace zorva::bench {
namespace {

constexpr unsigned kBlockExponent = 20;  // 1 MiB blocks

// The NCZ entry up to its body: the stored header area, the section table and, in block mode,
// the block header with its table of stored sizes.
std::vector<std::uint8_t> NczPrefix(const BenchNca& nca, const std::vector<std::uint32_t>* block_sizes) {
  std::vector<std::uint8_t> prefix = nca.header_area;
  const std::size_t table_at = prefix.size();
  prefix.resize(table_at + 16 + 64 * nca.sections.size(), 0);
  std::memcpy(prefix.data() + table_at, "NCZSECTN", 8);
  StoreLe64(prefix.data() + table_at + 8, nca.sections.size());
  for (std::size_t i = 0; i < nca.sections.size(); ++i) {
    const fixture::NcaSection& section = nca.sections[i];
    std::uint8_t* record = prefix.data() + table_at + 16 + 64 * i;
    StoreLe64(record, section.plan.offset);
    StoreLe64(record + 8, section.plan.size);
    StoreLe64(record + 16, section.plan.crypto_type);
    std::memcpy(record + 32, section.key.data(), 16);
    std::memcpy(record + 48, section.counter.data(), 16);
  }
  if (block_sizes != nullptr) {
    const std::size_t block_at = prefix.size();
    prefix.resize(block_at + 24 + 4 * block_sizes->size(), 0);
    std::uint8_t* header = prefix.data() + block_at;
    std::memcpy(header, "NCZBLOCK", 8);
    header[8] = 2;  // version
    header[9] = 1;  // type
    header[11] = kBlockExponent;
    StoreLe32(header + 12, static_cast<std::uint32_t>(block_sizes->size()));
    StoreLe64(header + 16, nca.size - fixture::kNcaHeaderArea);
    for (std::size_t i = 0; i < block_sizes->size(); ++i) StoreLe32(header + 24 + 4 * i, (*block_sizes)[i]);
  }
  return prefix;
}

std::vector<std::uint8_t> ContainerHeader(const std::string& entry_name, std::uint64_t entry_size) {
  fixture::Pfs0File file{entry_name, {}, entry_size};
  return fixture::HeaderBytes(fixture::LayOut({file}, fixture::LayoutOptions{}));
}

// Same length for every name of the form "<32 hex digits>.ncz".
std::uint64_t ContainerHeaderSize() { return ContainerHeader(std::string(32, '0') + ".ncz", 0).size(); }

void WriteHeaders(GeneratedFile& file, const std::string& entry_name, const std::vector<std::uint8_t>& prefix,
                  std::uint64_t container_header_size) {
  const std::uint64_t entry_size = file.End() - container_header_size;
  const std::vector<std::uint8_t> header = ContainerHeader(entry_name, entry_size);
  file.WriteAt(0, header.data(), header.size());
  file.WriteAt(container_header_size, prefix.data(), prefix.size());
}

int Run(const std::string& directory, std::uint64_t mebibytes) {
  fixture::Random random(0x20240801 + mebibytes);
  const BenchNca nca = PlanBenchNca(mebibytes * kMiB, random);
  const std::uint64_t body_size = nca.size - fixture::kNcaHeaderArea;
  const std::uint64_t block_count = (body_size + kMiB - 1) / kMiB;
  const std::uint64_t header_size = ContainerHeaderSize();

  const std::string stream_path = directory + "/stream.nsz";
  const std::string block_path = directory + "/block.nsz";
  const std::uint64_t stream_prefix = NczPrefix(nca, nullptr).size();
  const std::uint64_t block_prefix = stream_prefix + 24 + 4 * block_count;
  GeneratedFile stream_file(stream_path, header_size + stream_prefix);
  GeneratedFile block_file(block_path, header_size + block_prefix);
  StreamBodyEncoder stream(stream_file, body_size);
  BlockBodyEncoder blocks(block_file, kMiB);

  Sha256 stored_hash;
  std::vector<std::uint8_t> header_area = nca.header_area;
  stored_hash.Update(header_area.data(), header_area.size());
  BodyContent content(random.Next());
  std::vector<std::uint8_t> piece(kMiB);
  for (std::uint64_t done = 0; done < body_size;) {
    const std::size_t length = static_cast<std::size_t>(std::min(kMiB, body_size - done));
    content.Next(piece.data(), length);
    stream.Add(piece.data(), length, done + length == body_size);
    blocks.Add(piece.data(), length);
    EncryptStored(nca, fixture::kNcaHeaderArea + done, piece.data(), length);
    stored_hash.Update(piece.data(), length);
    done += length;
  }
  const std::string hash = stored_hash.HexPrefix();

  WriteHeaders(stream_file, hash + ".ncz", NczPrefix(nca, nullptr), header_size);
  WriteHeaders(block_file, hash + ".ncz", NczPrefix(nca, &blocks.StoredSizes()), header_size);
  const std::uint64_t stream_body = header_size + stream_prefix;
  std::printf("nca_name=%s.nca\nnca_bytes=%llu\nstream_nsz=%s\nstream_bytes=%llu\nstream_body_offset=%llu\n"
              "stream_body_bytes=%llu\nblock_nsz=%s\nblock_bytes=%llu\nblock_count=%llu\nraw_blocks=%llu\n",
              hash.c_str(), static_cast<unsigned long long>(nca.size), stream_path.c_str(),
              static_cast<unsigned long long>(stream_file.End()), static_cast<unsigned long long>(stream_body),
              static_cast<unsigned long long>(stream_file.End() - stream_body), block_path.c_str(),
              static_cast<unsigned long long>(block_file.End()), static_cast<unsigned long long>(block_count),
              static_cast<unsigned long long>(blocks.RawBlocks()));
  return 0;
}

}  // namespace
}  // namespace zorva::bench

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s DIR MIB\n", argv[0]);
    return 2;
  }
  const unsigned long long mebibytes = std::strtoull(argv[2], nullptr, 10);
  if (mebibytes <= 64 || mebibytes > 65536) {
    std::fprintf(stderr, "%s: MIB must be between 65 and 65536\n", argv[0]);
    return 2;
  }
  try {
    return zorva::bench::Run(argv[1], mebibytes);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
}
