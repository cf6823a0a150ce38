// zorva-bench-reference NSZ OUT: the floor the converter is measured against. It rebuilds the
// same NSP from the same bytes with the same libraries, doing only the work no converter can
// skip: positioned reads of the body, Zstandard streaming decompression with 1 MiB buffers,
// the AES-128-CTR keystream from Mbed TLS single-block calls and its XOR, Mbed TLS SHA-256,
// 1 MiB writes and one final fsync. No validation, no progress, no temporary directory.
//
// Prints the time of each stage in nanoseconds per output byte, as "stage NAME VALUE" lines,
// and fails when the rebuilt NCA does not match the SHA-256 its name announces.
#include <fcntl.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/unique_fd.h"
#include "bench/nsz_reader.h"
#include "bench/stage_clock.h"
#include "engine/mbedtls_compat.h"

namespace zorva::bench {
namespace {

constexpr std::size_t kPiece = 1u << 20;

// One section's key schedule, made once.
struct SectionKey {
  explicit SectionKey(const ReferenceSection& section) {
    mbedtls_aes_init(&context);
    if (mbedtls_aes_setkey_enc(&context, section.key.data(), 128) != 0) {
      mbedtls_aes_free(&context);
      throw std::runtime_error("AES key schedule failed");
    }
  }
  ~SectionKey() { mbedtls_aes_free(&context); }
  SectionKey(const SectionKey&) = delete;
  SectionKey& operator=(const SectionKey&) = delete;
  mbedtls_aes_context context;
};

struct DecompressionContextDeleter {
  void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};

struct Sha256 {
  Sha256() {
    mbedtls_sha256_init(&context);
    if (mbed::Sha256Starts(&context) != 0) throw std::runtime_error("SHA-256 start failed");
  }
  ~Sha256() { mbedtls_sha256_free(&context); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  mbedtls_sha256_context context;
};

void CheckZstdResult(std::size_t result) {
  if (ZSTD_isError(result)) throw std::runtime_error(std::string("Zstandard: ") + ZSTD_getErrorName(result));
}

class ReferencePipeline {
 public:
  ReferencePipeline(int input, int output, ReferenceEntry entry)
      : input_(input),
        output_(output),
        entry_(std::move(entry)),
        context_(ZSTD_createDCtx()),
        in_(kPiece),
        out_(kPiece),
        keystream_(kPiece + 16) {
    if (!context_) throw std::bad_alloc();
    CheckZstdResult(ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax, 29));
    for (const ReferenceSection& section : entry_.sections) keys_.push_back(std::make_unique<SectionKey>(section));
  }

  // Returns the NSP bytes written.
  std::uint64_t Run() {
    const std::vector<std::uint8_t> header = NspHeaderFor(entry_);
    Write(header.data(), header.size());
    clock_.Time(kRead, [&] { PreadExact(input_, out_.data(), kNcaHeaderArea, entry_.entry_offset); });
    Write(out_.data(), kNcaHeaderArea);
    Hash(out_.data(), kNcaHeaderArea);
    position_ = kNcaHeaderArea;

    if (entry_.block_size == 0) {
      Decompress(entry_.body_offset, entry_.body_length);
    } else {
      std::uint64_t at = entry_.body_offset;
      for (const std::uint32_t stored : entry_.block_sizes) {
        const std::uint64_t length = std::min(entry_.block_size, entry_.nca_size - position_);
        if (stored == length) {
          clock_.Time(kRead, [&] { PreadExact(input_, out_.data(), length, at); });
          Emit(length);
        } else {
          Decompress(at, stored);
        }
        at += stored;
      }
    }
    if (position_ != entry_.nca_size) throw std::runtime_error("the body did not produce the whole NCA");
    clock_.Time(kFsync, [&] {
      if (::fsync(output_) != 0) throw std::system_error(errno, std::generic_category(), "fsync");
    });
    Verify();
    return header.size() + entry_.nca_size;
  }

  const StageClock& Clock() const noexcept { return clock_; }

 private:
  // One Zstandard frame occupying [offset, offset + length) of the input.
  void Decompress(std::uint64_t offset, std::uint64_t length) {
    CheckZstdResult(ZSTD_DCtx_reset(context_.get(), ZSTD_reset_session_only));
    ZSTD_inBuffer in{in_.data(), 0, 0};
    std::uint64_t read = 0;
    for (;;) {
      if (in.pos == in.size && read < length) {
        const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(kPiece, length - read));
        clock_.Time(kRead, [&] { PreadExact(input_, in_.data(), piece, offset + read); });
        read += piece;
        in = ZSTD_inBuffer{in_.data(), piece, 0};
      }
      ZSTD_outBuffer out{out_.data(), out_.size(), 0};
      const std::size_t hint = clock_.Time(kDecompress, [&] { return ZSTD_decompressStream(context_.get(), &out, &in); });
      CheckZstdResult(hint);
      if (out.pos > 0) Emit(out.pos);
      if (hint == 0) return;
      if (out.pos == 0 && in.pos == in.size && read == length) throw std::runtime_error("truncated frame");
    }
  }

