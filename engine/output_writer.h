// The one sequential writer of an NSP: appends to the data file, never lets the NSP grow past its
// planned size, feeds the entry's SHA-256 and reports progress after every piece.
#pragma once

#include <cstdint>

#include "base/cancellation.h"
#include "engine/input_file.h"
#include "engine/progress.h"

namespace zorva {

class Sha256Context;  // engine/entry_hash.h

// As the data file: the writer counts and hashes every piece but writes nothing, so a whole NSP
// can be rebuilt and verified without any output existing.
inline constexpr int kDiscardOutput = -1;

struct OutputWriter {
  OutputWriter(int data_file, ProgressCallback progress_callback, const CancelFlag* cancel_flag,
               std::uint64_t total);

  int data_file;                       // borrowed; its file position advances, no seek is made; or kDiscardOutput
  ProgressCallback progress_callback;  // may be empty
  const CancelFlag* cancel_flag;
  Progress progress;                   // done, total, stage
};

// Calls the callback (when set) with a copy of the current progress.
void ReportProgress(OutputWriter& writer);

// Appends one piece: writes all of it (EINTR retried), then hashes it, then advances done and
// reports. A piece longer than total - done fails before anything is written.
void WriteOutput(OutputWriter& writer, const std::uint8_t* bytes, std::uint64_t length, Sha256Context* hash);

// Copies input bytes unchanged into the NSP, 1 MiB at a time, testing the flag before each piece.
void CopyRange(const InputHandle& input, std::uint64_t offset, std::uint64_t length, OutputWriter& writer,
               Sha256Context* hash, const CancelFlag* cancel_flag);

}  // namespace zorva
