// Gives a completed temporary NSP its final name in the output directory fixed at creation,
// never replacing an existing file and never exposing a name before its content is durable.
#pragma once

#include <string>

#include "base/cancellation.h"
#include "storage/temporary_output.h"

namespace zorva {

// Moves "data" to the file name of `output_path` (its directory part is ignored), or with
// `numbering_allowed` to the first free "stem (n).ext", n = 1..99999. Returns the final path
// in the canonical storage directory. Flush failures after the rename are not thrown;
// they are kept as the handle's PublishSyncCode().
std::string PublishTemporaryOutput(TemporaryOutput& output, const std::string& output_path,
                                    bool numbering_allowed, const CancelFlag* cancel_flag);

}  // namespace zorva
