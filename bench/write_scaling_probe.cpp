// zorva-bench-write-probe FILE MIB: the machine's own cost of writing an output, without any
// conversion: MIB pieces of 1 MiB (each page touched, as real data would be) appended to a new
// FILE, then one fsync; prints "write SECONDS fsync SECONDS" and removes FILE. bench/run.sh
// runs it at both sizes to show how the file system and page cache alone scale on this machine.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "base/unique_fd.h"

namespace {

double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const long mebibytes = argc == 3 ? std::atol(argv[2]) : 0;
  if (mebibytes <= 0) {
    std::fprintf(stderr, "usage: %s FILE MIB\n", argv[0]);
    return 2;
  }
  const zorva::UniqueFd file(::open(argv[1], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
  if (!file.IsOpen()) {
    std::fprintf(stderr, "%s: cannot create %s: %s\n", argv[0], argv[1], std::strerror(errno));
    return 1;
  }
  std::vector<unsigned char> piece(1 << 20);
  const auto started = std::chrono::steady_clock::now();
  for (long i = 0; i < mebibytes; ++i) {
    for (std::size_t at = 0; at < piece.size(); at += 4096) piece[at] = static_cast<unsigned char>(i + at / 4096);
    std::size_t done = 0;
    while (done < piece.size()) {
      const ssize_t written = ::write(file.Get(), piece.data() + done, piece.size() - done);
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        std::fprintf(stderr, "%s: write failed: %s\n", argv[0], std::strerror(written < 0 ? errno : EIO));
        ::unlink(argv[1]);
        return 1;
      }
      done += static_cast<std::size_t>(written);
    }
  }
  const double write_seconds = SecondsSince(started);
  const auto flushing = std::chrono::steady_clock::now();
  const int flushed = ::fsync(file.Get());
  const double fsync_seconds = SecondsSince(flushing);
  ::unlink(argv[1]);
  if (flushed != 0) {
    std::fprintf(stderr, "%s: fsync failed: %s\n", argv[0], std::strerror(errno));
    return 1;
  }
  std::printf("write %.3f fsync %.3f\n", write_seconds, fsync_seconds);
  return 0;
}
