#include "storage/publish.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2, RENAME_NOREPLACE
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/conversion_error.h"
#include "base/posix_calls.h"
#include "base/unique_fd.h"
#include "storage/output_names.h"
#include "storage/paths.h"
#include "storage/recovery_record.h"

namespace zorva {
namespace {

// How this folder takes a new name, best first. Each one is tried once; a file system that
// does not support one is not asked again for the next number.
enum class Method { ExclusiveRename, Link, ClaimAndReplace };

struct Places {
  int temporary_directory;
  int output_directory;
  const struct stat& data;  // the data file as created
  TemporaryOutput& output;  // whose record tells the start-up sweep about a claim
};

bool SameIdentity(const struct stat& a, const struct stat& b) noexcept {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Kernels and file systems without RENAME_NOREPLACE (FUSE drivers among them) say so this way.
bool RenameUnsupported(int error) noexcept { return error == EINVAL || error == EOPNOTSUPP || error == ENOSYS; }

// File systems without hard links (the FAT family) answer EPERM.
bool LinkUnsupported(int error) noexcept { return error == EPERM || error == EOPNOTSUPP || error == ENOSYS; }

// Exactly the empty file this step created, untouched since.
bool IsUntouchedClaim(const struct stat& now, const struct stat& claimed) noexcept {
  return S_ISREG(now.st_mode) && SameIdentity(now, claimed) && now.st_size == 0 && now.st_nlink == 1;
}

// Notes in the record that the claim is given up, then removes the empty claim at `target` if it
// is still exactly the one made (`claimed`). In this order a kill in between leaves an empty file
// the record no longer names, rather than a record naming a name that anyone may take next.
void GiveUpClaim(const Places& places, const char* target, const struct stat& claimed) {
  places.output.RecordClaim(target, nullptr);
  struct stat named {};
  if (::fstatat(places.output_directory, target, &named, AT_SYMLINK_NOFOLLOW) == 0 && IsUntouchedClaim(named, claimed)) {
    ::unlinkat(places.output_directory, target, 0);
  }
}

// Takes `candidate` by creating it exclusively (empty, 0600), then moves "data" over it with a
// plain rename, which replaces: allowed only because what it replaces is the claim just made,
// checked right before. The record names the claim, by identity, before anything else happens
// to it, so that the start-up sweep can remove it if a kill comes before the rename. Returns 0 or
// an errno; EEXIST also when the claim stopped being ours.
int ClaimAndReplace(const Places& places, const std::string& candidate) {
  const int directory = places.output_directory;
  const char* target = candidate.c_str();
  UniqueFd claim(OpenAtRetrying(directory, target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!claim.IsOpen()) return errno;
  struct stat claimed {};
  if (::fstat(claim.Get(), &claimed) != 0) {
    const int error = errno;
    claim.Reset();
    // Without its identity the claim is removed by name, as the empty regular file it must be:
    // only an empty file put in its place within these microseconds could be hit instead.
    struct stat named {};
    if (::fstatat(directory, target, &named, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(named.st_mode) &&
        named.st_size == 0 && named.st_nlink == 1) {
      ::unlinkat(directory, target, 0);
    }
    return error;
  }
  if (const int error = places.output.RecordClaim(candidate, &claimed); error != 0) {
    claim.Reset();
    GiveUpClaim(places, target, claimed);
    return error;
  }
  // Closed before it is replaced: a FUSE driver keeps a replaced file that is still open as a
  // hidden file beside the NSP.
  claim.Reset();

  struct stat named {};
  const bool present = ::fstatat(directory, target, &named, AT_SYMLINK_NOFOLLOW) == 0;
  if (!present && errno != ENOENT) {
    const int error = errno;
    GiveUpClaim(places, target, claimed);
    return error;
  }
  if (!present || !IsUntouchedClaim(named, claimed)) {
    // Gone or changed: whatever holds the name now is not ours to replace, nor to leave to the sweep.
    places.output.RecordClaim(target, nullptr);
    return EEXIST;
  }
  if (RetryOnEintr([&] { return ::renameat2(places.temporary_directory, kDataFileName, directory, target, 0); }) != 0) {
    const int error = errno;
    GiveUpClaim(places, target, claimed);
    return error;
  }
  // The rename cannot tell what it replaced: the name is published only if it holds our file.
  // A check that cannot be made disproves nothing: the rename itself gave our file the name.
  if (::fstatat(directory, target, &named, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? ESTALE : 0;
  return SameIdentity(named, places.data) ? 0 : ESTALE;
}

// Moves "data" to `candidate` without ever replacing anything that is not ours; returns 0 or
// the errno. After a hard link "data" stays a second name until the temporary directory goes.
int MoveDataExclusively(const Places& places, const std::string& candidate, Method& method) {
  const char* target = candidate.c_str();
  if (method == Method::ExclusiveRename) {
    if (RetryOnEintr([&] {
          return ::renameat2(places.temporary_directory, kDataFileName, places.output_directory, target,
                             RENAME_NOREPLACE);
        }) == 0) {
      return 0;
    }
    if (!RenameUnsupported(errno)) return errno;
    method = Method::Link;
  }
  if (method == Method::Link) {
    if (RetryOnEintr([&] {
          return ::linkat(places.temporary_directory, kDataFileName, places.output_directory, target, 0);
        }) == 0) {
      return 0;
    }
    if (!LinkUnsupported(errno)) return errno;
    method = Method::ClaimAndReplace;
  }
  return ClaimAndReplace(places, candidate);
}

}  // namespace

std::string PublishTemporaryOutput(TemporaryOutput& output, const std::string& output_path,
                                    bool numbering_allowed, const CancelFlag* cancel_flag) {
  ThrowIfCancelled(cancel_flag);
  // The NSP gets the mode any new file of the user's gets in this folder. Set before the flush
  // below, so the mode is as durable as the content.
  RetryOnEintr([&] { return ::fchmod(output.data_file_.Get(), output.new_file_mode_); });
  // The content is on stable storage before any name points to it.
  if (const int error = SyncDescriptor(output.data_file_.Get()); error != 0) {
    ThrowSystemError(OutputWrite, "Cannot flush the completed NSP", error, true);
  }
  const std::string file_name = FileNameOf(MakeAbsolutePath(output_path));
  const Places places{output.temporary_directory_.Get(), output.output_directory_.Get(), output.data_file_status_,
                      output};
  Method method = Method::ExclusiveRename;

  for (unsigned number = 0;; ++number) {
    ThrowIfCancelled(cancel_flag);
    // The file goes into the directory examined at creation, or nowhere: a directory moved
    // away or replaced since then is not followed.
    struct stat now {};
    if (::stat(output.storage_directory_.c_str(), &now) != 0 ||
        now.st_dev != output.output_directory_status_.st_dev || now.st_ino != output.output_directory_status_.st_ino) {
      ThrowSystemError(SourceChanged, "The output directory changed during conversion", ESTALE, true);
    }
    const std::string candidate = CandidateName(file_name, number);
    std::string final_path = output.storage_directory_ + "/" + candidate;

    const int error = MoveDataExclusively(places, candidate, method);
    if (error == 0) {
      // Both flushes are attempted; the first failure is kept for the caller, who must then not
      // delete the source, and keeps the record for the next start-up sweep.
      for (int fd : {output.data_file_.Get(), output.output_directory_.Get()}) {
        const int sync_error = SyncDescriptor(fd);
        if (sync_error != 0 && output.publish_sync_code_ == 0) output.publish_sync_code_ = MapErrno(sync_error);
      }
      // Closed before the handle removes "data" (still a name of the NSP after a hard link): a
      // FUSE driver turns an unlinked file that is open into a hidden file.
      output.data_file_.Reset();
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
