#include "storage/recovery_sweep.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/directory_stream.h"
#include "base/posix_calls.h"
#include "base/unique_fd.h"
#include "storage/paths.h"
#include "storage/recovery_directory.h"
#include "storage/recovery_record.h"
#include "storage/rename_without_replacing.h"

namespace zorva {
namespace {

using Clock = std::chrono::steady_clock;

// ---- Work that may never come back ---------------------------------------------------------

// Work on its own thread that its starter may stop waiting for. A call into a hung mount may
// never return, so the work owns (through its captures) everything it touches: once nobody waits
// for it, it may outlive every caller.
class DetachedWork {
 public:
  // Starts `work`; throws std::system_error when no thread can be had.
  explicit DetachedWork(std::function<void()> work) : completion_(std::make_shared<Completion>()) {
    thread_ = std::thread([completion = completion_, work = std::move(work)]() mutable {
      try {
        work();
      } catch (...) {
        // No recovery directory, or an allocation failure: what is left waits for a later start.
      }
      // What the work owned (a record's descriptor, and with it its lock) is released before it
      // counts as finished: a sweep that starts right after must not find the record locked.
      work = nullptr;
      {
        const std::lock_guard<std::mutex> lock(completion->mutex);
        completion->finished = true;
      }
      completion->signal.notify_all();
    });
  }

  DetachedWork(DetachedWork&&) noexcept = default;
  DetachedWork& operator=(DetachedWork&&) = delete;

