// zorva-bench-reference [--write-behind] NSZ OUT: the floor the converter is measured against.
// It rebuilds the same NSP from the same bytes with the same libraries, doing only the work no
// converter can skip: positioned reads of the body, Zstandard streaming decompression with 1 MiB
// buffers, libcrypto's AES-128-CTR and SHA-256, 1 MiB writes and one final fsync, all on one
// thread. No validation, no progress, no temporary directory.
//
// With --write-behind it is the best single-thread use of these primitives: every completed
// 32 MiB of output is handed to writeback at once, the 32 MiB before it is waited for and dropped
// from the page cache, and the input already read is dropped too, so the page cache the run
// fills stays flat and the kernel never reclaims under the writer.
//
// Prints the wall time of each stage in nanoseconds per output byte, as "stage NAME VALUE"
// lines, the thread's CPU time per stage as "cpu NAME VALUE" lines, and fails when the rebuilt
// NCA does not match the SHA-256 its name announces.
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
#include "bench/bench_crypto.h"
#include "bench/nsz_reader.h"
#include "bench/stage_clock.h"


namespace zorva::bench {
namespace {

constexpr std::size_t kPiece = 1u << 20;
constexpr std::uint64_t kBehindChunk = 32u << 20;

// Keeps the page cache of one sequential output and one sequentially read input flat (see the
// top of the file). Errors of the hints end the run: this program measures, it does not recover.
class PageCacheBehind {
 public:
  PageCacheBehind(int input, int output) : input_(input), output_(output) {}

  void Written(std::uint64_t length) {
    written_ += length;
    while (written_ - started_ >= kBehindChunk) {
      Check(::sync_file_range(output_, static_cast<off_t>(started_), kBehindChunk, SYNC_FILE_RANGE_WRITE), "start");
      if (started_ >= kBehindChunk) {
        const auto previous = static_cast<off_t>(started_ - kBehindChunk);
        Check(::sync_file_range(output_, previous, kBehindChunk,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER),
              "wait");
        ::posix_fadvise(output_, previous, kBehindChunk, POSIX_FADV_DONTNEED);
      }
      started_ += kBehindChunk;
    }
  }

  // The input up to `end` has been read and is not needed again.
  void Read(std::uint64_t end) {
    if (end < dropped_ + kBehindChunk) return;
    const std::uint64_t until = end / kBehindChunk * kBehindChunk;
    ::posix_fadvise(input_, static_cast<off_t>(dropped_), static_cast<off_t>(until - dropped_), POSIX_FADV_DONTNEED);
    dropped_ = until;
  }

 private:
  static void Check(int result, const char* what) {
    if (result != 0) throw std::system_error(errno, std::generic_category(), std::string("sync_file_range ") + what);
  }

  int input_;
  int output_;
  std::uint64_t written_ = 0;
  std::uint64_t started_ = 0;  // output below this has been handed to writeback
  std::uint64_t dropped_ = 0;  // input below this has been dropped
};

struct DecompressionContextDeleter {
  void operator()(ZSTD_DCtx* context) const noexcept { ZSTD_freeDCtx(context); }
};

void CheckZstdResult(std::size_t result) {
  if (ZSTD_isError(result)) throw std::runtime_error(std::string("Zstandard: ") + ZSTD_getErrorName(result));
}

class ReferencePipeline {
 public:
  ReferencePipeline(int input, int output, ReferenceEntry entry, bool write_behind)
      : input_(input),
        output_(output),
        entry_(std::move(entry)),
        context_(ZSTD_createDCtx()),
        in_(kPiece),
        out_(kPiece) {
    if (!context_) throw std::bad_alloc();
    if (write_behind) behind_ = std::make_unique<PageCacheBehind>(input, output);
    CheckZstdResult(ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax, 29));
    for (const ReferenceSection& section : entry_.sections) {
      keys_.push_back(std::make_unique<SectionCtr>(section.key, section.counter_high));
    }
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
          clock_.Time(kRead, [&] {
            PreadExact(input_, out_.data(), length, at);
            if (behind_) behind_->Read(at + length);
          });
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
        clock_.Time(kRead, [&] {
          PreadExact(input_, in_.data(), piece, offset + read);
          if (behind_) behind_->Read(offset + read + piece);
        });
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
      std::uint8_t* const piece = bytes + (start - position_);
      clock_.Time(kAesCtr, [&] { keys_[i]->Apply(piece, static_cast<std::size_t>(end - start), start); });
    }
    Write(bytes, length);
    Hash(bytes, length);
    position_ += length;
  }

  void Hash(const std::uint8_t* bytes, std::size_t length) {
    clock_.Time(kSha256, [&] {
      hash_.Update(bytes, length);
    });
  }

  void Write(const std::uint8_t* bytes, std::size_t length) {
    clock_.Time(kWrite, [&] {
      if (behind_) behind_->Written(length);  // counted first: only whole chunks are handed on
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
    const std::string hex = hash_.HexPrefix();
    if (entry_.nca_name.compare(0, 32, hex) != 0) throw std::runtime_error("the rebuilt NCA does not match its name");
  }

  int input_;
  int output_;
  ReferenceEntry entry_;
  std::unique_ptr<ZSTD_DCtx, DecompressionContextDeleter> context_;
  std::vector<std::uint8_t> in_;
  std::vector<std::uint8_t> out_;
  std::vector<std::unique_ptr<SectionCtr>> keys_;
  Sha256 hash_;
  std::unique_ptr<PageCacheBehind> behind_;
  StageClock clock_;
  std::uint64_t position_ = 0;
};

int Run(const std::string& input_path, const std::string& output_path, bool write_behind) {
  const std::uint64_t started = MonotonicNanoseconds();
  UniqueFd input(::open(input_path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!input.IsOpen()) throw std::system_error(errno, std::generic_category(), "open " + input_path);
  UniqueFd output(::open(output_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!output.IsOpen()) throw std::system_error(errno, std::generic_category(), "create " + output_path);

  ReferencePipeline pipeline(input.Get(), output.Get(), ReadReferenceEntry(input.Get()), write_behind);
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
  for (std::size_t stage = 0; stage < kStageCount; ++stage) {
    const std::uint64_t nanoseconds = pipeline.Clock().CpuNanoseconds(static_cast<Stage>(stage));
    std::printf("cpu %s %.4f\n", kStageNames[stage], static_cast<double>(nanoseconds) / static_cast<double>(written));
  }
  // Setup, the loop itself and the clock reads.
  std::printf("stage other %.4f\n", static_cast<double>(total - std::min(total, staged)) / static_cast<double>(written));
  std::printf("stage total %.4f\n", static_cast<double>(total) / static_cast<double>(written));
  return 0;
}

}  // namespace
}  // namespace zorva::bench

int main(int argc, char** argv) {
  const bool write_behind = argc == 4 && std::strcmp(argv[1], "--write-behind") == 0;
  if (argc != 3 && !write_behind) {
    std::fprintf(stderr, "usage: %s [--write-behind] NSZ OUT\n", argv[0]);
    return 2;
  }
  try {
    return zorva::bench::Run(argv[argc - 2], argv[argc - 1], write_behind);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "%s: %s\n", argv[0], error.what());
    return 1;
  }
}
