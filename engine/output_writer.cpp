#include "engine/output_writer.h"

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/conversion_error.h"
#include "base/full_io.h"
#include "engine/entry_hash.h"
#include "engine/file_range.h"

namespace zorva {
namespace {

constexpr const char* kWriteFailedMessage = "Cannot write the NSP";

// Writes every byte or throws, testing cancellation between pieces.
void WriteAll(int file, const std::uint8_t* bytes, std::uint64_t length) {
  while (length > 0) {
    ThrowIfCancelled();
    const std::size_t chunk = static_cast<std::size_t>(std::min(length, kPieceSize));
    const IoResult written = WriteFull(file, bytes, chunk);
    if (written.error != 0) ThrowSystemError(OutputWrite, kWriteFailedMessage, written.error, true);
    bytes += chunk;
    length -= chunk;
  }
}

}  // namespace

OutputWriter::OutputWriter(int data_file, ProgressCallback progress_callback, const CancelFlag* cancel_flag,
                           std::uint64_t total)
    : data_file(data_file),
      progress_callback(std::move(progress_callback)),
      cancel_flag(cancel_flag),
      progress{0, total, Converting} {}

void ReportProgress(OutputWriter& writer) {
  if (writer.progress_callback) writer.progress_callback(writer.progress);
}

void WriteOutput(OutputWriter& writer, const std::uint8_t* bytes, std::uint64_t length, Sha256Context* hash) {
  ThrowIfCancelled(writer.cancel_flag);
  const Progress& progress = writer.progress;
  if (progress.done > progress.total || length > progress.total - progress.done) {
    ThrowConversionError("Ошибка размера выходного NSP.", Corrupt);
  }
  if (writer.data_file != kDiscardOutput) WriteAll(writer.data_file, bytes, length);
  if (hash != nullptr) hash->Update(bytes, static_cast<std::size_t>(length));
  writer.progress.done += length;
  ReportProgress(writer);
}

void CopyRange(const InputHandle& input, std::uint64_t offset, std::uint64_t length, OutputWriter& writer,
               Sha256Context* hash, const CancelFlag* cancel_flag) {
  std::vector<std::uint8_t> buffer(static_cast<std::size_t>(std::min(length, kPieceSize)));
  if (!RangeFits(offset, length)) ThrowConversionError(kSizeOrOffsetMessage, Corrupt);
  while (length > 0) {
    ThrowIfCancelled(cancel_flag);
    const std::uint64_t piece = std::min(length, kPieceSize);
    ReadExactAt(input, offset, buffer.data(), piece);
    WriteOutput(writer, buffer.data(), piece, hash);
    offset += piece;
    length -= piece;
  }
}

}  // namespace zorva
