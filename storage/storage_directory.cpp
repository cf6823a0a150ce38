#include "storage/storage_directory.h"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <utility>

#include "base/conversion_error.h"
#include "base/posix_calls.h"
#include "storage/paths.h"

namespace zorva {
namespace {

struct FreeDeleter {
  void operator()(char* text) const noexcept { std::free(text); }
};
using MallocedText = std::unique_ptr<char, FreeDeleter>;

}  // namespace

StorageDirectory OpenStorageDirectory(const std::string& output_path, const CancelFlag* cancel_flag) {
  ThrowIfCancelled(cancel_flag);
  const std::string absolute = MakeAbsolutePath(output_path);
  std::string file_name = FileNameOf(absolute);  // also rejects a path without a usable file name

  const MallocedText canonical(::realpath(ParentDirectoryOf(absolute).c_str(), nullptr));
  if (!canonical) ThrowSystemError(PathError, "Cannot resolve the storage directory", errno, true);

  StorageDirectory directory;
  directory.path = canonical.get();
  directory.file_name = std::move(file_name);
  // A directory swapped for a symbolic link after realpath is refused here, not followed.
  directory.descriptor.Reset(OpenDirectoryNoFollow(AT_FDCWD, directory.path.c_str()));
  if (!directory.descriptor.IsOpen()) {
    ThrowSystemError(PathError, "Cannot open the storage directory", errno, true);
  }
  return directory;
}

}  // namespace zorva
