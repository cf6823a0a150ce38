// The private per-user directory that holds recovery records:
// <state home>/zorva-nsz-converter/recovery, where the state home is XDG_STATE_HOME when it is
// absolute and HOME/.local/state otherwise.
#pragma once

#include "base/unique_fd.h"

namespace zorva {

// Walks to the recovery directory from "/" one component at a time and returns it opened
// read-only. The two private levels must be directories of the effective user with no group or
// other permission bits; they are never repaired. With `create`, missing levels are made with
// mode 0700, whatever the umask; without it nothing is created. Failures: RecoveryStorage, with errno suffix.
UniqueFd OpenRecoveryDirectory(bool create);

}  // namespace zorva
