/*
 * Hashes entry pieces on a second thread while the converting thread fills a ring of kRingPieces
 * buffers. The converting thread takes a buffer from NextBuffer, fills it, and queues it with
 * Hash; each job also counts against its buffer in pending_. Run pops jobs, updates the context
 * outside the lock and lowers that count. NextBuffer hands a buffer out again only once its count
 * is zero, so no job ever reads a buffer that is being refilled. All shared state sits under
 * mutex_; the first failure from either thread decides what the caller sees.
 */
#include "engine/hash_pipeline.h"

#include <sched.h>

#include <utility>

#include "engine/entry_hash.h"
#include "engine/file_range.h"

namespace zorva {

// If the affinity call fails, this counts as a single processor, so the rebuild stays on one
// thread.
bool SecondProcessorAvailable() noexcept {
  cpu_set_t allowed;
  CPU_ZERO(&allowed);
  if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
  return CPU_COUNT(&allowed) >= 2;
}

// Members initialise in declaration order and thread_ is declared last, so Run starts only after
// storage_ and the queue exist.
HashPipeline::HashPipeline(const CancelFlag* cancel_flag)
    : cancel_flag_(cancel_flag), storage_(kRingPieces * kPieceSize), thread_([this] { Run(); }) {}

HashPipeline::~HashPipeline() {
  {
    const std::lock_guard lock(mutex_);
    stopping_ = true;
    // Clearing the queue makes Run return at its next wake-up without hashing leftovers; join
    // still waits for a job already running.
    queued_ = 0;
  }
  work_.notify_one();
  thread_.join();
}

// Precondition: bytes lies inside storage_. For example, a pointer 1,572,864 bytes in is in buffer
// 1.
std::size_t HashPipeline::BufferOf(const std::uint8_t* bytes) const noexcept {
  return static_cast<std::size_t>(bytes - storage_.data()) / kPieceSize;
}

bool HashPipeline::Holds(const std::uint8_t* bytes, std::uint64_t length) const noexcept {
  const std::uint8_t* const begin = storage_.data();
  if (bytes < begin || bytes >= begin + storage_.size()) return false;
  const auto offset = static_cast<std::uint64_t>(bytes - begin);
  // The range may not cross the end of its piece: starting 1,000 bytes into a piece, at most
  // 1,047,576 bytes fit.
  return length <= kPieceSize - offset % kPieceSize;
}

void HashPipeline::ThrowIfFailed() const {
  if (failure_) std::rethrow_exception(failure_);
}

std::uint8_t* HashPipeline::NextBuffer() {
  const std::size_t buffer = next_buffer_;
  {
    std::unique_lock lock(mutex_);
    // A failure also ends the wait and is rethrown, and next_buffer_ does not advance.
    done_.wait(lock, [&] { return pending_[buffer] == 0 || failure_; });
    ThrowIfFailed();
  }
  next_buffer_ = (buffer + 1) % kRingPieces;
  return storage_.data() + buffer * kPieceSize;
}

void HashPipeline::Hash(Sha256Context& hash, const std::uint8_t* bytes, std::uint64_t length) {
  {
    std::unique_lock lock(mutex_);
    done_.wait(lock, [&] { return queued_ < kQueueLength || failure_; });
    ThrowIfFailed();
    const std::size_t buffer = BufferOf(bytes);
    queue_[(queue_head_ + queued_) % kQueueLength] = Job{&hash, bytes, static_cast<std::size_t>(length), buffer};
    ++queued_;
    ++pending_[buffer];
  }
  work_.notify_one();
}

void HashPipeline::Finish() {
  std::unique_lock lock(mutex_);
  // An empty queue is not enough, because the last popped job may still be running.
  done_.wait(lock, [&] { return (queued_ == 0 && !busy_) || failure_; });
  ThrowIfFailed();
}

std::exception_ptr HashPipeline::Abandon(std::exception_ptr own) noexcept {
  std::unique_lock lock(mutex_);
  // This keeps a later hashing failure from replacing the converting thread's own.
  if (!failure_) abandoned_ = true;
  queued_ = 0;
  pending_.fill(0);
  done_.wait(lock, [&] { return !busy_; });
  return failure_ ? failure_ : std::move(own);
}

void HashPipeline::Run() noexcept {
  // Inner loops find the flag in this thread's slot, as on the converting thread.
  const CancelFlagScope cancel_scope(cancel_flag_);
  std::unique_lock lock(mutex_);
  for (;;) {
    work_.wait(lock, [&] { return queued_ > 0 || stopping_; });
    if (queued_ == 0) return;  // stopping, and nothing left
    const Job job = queue_[queue_head_];
    queue_head_ = (queue_head_ + 1) % kQueueLength;
    --queued_;
    // busy_ is set before unlocking, so Finish and Abandon still count the popped job as running.
    busy_ = true;
    lock.unlock();
    // Room in the queue: the converting thread may be waiting for it.
    done_.notify_one();
    std::exception_ptr failed;
    try {
      ThrowIfCancelled(cancel_flag_);
      job.hash->Update(job.bytes, job.length);
    } catch (...) {
      failed = std::current_exception();
    }
    lock.lock();
    busy_ = false;
    // The guard is needed because a failure or Abandon may have zeroed the counts while the job
    // ran.
    if (pending_[job.buffer] > 0) --pending_[job.buffer];
    if (failed && !failure_ && !abandoned_) {
      failure_ = std::move(failed);
      // Nothing after a failure is hashed; the converting thread stops at its next piece.
      queued_ = 0;
      pending_.fill(0);
    }
    done_.notify_one();
  }
}

}  // namespace zorva
