// Checks one NSZ as completely as converting it would, without writing anything anywhere.
#pragma once

#include <string>

#include "base/cancellation.h"
#include "engine/progress.h"

namespace zorva {

// Opens and locks the input as a conversion does, plans the NSP, rebuilds every entry into a
// writer that only counts and hashes, verifies every announced SHA-256 and re-checks that the
// input did not change. Returns when the file would convert; otherwise throws the same
// ConversionError (kind, code, message) a conversion of it would throw before its output, or
// Cancelled. Progress is that of a conversion, without the finishing stage (nothing is saved).
// Touches no storage: no temporary output, no recovery record.
void VerifyNsz(const std::string& input_path, const ProgressCallback& progress_callback,
               const CancelFlag* cancel_flag);

}  // namespace zorva
