// Start-up removal of the leftovers of conversions that were killed: for every unlocked, valid
// recovery record, the temporary directory (or the source on its way out) it names when that can
// be proven to be the record's own, then the record itself; and every unlocked record that was
// never written (empty). Reports nothing; whatever cannot be resolved waits for a later start.
//
// The work on the recorded paths runs on detached worker threads that the caller stops waiting
// for: a record naming a hung network share or a stopped driver costs at most the time budget,
// never the start of the program, and does not keep the records after it from being swept.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace zorva {

inline constexpr std::chrono::seconds kSweepTimeBudget{5};
// After this long the sweep goes on to the next record while the work on this one goes on; it
// waits for such work again, within the time budget, before it returns.
inline constexpr std::chrono::seconds kSweepRecordTimeBudget{1};
inline constexpr std::size_t kSweepMaxEntries = 4096;
// Counts only the records the sweep acted on (removed, or still at work when it stopped
// waiting), so records that wait for ever cannot hold back new ones.
inline constexpr std::size_t kSweepMaxRecords = 256;
// A valid record whose leftover has not been found for this long (its volume gone for good, or
// a path that the sweep could not prove empty) is removed; the leftover, if it ever comes back,
// is then left alone.
inline constexpr std::chrono::hours kSweepUnreachableRecordAge{24 * 90};

// Never throws, never creates the recovery directory, and returns within the time budget.
void SweepRecoveryLeftovers() noexcept;

namespace sweep_internal {

struct SweepLimits {
  std::chrono::nanoseconds time_budget = kSweepTimeBudget;
  std::chrono::nanoseconds record_time_budget = kSweepRecordTimeBudget;
  std::size_t max_entries = kSweepMaxEntries;
  std::size_t max_records = kSweepMaxRecords;
  // The monotonic clock (CLOCK_MONOTONIC) that ends the walk over the records. The waits for
  // the workers always use the real one.
  std::function<std::chrono::steady_clock::time_point()> now = std::chrono::steady_clock::now;
};

// The sweep with explicit limits; SweepRecoveryLeftovers() is this with the defaults.
void SweepRecoveryLeftovers(const SweepLimits& limits) noexcept;

}  // namespace sweep_internal

}  // namespace zorva
