#include "storage/source_removal_lease.h"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

#include "base/posix_calls.h"

namespace zorva {
namespace {

int FcntlRetrying(int fd, int command, int argument) noexcept {
  return RetryOnEintr([&] { return ::fcntl(fd, command, argument); });
}

int SetOwnerThread(int fd, pid_t thread_id) noexcept {
  f_owner_ex owner{};
  owner.type = F_OWNER_TID;
  owner.pid = thread_id;
  return RetryOnEintr([&] { return ::fcntl(fd, F_SETOWN_EX, &owner); });
}

}  // namespace

SourceWriteLease::~SourceWriteLease() {
  // Released before the drain, so no break signal can be raised after the queue is emptied.
  // A failure needs no handling: closing the descriptor drops the lease anyway.
  if (lease_taken_) FcntlRetrying(fd_, F_SETLEASE, F_UNLCK);
  if (mask_changed_) {
    // A SIGIO left pending would be delivered the moment the old mask is restored, and its
    // default action terminates the process.
    const timespec no_wait{0, 0};
    for (;;) {
      const int signal_number = ::sigtimedwait(&sigio_set_, nullptr, &no_wait);
      if (signal_number == SIGIO) continue;
      if (signal_number == -1 && errno == EINTR) continue;
      break;  // EAGAIN: nothing is pending any more
    }
    ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  }
}

int SourceWriteLease::Take() noexcept {
  if (::sigemptyset(&sigio_set_) != 0 || ::sigaddset(&sigio_set_, SIGIO) != 0) return errno;
  // The break signal must queue for this thread rather than interrupt (or kill) anything.
  if (const int error = ::pthread_sigmask(SIG_BLOCK, &sigio_set_, &previous_mask_); error != 0) {
    return error;
  }
  mask_changed_ = true;
  if (SetOwnerThread(fd_, static_cast<pid_t>(::syscall(SYS_gettid))) == -1) return errno;
  if (FcntlRetrying(fd_, F_SETSIG, SIGIO) == -1) return errno;
  if (FcntlRetrying(fd_, F_SETLEASE, F_WRLCK) == -1) return errno;
  lease_taken_ = true;
  return 0;
}

bool SourceWriteLease::Intact() const noexcept {
  // During a break the kernel already reports the type the lease is being broken to.
  return lease_taken_ && FcntlRetrying(fd_, F_GETLEASE, 0) == F_WRLCK;
}

}  // namespace zorva
