/*
 * Implements the channel with plain atomic stores and loads for the flags and progress, and a
 * mutex-guarded slot for the outcome that the finished flag publishes.
 */
#include "desktop/worker_channel.h"

#include <utility>

namespace zorva::desktop {

void WorkerChannel::Reset() noexcept {
  cancel_.store(false, std::memory_order_release);
  finished_.store(false, std::memory_order_release);
  done_.store(0, std::memory_order_release);
  total_.store(0, std::memory_order_release);
  stage_.store(0, std::memory_order_release);
}

void WorkerChannel::ClearProgress() noexcept {
  done_.store(0, std::memory_order_release);
  total_.store(0, std::memory_order_release);
}

// Total is stored before done and loaded after it, so a reader that sees a report's done also sees
// that report's total or a later one.
void WorkerChannel::Report(Progress report) noexcept {
  total_.store(report.total, std::memory_order_release);
  done_.store(report.done, std::memory_order_release);
  stage_.store(report.stage, std::memory_order_release);
}

void WorkerChannel::Finish(ItemResult result, ItemStatus status) {
  {
    const std::lock_guard<std::mutex> lock(slot_mutex_);
    slot_.result = std::move(result);
    slot_.status = status;
  }
  // After the unlock: whoever sees the flag finds the slot filled.
  finished_.store(true, std::memory_order_release);
}

Progress WorkerChannel::progress() const noexcept {
  Progress report;
  report.done = done_.load(std::memory_order_acquire);
  report.total = total_.load(std::memory_order_acquire);
  report.stage = stage_.load(std::memory_order_acquire);
  return report;
}

// Leaves a default slot behind, with an empty result and status Succeeded, so a second Take
// returns an empty success.
HandedOver WorkerChannel::Take() {
  const std::lock_guard<std::mutex> lock(slot_mutex_);
  return std::exchange(slot_, HandedOver{});
}

}  // namespace zorva::desktop
