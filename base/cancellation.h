// Cancellation: a caller-owned atomic flag plus a per-thread slot pointing at the flag of the
// conversion running on that thread, so inner loops find it without it being passed down.
#pragma once

#include <atomic>

namespace zorva {

using CancelFlag = std::atomic<bool>;

// The current thread's slot; null when no conversion runs on this thread.
const CancelFlag* CurrentCancelFlag() noexcept;

// Stores a flag in the slot for one scope and restores the previous value on every way out.
class CancelFlagScope {
 public:
  explicit CancelFlagScope(const CancelFlag* flag) noexcept;
  ~CancelFlagScope();
  CancelFlagScope(const CancelFlagScope&) = delete;
  CancelFlagScope& operator=(const CancelFlagScope&) = delete;

 private:
  const CancelFlag* saved_;
};

inline bool IsCancelled(const CancelFlag* flag) noexcept {
  return flag != nullptr && flag->load(std::memory_order_relaxed);
}

// Throws Cancelled when the given flag is set (a null flag is never set).
void ThrowIfCancelled(const CancelFlag* flag);
// The form used inside loops: reads the slot; does nothing when the slot is null.
void ThrowIfCancelled();

}  // namespace zorva
