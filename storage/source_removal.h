// Deletes a converted source NSZ, but only when it is provably the file that was converted,
// nothing changed it since, and no other process has it open or locked. The name itself is never
// unlinked: the file is moved to a private name ".zorva-<hex>.del" in its folder, checked there
// and unlinked under that name, so a file that takes the source's name meanwhile (a download
// finishing) is left alone. A recovery record written first lets the start-up sweep finish a
// removal a crash interrupted.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <string>

#include "base/cancellation.h"

namespace zorva {

// source_path: the absolute path the conversion resolved. source_status: the status taken
// when the source was opened for conversion (device, inode, size, modification and change times
// identify it). The caller must have closed its own descriptors of the file: the write lease that
// proves nobody else has it open is refused while any other descriptor exists, ours included.
//
// Returns 0 when the source is gone; otherwise a platform-neutral system code and the source stays
// (under its name; under the private name, with its record, only if it could not be put back):
// 1223 cancelled, 50 not supported (no usable identity or name, a NUL byte in the path included,
// or no lease support), 5 no write
// permission bit, 8 out of memory, 1006 not the converted file or changed since, 32 open or locked
// elsewhere, anything else the mapped errno of the failed call. Never throws.
std::uint32_t RemoveSourceFile(const std::string& source_path, const struct stat& source_status,
                               const CancelFlag* cancel_flag) noexcept;

}  // namespace zorva
