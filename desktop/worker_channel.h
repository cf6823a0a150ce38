// The hand-over between the main loop and the worker that converts one batch item: the
// cancellation request one way, progress and the outcome the other.
//
// Threads: the main loop resets the channel only while no worker runs, before it starts one;
// the worker then reports progress and hands over its outcome once; the main loop takes the
// outcome only after finished() has seen the release store that follows the hand-over.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>

#include "base/cancellation.h"
#include "desktop/batch.h"
#include "engine/progress.h"

namespace zorva::desktop {

// What a worker handed over.
struct HandedOver {
  ItemResult result;
  ItemStatus status = ItemStatus::Succeeded;
};

class WorkerChannel {
 public:
  WorkerChannel() = default;
  WorkerChannel(const WorkerChannel&) = delete;
  WorkerChannel& operator=(const WorkerChannel&) = delete;

  // Main loop, while no worker runs: no cancellation, no progress, nothing handed over.
  void Reset() noexcept;
  // Main loop, while no worker runs: the progress display starts again from nothing.
  void ClearProgress() noexcept;

  // Main loop to worker. Sequentially consistent: the driver polls the same flag.
  void RequestCancel() noexcept { cancel_.store(true); }
  bool cancel_requested() const noexcept { return cancel_.load(std::memory_order_acquire); }
  const CancelFlag* cancel_flag() const noexcept { return &cancel_; }

  // Worker: one progress report of the driver's, as three independent stores; a reader may see
  // a mix of two neighbouring reports and clamps what it shows.
  void Report(Progress report) noexcept;
  // Worker, once per run: fills the slot, then publishes it.
  void Finish(ItemResult result, ItemStatus status);

  bool finished() const noexcept { return finished_.load(std::memory_order_acquire); }
  Progress progress() const noexcept;
  // Main loop, once finished() is true: empties the slot and returns what it held.
  HandedOver Take();

 private:
  CancelFlag cancel_{false};
  std::atomic<bool> finished_{false};
  std::atomic<std::uint64_t> done_{0};
  std::atomic<std::uint64_t> total_{0};  // 0 until the driver knows the NSP size
  std::atomic<std::uint32_t> stage_{0};
  std::mutex slot_mutex_;  // guards slot_
  HandedOver slot_;
};

}  // namespace zorva::desktop
