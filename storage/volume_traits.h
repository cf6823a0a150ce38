// What the file system under an output directory allows, as far as the kernel lets us tell
// without writing anything: the FAT file-size limit and how its names are measured.
#pragma once

#include <cstddef>
#include <string_view>

namespace zorva {

struct VolumeTraits {
  // FAT12/16/32 (the kernel's msdos and vfat drivers, or the fusefat driver): no file reaches
  // 4 GiB. exFAT and NTFS have no such limit.
  bool fat_file_size_limit = false;
  // FAT, exFAT and NTFS store names in UTF-16 and limit them in its units, not in bytes. Every
  // FUSE volume is counted this way too: most are one of these, and for the others a name that
  // is too long only gets through to publishing, which then reports it.
  bool names_in_utf16 = false;
};

// Never throws: a file system that cannot be examined has no known limits.
VolumeTraits VolumeTraitsOf(int directory_fd) noexcept;

// The length of a file name in the units the volume limits (bytes, or UTF-16 code units of
// the UTF-8 it holds; stray bytes count as nothing there, so an unsure count errs short).
std::size_t NameLengthOn(const VolumeTraits& traits, std::string_view name) noexcept;

}  // namespace zorva
