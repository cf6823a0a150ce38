// Start-up removal of the leftovers of conversions that were killed: for every unlocked, valid
// recovery record, the temporary directory and data file it names (when their identities still
// match), then the record itself. Reports nothing; whatever cannot be resolved waits for a
// later start.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace zorva {

inline constexpr std::chrono::seconds kSweepTimeBudget{5};
inline constexpr std::size_t kSweepMaxEntries = 4096;
inline constexpr std::size_t kSweepMaxRecords = 256;

// Never throws and never creates the recovery directory.
void SweepRecoveryLeftovers() noexcept;

namespace sweep_internal {

struct SweepLimits {
  std::chrono::nanoseconds time_budget = kSweepTimeBudget;
  std::size_t max_entries = kSweepMaxEntries;
  std::size_t max_records = kSweepMaxRecords;
  // The monotonic clock (CLOCK_MONOTONIC).
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// The sweep with explicit limits; SweepRecoveryLeftovers() is this with the defaults.
void SweepRecoveryLeftovers(const SweepLimits& limits) noexcept;

}  // namespace sweep_internal

}  // namespace zorva
