// Making a new recovery record file: exclusively, private to the user, and locked before a byte
// is written into it. The start-up sweep removes an empty record that nobody holds locked (its
// maker was killed between creating and writing it), so a fresh record is only the maker's once
// it is locked and its name still leads to it.
#pragma once

#include <string>

#include "base/unique_fd.h"

namespace zorva {

enum class NewRecordFile {
  Created,       // `record` is open, locked and still named `name`
  NameTaken,     // a clash: the name exists, or a sweep got to the fresh, empty record first
  CreateFailed,  // errno says why
  LockFailed,    // errno says why; the empty file is gone again
};

// Creates `name` in the recovery directory with O_EXCL and mode 0600 (whatever the umask) and
// takes its exclusive lock without waiting. Only `Created` leaves `record` open; every other
// outcome leaves nothing of the attempt behind. Never throws.
NewRecordFile CreateLockedRecordFile(int recovery_directory, const std::string& name, UniqueFd& record) noexcept;

}  // namespace zorva
