// The one sequential writer of an NSP: appends to the data file, never lets the NSP grow past its
// planned size, feeds the entry's SHA-256 and reports progress after every piece. It keeps the
// page cache the NSP fills flat (write-behind), and hands the hashing to a second thread while a
// rebuild attaches one (engine/hash_pipeline.h).
#pragma once

#include <cstdint>
#include <vector>

#include "base/cancellation.h"
#include "engine/input_file.h"
#include "engine/progress.h"

namespace zorva {

class HashPipeline;   // engine/hash_pipeline.h
class Sha256Context;  // engine/entry_hash.h

// As the data file: the writer counts and hashes every piece but writes nothing, so a whole NSP
// can be rebuilt and verified without any output existing.
inline constexpr int kDiscardOutput = -1;

// The NSP is handed to writeback in chunks of this size, so the cache it fills stays flat.
inline constexpr std::uint64_t kWriteBehindChunk = 32u << 20;

// Write-behind for one sequentially appended file: once each chunk is complete its writeback
// starts, the chunk before it is waited for and dropped from the page cache. Without it the
// dirty pages pile up to the kernel's threshold and the writer pays for their reclaim. A file
// that cannot do this (a pipe, some FUSE and network file systems) turns it off; a real I/O
// error found on the way is the write failure it is.
class WriteBehind {
 public:
  WriteBehind(int fd, std::uint64_t chunk) noexcept;

  // `length` more bytes were appended. Tests `cancel_flag` between the waits, which are split
  // into pieces so a slow disk cannot hold a cancel up for long.
  void Appended(std::uint64_t length, const CancelFlag* cancel_flag);
  bool Enabled() const noexcept { return fd_ >= 0; }

 private:
  // False when the file does not support the call; throws for any other failure.
  bool SyncRange(std::uint64_t offset, std::uint64_t length, unsigned flags);

  int fd_;                     // -1 once turned off
  std::uint64_t chunk_;
  std::uint64_t appended_ = 0;
  std::uint64_t started_ = 0;  // everything below has been handed to writeback
};

struct OutputWriter {
  // A negative data_file discards: the bytes are hashed and counted but not written anywhere.
  OutputWriter(int data_file, ProgressCallback progress_callback, const CancelFlag* cancel_flag,
               std::uint64_t total, std::uint64_t write_behind_chunk = kWriteBehindChunk);

  int data_file;                       // borrowed; its file position advances, no seek is made; or kDiscardOutput
  ProgressCallback progress_callback;  // may be empty
  const CancelFlag* cancel_flag;
  Progress progress;                   // done, total, stage
  WriteBehind write_behind;
  HashPipeline* hashing = nullptr;     // while set, ring pieces are hashed on its thread
  std::vector<std::uint8_t> piece;     // what NextPieceBuffer hands out without a pipeline
};

// Calls the callback (when set) with a copy of the current progress.
void ReportProgress(OutputWriter& writer);

// A buffer of kPieceSize bytes to fill and pass (in one or more parts) to WriteOutput; valid
// until the next call. With a pipeline it is the next ring buffer, and the pipeline's failure
// is rethrown here.
std::uint8_t* NextPieceBuffer(OutputWriter& writer);

// Appends one piece: writes all of it (EINTR retried), then hashes it, then advances done and
// reports. A piece longer than total - done fails before anything is written. With a pipeline,
// bytes from NextPieceBuffer are hashed on its thread after this returns (FinishHashing waits).
void WriteOutput(OutputWriter& writer, const std::uint8_t* bytes, std::uint64_t length, Sha256Context* hash);

// Waits until every queued piece is hashed, so a digest can be finished; rethrows the hashing
// thread's failure. Does nothing without a pipeline.
void FinishHashing(OutputWriter& writer);

// Copies input bytes unchanged into the NSP, 1 MiB at a time, testing the flag before each piece.
void CopyRange(const InputHandle& input, std::uint64_t offset, std::uint64_t length, OutputWriter& writer,
               Sha256Context* hash, const CancelFlag* cancel_flag);

}  // namespace zorva
