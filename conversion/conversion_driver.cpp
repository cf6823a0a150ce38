#include "conversion/conversion_driver.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/conversion_error.h"
#include "conversion/nsz_input.h"
#include "engine/nsp_rebuild.h"
#include "engine/output_writer.h"
#include "storage/paths.h"
#include "storage/publish.h"
#include "storage/source_removal.h"
#include "storage/temporary_output.h"

namespace zorva {
namespace {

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

  OpenedNsz opened = OpenNszInput(input_absolute, cancel_flag);
  InputHandle& input = opened.input;  // locked until it closes
  const struct stat& input_identity = opened.identity;

  // Everything is validated and planned before any output exists.
  const NspPlan plan = PlanNsp(input, opened.size, cancel_flag);
  CheckOutputPath(output_absolute, input_identity, numbering_allowed);
  const std::uint64_t total = plan.size;

  CheckOutputSpace(output_absolute, total, cancel_flag);
  std::unique_ptr<TemporaryOutput> temporary;
  // Also refuses, before any entry data is read, a name the folder could never publish.
  CreateTemporaryOutput(temporary, output_absolute, cancel_flag, numbering_allowed);
  OutputWriter writer(temporary->DataFileDescriptor(), progress_callback, cancel_flag, total);

  RebuildNsp(input, plan, writer, cancel_flag);

  RecheckNszInput(opened);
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
