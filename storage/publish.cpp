#include "storage/publish.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/conversion_error.h"
#include "base/posix_calls.h"
#include "storage/paths.h"
#include "storage/recovery_record.h"

namespace zorva {
namespace {

constexpr unsigned kLastNumberedCandidate = 99999;

struct SplitName {
  std::string stem;
  std::string extension;  // from the last "." on; empty when there is none
};

SplitName SplitAtLastDot(const std::string& name) {
  const std::string::size_type dot = name.rfind('.');
  if (dot == std::string::npos) return {name, ""};
  return {name.substr(0, dot), name.substr(dot)};
}

std::string Candidate(const SplitName& name, unsigned number) {
  if (number == 0) return name.stem + name.extension;
  return name.stem + " (" + std::to_string(number) + ")" + name.extension;
}

// Moves "data" to `candidate` without ever replacing an existing name; returns 0 or the errno.
int MoveDataExclusively(int temporary_directory, int output_directory, const std::string& candidate) {
  const char* target = candidate.c_str();
  if (RetryOnEintr([&] {
        return ::renameat2(temporary_directory, kDataFileName, output_directory, target, RENAME_NOREPLACE);
      }) == 0) {
    return 0;
  }
  const int error = errno;
  if (error != EINVAL && error != EOPNOTSUPP && error != ENOSYS) return error;
  // No exclusive rename here: a hard link is just as exclusive; the extra name "data" that
  // remains if the unlink fails is removed with the temporary directory.
  if (RetryOnEintr([&] { return ::linkat(temporary_directory, kDataFileName, output_directory, target, 0); }) != 0) {
    return errno;
  }
  ::unlinkat(temporary_directory, kDataFileName, 0);
  return 0;
}

}  // namespace

std::string PublishTemporaryOutput(TemporaryOutput& output, const std::string& output_path,
                                    bool numbering_allowed, const CancelFlag* cancel_flag) {
  ThrowIfCancelled(cancel_flag);
  // The content is on stable storage before any name points to it.
  if (const int error = SyncDescriptor(output.data_file_.Get()); error != 0) {
    ThrowSystemError(OutputWrite, "Cannot flush the completed NSP", error, true);
  }
  const SplitName name = SplitAtLastDot(FileNameOf(MakeAbsolutePath(output_path)));

  for (unsigned number = 0;; ++number) {
    ThrowIfCancelled(cancel_flag);
    // The file goes into the directory examined at creation, or nowhere: a directory moved
    // away or replaced since then is not followed.
    struct stat now {};
    if (::stat(output.storage_directory_.c_str(), &now) != 0 ||
        now.st_dev != output.output_directory_status_.st_dev || now.st_ino != output.output_directory_status_.st_ino) {
      ThrowSystemError(SourceChanged, "The output directory changed during conversion", ESTALE, true);
    }
    const std::string candidate = Candidate(name, number);
    std::string final_path = output.storage_directory_ + "/" + candidate;

    const int error =
        MoveDataExclusively(output.temporary_directory_.Get(), output.output_directory_.Get(), candidate);
    if (error == 0) {
      // Both flushes are attempted; the first failure is kept for the caller, who must then not
      // delete the source, and keeps the record for the next start-up sweep.
      for (int fd : {output.data_file_.Get(), output.output_directory_.Get()}) {
        const int sync_error = SyncDescriptor(fd);
        if (sync_error != 0 && output.publish_sync_code_ == 0) output.publish_sync_code_ = MapErrno(sync_error);
      }
      return final_path;
    }
    if (error != EEXIST) ThrowSystemError(OutputWrite, "Cannot publish the completed NSP", error, true);
    if (!numbering_allowed) ThrowSystemError(OutputName, "The output file already exists", error, true);
    if (number == kLastNumberedCandidate) {
      ThrowSystemError(OutputName, "Cannot find an unused output file name", EEXIST, true);
    }
  }
}

}  // namespace zorva
