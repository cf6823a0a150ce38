/*
 * Encodes a SyntheticNca as NCZ bytes: the 16,384-byte header area from the stored NCA, an
 * "NCZSECTN" section table, then either one Zstandard frame (Stream) or an "NCZBLOCK" header
 * followed by separately compressed blocks. EncodeNcz records where the table ends, where the body
 * starts and where each block sits, so callers can find parts to check or damage. ZstdCompress
 * builds every frame. The body comes from `body_plain`, which is not compared with `nca.plain`.
 */
#include "tests/support/fixture_ncz.h"

#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "base/little_endian.h"

namespace zorva::fixture {
namespace {

struct CctxDeleter {
  void operator()(ZSTD_CCtx* context) const noexcept { ZSTD_freeCCtx(context); }
};

void Check(std::size_t result) {
  if (ZSTD_isError(result)) throw std::runtime_error(std::string("zstd: ") + ZSTD_getErrorName(result));
}

void Append(std::vector<std::uint8_t>& out, const void* bytes, std::size_t length) {
  // Grown first and copied after: GCC 12 loses track of a range insert's reallocation here and
  // reports a write past the old buffer.
  if (length == 0) return;  // `bytes` may then be null, which memcpy must not see
  const std::size_t at = out.size();
  out.resize(at + length);
  std::memcpy(out.data() + at, bytes, length);
}

void AppendLe64(std::vector<std::uint8_t>& out, std::uint64_t value) {
  std::uint8_t bytes[8];
  StoreLe64(bytes, value);
  Append(out, bytes, 8);
}

void AppendLe32(std::vector<std::uint8_t>& out, std::uint32_t value) {
  std::uint8_t bytes[4];
  StoreLe32(bytes, value);
  Append(out, bytes, 4);
}

}  // namespace

std::vector<std::uint8_t> ZstdCompress(const std::uint8_t* bytes, std::size_t length, int level, int window_log,
                                       std::size_t flush_interval) {
  std::unique_ptr<ZSTD_CCtx, CctxDeleter> context(ZSTD_createCCtx());
  if (!context) throw std::bad_alloc();
  Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, level));
  if (window_log != 0) Check(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, window_log));
  // The output buffer is sized once to the compress bound plus slack, so the whole frame fits.
  std::vector<std::uint8_t> out(ZSTD_compressBound(length) + 64);
  ZSTD_outBuffer output{out.data(), out.size(), 0};
  // With flush_interval 0 the whole input is one step; otherwise each step is flushed. Example:
  // 10,000 bytes at interval 4096 give steps of 4096, 4096 and 1808.
  const std::size_t step = flush_interval == 0 ? length : flush_interval;
  for (std::size_t at = 0; at < length; at += step) {
    ZSTD_inBuffer input{bytes + at, std::min(step, length - at), 0};
    const ZSTD_EndDirective mode = flush_interval == 0 ? ZSTD_e_continue : ZSTD_e_flush;
    std::size_t pending = 0;
    do {
      pending = ZSTD_compressStream2(context.get(), &output, &input, mode);
      Check(pending);
    } while (input.pos < input.size || (mode == ZSTD_e_flush && pending != 0));
  }
  // Ending with empty input closes the frame; repeated until ZSTD_compressStream2 reports nothing
  // left.
  ZSTD_inBuffer input{nullptr, 0, 0};
  std::size_t remaining = 0;
  do {
    remaining = ZSTD_compressStream2(context.get(), &output, &input, ZSTD_e_end);
    Check(remaining);
  } while (remaining != 0);
  out.resize(output.pos);
  return out;
}

NczEncoding EncodeNcz(const SyntheticNca& nca, const std::vector<std::uint8_t>& body_plain,
                      const NczOptions& options) {
  if (options.packing == Packing::Plain) throw std::invalid_argument("a plain NCA has no NCZ encoding");
  NczEncoding encoding;
  std::vector<std::uint8_t>& out = encoding.bytes;
  Append(out, nca.encrypted.data(), kNcaHeaderArea);
  Append(out, "NCZSECTN", 8);
  // Each section entry is 64 bytes: offset, size, crypto type and reserved (8 each), then key and
  // counter (16 each).
  AppendLe64(out, nca.sections.size());
  for (const NcaSection& section : nca.sections) {
    AppendLe64(out, section.plan.offset);
    AppendLe64(out, section.plan.size);
    AppendLe64(out, section.plan.crypto_type);
    AppendLe64(out, 0x5245534552564544u);  // reserved: any value is ignored
    Append(out, section.key.data(), 16);
    Append(out, section.counter.data(), 16);
  }
  // This is where either the stream frame or the NCZBLOCK header begins.
  encoding.after_sections = out.size();

  if (options.packing == Packing::Stream) {
    encoding.body = out.size();
    const std::vector<std::uint8_t> frame =
        ZstdCompress(body_plain.data(), body_plain.size(), options.level, options.window_log, options.flush_interval);
    Append(out, frame.data(), frame.size());
    return encoding;
  }

  const std::uint64_t block_size = std::uint64_t{1} << options.block_exponent;
  const std::uint64_t total = body_plain.size();
  // Example: exponent 14 (16,384) and 40,000 bytes give 3 blocks, the last of 7,232 bytes.
  const std::uint64_t count = (total + block_size - 1) / block_size;
  std::vector<std::vector<std::uint8_t>> stored;
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint8_t* block = body_plain.data() + k * block_size;
    const std::size_t length = static_cast<std::size_t>(std::min(block_size, total - k * block_size));
    std::vector<std::uint8_t> compressed = ZstdCompress(block, length, options.level, 0, options.flush_interval);
    // A block is stored raw when compression does not shrink it, so a stored size equal to the
    // block size marks it raw.
    if (compressed.size() >= length) compressed.assign(block, block + length);  // stored raw
    stored.push_back(std::move(compressed));
  }
  Append(out, "NCZBLOCK", 8);
  // Version 2, type 1, a reserved zero byte, then the exponent.
  const std::uint8_t version_type_reserved_exponent[4] = {2, 1, 0, static_cast<std::uint8_t>(options.block_exponent)};
  Append(out, version_type_reserved_exponent, 4);
  AppendLe32(out, static_cast<std::uint32_t>(count));
  AppendLe64(out, total);
  for (const auto& block : stored) AppendLe32(out, static_cast<std::uint32_t>(block.size()));
  // The body begins after the size table: 24 header bytes plus 4 per block.
  encoding.body = out.size();
  for (std::uint64_t k = 0; k < count; ++k) {
    const std::uint64_t decompressed = std::min(block_size, total - k * block_size);
    // Each record holds the block's offset in the NCZ, its stored size and whether it is raw.
    encoding.blocks.push_back({out.size(), static_cast<std::uint32_t>(stored[k].size()), stored[k].size() == decompressed});
    Append(out, stored[k].data(), stored[k].size());
  }
  return encoding;
}

}  // namespace zorva::fixture
