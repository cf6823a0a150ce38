/*
 * Writes compressed NCZ bodies into a newly created file, in one of two forms. GeneratedFile
 * appends at a running end offset that begins past a region kept free, and WriteAt lets the caller
 * fill that region once its contents are known. Both encoders hold the same GeneratedFile by
 * reference and append through it, each with its own Zstandard context set to kCompressionLevel.
 * StreamBodyEncoder builds a single frame whose size is pledged up front, so the bytes passed to
 * Add must total body_size and the final call must pass last. BlockBodyEncoder compresses each
 * block on its own and records the size it stored.
 */
#include "bench/ncz_body_encoders.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <stdexcept>
#include <system_error>

namespace zorva::bench {
namespace {

// Zstandard results are either a size or hint, or an error code; an error becomes a runtime_error
// naming the step and the library's error text.
void CheckZstdResult(std::size_t result, const char* what) {
  if (ZSTD_isError(result)) throw std::runtime_error(std::string(what) + ": " + ZSTD_getErrorName(result));
}

// Throws bad_alloc when no context can be made; the level set here applies to every later
// compression through this context.
CompressionContext NewCompressionContext() {
  CompressionContext context(ZSTD_createCCtx());
  if (!context) throw std::bad_alloc();
  CheckZstdResult(ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, kCompressionLevel), "level");
  return context;
}

}  // namespace

// O_EXCL makes creation fail if the path already exists. end_ starts at `start`, so a start of
// 4096 leaves bytes 0 to 4095 for WriteAt to fill later.
GeneratedFile::GeneratedFile(const std::string& path, std::uint64_t start)
    : path_(path), fd_(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644)), end_(start) {
  if (!fd_.IsOpen()) throw std::system_error(errno, std::generic_category(), "create " + path);
}

// end_ moves only after WriteAt has written every byte, so a throw leaves it unchanged.
void GeneratedFile::Append(const void* bytes, std::size_t length) {
  WriteAt(end_, bytes, length);
  end_ += length;
}

// pwrite may write less than asked, so the loop continues from where it stopped; EINTR is retried,
// and a zero return is reported as EIO instead of looping forever.
void GeneratedFile::WriteAt(std::uint64_t offset, const void* bytes, std::size_t length) {
  const auto* at = static_cast<const std::uint8_t*>(bytes);
  while (length > 0) {
    const ssize_t written = ::pwrite(fd_.Get(), at, length, static_cast<off_t>(offset));
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) throw std::system_error(written < 0 ? errno : EIO, std::generic_category(), "write " + path_);
    at += written;
    offset += static_cast<std::uint64_t>(written);
    length -= static_cast<std::size_t>(written);
  }
}

StreamBodyEncoder::StreamBodyEncoder(GeneratedFile& file, std::uint64_t body_size)
    : file_(file), context_(NewCompressionContext()), output_(ZSTD_CStreamOutSize()) {
  // A frame that states its size, as a compressor that knows its input writes it.
  CheckZstdResult(ZSTD_CCtx_setPledgedSrcSize(context_.get(), body_size), "pledged size");
}

// The loop runs until all input is consumed; with `last` it also runs until compressStream2
// returns 0, meaning the frame is completely flushed. output.pos can be 0 while the library
// buffers input, in which case Append writes nothing.
void StreamBodyEncoder::Add(const std::uint8_t* bytes, std::size_t length, bool last) {
  ZSTD_inBuffer input{bytes, length, 0};
  const ZSTD_EndDirective directive = last ? ZSTD_e_end : ZSTD_e_continue;
  std::size_t remaining = 0;
  do {
    ZSTD_outBuffer output{output_.data(), output_.size(), 0};
    remaining = ZSTD_compressStream2(context_.get(), &output, &input, directive);
    CheckZstdResult(remaining, "compress");
    file_.Append(output_.data(), output.pos);
  } while (input.pos < input.size || (last && remaining != 0));
}

// The buffer is sized by compressBound(block_size), so compressing a block no longer than
// block_size cannot run out of room.
BlockBodyEncoder::BlockBodyEncoder(GeneratedFile& file, std::uint64_t block_size)
    : file_(file), context_(NewCompressionContext()), output_(ZSTD_compressBound(block_size)) {}

void BlockBodyEncoder::Add(const std::uint8_t* bytes, std::size_t length) {
  // Each call produces a complete frame, so every block decodes independently of the others.
  const std::size_t compressed = ZSTD_compress2(context_.get(), output_.data(), output_.size(), bytes, length);
  CheckZstdResult(compressed, "compress block");
  // A block that does not shrink is stored as it is; its stored size then equals its length.
  if (compressed >= length) {
    file_.Append(bytes, length);
    stored_sizes_.push_back(static_cast<std::uint32_t>(length));
    ++raw_blocks_;
  } else {
    file_.Append(output_.data(), compressed);
    stored_sizes_.push_back(static_cast<std::uint32_t>(compressed));
  }
}

}  // namespace zorva::bench
