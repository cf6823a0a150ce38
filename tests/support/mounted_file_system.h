// A real file system in a small image on a loop device, mounted the way a desktop automounter
// mounts a card or a drive for its user: kernel file systems (ext4, xfs, btrfs) with the root of
// the mount given to the user; FUSE drivers (exFAT, FAT32, NTFS) with uid=, gid= and umask=022.
// It can be unplugged and plugged back in on another loop device, so a test sees what a user
// who re-inserts a card sees: the same files under the same path on another device.
#pragma once

#include <sys/types.h>

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>

namespace zorva::test {

enum class FileSystemKind { Ext4, Xfs, Btrfs, Exfat, Fat32, Ntfs };

// "ext4", "xfs", "btrfs", "exfat", "fat32", "ntfs": usable in test names.
const char* FileSystemName(FileSystemKind kind);
// For test messages.
void PrintTo(FileSystemKind kind, std::ostream* out);

struct MountUser {
  uid_t uid;
  gid_t gid;
};

class MountedFileSystem {
 public:
  // Makes the image under /var/tmp, attaches it and mounts it. Returns nothing and sets `reason`
  // when this machine cannot: not root, no loop or FUSE device, a tool missing, or a tool that
  // failed (its output is in the reason).
  static std::optional<MountedFileSystem> Create(FileSystemKind kind, MountUser user, std::string* reason);

  // Unmounts (lazily when it must), detaches the loop device and removes the image.
  ~MountedFileSystem();
  MountedFileSystem(MountedFileSystem&&) noexcept;
  MountedFileSystem& operator=(MountedFileSystem&&) noexcept;
  MountedFileSystem(const MountedFileSystem&) = delete;
  MountedFileSystem& operator=(const MountedFileSystem&) = delete;

  FileSystemKind kind() const;
  // The mount point; the same path after a remount, as an automounter names a volume by its label.
  const std::string& path() const;
  // "/dev/loopN" while attached, empty while unplugged.
  const std::string& device() const;
  // The FUSE driver serving the mount (the process holding the device), or -1 for a kernel file
  // system or when none is found. Stopping it with SIGSTOP makes every call into the mount hang.
  pid_t DriverProcess() const;

  // Unplugs: unmounts, waits until the driver has let go of the device, detaches it. Returns an
  // empty string, or what failed.
  std::string Unmount();
  // Plugs back in: attaches the image to a loop device other than the last one and mounts it
  // with the same options; the mounted root then has another device number, which is checked.
  // Returns an empty string, or what failed.
  std::string Remount();

 private:
  struct State;
  explicit MountedFileSystem(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The FUSE driver of a mount stopped with SIGSTOP for the life of the object, continued with
// SIGCONT when it ends, so the mount can still be taken down. Every call into the mount waits
// while it is stopped, as on a hung network share. A guardian process continues the driver
// should the test process die first.
class StoppedDriver {
 public:
  explicit StoppedDriver(const MountedFileSystem& mounted);
  ~StoppedDriver();
  StoppedDriver(const StoppedDriver&) = delete;
  StoppedDriver& operator=(const StoppedDriver&) = delete;
  // False for a kernel file system, or when the driver was not found or not stopped.
  bool stopped() const { return stopped_; }
  // Lets the driver go on early: a program blocked on the volume cannot be reaped before that.
  void Continue();

 private:
  pid_t driver_ = -1;
  pid_t guardian_ = -1;
  int guardian_pipe_ = -1;  // the guardian continues the driver when this closes
  bool stopped_ = false;
};

}  // namespace zorva::test
