#include "engine/output_writer.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <vector>

#include "base/conversion_error.h"
#include "base/full_io.h"
#include "base/posix_calls.h"
#include "engine/entry_hash.h"
#include "engine/file_range.h"
#include "engine/hash_pipeline.h"

namespace zorva {
namespace {

constexpr const char* kWriteFailedMessage = "Cannot write the NSP";

// The wait for a finished chunk is split into pieces of this size, with a cancel test between.
constexpr std::uint64_t kWriteBehindWait = 4u << 20;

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

WriteBehind::WriteBehind(int fd, std::uint64_t chunk) noexcept : fd_(chunk > 0 ? fd : -1), chunk_(chunk) {}

bool WriteBehind::SyncRange(std::uint64_t offset, std::uint64_t length, unsigned flags) {
  // Offsets stay below the planned size, which the plan keeps inside off_t.
  const int result = RetryOnEintr(
      [&] { return ::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), flags); });
  if (result == 0) return true;
  const int error = errno;
  if (error == EINVAL || error == ESPIPE || error == ENOSYS || error == EOPNOTSUPP) {
    fd_ = -1;
    return false;
  }
  // Writeback found a failure (EIO, ENOSPC): that is what the final flush would report, and the
  // wait has already taken it off the file's error state, so it must surface here.
  ThrowSystemError(OutputWrite, kWriteFailedMessage, error, true);
}

void WriteBehind::Appended(std::uint64_t length, const CancelFlag* cancel_flag) {
  if (fd_ < 0) return;
  appended_ += length;
  while (appended_ - started_ >= chunk_) {
    if (!SyncRange(started_, chunk_, SYNC_FILE_RANGE_WRITE)) return;
    if (started_ >= chunk_) {
      const std::uint64_t previous = started_ - chunk_;
      for (std::uint64_t done = 0; done < chunk_;) {
        ThrowIfCancelled(cancel_flag);
        const std::uint64_t part = std::min(chunk_ - done, kWriteBehindWait);
        constexpr unsigned kWait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
        if (!SyncRange(previous + done, part, kWait)) return;
        done += part;
      }
      // Advice only: a file system that keeps the pages anyway costs memory, not correctness.
      ::posix_fadvise(fd_, static_cast<off_t>(previous), static_cast<off_t>(chunk_), POSIX_FADV_DONTNEED);
    }
    started_ += chunk_;
  }
}

OutputWriter::OutputWriter(int data_file, ProgressCallback progress_callback, const CancelFlag* cancel_flag,
                           std::uint64_t total, std::uint64_t write_behind_chunk)
    : data_file(data_file),
      progress_callback(std::move(progress_callback)),
      cancel_flag(cancel_flag),
      progress{0, total, Converting},
      write_behind(data_file, write_behind_chunk) {}

void ReportProgress(OutputWriter& writer) {
  if (writer.progress_callback) writer.progress_callback(writer.progress);
}

std::uint8_t* NextPieceBuffer(OutputWriter& writer) {
  if (writer.hashing != nullptr) return writer.hashing->NextBuffer();
  if (writer.piece.empty()) writer.piece.resize(kPieceSize);
  return writer.piece.data();
}

void WriteOutput(OutputWriter& writer, const std::uint8_t* bytes, std::uint64_t length, Sha256Context* hash) {
  ThrowIfCancelled(writer.cancel_flag);
  const Progress& progress = writer.progress;
  if (progress.done > progress.total || length > progress.total - progress.done) {
    ThrowConversionError("Ошибка размера выходного NSP.", Corrupt);
  }
  if (writer.data_file >= 0) {
    WriteAll(writer.data_file, bytes, length);
    writer.write_behind.Appended(length, writer.cancel_flag);
  }
  if (hash != nullptr) {
    HashPipeline* const pipeline = writer.hashing;
    if (pipeline != nullptr && pipeline->Holds(bytes, length)) {
      pipeline->Hash(*hash, bytes, length);
    } else {
      // Bytes the caller may reuse at once are hashed here, after what is queued before them.
      if (pipeline != nullptr) pipeline->Finish();
      hash->Update(bytes, static_cast<std::size_t>(length));
    }
  }
  writer.progress.done += length;
  ReportProgress(writer);
}

void FinishHashing(OutputWriter& writer) {
  if (writer.hashing != nullptr) writer.hashing->Finish();
}

void CopyRange(const InputHandle& input, std::uint64_t offset, std::uint64_t length, OutputWriter& writer,
               Sha256Context* hash, const CancelFlag* cancel_flag) {
  if (!RangeFits(offset, length)) ThrowConversionError(kSizeOrOffsetMessage, Corrupt);
  ReadBehind behind(input, offset);
  while (length > 0) {
    ThrowIfCancelled(cancel_flag);
    const std::uint64_t piece = std::min(length, kPieceSize);
    std::uint8_t* const buffer = NextPieceBuffer(writer);
    ReadExactAt(input, offset, buffer, piece);
    behind.Consumed(offset + piece);
    WriteOutput(writer, buffer, piece, hash);
    offset += piece;
    length -= piece;
  }
}

}  // namespace zorva
