/*
 * Keeps each thread's current cancel flag in a thread_local slot. CancelFlagScope sets that slot
 * and restores it, so ThrowIfCancelled() with no argument checks the flag installed by the
 * innermost live scope.
 */
#include "base/cancellation.h"

#include "base/conversion_error.h"

namespace zorva {
namespace {
thread_local const CancelFlag* current_cancel_flag = nullptr;
}  // namespace

const CancelFlag* CurrentCancelFlag() noexcept { return current_cancel_flag; }

CancelFlagScope::CancelFlagScope(const CancelFlag* flag) noexcept : saved_(current_cancel_flag) {
  current_cancel_flag = flag;
}

CancelFlagScope::~CancelFlagScope() { current_cancel_flag = saved_; }

void ThrowIfCancelled(const CancelFlag* flag) {
  if (IsCancelled(flag)) throw Cancelled();
}

void ThrowIfCancelled() { ThrowIfCancelled(current_cancel_flag); }

}  // namespace zorva
