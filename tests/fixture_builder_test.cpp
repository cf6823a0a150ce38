// The fixture builder checks itself where the engine cannot: its AES-CTR reference against the
// openssl tool, reproducibility from the seed, and the block layouts it promises.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/little_endian.h"
#include "engine/ncz_layout.h"
#include "engine/pfs0_container.h"
#include "tests/support/files.h"
#include "tests/support/fixture_builder.h"
#include "tests/support/subprocess.h"

namespace zorva {
namespace {

// Turns bytes into lowercase hex, high nibble first, the form openssl takes for -K and -iv; for
// example, the byte 0x3f becomes "3f".
std::string Hex(const std::uint8_t* bytes, std::size_t length) {
  static const char kDigits[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < length; ++i) {
    text += kDigits[bytes[i] >> 4];
    text += kDigits[bytes[i] & 15];
  }
  return text;
}

TEST(FixtureBuilder, ReferenceCtrAgreesWithTheOpensslTool) {
  // Skips rather than fails when the openssl tool is absent, because the reference cannot be
  // checked without it.
  if (test::FindOnPath("openssl").empty()) GTEST_SKIP() << "openssl is not installed";
  test::TempDir dir;
  // A fixed seed gives the same key, counter and plaintext on every run, so any mismatch can be
  // reproduced.
  fixture::Random random(41);
  const std::array<std::uint8_t, 16> key = random.Block16();
  const std::array<std::uint8_t, 16> counter = random.Block16();
  // 5000 is 312 whole blocks plus 8 bytes, so the comparison also covers a short final block.
  std::vector<std::uint8_t> plain(5000);
  random.Fill(plain.data(), plain.size());
  test::WriteFile(dir / "plain", plain);

  const std::uint64_t offset = 0x123450;  // a 16-byte boundary: openssl starts on a whole block
  std::uint8_t iv[16];
  std::memcpy(iv, counter.data(), 8);
  // The IV holds the counter's first 8 bytes, then the block index offset/16 in big-endian order;
  // 0x123450/16 = 0x12345 gives the last bytes 00 00 00 00 00 01 23 45, the counter layout
  // ReferenceCtr must match.
  for (int i = 0; i < 8; ++i) iv[8 + i] = static_cast<std::uint8_t>((offset / 16) >> (56 - 8 * i));
  const test::ProcessResult encrypted = test::RunProcess({"openssl", "enc", "-aes-128-ctr", "-nosalt", "-K",
                                                          Hex(key.data(), 16), "-iv", Hex(iv, 16), "-in", dir / "plain",
                                                          "-out", dir / "cipher"});
  ASSERT_EQ(encrypted.exit_status, 0) << encrypted.standard_error;
  const std::string tool = test::ReadFile(dir / "cipher");

  std::vector<std::uint8_t> ours = plain;
  // Encrypts in place, so ours should equal the openssl output byte for byte.
  fixture::ReferenceCtr(key, counter, offset, ours.data(), ours.size());
  EXPECT_EQ(std::string(ours.begin(), ours.end()), tool);
  // Starting mid-block continues the same keystream.
  std::vector<std::uint8_t> tail(plain.begin() + 21, plain.end());
  // 21 = 16 + 5, so this starts 5 bytes into the second block and must reuse that block's
  // keystream from the middle.
  fixture::ReferenceCtr(key, counter, offset + 21, tail.data(), tail.size());
  EXPECT_EQ(std::string(tail.begin(), tail.end()), tool.substr(21));
}

TEST(FixtureBuilder, TheSeedDecidesEveryByte) {
  test::TempDir dir;
  const fixture::Fixture a = fixture::WriteFixture(dir.path(), "a.nsz", fixture::StandardSpec(5));
  const fixture::Fixture b = fixture::WriteFixture(dir.path(), "b.nsz", fixture::StandardSpec(5));
  const fixture::Fixture c = fixture::WriteFixture(dir.path(), "c.nsz", fixture::StandardSpec(6));
  // Two builds from seed 5 must give identical files and identical expected output, while seed 6
  // must differ.
  EXPECT_EQ(test::ReadFile(a.nsz_path), test::ReadFile(b.nsz_path));
  EXPECT_EQ(a.expected_nsp, b.expected_nsp);
  EXPECT_NE(a.expected_nsp, c.expected_nsp);
}

TEST(FixtureBuilder, BlockEntriesHoldRawBlocksCompressedBlocksAndAShortLastBlock) {
  test::TempDir dir;
  const fixture::Fixture built = fixture::WriteFixture(dir.path(), "s.nsz", fixture::StandardSpec());
  const InputHandle input(UniqueFd(::open(built.nsz_path.c_str(), O_RDONLY | O_CLOEXEC)));
  struct stat status {};
  ASSERT_EQ(::fstat(input.Fd(), &status), 0);
  int block_entries = 0;
  const NspPlan plan = ReadContainer(input, static_cast<std::uint64_t>(status.st_size), nullptr);
  for (const PlannedEntry& entry : plan.entries) {
    if (!entry.is_ncz) continue;
    const NczLayout layout = ParseNcz(input, entry.input_offset, entry.input_size, nullptr);
    if (!layout.block_mode) continue;
    ++block_entries;
    // The blocks cover only the bytes after the NCA header.
    const std::uint64_t total = layout.nca_size - kNcaHeaderSize;
    int raw = 0;
    int compressed = 0;
    for (std::uint32_t k = 0; k < layout.block_count; ++k) {
      std::uint8_t size[4];
      ReadExactAt(input, layout.block_table_offset + 4 * k, size, 4);
      // This is the stored size of block k if it was kept raw: a full block, except the last,
      // which holds the remainder. Any other size counts as compressed.
      const std::uint64_t expected = std::min(layout.block_size, total - k * layout.block_size);
      (LoadLe32(size) == expected ? raw : compressed) += 1;
    }
    EXPECT_GT(raw, 0);
    EXPECT_GT(compressed, 0);
    EXPECT_NE(total % layout.block_size, 0u);  // the last block is short
  }
  // The standard spec is expected to yield exactly one NCZ in block mode.
  EXPECT_EQ(block_entries, 1);
}

}  // namespace
}  // namespace zorva
