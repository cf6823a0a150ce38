# Sourced by run.sh and test.sh: installs missing Debian packages with apt-get (idempotent).

zorva_packages_build=(cmake g++ make pkg-config libzstd-dev libssl-dev googletest libgtest-dev zstd)
# The desktop program: GTK 3 headers for the entry-point signatures (it is never linked against
# GTK), and what the window tests need to run it for real. The package test builds the Debian
# package (dpkg-dev finds its library dependencies) and checks the desktop files with the
# desktop's own validators and caches.
zorva_packages_desktop=(libgtk-3-dev libgtk-3-0 fonts-dejavu-core xvfb xdotool dbus-daemon at-spi2-core
  libatspi2.0-dev libx11-dev libpng-dev dpkg-dev desktop-file-utils appstream shared-mime-info
  hicolor-icon-theme)
# The file-system tests (tests/file_systems_test.cpp): images made and mounted on loop devices,
# the kernel's ext4, xfs and btrfs, and the FUSE drivers for exFAT, FAT32 and NTFS; setpriv runs
# the program as an unprivileged user.
zorva_packages_filesystems=(e2fsprogs xfsprogs btrfs-progs dosfstools exfatprogs exfat-fuse fusefat ntfs-3g fuse3
  mount util-linux)
# The speed benchmark (bench/run.sh): GNU time for wall, CPU and peak memory of whole processes.
zorva_packages_bench=(time)

# Fuzzing (fuzz/run.sh and the third build of test.sh): clang with libFuzzer and the sanitizer
# runtimes.
zorva_packages_fuzz=(clang libclang-rt-14-dev)

ensure_packages() {
  local set=$1 missing=() package
  local -n wanted="zorva_packages_$set"
  for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
      missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "==> installing: ${missing[*]}"
  local sudo=()
  [ "$(id -u)" -ne 0 ] && sudo=(sudo)
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
}
