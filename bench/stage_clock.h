// Wall time and the thread's own CPU time spent in each stage of the reference pipeline, summed
// over the whole run. On a shared machine the wall time of a stage includes waiting for a CPU;
// the CPU time does not, so it is what a profile on a busy machine divides work by.
// CLOCK_MONOTONIC is read through the vDSO; the thread's CPU clock is a system call, about
// 0.2 microseconds: four reads per call of a 1 MiB piece stay below the resolution of anything
// this benchmark reports.
#pragma once

#include <time.h>

#include <array>
#include <cstdint>

namespace zorva::bench {

enum Stage : std::size_t { kRead, kDecompress, kAesCtr, kSha256, kWrite, kFsync, kStageCount };

inline constexpr std::array<const char*, kStageCount> kStageNames = {
    "read", "decompress", "aes-ctr", "sha256", "write", "fsync"};

inline std::uint64_t ClockNanoseconds(clockid_t clock) noexcept {
  timespec now{};
  clock_gettime(clock, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u + static_cast<std::uint64_t>(now.tv_nsec);
}

inline std::uint64_t MonotonicNanoseconds() noexcept { return ClockNanoseconds(CLOCK_MONOTONIC); }
inline std::uint64_t ThreadCpuNanoseconds() noexcept { return ClockNanoseconds(CLOCK_THREAD_CPUTIME_ID); }

class StageClock {
 public:
  template <typename Work>
  auto Time(Stage stage, Work&& work) {
    struct Charge {
      StageClock& clock;
      Stage stage;
      std::uint64_t start = MonotonicNanoseconds();
      std::uint64_t cpu_start = ThreadCpuNanoseconds();
      ~Charge() {
        clock.nanoseconds_[stage] += MonotonicNanoseconds() - start;
        clock.cpu_nanoseconds_[stage] += ThreadCpuNanoseconds() - cpu_start;
      }
    } charge{*this, stage};
    return work();
  }
  std::uint64_t Nanoseconds(Stage stage) const noexcept { return nanoseconds_[stage]; }
  std::uint64_t CpuNanoseconds(Stage stage) const noexcept { return cpu_nanoseconds_[stage]; }

 private:
  std::array<std::uint64_t, kStageCount> nanoseconds_{};
  std::array<std::uint64_t, kStageCount> cpu_nanoseconds_{};
};

}  // namespace zorva::bench
