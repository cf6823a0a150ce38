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
//
// Works on every writable file system: with a rename that cannot replace (RENAME_NOREPLACE),
// else a hard link ("data" then stays a second name until the handle removes it), else by
// claiming the name with an empty file of its own and renaming over that claim, checked to be
// untouched right before and the name checked to hold the NSP right after. The claim is in the
// record, by name and identity, from right after its creation until it is replaced or given up,
// so the start-up sweep removes it if a kill comes in between. The NSP first gets
// the mode a new file gets in the folder (a file system that refuses or ignores modes keeps its
// own); the data file is closed once the name is taken.
std::string PublishTemporaryOutput(TemporaryOutput& output, const std::string& output_path,
                                    bool numbering_allowed, const CancelFlag* cancel_flag);

}  // namespace zorva
