// Memory probe for the NCZ rebuild, not a test. Two steps, so the peak resident size of the
// rebuild can be measured on its own:
//
//   rebuild_rss_probe generate /tmp/big.nsz [MiB]    streams an NSZ with one hash-named NCZ entry
//                                                    whose NCA is MiB (default 1100) MiB large
//   /usr/bin/time -v rebuild_rss_probe rebuild /tmp/big.nsz [/dev/null]
//
// The generator never holds the NCA: it produces 1 MiB of plain data at a time, compresses it
// with Zstandard's streaming API into the file, and encrypts a copy to hash the NCA as stored.
// The rebuild runs the engine exactly as the tests do and verifies that hash at the end.
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "engine/conversion_error.h"
#include "engine/little_endian.h"
#include "engine/mbedtls_compat.h"
#include "engine/unique_fd.h"
#include "tests/support/fixture_nca.h"
#include "tests/support/nsp_rebuild.h"
#include "tests/support/file_bytes.h"

namespace {

using zorva::UniqueFd;
constexpr std::uint64_t kMiB = 1u << 20;
constexpr std::uint64_t kHeaderArea = 16384;

void PWriteAll(int fd, const void* bytes, std::size_t length, std::uint64_t offset) {
  const auto* at = static_cast<const std::uint8_t*>(bytes);
  while (length > 0) {
    const ssize_t written = ::pwrite(fd, at, length, static_cast<off_t>(offset));
    if (written <= 0) throw std::runtime_error("pwrite failed");
    at += written;
    offset += static_cast<std::uint64_t>(written);
    length -= static_cast<std::size_t>(written);
  }
}

std::string PeakResident() {
  const std::string status = zorva::test_support::ReadFileBytes("/proc/self/status");
  const std::size_t start = status.find("VmHWM:");
  if (start == std::string::npos) return "VmHWM: unknown";
  return status.substr(start, status.find('\n', start) - start);
}

struct Section {
  zorva::fixture::SectionPlan plan;
  std::array<std::uint8_t, 16> key;
  std::array<std::uint8_t, 16> counter;
};

// Encrypts, in place, the parts of bytes [offset, offset + length) of the NCA that lie in
// encrypted sections.
void EncryptRange(const std::vector<Section>& sections, std::uint64_t offset, std::uint8_t* bytes, std::size_t length) {
  for (const Section& section : sections) {
    if (section.plan.crypto_type == 1) continue;
    const std::uint64_t start = std::max(offset, section.plan.offset);
    const std::uint64_t end = std::min(offset + length, section.plan.offset + section.plan.size);
    if (start >= end) continue;
    zorva::fixture::ReferenceCtr(section.key, section.counter, start, bytes + (start - offset), end - start);
  }
}

int Generate(const std::string& path, std::uint64_t mebibytes) {
  zorva::fixture::Random random(2024);
  const std::uint64_t nca_size = mebibytes * kMiB + 4099;
  // A type-3 section from inside the header area, a 7-byte clear section, then type 4 to the end.
  const std::uint64_t first_end = kHeaderArea + 333 * kMiB + 13;
  std::vector<Section> sections = {{{0x200, first_end - 0x200, 3}, random.Block16(), random.Block16()},
                                   {{first_end, 7, 1}, random.Block16(), random.Block16()},
                                   {{first_end + 7, nca_size - first_end - 7, 4}, random.Block16(), random.Block16()}};

  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.IsOpen()) throw std::runtime_error("cannot create " + path);
  // PFS0 with one entry named by 32 hex digits + ".ncz": 16 + 24 + 37 bytes, padded to 80.
  const std::uint64_t header_size = 80;
  std::uint64_t at = header_size;

  mbedtls_sha256_context sha;
  mbedtls_sha256_init(&sha);
  if (zorva::mbed::Sha256Starts(&sha) != 0) throw std::runtime_error("sha256");

  std::vector<std::uint8_t> plain(kHeaderArea);
  random.Fill(plain.data(), plain.size());
  std::vector<std::uint8_t> stored = plain;
  EncryptRange(sections, 0, stored.data(), stored.size());
  zorva::mbed::Sha256Update(&sha, stored.data(), stored.size());
  PWriteAll(fd.Get(), stored.data(), stored.size(), at);
  at += stored.size();

