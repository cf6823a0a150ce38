#include "storage/volume_traits.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <string>

#include "base/full_io.h"
#include "base/posix_calls.h"
#include "base/unique_fd.h"

namespace zorva {
namespace {

using FileSystemType = decltype(statfs::f_type);
constexpr FileSystemType kMsdosMagic = 0x4D44;  // the kernel's msdos and vfat drivers
constexpr FileSystemType kExfatMagic = 0x2011BAB0;
constexpr FileSystemType kNtfsMagic = 0x5346544E;
constexpr FileSystemType kNtfs3Magic = 0x7366746E;
constexpr FileSystemType kFuseMagic = 0x65735546;

constexpr std::size_t kMountTableLimit = 4u << 20;

// The FUSE driver's name for the mount holding `device` ("fusefat" for "fuse.fusefat"), from
// this process's mount table; empty when the driver gave none or the table cannot be read.
std::string FuseSubtypeOf(dev_t device) {
  const UniqueFd table(OpenAtRetrying(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!table.IsOpen()) return "";
  std::string text;
  char chunk[8192];
  for (;;) {
    const IoResult read = ReadFull(table.Get(), chunk, sizeof chunk);
    if (read.error != 0) return "";
    text.append(chunk, read.done);
    if (read.done < sizeof chunk || text.size() > kMountTableLimit) break;
  }
  // "id parent major:minor root mount-point options [optional fields] - type source options"
  const std::string wanted = std::to_string(::major(device)) + ":" + std::to_string(::minor(device));
  std::string::size_type start = 0;
  while (start < text.size()) {
    std::string::size_type end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string_view line(text.data() + start, end - start);
    start = end + 1;
    const std::string_view::size_type parent = line.find(' ');
    const std::string_view::size_type numbers = parent == std::string_view::npos ? parent : line.find(' ', parent + 1);
    const std::string_view::size_type separator = line.find(" - ");
    if (numbers == std::string_view::npos || separator == std::string_view::npos ||
        line.substr(numbers + 1, wanted.size() + 1) != wanted + " ") {
      continue;
    }
    std::string_view type = line.substr(separator + 3);
    type = type.substr(0, type.find(' '));
    for (const std::string_view prefix : {std::string_view("fuse."), std::string_view("fuseblk.")}) {
      if (type.substr(0, prefix.size()) == prefix) return std::string(type.substr(prefix.size()));
    }
    return "";
  }
  return "";
}

}  // namespace

VolumeTraits VolumeTraitsOf(int directory_fd) noexcept {
  VolumeTraits traits;
  struct statfs filesystem {};
  // Interrupted is no answer: asked again, or the FAT limit would silently be dropped.
  if (RetryOnEintr([&] { return ::fstatfs(directory_fd, &filesystem); }) != 0) return traits;
  switch (filesystem.f_type) {
    case kMsdosMagic:
      traits.fat_file_size_limit = true;
      traits.names_in_utf16 = true;
      break;
    case kExfatMagic:
    case kNtfsMagic:
    case kNtfs3Magic:
      traits.names_in_utf16 = true;
      break;
    case kFuseMagic: {
      traits.names_in_utf16 = true;
      struct stat status {};
      if (::fstat(directory_fd, &status) != 0) break;
      try {
        traits.fat_file_size_limit = FuseSubtypeOf(status.st_dev) == "fusefat";
      } catch (...) {
        // Out of memory while reading the mount table: the limit stays unknown.
      }
      break;
    }
    default:
      break;
  }
  return traits;
}

std::size_t NameLengthOn(const VolumeTraits& traits, std::string_view name) noexcept {
  if (!traits.names_in_utf16) return name.size();
  std::size_t units = 0;
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte & 0xC0) == 0x80) continue;  // a continuation byte: counted with its lead
    units += byte >= 0xF0 ? 2 : 1;        // four-byte sequences become surrogate pairs
  }
  return units;
}

}  // namespace zorva
