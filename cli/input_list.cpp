/*
 * Expands the command-line arguments into one ordered list of input items. Arguments that are not
 * folders go in as files, and folder arguments are walked by FolderWalk, which appends NSZ files,
 * empty-folder markers and unreadable-folder markers to the same vector. The walker keeps a set of
 * device and inode pairs across all arguments, so a folder reached twice, through a second
 * argument or a bind mount, is walked once. KeepFirstOfEachFile then drops repeated files while
 * folder items stay in place. Cancellation is checked before each argument and each folder entry,
 * so a cancelled run returns a shorter list.
 */
#include "cli/input_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <utility>

#include "base/conversion_error.h"
#include "base/directory_stream.h"
#include "base/posix_calls.h"
#include "base/unique_fd.h"
#include "conversion/nsz_folder.h"
#include "storage/paths.h"
#include "storage/same_file.h"

namespace zorva::cli {
namespace {

// A path that cannot be made absolute is kept as given, so the later conversion reports why that
// path fails.
std::string AbsoluteOrAsGiven(const std::string& path) {
  try {
    return MakeAbsolutePath(path);
  } catch (const ConversionError&) {
    return path;
  }
}

// For example ("Cannot open the folder", 13) gives "Cannot open the folder (errno 13)".
std::string SystemMessage(const char* what, int error_number) {
  return std::string(what) + " (errno " + std::to_string(error_number) + ")";
}

// Appends to the caller's vector through a reference. visited_ lives as long as the walker, one
// per ListInputs call, so it spans every folder argument.
class FolderWalk {
 public:
  FolderWalk(std::vector<InputItem>& items, bool recursive, const CancelFlag* cancel_flag)
      : items_(items), recursive_(recursive), cancel_flag_(cancel_flag) {}

