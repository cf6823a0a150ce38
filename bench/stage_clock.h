// Wall time spent in each stage of the reference pipeline, summed over the whole run.
// CLOCK_MONOTONIC is read through the vDSO: two reads per call of a 1 MiB piece cost far less
// than a microsecond, below the resolution of anything this benchmark reports.
#pragma once

#include <time.h>

#include <array>
#include <cstdint>

namespace zorva::bench {

enum Stage : std::size_t { kRead, kDecompress, kAesCtr, kSha256, kWrite, kFsync, kStageCount };

inline constexpr std::array<const char*, kStageCount> kStageNames = {
    "read", "decompress", "aes-ctr", "sha256", "write", "fsync"};

inline std::uint64_t MonotonicNanoseconds() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

class StageClock {
 public:
  template <typename Work>
  auto Time(Stage stage, Work&& work) {
    const std::uint64_t start = MonotonicNanoseconds();
    struct Charge {
      StageClock& clock;
      Stage stage;
      std::uint64_t start;
      ~Charge() { clock.nanoseconds_[stage] += MonotonicNanoseconds() - start; }
    } charge{*this, stage, start};
    return work();
  }
  std::uint64_t Nanoseconds(Stage stage) const noexcept { return nanoseconds_[stage]; }

 private:
  std::array<std::uint64_t, kStageCount> nanoseconds_{};
};

}  // namespace zorva::bench
