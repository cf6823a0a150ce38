#include "tests/support/mounted_file_system.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "base/directory_stream.h"
#include "base/unique_fd.h"
#include "tests/support/subprocess.h"

namespace zorva::test {
namespace {

using Clock = std::chrono::steady_clock;

struct KindTraits {
  const char* name;
  const char* mkfs;     // makes the file system in the image file
  const char* mounter;  // "mount" for a kernel file system, else the FUSE driver
  const char* package;  // the Debian package that has both, for the skip reason
  std::uint64_t image_mib;  // at least what the mkfs accepts; room for a conversion of some MiB
  bool fuse;
};

// xfs refuses less than 300 MB; btrfs accepts 109 MiB but keeps so much for its metadata that
// 256 MiB are needed for the room the others have in 128 MiB.
KindTraits TraitsOf(FileSystemKind kind) {
  switch (kind) {
    case FileSystemKind::Ext4: return {"ext4", "mkfs.ext4", "mount", "e2fsprogs", 128, false};
    case FileSystemKind::Xfs: return {"xfs", "mkfs.xfs", "mount", "xfsprogs", 300, false};
    case FileSystemKind::Btrfs: return {"btrfs", "mkfs.btrfs", "mount", "btrfs-progs", 256, false};
    case FileSystemKind::Exfat: return {"exfat", "mkfs.exfat", "mount.exfat-fuse", "exfatprogs, exfat-fuse", 128, true};
    case FileSystemKind::Fat32: return {"fat32", "mkfs.vfat", "fusefat", "dosfstools, fusefat", 128, true};
    case FileSystemKind::Ntfs: return {"ntfs", "mkntfs", "ntfs-3g", "ntfs-3g", 128, true};
  }
  return {"?", "", "", "", 0, false};
}

// Root's tools live in sbin, which a test's PATH may lack.
std::string FindTool(const std::string& name) {
  std::string found = test::FindOnPath(name);
  for (const char* directory : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    if (!found.empty()) break;
    if (::access((directory + name).c_str(), X_OK) == 0) found = directory + name;
  }
  return found;
}

std::string Trimmed(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
  return text;
}

// Runs a tool and returns its standard output, or sets `error` to the command line and what it said.
std::string Run(const std::vector<std::string>& arguments, std::string* error) {
  const test::ProcessResult result = test::RunProcess(arguments, {{"LC_ALL", "C"}});
  if (result.exit_status == 0) return result.standard_output;
  std::string command;
  for (const std::string& argument : arguments) command += (command.empty() ? "" : " ") + argument;
  *error = command + " failed with exit status " + std::to_string(result.exit_status) + ": " +
           Trimmed(result.standard_error + result.standard_output);
  return "";
}

// The process that has `device` open, or -1: a FUSE driver keeps writing after umount returns
// until it closes the device, and the image is only complete once it has.
pid_t DeviceHolder(const std::string& device) {
  DirectoryStream processes(::opendir("/proc"));
  if (!processes.IsOpen()) return -1;
  while (const dirent* process = ::readdir(processes.Get())) {
    if (process->d_name[0] < '0' || process->d_name[0] > '9') continue;
    const std::string fd_directory = std::string("/proc/") + process->d_name + "/fd";
    DirectoryStream descriptors(::opendir(fd_directory.c_str()));
    if (!descriptors.IsOpen()) continue;
    while (const dirent* descriptor = ::readdir(descriptors.Get())) {
      char target[256];
      const std::string link = fd_directory + "/" + descriptor->d_name;
      const ssize_t length = ::readlink(link.c_str(), target, sizeof target - 1);
      if (length > 0 && std::string(target, static_cast<std::size_t>(length)) == device) {
        return static_cast<pid_t>(std::stol(process->d_name));
      }
    }
  }
  return -1;
}

bool DeviceHeld(const std::string& device) { return DeviceHolder(device) != -1; }

bool WaitUntilReleased(const std::string& device, std::chrono::seconds limit) {
  const Clock::time_point give_up = Clock::now() + limit;
  while (DeviceHeld(device)) {
    if (Clock::now() >= give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// umount(2), retried while something (a driver starting up, a closing descriptor) keeps it busy.
int UnmountRetrying(const std::string& path) {
  const Clock::time_point give_up = Clock::now() + std::chrono::seconds(5);
  while (::umount2(path.c_str(), 0) != 0) {
    if (errno != EBUSY || Clock::now() >= give_up) return errno;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return 0;
}

}  // namespace

const char* FileSystemName(FileSystemKind kind) { return TraitsOf(kind).name; }

void PrintTo(FileSystemKind kind, std::ostream* out) { *out << FileSystemName(kind); }

struct MountedFileSystem::State {
  FileSystemKind kind{};
  MountUser user{};
  std::string work_dir;  // holds the image and the mount point
  std::string image;
  std::string mount_point;
  std::string device;       // attached loop device, empty while unplugged
  std::string last_device;  // the one before, which a remount must not reuse
  dev_t root_device = 0;    // st_dev of the mounted root, as the program records it
  bool mounted = false;

  State() = default;
  State(const State&) = delete;
  State& operator=(const State&) = delete;

  // Nothing may stay behind, whatever the test did: a busy mount goes lazily, and a loop device
  // still held by a driver is detached as soon as the driver lets go.
  ~State() {
    if (mounted && UnmountRetrying(mount_point) != 0) ::umount2(mount_point.c_str(), MNT_DETACH);
    mounted = false;
    if (!device.empty()) {
      WaitUntilReleased(device, std::chrono::seconds(10));
      std::string ignored;
      Run({FindTool("losetup"), "--detach", device}, &ignored);
    }
    if (!image.empty()) ::unlink(image.c_str());
    if (!mount_point.empty()) ::rmdir(mount_point.c_str());
    if (!work_dir.empty()) ::rmdir(work_dir.c_str());
  }

  std::string Attach() {
    const std::string losetup = FindTool("losetup");
    std::string error;
    std::string attached = Trimmed(Run({losetup, "--find", "--show", image}, &error));
    if (!error.empty()) return error;
    // The lowest free device is usually the one just given back: holding it makes the next one differ.
    if (attached == last_device) {
      std::string other = Trimmed(Run({losetup, "--find", "--show", image}, &error));
      Run({losetup, "--detach", attached}, &error);
      attached = other;
      if (!error.empty()) return error;
    }
    device = attached;
    return "";
  }

  std::string Mount() {
    const KindTraits traits = TraitsOf(kind);
    const std::string ids = "uid=" + std::to_string(user.uid) + ",gid=" + std::to_string(user.gid);
    std::vector<std::string> command;
    switch (kind) {
      case FileSystemKind::Ext4:
      case FileSystemKind::Xfs:
      case FileSystemKind::Btrfs: command = {FindTool("mount"), "-t", traits.name, device, mount_point}; break;
      case FileSystemKind::Exfat:
        command = {FindTool(traits.mounter), device, mount_point, "-o", ids + ",umask=022,allow_other"};
        break;
      case FileSystemKind::Fat32:
        // rw+ is this driver's switch for writing.
        command = {FindTool(traits.mounter), device, mount_point, "-o", "rw+," + ids + ",umask=022,allow_other"};
        break;
      case FileSystemKind::Ntfs:
        command = {FindTool(traits.mounter), device, mount_point, "-o", ids + ",umask=022,allow_other"};
        break;
    }
    std::string error;
    Run(command, &error);
    if (!error.empty()) return error;
    mounted = true;
    struct stat mounted_root {};
    struct stat work {};
    if (::stat(mount_point.c_str(), &mounted_root) != 0 || ::stat(work_dir.c_str(), &work) != 0 ||
        mounted_root.st_dev == work.st_dev) {
      mounted = false;
      return std::string(traits.mounter) + " reported success, but nothing is mounted at " + mount_point;
    }
    root_device = mounted_root.st_dev;
    // These keep owners and modes: the automounter's user owns the root, as after a first format.
    if (!traits.fuse && (::chown(mount_point.c_str(), user.uid, user.gid) != 0 || ::chmod(mount_point.c_str(), 0755) != 0)) {
      return "cannot give " + mount_point + " to the user: " + std::strerror(errno);
    }
    return "";
  }
};

std::optional<MountedFileSystem> MountedFileSystem::Create(FileSystemKind kind, MountUser user, std::string* reason) {
  const KindTraits traits = TraitsOf(kind);
  if (::geteuid() != 0) {
    *reason = "needs root to attach loop devices and mount file systems";
    return std::nullopt;
  }
  if (::access("/dev/loop-control", R_OK | W_OK) != 0) {
    *reason = std::string("no loop devices: /dev/loop-control: ") + std::strerror(errno);
    return std::nullopt;
  }
  if (traits.fuse && ::access("/dev/fuse", R_OK | W_OK) != 0) {
    *reason = std::string("no FUSE: /dev/fuse: ") + std::strerror(errno);
    return std::nullopt;
  }
  for (const char* tool : {"losetup", "mount", traits.mkfs, traits.mounter}) {
    if (FindTool(tool).empty()) {
      *reason = std::string(tool) + " is not installed (Debian packages: mount, " + traits.package + ")";
      return std::nullopt;
    }
  }

  auto state = std::make_unique<State>();
  state->kind = kind;
  state->user = user;
  std::string pattern = std::string("/var/tmp/zorva-fs-") + traits.name + "-XXXXXX";
  if (::mkdtemp(pattern.data()) == nullptr) {
    *reason = "cannot make a folder in /var/tmp: " + std::string(std::strerror(errno));
    return std::nullopt;
  }
  state->work_dir = pattern;
  ::chmod(state->work_dir.c_str(), 0755);  // the user must reach the mount point inside
  state->image = state->work_dir + "/" + traits.name + ".img";
  state->mount_point = state->work_dir + "/mnt";
  if (::mkdir(state->mount_point.c_str(), 0755) != 0) {
    *reason = "cannot make the mount point: " + std::string(std::strerror(errno));
    return std::nullopt;
  }
  {
    const UniqueFd image(::open(state->image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!image.IsOpen() || ::ftruncate(image.Get(), static_cast<off_t>(traits.image_mib << 20)) != 0) {
      *reason = "cannot make the image " + state->image + ": " + std::strerror(errno);
      return std::nullopt;
    }
  }

  std::vector<std::string> mkfs = {FindTool(traits.mkfs)};
  switch (kind) {
    case FileSystemKind::Ext4: mkfs.insert(mkfs.end(), {"-q", "-F"}); break;
    case FileSystemKind::Xfs:
    case FileSystemKind::Btrfs: mkfs.insert(mkfs.end(), {"-q", "-f"}); break;
    case FileSystemKind::Exfat: break;
    case FileSystemKind::Fat32: mkfs.insert(mkfs.end(), {"-F", "32"}); break;
    case FileSystemKind::Ntfs: mkfs.insert(mkfs.end(), {"-F", "-f", "-q"}); break;
  }
  mkfs.push_back(state->image);
  std::string error;
  Run(mkfs, &error);
  if (error.empty()) error = state->Attach();
  if (error.empty()) error = state->Mount();
  if (!error.empty()) {
    *reason = error;
    return std::nullopt;  // the state's destructor takes down what was made
  }
  return MountedFileSystem(std::move(state));
}

MountedFileSystem::MountedFileSystem(std::unique_ptr<State> state) : state_(std::move(state)) {}
MountedFileSystem::~MountedFileSystem() = default;
MountedFileSystem::MountedFileSystem(MountedFileSystem&&) noexcept = default;
MountedFileSystem& MountedFileSystem::operator=(MountedFileSystem&&) noexcept = default;

FileSystemKind MountedFileSystem::kind() const { return state_->kind; }
const std::string& MountedFileSystem::path() const { return state_->mount_point; }
const std::string& MountedFileSystem::device() const { return state_->device; }

pid_t MountedFileSystem::DriverProcess() const {
  if (!TraitsOf(state_->kind).fuse || !state_->mounted || state_->device.empty()) return -1;
  return DeviceHolder(state_->device);
}

StoppedDriver::StoppedDriver(const MountedFileSystem& mounted) : driver_(mounted.DriverProcess()) {
  int pipe_ends[2];
  if (driver_ <= 0 || ::pipe2(pipe_ends, O_CLOEXEC) != 0) return;
  const pid_t test_process = ::getpid();
  guardian_ = ::fork();
  if (guardian_ == 0) {
    // Waits for the end of the pipe, or for the test process to be gone: a process that holds a
    // copy of the pipe (a child forked meanwhile, a driver that inherited it) must not keep the
    // driver stopped for good after a test was killed, hanging every later look at the mounts.
    ::close(pipe_ends[1]);
    pollfd watched{pipe_ends[0], POLLIN, 0};
    while (::getppid() == test_process) {
      const int ready = ::poll(&watched, 1, 200);
      if (ready > 0) {
        char ignored;
        const ssize_t got = ::read(pipe_ends[0], &ignored, 1);
        if (got == 0 || (got < 0 && errno != EINTR)) break;
      }
    }
    ::kill(driver_, SIGCONT);
    ::_exit(0);
  }
  ::close(pipe_ends[0]);
  guardian_pipe_ = pipe_ends[1];
  stopped_ = guardian_ > 0 && ::kill(driver_, SIGSTOP) == 0;
}

void StoppedDriver::Continue() {
  if (stopped_) ::kill(driver_, SIGCONT);
  stopped_ = false;
}

StoppedDriver::~StoppedDriver() {
  Continue();
  // Its work is done. The pipe may not end here: children forked meanwhile hold copies of it.
  if (guardian_ > 0) {
    ::kill(guardian_, SIGKILL);
    while (::waitpid(guardian_, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  if (guardian_pipe_ >= 0) ::close(guardian_pipe_);
}

std::string MountedFileSystem::Unmount() {
  State& state = *state_;
  if (state.mounted) {
    if (const int error = UnmountRetrying(state.mount_point); error != 0) {
      return "cannot unmount " + state.mount_point + ": " + std::strerror(error);
    }
    state.mounted = false;
  }
  if (state.device.empty()) return "";
  if (!WaitUntilReleased(state.device, std::chrono::seconds(30))) {
    return "the driver still holds " + state.device + " 30 s after unmounting";
  }
  std::string error;
  Run({FindTool("losetup"), "--detach", state.device}, &error);
  if (!error.empty()) return error;
  state.last_device = std::exchange(state.device, "");
  return "";
}

std::string MountedFileSystem::Remount() {
  State& state = *state_;
  if (state.mounted) return "already mounted";
  if (state.device.empty()) {
    if (std::string error = state.Attach(); !error.empty()) return error;
  }
  // btrfs and the FAT32 driver get an anonymous device number at each mount, and the kernel hands
  // out the lowest free one: often the one just given back. Stand-in mounts are added until one
  // of them holds that number, as the other mounts of a running desktop would. The old volume
  // may give its number back only some time after the unmount, and other tests may free lower
  // ones meanwhile: so keep adding, with short pauses, for up to five seconds.
  const dev_t before = state.root_device;
  std::vector<std::string> holds;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (int i = 0; i < 512 && std::chrono::steady_clock::now() < give_up; ++i) {
    const std::string hold = state.work_dir + "/hold" + std::to_string(i);
    if (::mkdir(hold.c_str(), 0700) != 0) break;
    if (::mount("tmpfs", hold.c_str(), "tmpfs", 0, "size=4k") != 0) {
      ::rmdir(hold.c_str());
      break;
    }
    holds.push_back(hold);
    struct stat held {};
    if (::stat(hold.c_str(), &held) == 0 && held.st_dev == before) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::string error = state.Mount();
  for (const std::string& hold : holds) {
    ::umount2(hold.c_str(), MNT_DETACH);
    ::rmdir(hold.c_str());
  }
  if (error.empty() && state.root_device == before) {
    error = "the volume came back with the same device number " + std::to_string(before);
  }
  return error;
}

}  // namespace zorva::test
