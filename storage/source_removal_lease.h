// A write lease on one open file, held for one scope on the calling thread. While it is held, any
// other open of the file anywhere breaks it, which is how source removal proves nobody else has
// the file open at the moment of deletion.
#pragma once

#include <signal.h>

namespace zorva {

class SourceWriteLease {
 public:
  // Does not own fd; fd must stay open for the lease's lifetime.
  explicit SourceWriteLease(int fd) noexcept : fd_(fd) {}
  // Releases the lease, drains any lease-break SIGIO queued for this thread and restores the
  // thread's previous signal mask, whichever part of Take succeeded.
  ~SourceWriteLease();
  // Bound to the thread whose signal mask it changed, so it is neither copied nor moved.
  SourceWriteLease(const SourceWriteLease&) = delete;
  SourceWriteLease& operator=(const SourceWriteLease&) = delete;

  // Blocks SIGIO for this thread, directs the lease-break signal to this thread and takes the
  // write lease. Returns 0, or the errno of the call that failed (EAGAIN from the lease itself
  // means another descriptor of the file is open somewhere).
  int Take() noexcept;

  // True while the lease is held and no break has started. The break signal stays blocked and
  // is never handled: the lease state itself is the answer.
  bool Intact() const noexcept;

 private:
  int fd_;
  sigset_t sigio_set_{};
  sigset_t previous_mask_{};
  bool mask_changed_ = false;
  bool lease_taken_ = false;
};

}  // namespace zorva
