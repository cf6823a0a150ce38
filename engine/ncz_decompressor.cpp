/*
 * Rebuilds the NCA body that follows the header of an NCZ entry. The body is either one Zstandard
 * stream or a series of blocks, each copied raw or decompressed as its own frame. Output goes
 * through SectionWriter: a piece is taken with NextBuffer and handed back with WriteSectionData,
 * so decompressed bytes land directly in the writer's buffers. Input is read in 1 MiB pieces, each
 * reported to ReadBehind. One ZstdDecompressor serves every block of an entry and is reinitialised
 * for each frame.
 */
#include "engine/ncz_decompressor.h"

#include <algorithm>

#include "base/conversion_error.h"
#include "engine/library_errors.h"
#include "base/little_endian.h"
#include "engine/file_range.h"
#include "engine/section_writer.h"

namespace zorva {

ZstdDecompressor::ZstdDecompressor() : context_(ZSTD_createDCtx()) {
  if (!context_) ThrowConversionError("Недостаточно памяти для распаковки Zstandard.", OutOfMemory);
  input_.resize(kPieceSize);
  // Frames that need a larger window then fail with windowTooLarge, which CheckZstd reports as
  // Unsupported.
  CheckZstd(ZSTD_DCtx_setParameter(context_.get(), ZSTD_d_windowLogMax, kMaxZstdWindowLog));
}

void DecompressStream(ZstdDecompressor& decompressor, const InputHandle& input, std::uint64_t offset,
                      std::uint64_t length, std::uint64_t expected, SectionWriter& sink, ReadBehind& behind,
                      const CancelFlag* cancel_flag) {
  // The stream is reset on each call because block mode reuses one context for every block.
  CheckZstd(ZSTD_initDStream(decompressor.Context()));
  if (!RangeFits(offset, length)) ThrowConversionError(kSizeOrOffsetMessage, Corrupt);
  ThrowIfCancelled(cancel_flag);

  std::vector<std::uint8_t>& input_buffer = decompressor.InputBuffer();
  ZSTD_inBuffer in{input_buffer.data(), 0, 0};
  std::uint8_t* output = nullptr;  // taken from the writer when needed, handed back full
  std::uint64_t produced = 0;
  std::uint64_t read = 0;
  for (;;) {
    // A new piece is read only after the previous one is fully consumed and compressed bytes
    // remain.
    if (in.pos == in.size && read < length) {
      const std::uint64_t piece = std::min(length - read, kPieceSize);
      ReadExactAt(input, offset + read, input_buffer.data(), piece);
      read += piece;
      behind.Consumed(offset + read);
      in = ZSTD_inBuffer{input_buffer.data(), static_cast<std::size_t>(piece), 0};
    }
    const std::size_t consumed_before = in.pos;
    // A buffer that received no output is kept for the next call instead of taking another.
    if (output == nullptr) output = sink.NextBuffer();
    ZSTD_outBuffer out{output, kPieceSize, 0};
    const std::size_t remaining_hint = ZSTD_decompressStream(decompressor.Context(), &out, &in);
    CheckZstd(remaining_hint);
    // Overshoot is caught before writing, so produced never exceeds expected and the subtraction
    // cannot wrap.
    if (out.pos > expected - produced) {
      ThrowConversionError("Повреждённый NCZ: распакованный размер превышает ожидаемый.", Corrupt);
    }
    if (out.pos > 0) {
      sink.WriteSectionData(output, out.pos);
      produced += out.pos;
      output = nullptr;
    }
    if (remaining_hint == 0) break;  // the frame is complete and flushed
    // A call that neither consumes input nor produces output would repeat forever, so it counts as
    // a truncated stream.
    if (in.pos == consumed_before && out.pos == 0) {
      ThrowConversionError("Повреждённый NCZ: поток Zstandard обрезан.", Corrupt);
    }
    ThrowIfCancelled(cancel_flag);
  }
  if (produced != expected) ThrowConversionError("Повреждённый NCZ: распакованные данные обрезаны.", Corrupt);
  // The frame must end exactly at the end of the range; unread pieces or leftover bytes in the
  // current piece are trailing data.
  if (in.pos != in.size || read < length) {
    ThrowConversionError("Повреждённый NCZ: лишние данные после потока Zstandard.", Corrupt);
  }
}

namespace {

// Copies a block stored without compression, 1 MiB at a time.
void CopyRawBlock(const InputHandle& input, std::uint64_t offset, std::uint64_t length, SectionWriter& sink,
                  ReadBehind& behind, const CancelFlag* cancel_flag) {
  // Raw blocks are read straight into the writer's piece buffer, with no intermediate copy.
  while (length > 0) {
    ThrowIfCancelled(cancel_flag);
    const std::uint64_t piece = std::min(length, kPieceSize);
    std::uint8_t* const buffer = sink.NextBuffer();
    ReadExactAt(input, offset, buffer, piece);
    behind.Consumed(offset + piece);
    sink.WriteSectionData(buffer, piece);
    offset += piece;
    length -= piece;
  }
}

void DecompressBlocks(ZstdDecompressor& decompressor, const InputHandle& input, const NczLayout& layout,
                      SectionWriter& sink, ReadBehind& behind, const CancelFlag* cancel_flag) {
  // The decompressed total excludes the NCA header, which the driver copies itself.
  const std::uint64_t total = layout.nca_size - kNcaHeaderSize;
  std::uint64_t produced = 0;
  std::uint64_t file_offset = layout.body_offset;
  for (std::uint64_t block = 0; block < layout.block_count; ++block) {
    ThrowIfCancelled(cancel_flag);
    std::uint8_t size_bytes[4];
    // Each block's compressed size is read from the table as needed; CheckedEnd guards the table
    // offset.
    ReadExactAt(input, CheckedEnd(layout.block_table_offset, 4 * block), size_bytes, sizeof size_bytes);
    const std::uint64_t compressed = LoadLe32(size_bytes);
    // Only the last block can be short. For example, with 65,536-byte blocks and a total of
    // 102,400, block 1 yields 36,864 bytes.
    const std::uint64_t decompressed = std::min(layout.block_size, total - produced);
    // A compressed length equal to the output size marks a block stored without compression.
    if (compressed == decompressed) {
      CopyRawBlock(input, file_offset, compressed, sink, behind, cancel_flag);
    } else {
      DecompressStream(decompressor, input, file_offset, compressed, decompressed, sink, behind, cancel_flag);
    }
    produced += decompressed;
    file_offset = CheckedEnd(file_offset, compressed);
  }
}

}  // namespace

std::uint64_t RebuildNczEntry(const InputHandle& input, const NczLayout& layout, OutputWriter& writer,
                              Sha256Context* hash, const CancelFlag* cancel_flag) {
  ZstdDecompressor decompressor;
  SectionWriter sink(layout, writer, hash);
  ReadBehind behind(input, layout.body_offset);
  if (layout.block_mode) {
    DecompressBlocks(decompressor, input, layout, sink, behind, cancel_flag);
  } else {
    DecompressStream(decompressor, input, layout.body_offset, layout.body_length,
                     layout.nca_size - kNcaHeaderSize, sink, behind, cancel_flag);
  }
  return sink.Position();
}

}  // namespace zorva
