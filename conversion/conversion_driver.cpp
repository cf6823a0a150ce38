#include "conversion/conversion_driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/conversion_error.h"
#include "base/file_identity.h"
#include "base/posix_calls.h"
#include "engine/input_file.h"
#include "engine/nsp_rebuild.h"
#include "engine/output_writer.h"
#include "storage/paths.h"
#include "storage/publish.h"
#include "storage/source_removal.h"
#include "storage/temporary_output.h"

namespace zorva {
namespace {

constexpr const char* kNotRegularMessage = "The input must be a regular file";

InputHandle OpenInput(const std::string& path) {
  // Non-blocking, so a FIFO given as input cannot stall the open.
  const int fd = RetryOnEintr([&] { return ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC); });
  if (fd < 0) ThrowSystemError(InputRead, "Cannot open the input NSZ", errno, false);
  return InputHandle(UniqueFd(fd));
}

struct stat FstatInput(const InputHandle& input, const char* message) {
  struct stat status {};
  if (::fstat(input.Fd(), &status) != 0) ThrowSystemError(InputRead, message, errno, false);
  return status;
}

void LockInputShared(const InputHandle& input) {
  const int result = RetryOnEintr([&] { return ::flock(input.Fd(), LOCK_SH | LOCK_NB); });
  // File systems without locks cannot lock, and that must not make their files unconvertible.
  if (result != 0 && errno != ENOSYS && errno != EOPNOTSUPP) {
    ThrowSystemError(InputRead, "Another application has locked the input NSZ", errno, false);
  }
}

// Refuses an output that is the input (also through a symbolic link) or, without numbering,
// any existing name.
void CheckOutputPath(const std::string& output, const struct stat& input_identity, bool numbering_allowed) {
  struct stat followed {};
  if (::stat(output.c_str(), &followed) == 0 && S_ISREG(input_identity.st_mode) && S_ISREG(followed.st_mode) &&
      followed.st_dev == input_identity.st_dev && followed.st_ino == input_identity.st_ino) {
    ThrowConversionError(kSameFileMessage, OutputName, system_code::kAlreadyExists);
  }
  struct stat own {};
  if (::lstat(output.c_str(), &own) != 0) {
    if (errno != ENOENT && errno != ENOTDIR) {
      ThrowSystemError(PathError, "Cannot inspect the output path", errno, true);
    }
    return;
  }
  if (!numbering_allowed) {
    ThrowConversionError("The output file already exists", OutputName, system_code::kAlreadyExists);
  }
}

}  // namespace

ConversionResult ConvertNszToNsp(const std::string& input_path, const std::string& output_path,
                                 const ProgressCallback& progress_callback, const CancelFlag* cancel_flag,
                                 bool numbering_allowed, bool remove_source) {
  CancelFlagScope cancel_scope(cancel_flag);
  ThrowIfCancelled(cancel_flag);

  const std::string input_absolute = MakeAbsolutePath(input_path);
  const std::string output_absolute = MakeAbsolutePath(output_path);
  if (input_absolute == output_absolute) {
    ThrowConversionError(kSameFileMessage, OutputName, system_code::kAlreadyExists);
  }

  InputHandle input = OpenInput(input_absolute);
  const struct stat input_identity = FstatInput(input, "Cannot inspect the input NSZ");
  if (!S_ISREG(input_identity.st_mode)) ThrowConversionError(kNotRegularMessage, NotNsz);
  LockInputShared(input);  // held until the descriptor closes
  ThrowIfCancelled(cancel_flag);

  const struct stat sized = FstatInput(input, "Cannot read the input file size");
  if (!S_ISREG(sized.st_mode) || sized.st_size < 0) ThrowConversionError(kNotRegularMessage, NotNsz);
  const auto container_size = static_cast<std::uint64_t>(sized.st_size);

  // Everything is validated and planned before any output exists.
  const NspPlan plan = PlanNsp(input, container_size, cancel_flag);
  CheckOutputPath(output_absolute, input_identity, numbering_allowed);
  const std::uint64_t total = plan.size;

  CheckOutputSpace(output_absolute, total, cancel_flag);
  std::unique_ptr<TemporaryOutput> temporary;
  // Also refuses, before any entry data is read, a name the folder could never publish.
  CreateTemporaryOutput(temporary, output_absolute, cancel_flag, numbering_allowed);
  OutputWriter writer(temporary->DataFileDescriptor(), progress_callback, cancel_flag, total);

  RebuildNsp(input, plan, writer, cancel_flag);

  const struct stat rechecked = FstatInput(input, "Cannot recheck the input NSZ");
  if (!DescribesSameFile(input_identity, rechecked)) {
    ThrowConversionError("The input NSZ changed during conversion", SourceChanged, system_code::kChanged);
  }
  ThrowIfCancelled(cancel_flag);
  writer.progress.stage = Finishing;
  ReportProgress(writer);

  ConversionResult result;
  result.published_path = PublishTemporaryOutput(*temporary, output_absolute, numbering_allowed, cancel_flag);
  if (remove_source) {
    // Our own descriptor would make the write lease of the removal fail.
    input.Close();
    std::uint32_t code = temporary->PublishSyncCode();
    // A published file that may not be durable is no reason to give up its only other copy.
    if (code == 0) code = RemoveSourceFile(input_absolute, input_identity, cancel_flag);
    result.source_removal_code = code;
    result.source_removed = code == 0;
  }
  temporary.reset();
  return result;
}

}  // namespace zorva