  // Encrypts the first `length` bytes of out_ where sections ask for it, writes, hashes (the
  // converter's order: the digest covers what was written).
  void Emit(std::size_t length) {
    std::uint8_t* bytes = out_.data();
    for (std::size_t i = 0; i < entry_.sections.size(); ++i) {
      const ReferenceSection& section = entry_.sections[i];
      const std::uint64_t start = std::max(position_, section.offset);
      const std::uint64_t end = std::min(position_ + length, section.offset + section.size);
      if (!section.encrypted || start >= end) continue;
      Encrypt(*keys_[i], section, start, bytes + (start - position_), static_cast<std::size_t>(end - start));
    }
    Write(bytes, length);
    Hash(bytes, length);
    position_ += length;
  }

  void Encrypt(SectionKey& key, const ReferenceSection& section, std::uint64_t position, std::uint8_t* bytes,
               std::size_t length) {
    const std::size_t skip = static_cast<std::size_t>(position % 16);
    const std::size_t blocks = (skip + length + 15) / 16;
    std::uint8_t* stream = keystream_.data();
    clock_.Time(kKeystream, [&] {
      // Counter blocks first, then the cipher over them in place: a block written byte by byte
      // and read back at once by the cipher stalls on store forwarding.
      const std::uint64_t first = position / 16;
      for (std::size_t j = 0; j < blocks; ++j) {
        std::uint8_t* block = stream + 16 * j;
        std::memcpy(block, section.counter_high.data(), 8);
        const std::uint64_t number = first + j;
        for (int b = 0; b < 8; ++b) block[8 + b] = static_cast<std::uint8_t>(number >> (56 - 8 * b));
      }
      for (std::size_t j = 0; j < blocks; ++j) {
        std::uint8_t* block = stream + 16 * j;
        if (mbedtls_aes_crypt_ecb(&key.context, MBEDTLS_AES_ENCRYPT, block, block) != 0) {
          throw std::runtime_error("AES block encryption failed");
        }
      }
    });
    clock_.Time(kXor, [&] {
      const std::uint8_t* source = stream + skip;
      std::size_t i = 0;
      for (; i + 8 <= length; i += 8) {
        std::uint64_t word, mask;
        std::memcpy(&word, bytes + i, 8);
        std::memcpy(&mask, source + i, 8);
        word ^= mask;
        std::memcpy(bytes + i, &word, 8);
      }
      for (; i < length; ++i) bytes[i] ^= source[i];
    });
  }

  void Hash(const std::uint8_t* bytes, std::size_t length) {
    clock_.Time(kSha256, [&] {
      if (mbed::Sha256Update(&hash_.context, bytes, length) != 0) throw std::runtime_error("SHA-256 update failed");
    });
  }

  void Write(const std::uint8_t* bytes, std::size_t length) {
    clock_.Time(kWrite, [&] {
      while (length > 0) {
        const ssize_t written = ::write(output_, bytes, length);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) throw std::system_error(written < 0 ? errno : EIO, std::generic_category(), "write");
        bytes += written;
        length -= static_cast<std::size_t>(written);
      }
    });
  }

  void Verify() {
    unsigned char digest[32];
    if (mbed::Sha256Finish(&hash_.context, digest) != 0) throw std::runtime_error("SHA-256 finish failed");
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    for (int i = 0; i < 16; ++i) hex += {kHex[digest[i] >> 4], kHex[digest[i] & 15]};
    if (entry_.nca_name.compare(0, 32, hex) != 0) throw std::runtime_error("the rebuilt NCA does not match its name");
  }

  int input_;
  int output_;
  ReferenceEntry entry_;
  std::unique_ptr<ZSTD_DCtx, DecompressionContextDeleter> context_;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  std::vector<std::uint8_t> keystream_;
  std::vector<std::unique_ptr<SectionKey>> keys_;
  Sha256 hash_;
  StageClock clock_;
  std::uint64_t position_ = 0;
};

int Run(const std::string& input_path, const std::string& output_path) {
  const std::uint64_t started = MonotonicNanoseconds();
  UniqueFd input(::open(input_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.IsOpen()) throw std::system_error(errno, std::generic_category(), "open " + input_path);
  UniqueFd output(::open(output_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!output.IsOpen()) throw std::system_error(errno, std::generic_category(), "create " + output_path);

  ReferencePipeline pipeline(input.Get(), output.Get(), ReadReferenceEntry(input.Get()));
  const std::uint64_t written = pipeline.Run();
  output.Reset();
  const std::uint64_t total = MonotonicNanoseconds() - started;

  std::uint64_t staged = 0;
  std::printf("written %llu\n", static_cast<unsigned long long>(written));
  for (std::size_t stage = 0; stage < kStageCount; ++stage) {
    const std::uint64_t nanoseconds = pipeline.Clock().Nanoseconds(static_cast<Stage>(stage));
    staged += nanoseconds;
    std::printf("stage %s %.4f\n", kStageNames[stage], static_cast<double>(nanoseconds) / static_cast<double>(written));
  }
  // Setup, the loop itself and the clock reads.
  std::printf("stage other %.4f\n", static_cast<double>(total - std::min(total, staged)) / static_cast<double>(written));
  std::printf("stage total %.4f\n", static_cast<double>(total) / static_cast<double>(written));
  return 0;
}

}  // namespace
}  // namespace zorva::bench

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s NSZ OUT\n", argv[0]);
    return 2;
  }
  try {
    return zorva::bench::Run(argv[1], argv[2]);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
}