  std::vector<std::uint8_t> table(16 + 64 * sections.size(), 0);
  std::memcpy(table.data(), "NCZSECTN", 8);
  zorva::StoreLe64(table.data() + 8, sections.size());
  for (std::size_t i = 0; i < sections.size(); ++i) {
    std::uint8_t* record = table.data() + 16 + 64 * i;
    zorva::StoreLe64(record, sections[i].plan.offset);
    zorva::StoreLe64(record + 8, sections[i].plan.size);
    zorva::StoreLe64(record + 16, sections[i].plan.crypto_type);
    std::memcpy(record + 32, sections[i].key.data(), 16);
    std::memcpy(record + 48, sections[i].counter.data(), 16);
  }
  PWriteAll(fd.Get(), table.data(), table.size(), at);
  at += table.size();

  std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> cctx(ZSTD_createCCtx(), ZSTD_freeCCtx);
  ZSTD_CCtx_setParameter(cctx.get(), ZSTD_c_compressionLevel, 1);
  std::vector<std::uint8_t> compressed(ZSTD_CStreamOutSize());
  for (std::uint64_t offset = kHeaderArea; offset <= nca_size; offset += kMiB) {
    const std::size_t length = static_cast<std::size_t>(std::min(kMiB, nca_size - offset));
    plain = zorva::fixture::MakeContent(length, zorva::fixture::Content::Mixed, random);
    ZSTD_inBuffer input{plain.data(), plain.size(), 0};
    const bool last = offset + length == nca_size;
    std::size_t remaining = 0;
    do {
      ZSTD_outBuffer output{compressed.data(), compressed.size(), 0};
      remaining = ZSTD_compressStream2(cctx.get(), &output, &input, last ? ZSTD_e_end : ZSTD_e_continue);
      if (ZSTD_isError(remaining)) throw std::runtime_error(ZSTD_getErrorName(remaining));
      PWriteAll(fd.Get(), compressed.data(), output.pos, at);
      at += output.pos;
    } while (input.pos < input.size || (last && remaining != 0));
    EncryptRange(sections, offset, plain.data(), plain.size());
    zorva::mbed::Sha256Update(&sha, plain.data(), plain.size());
    if (last) break;
  }
  std::uint8_t digest[32];
  zorva::mbed::Sha256Finish(&sha, digest);
  mbedtls_sha256_free(&sha);

  std::vector<std::uint8_t> header(header_size, 0);
  std::memcpy(header.data(), "PFS0", 4);
  zorva::StoreLe32(header.data() + 4, 1);
  zorva::StoreLe32(header.data() + 8, static_cast<std::uint32_t>(header_size - 40));
  zorva::StoreLe64(header.data() + 16, 0);
  zorva::StoreLe64(header.data() + 24, at - header_size);
  static const char kHex[] = "0123456789abcdef";
  std::string name;
  for (int i = 0; i < 16; ++i) name += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
  name += ".ncz";
  std::memcpy(header.data() + 40, name.data(), name.size());
  PWriteAll(fd.Get(), header.data(), header.size(), 0);
  std::printf("wrote %s: NCA of %llu bytes as %llu bytes of NSZ, entry %s\n%s\n", path.c_str(),
              static_cast<unsigned long long>(nca_size), static_cast<unsigned long long>(at), name.c_str(),
              PeakResident().c_str());
  return 0;
}

int Rebuild(const std::string& nsz_path, const std::string& out_path) {
  UniqueFd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (!out.IsOpen()) throw std::runtime_error("cannot open " + out_path);
  std::uint64_t reports = 0;
  const auto start = std::chrono::steady_clock::now();
  const std::uint64_t total = zorva::test_support::RebuildNspForTest(nsz_path, out.Get(), [&](zorva::Progress) { ++reports; });
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("rebuilt %llu bytes (hash verified) in %.1f s with %llu progress reports\n%s\n",
              static_cast<unsigned long long>(total), seconds, static_cast<unsigned long long>(reports),
              PeakResident().c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "generate" && argc >= 3) return Generate(argv[2], argc > 3 ? std::strtoull(argv[3], nullptr, 10) : 1100);
    if (mode == "rebuild" && argc >= 3) return Rebuild(argv[2], argc > 3 ? argv[3] : "/dev/null");
    std::fprintf(stderr, "usage: %s generate NSZ [MiB] | rebuild NSZ [OUTPUT]\n", argv[0]);
    return 2;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "rebuild_rss_probe: %s\n", error.what());
    return 1;
  }
}
