// The input NSZ opened, locked and re-checked the one way every entry point does it: the
// conversion and the verification must refuse and accept exactly the same inputs.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/cancellation.h"
#include "engine/input_file.h"

namespace zorva {

struct OpenedNsz {
  InputHandle input;         // holds a shared lock until it closes
  struct stat identity {};   // as opened: device, inode, size and times
  std::uint64_t size = 0;    // the container size every bound check uses
};

// Opens `absolute_path` read-only and non-blocking (a FIFO cannot stall the open), refuses
// anything but a regular file (NotNsz), takes a shared non-blocking lock, and tests the flag.
// Read failures are InputRead with the errno.
OpenedNsz OpenNszInput(const std::string& absolute_path, const CancelFlag* cancel_flag);

// SourceChanged when the open input is no longer the file it was when opened (written to,
// touched or replaced meanwhile).
void RecheckNszInput(const OpenedNsz& opened);

}  // namespace zorva