  // Finished work is joined, so that no thread of the sweep is still winding down when its caller
  // goes on (a fork then, say, must not copy a thread in the middle of freeing memory); only work
  // that has not come back is left running on its own.
  ~DetachedWork() {
    if (!thread_.joinable()) return;
    if (Finished()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  // Whether the work has finished by `give_up`.
  bool WaitUntil(Clock::time_point give_up) const {
    std::unique_lock<std::mutex> lock(completion_->mutex);
    return completion_->signal.wait_until(lock, give_up, [&] { return completion_->finished; });
  }

 private:
  struct Completion {
    std::mutex mutex;
    std::condition_variable signal;
    bool finished = false;
  };

  bool Finished() const {
    const std::lock_guard<std::mutex> lock(completion_->mutex);
    return completion_->finished;
  }

  std::shared_ptr<Completion> completion_;
  std::thread thread_;
};

// The entries of an open directory through a stream of its own; closed when the stream goes.
DirectoryStream StreamOf(int directory) {
  UniqueFd duplicate(RetryOnEintr([&] { return ::fcntl(directory, F_DUPFD_CLOEXEC, 0); }));
  if (!duplicate.IsOpen()) return DirectoryStream();
  DirectoryStream stream(::fdopendir(duplicate.Get()));
  if (stream.IsOpen()) duplicate.Release();  // now owned by the stream
  return stream;
}

// ---- What a volume can say about who made a folder -------------------------------------------

// statfs types of the formats that store no Unix owner or mode (the driver shows the mount's
// uid=, gid= and umask= on everything), and FUSE, which runs such drivers among others.
constexpr std::uint64_t kFuseType = 0x65735546;
constexpr std::uint64_t kOwnerlessTypes[] = {
    0x4d44,      // FAT (vfat, msdos)
    0x2011BAB0,  // exFAT
    0x5346544e,  // NTFS (ntfs)
    0x7366746e,  // NTFS (ntfs3)
    0xFF534D42,  // CIFS
    0xFE534D42,  // SMB2
    0x517B,      // SMB
    kFuseType,
};

struct Volume {
  // Owners, modes and inode numbers are the file system's own: a folder of ours belongs to the
  // effective user with mode 0700, and keeps its inode number while the volume stays mounted.
  bool keeps_owners = true;
  // The driver renames a file that is unlinked while still open to ".fuse_hidden<16 hex>".
  bool fuse = false;
};

// The statfs type of the volume `fd` is on; nothing when it cannot be asked.
std::optional<std::uint64_t> VolumeTypeOf(int fd) {
  struct statfs info {};
  if (::fstatfs(fd, &info) != 0) return std::nullopt;
  return static_cast<std::uint64_t>(info.f_type);
}

bool IsOwnerlessFormat(std::uint64_t type) {
  return std::find(std::begin(kOwnerlessTypes), std::end(kOwnerlessTypes), type) != std::end(kOwnerlessTypes);
}

Volume VolumeOf(int folder, const struct stat& folder_status, const struct stat& parent_status) {
  Volume volume;
  const std::optional<std::uint64_t> type = VolumeTypeOf(folder);
  if (!type) return volume;  // unknown: the strict rules hold
  volume.fuse = *type == kFuseType;
  const bool ownerless_format = IsOwnerlessFormat(*type);
  // Such a mount shows one owner and one mode on every folder, ours made 0700 included. A folder
  // that differs from its parent there (a FUSE volume that does store owners) is judged strictly.
  const bool uniform = folder_status.st_uid == parent_status.st_uid && folder_status.st_gid == parent_status.st_gid &&
                       (folder_status.st_mode & 07777) == (parent_status.st_mode & 07777);
  volume.keeps_owners = !(ownerless_format && uniform);
  return volume;
}

bool IsFuseHiddenName(std::string_view name) noexcept {
  constexpr std::string_view kPrefix = ".fuse_hidden";
  if (name.size() != kPrefix.size() + 16 || name.substr(0, kPrefix.size()) != kPrefix) return false;
  return std::all_of(name.begin() + kPrefix.size(), name.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---- Recognising a leftover ------------------------------------------------------------------
//
// A temporary directory is the record's own when it sits at exactly the recorded path (opened
// without following a link), so its name carries the record's 128 random bits, and has the shape
// only a conversion gives it: a directory holding the data file "data" (a regular file) and
// nothing else, or nothing at all. Then, where the volume keeps owners and modes, it must be the
// effective user's with no group or other bits, and where the recorded identity can still match
// (the same device as recorded, not a reservation) the directory and the data file must be the
// recorded inodes.
//
// After a replug the device number is new, and a reservation records none: the name, the path
// and the shape decide. On a volume that stores no owners the owner and mode decide nothing
// either. Why that is safe: the record that carries the name lives in a 0700 directory of the
// user. The name is visible in a listing of the output folder, so anyone who may write there
// could make a folder of that name and shape; but the sweep only ever unlinks the name "data"
// (and the driver's hidden files) inside the folder it opened, never follows a link, and removes
// the folder itself with rmdir, which takes only an empty one. Such a folder and its files are
// then exactly what that writer could have removed themselves; nothing of anybody else's can be
// reached. On a volume without owners every user with write access has the same rights anyway,
// and with umask=022 that is the mounting user alone.
//
// A ".fuse_hidden" file is the driver's new name for a file of this folder that was unlinked
// while still open: the driver deletes it when the last descriptor closes, and one stays only
// when the driver stopped first (the card pulled out). Its content has already been deleted from
// every name, so removing it finishes a deletion somebody already made. It is accepted only on a
// FUSE volume, only as a regular file with the driver's exact name shape, and only beside
// nothing but "data"; its identity cannot be checked, which is why nothing else is tolerated.

enum class Outcome {
  Resolved,  // nothing is left for the record to protect
  Present,   // something is at the recorded path that cannot be proven to be the leftover
  NotFound,  // the path, or its folder, cannot be reached, and nothing proves the leftover gone
};

constexpr std::size_t kMaxFolderEntries = 4;

// The names in the folder ("." and ".." left out); nothing when it cannot be read or holds
// more than a leftover ever does.
std::optional<std::vector<std::string>> EntriesOf(int folder) {
  const DirectoryStream stream = StreamOf(folder);
  if (!stream.IsOpen()) return std::nullopt;
  std::vector<std::string> names;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(stream.Get());
    if (entry == nullptr) break;
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (names.size() == kMaxFolderEntries) return std::nullopt;
    names.emplace_back(name);
  }
  if (errno != 0) return std::nullopt;
  return names;
}

struct Leftover {
  const RecoveryRecord& record;
  Volume volume;
  bool identity_usable;  // the recorded inodes must match
};

// Whether an entry of the folder (seen without following a link) is one a conversion leaves.
bool IsOwnEntry(const std::string& name, const struct stat& status, const Leftover& leftover) {
  const bool data = name == kDataFileName;
  if (!data && !(leftover.volume.fuse && IsFuseHiddenName(name))) return false;
  if (!S_ISREG(status.st_mode)) return false;
  if (leftover.volume.keeps_owners && status.st_uid != ::geteuid()) return false;
  return !data || !leftover.identity_usable ||
         (status.st_dev == leftover.record.data_device && status.st_ino == leftover.record.data_inode);
}

// The data file may be gone (already published); if present it must be the recorded file.
bool RemoveRecordedData(int folder, const Leftover& leftover) {
  struct stat status {};
  if (::fstatat(folder, kDataFileName, &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  return IsOwnEntry(kDataFileName, status, leftover) && ::unlinkat(folder, kDataFileName, 0) == 0;
}

// Without identity only the shape proves the folder: every entry is judged before the first one
// goes, so a folder with anything foreign inside stays whole.
bool RemoveByShape(int folder, const Leftover& leftover) {
  const std::optional<std::vector<std::string>> entries = EntriesOf(folder);
  if (!entries) return false;
  for (const std::string& entry : *entries) {
    struct stat status {};
    if (::fstatat(folder, entry.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0 || !IsOwnEntry(entry, status, leftover)) {
      return false;
    }
  }
  for (const std::string& entry : *entries) {
    if (::unlinkat(folder, entry.c_str(), 0) != 0) return false;
  }
  return true;
}

// The name is free. Only the recorded file system can vouch that the leftover is gone: a parent
// now on another device may be the empty mount point of a volume that still holds it, and a
// reservation of an older version names no device at all (zero is no device: anonymous device
// numbers start at one).
Outcome NameIsFree(const RecoveryRecord& record, const struct stat& parent_status) {
  return record.directory_device != 0 && parent_status.st_dev == record.directory_device ? Outcome::Resolved
                                                                                          : Outcome::NotFound;
}

// The folder of the recorded path, opened as it stands; a symbolic link put in its place is
// not followed, so nothing is ever found through one.
UniqueFd OpenParent(const RecoveryRecord& record, struct stat& status) {
  UniqueFd parent(OpenDirectoryNoFollow(AT_FDCWD, ParentDirectoryOf(record.path).c_str()));
  if (parent.IsOpen() && ::fstat(parent.Get(), &status) != 0) parent.Reset();
  return parent;
}

// The empty file a conversion made to claim its final name, left by a kill before our data file
// replaced it. Returns whether nothing of ours is left under that name. Only an empty regular file
// with one link can be the claim (the NSP that replaced it never is empty), and where inode numbers
// last it must be the recorded one. Where they cannot match (another device after a replug, a
// volume whose driver makes them up per mount) the exact recorded name, the emptiness and the
// record's word that this claim was made and not given up decide: the record is rewritten before
// the claim is touched again, so nothing that took the name after us is ever named there.
bool RemoveOwnClaim(int parent, const struct stat& parent_status, const RecoveryRecord& record) {
  if (record.claim_device == 0) return true;  // no claim made, or given up
  struct stat status {};
  if (::fstatat(parent, record.claim_name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT;
  if (!S_ISREG(status.st_mode) || status.st_size != 0 || status.st_nlink != 1) return true;
  const std::optional<std::uint64_t> type = VolumeTypeOf(parent);
  const bool keeps_owners = !type || !IsOwnerlessFormat(*type);
  if (keeps_owners && status.st_uid != ::geteuid()) return true;
  if (keeps_owners && parent_status.st_dev == record.claim_device &&
      (status.st_dev != record.claim_device || status.st_ino != record.claim_inode)) {
    return true;  // somebody else's empty file
  }
  return ::unlinkat(parent, record.claim_name.c_str(), 0) == 0 && SyncDescriptor(parent) == 0;
}

Outcome ResolveTemporaryDirectory(const RecoveryRecord& record) {
  struct stat parent_status {};
  const UniqueFd parent = OpenParent(record, parent_status);
  if (!parent.IsOpen()) return Outcome::NotFound;
  // First, so that a record whose directory is already gone still finds it.
  if (!RemoveOwnClaim(parent.Get(), parent_status, record)) return Outcome::Present;
  const std::string name = FileNameOf(record.path);
  const UniqueFd folder(OpenDirectoryNoFollow(parent.Get(), name.c_str()));
  if (!folder.IsOpen()) return errno == ENOENT ? NameIsFree(record, parent_status) : Outcome::Present;

  struct stat status {};
  if (::fstat(folder.Get(), &status) != 0 || !S_ISDIR(status.st_mode)) return Outcome::Present;
  const Volume volume = VolumeOf(folder.Get(), status, parent_status);
  if (volume.keeps_owners && (status.st_uid != ::geteuid() || (status.st_mode & 0077) != 0)) return Outcome::Present;
  // Inode numbers mean nothing on a volume that keeps no owners either: its drivers make them up
  // per mount.
  const Leftover leftover{record, volume,
                          volume.keeps_owners && !IsReservation(record) && status.st_dev == record.directory_device};
  if (leftover.identity_usable && status.st_ino != record.directory_inode) return Outcome::Present;

  if (leftover.identity_usable) {
    // The recorded inodes prove the data file as well: it goes (freeing its space) whatever else
    // the folder holds; the folder itself only once it is empty.
    if (!RemoveRecordedData(folder.Get(), leftover)) return Outcome::Present;
  } else if (!RemoveByShape(folder.Get(), leftover)) {
    return Outcome::Present;
  }
  // Fails when anything else appeared meanwhile; such a directory is not ours to empty.
  if (::unlinkat(parent.Get(), name.c_str(), AT_REMOVEDIR) != 0) return Outcome::Present;
  // The removal is durable before the record that would find it again goes.
  return SyncDescriptor(parent.Get()) == 0 ? Outcome::Resolved : Outcome::Present;
}

// A source moved to its private name by a removal that was interrupted before the unlink. It
// goes only as the converted file itself: the recorded device and inode, on a volume whose inode
// numbers last (the drivers of volumes without owners make them up per mount, so there a match
// proves nothing). Anything else at the private name may be the converted source after a replug,
// or a file that took the source's name just before the move (a download finishing): deleting it
// could lose somebody's only copy, and leaving it hidden under a dot-name loses it just as well.
// So it gets the recorded name back, when that is free, as removal itself does when it refuses:
// the worst outcome is a converted source that stays beside its NSP. A taken name keeps it where
// it is, with its record.
Outcome ResolveRemoval(const RecoveryRecord& record) {
  struct stat parent_status {};
  const UniqueFd parent = OpenParent(record, parent_status);
  if (!parent.IsOpen()) return Outcome::NotFound;
  const std::string name = FileNameOf(record.path);
  struct stat status {};
  if (::fstatat(parent.Get(), name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? NameIsFree(record, parent_status) : Outcome::Present;
  }
  if (!S_ISREG(status.st_mode)) return Outcome::Present;
  const std::optional<std::uint64_t> type = VolumeTypeOf(parent.Get());
  const bool converted_file = type && !IsOwnerlessFormat(*type) && status.st_dev == record.data_device &&
                              status.st_ino == record.data_inode;
  if (converted_file) {
    if (::unlinkat(parent.Get(), name.c_str(), 0) != 0) return Outcome::Present;
  } else if (record.original_name.empty() ||  // a record of an older version names no name
             RenameWithoutReplacing(parent.Get(), name.c_str(), record.original_name.c_str()) != 0) {
    return Outcome::Present;
  }
  // The removal, or the name given back, is durable before the record that would find it again goes.
  return SyncDescriptor(parent.Get()) == 0 ? Outcome::Resolved : Outcome::Present;
}

// ---- One record --------------------------------------------------------------------------

bool OlderThanTheUnreachableAge(const struct stat& record_status) {
  timespec now {};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0) return false;
  const auto age = std::chrono::seconds(now.tv_sec - record_status.st_mtim.tv_sec);
  return age > kSweepUnreachableRecordAge;
}

// Everything the work on one record touches, owned by that work.
struct RecordWork {
  UniqueFd recovery_directory;  // a duplicate of the sweep's
  UniqueFd record;              // holds the record's lock until the work ends
  std::string record_name;
  RecoveryRecord content;
  bool expired = false;
  std::atomic<bool> acted{false};

  void Run() {
    const Outcome outcome =
        NamesRemoval(content) ? ResolveRemoval(content) : ResolveTemporaryDirectory(content);
    // A leftover not found for months is on a volume that is not coming back, or already gone
    // in a way no device number could prove: the record goes, so such records cannot pile up.
    if (outcome == Outcome::Resolved || (outcome == Outcome::NotFound && expired)) {
      if (::unlinkat(recovery_directory.Get(), record_name.c_str(), 0) == 0) acted = true;
    }
  }
};

// An empty record that nobody holds locked: its maker was killed between creating and writing
// it. Every maker writes its record completely before anything it names exists (a conversion its
// reservation before the temporary directory, a removal its record before the source moves), so
// it protects nothing. A maker still running that has not locked it yet finds it gone (or locked)
// and takes another name. Only the file locked here, under its name, and only the user's own.
bool IsUnwrittenRecord(int recovery_directory, const char* record_name, const struct stat& record_status) {
  if (!S_ISREG(record_status.st_mode) || record_status.st_size != 0 || record_status.st_nlink != 1 ||
      record_status.st_uid != ::geteuid()) {
    return false;
  }
  struct stat named {};
  return ::fstatat(recovery_directory, record_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         named.st_dev == record_status.st_dev && named.st_ino == record_status.st_ino;
}

// Returns whether the sweep acted on the record: resolved it, or went on while its work was still
// running (that work is then added to `unfinished`).
bool HandleRecord(int recovery_directory, const char* record_name, Clock::time_point give_up,
                  std::vector<DetachedWork>& unfinished) {
  auto work = std::make_shared<RecordWork>();
  work->record.Reset(OpenAtRetrying(recovery_directory, record_name, O_RDWR | O_NOFOLLOW | O_CLOEXEC));
  if (!work->record.IsOpen()) return false;
  const int record = work->record.Get();
  if (RetryOnEintr([&] { return ::flock(record, LOCK_EX | LOCK_NB); }) != 0) return false;  // a conversion owns it
  struct stat record_status {};
  if (::fstat(record, &record_status) != 0) return false;
  if (IsUnwrittenRecord(recovery_directory, record_name, record_status)) {
    return ::unlinkat(recovery_directory, record_name, 0) == 0;
  }
  std::optional<RecoveryRecord> content = ReadRecoveryRecord(record, record_name);
  if (!content) return false;
  work->recovery_directory.Reset(RetryOnEintr([&] { return ::fcntl(recovery_directory, F_DUPFD_CLOEXEC, 0); }));
  if (!work->recovery_directory.IsOpen()) return false;
  work->record_name = record_name;
  work->content = std::move(*content);
  work->expired = OlderThanTheUnreachableAge(record_status);
  DetachedWork running([work] { work->Run(); });
  if (running.WaitUntil(give_up)) return work->acted;
  unfinished.push_back(std::move(running));
  return true;
}

// ---- The walk ----------------------------------------------------------------------------

struct Sweep {
  sweep_internal::SweepLimits limits;
  Clock::time_point give_up;         // when the caller stops waiting
  std::atomic<bool> abandoned{false};  // set then: no record is started any more

  void Run() {
    const Clock::time_point deadline = limits.now() + limits.time_budget;
    const UniqueFd recovery = OpenRecoveryDirectory(false);  // start-up never creates it
    const DirectoryStream stream = StreamOf(recovery.Get());
    if (!stream.IsOpen()) return;

    // A record whose work outlasts its share of the time is left running so that a hung volume
    // cannot starve the records after it; before the end, it gets the rest of the budget.
    std::vector<DetachedWork> unfinished;
    if (limits.now() < deadline) {
      std::size_t entries = 0;
      std::size_t records = 0;
      while (entries < limits.max_entries && records < limits.max_records && !abandoned) {
        const dirent* entry = ::readdir(stream.Get());
        if (entry == nullptr) break;
        ++entries;
        if (IsRecordFileName(entry->d_name)) {
          try {
            const Clock::time_point record_give_up = std::min(Clock::now() + limits.record_time_budget, give_up);
            if (HandleRecord(recovery.Get(), entry->d_name, record_give_up, unfinished)) ++records;
          } catch (...) {
            // An allocation failure, or no thread to be had, only ends this item.
          }
        }
        if (limits.now() >= deadline) break;
      }
    }
    for (const DetachedWork& work : unfinished) work.WaitUntil(give_up);
    // Makes the record removals durable; a failure just means they may be redone next time.
    SyncDescriptor(recovery.Get());
  }
};

}  // namespace

void sweep_internal::SweepRecoveryLeftovers(const SweepLimits& limits) noexcept {
  if (limits.time_budget <= std::chrono::nanoseconds::zero()) return;  // a budget already spent starts nothing
  try {
    const auto sweep = std::make_shared<Sweep>();
    sweep->limits = limits;
    sweep->give_up = Clock::now() + limits.time_budget;
    DetachedWork([sweep] { sweep->Run(); }).WaitUntil(sweep->give_up);
    sweep->abandoned = true;
  } catch (...) {
    // No thread to be had: nothing is swept this time.
  }
}

void SweepRecoveryLeftovers() noexcept { sweep_internal::SweepRecoveryLeftovers(sweep_internal::SweepLimits{}); }

}  // namespace zorva
