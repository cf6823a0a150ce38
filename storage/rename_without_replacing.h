// Giving a file a name in its own folder without replacing whatever may hold that name: what
// source removal uses to put a source back, and the start-up sweep to give back a file it cannot
// prove to be the converted source.
#pragma once

namespace zorva {

// Renames `from` to `to` in `directory`. Uses an exclusive rename, else a hard link and the
// unlink of `from`; on a file system with neither (the FAT family) a plain rename once `to` is
// seen free, so only something made under `to` within those microseconds could be replaced.
// Returns 0 or the errno (EEXIST when `to` is taken); on failure `from` keeps the file.
int RenameWithoutReplacing(int directory, const char* from, const char* to) noexcept;

}  // namespace zorva