  // One folder argument: its files, or why it gave none.
  void WalkArgument(const std::string& folder) {
    // O_DIRECTORY without O_NOFOLLOW follows a symbolic link given as the argument itself, so a
    // link to a folder on the command line is walked.
    UniqueFd fd(RetryOnEintr([&] { return ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
    if (!fd.IsOpen()) return Unreadable(folder, "Cannot open the folder", errno);
    // The item count before the walk tells whether this argument added anything. An
    // UnreadableFolder item for a subfolder counts, so FolderWithoutNsz is added only when nothing
    // at all was appended.
    const std::size_t first = items_.size();
    if (!Walk(std::move(fd), folder)) return;  // walked before: its files are listed already
    if (items_.size() == first) items_.push_back({InputItem::Kind::FolderWithoutNsz, folder, {}});
  }

 private:
  // False when the folder was walked before.
  bool Walk(UniqueFd fd, const std::string& folder) {
    struct stat status {};
    // Returns true after reporting, so the caller treats the reported folder as having contributed
    // an item.
    if (::fstat(fd.Get(), &status) != 0) {
      Unreadable(folder, "Cannot inspect the folder", errno);
      return true;
    }
    // Also ends the loops that bind mounts can make without any symbolic link.
    if (!visited_.emplace(status.st_dev, status.st_ino).second) return false;
    // fdopendir takes over the descriptor only on success. Releasing it afterwards lets UniqueFd
    // still close it when fdopendir fails.
    DirectoryStream stream(::fdopendir(fd.Get()));
    if (!stream.IsOpen()) {
      Unreadable(folder, "Cannot read the folder", errno);
      return true;
    }
    fd.Release();  // the stream owns it now
    std::vector<FolderEntry> entries;
    // On a partial read failure, the entries read so far are not visited; only the
    // UnreadableFolder item is added.
    if (!ReadVisibleEntries(stream.Get(), &entries)) {
      Unreadable(folder, "Cannot read the folder", errno);
      return true;
    }
    for (const FolderEntry& entry : entries) {
      if (IsCancelled(cancel_flag_)) return true;
      // Names are resolved against the open folder's descriptor, not its path, so a folder renamed
      // meanwhile is still the one being read.
      Visit(dirfd(stream.Get()), folder, entry);
    }
    return true;
  }

  void Visit(int folder_fd, const std::string& folder, const FolderEntry& entry) {
    unsigned char type = entry.type;
    // When d_type is not given, the entry is classified without following links. Anything that is
    // neither a folder nor a link goes on as a regular file to the name check.
    if (type == DT_UNKNOWN) {
      struct stat own {};
      // Gone meanwhile: nothing to list.
      if (::fstatat(folder_fd, entry.name.c_str(), &own, AT_SYMLINK_NOFOLLOW) != 0) return;
      type = S_ISDIR(own.st_mode) ? DT_DIR : S_ISLNK(own.st_mode) ? DT_LNK : DT_REG;
    }
    const std::string path = PathInFolder(folder, entry.name);
    if (type == DT_DIR) {
      // Without recursion a subfolder is skipped before the name check, so even a folder named
      // "x.nsz" is not listed.
      if (!recursive_) return;
      // O_NOFOLLOW: a folder swapped for a link since it was listed is not followed either.
      UniqueFd child(RetryOnEintr([&] {
        return ::openat(folder_fd, entry.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      }));
      if (!child.IsOpen()) return Unreadable(path, "Cannot open the folder", errno);
      // The result is ignored: a subfolder reached again simply adds nothing.
      Walk(std::move(child), path);
      return;
    }
    if (!IsNszName(entry.name)) return;
    if (type == DT_LNK) {
      struct stat target {};
      // A link is followed here (flags 0). A link to a folder is skipped, but a dangling link
      // fails fstatat and is still listed, so opening it reports the error.
      if (::fstatat(folder_fd, entry.name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode)) return;
    }
    items_.push_back({InputItem::Kind::File, path, {}});
  }

  void Unreadable(const std::string& folder, const char* what, int error_number) {
    items_.push_back({InputItem::Kind::UnreadableFolder, folder, SystemMessage(what, error_number)});
  }

  std::vector<InputItem>& items_;
  bool recursive_;
  const CancelFlag* cancel_flag_;
  std::set<std::pair<dev_t, ino_t>> visited_;
};

// stat follows links, so a link to a folder counts as a folder. A path that cannot be inspected is
// treated as a file, and its conversion reports the error.
bool IsFolder(const std::string& path) {
  struct stat status {};
  return !path.empty() && ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Keeps each file's first place only, as DistinctFiles decides: it lists the first of each file
// in order, so walking both lists together finds them.
std::vector<InputItem> KeepFirstOfEachFile(std::vector<InputItem> items) {
  std::vector<std::string> files;
  for (const InputItem& item : items) {
    if (item.kind == InputItem::Kind::File) files.push_back(item.path);
  }
  const std::vector<std::string> distinct = DistinctFiles(files);
  std::vector<InputItem> kept;
  std::size_t next = 0;
  for (InputItem& item : items) {
    if (item.kind == InputItem::Kind::File) {
      // Example: items [a, F, b, a2], where a2 is the same file as a and F is a folder item, give
      // distinct [A, B]. a matches A (next 1), F is kept, b matches B (next 2), and a2 finds next
      // at the end and is dropped.
      if (next == distinct.size() || AbsoluteOrAsGiven(item.path) != distinct[next]) continue;
      // Kept files take the form DistinctFiles returned, not the argument's spelling.
      item.path = distinct[next++];
    }
    kept.push_back(std::move(item));
  }
  return kept;
}

}  // namespace

std::vector<InputItem> ListInputs(const std::vector<std::string>& arguments, bool recursive,
                                  const CancelFlag* cancel_flag) {
  std::vector<InputItem> items;
  FolderWalk walk(items, recursive, cancel_flag);
  for (const std::string& argument : arguments) {
    // Checked before each argument; items gathered so far still go through deduplication.
    if (IsCancelled(cancel_flag)) break;
    if (IsFolder(argument)) {
      // The folder is made absolute first, so every path built beneath it is absolute too.
      walk.WalkArgument(AbsoluteOrAsGiven(argument));
    } else {
      // Non-folder arguments are kept as given here and made absolute only for the comparison in
      // KeepFirstOfEachFile.
      items.push_back({InputItem::Kind::File, argument, {}});
    }
  }
  return KeepFirstOfEachFile(std::move(items));
}

}  // namespace zorva::cli
