// The second core's share of a rebuild. The converting thread reads, decompresses, re-encrypts
// and writes every piece; the SHA-256 of the entry it belongs to is computed here, on a thread of
// its own, which measured as the even split: hashing is about as much work as all the rest
// (docs/performance.md). Pieces travel through a ring of kRingPieces buffers of 1 MiB, so memory
// stays bounded whatever the size, and the converting thread waits only when the hashing is a
// whole ring behind.
//
// Errors keep their meaning: the first failure wins, whichever thread it comes from, and the
// other thread stops at its next piece; the converting thread sees a hashing failure (or a
// cancel noticed there) as the exception it is.
#pragma once

#include <array>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include "base/cancellation.h"

namespace zorva {

class Sha256Context;

inline constexpr std::size_t kRingPieces = 4;

// True when this process may run on at least two processors: with one, a second thread would
// only take turns with the first, and the rebuild stays on one thread.
bool SecondProcessorAvailable() noexcept;

class HashPipeline {
 public:
  // Starts the hashing thread, which honours `cancel_flag` as the converting thread does.
  explicit HashPipeline(const CancelFlag* cancel_flag);
  // Drops whatever is still queued and joins the thread.
  ~HashPipeline();
  HashPipeline(const HashPipeline&) = delete;
  HashPipeline& operator=(const HashPipeline&) = delete;

  // The next ring buffer (kPieceSize bytes), once the hashing is through with it.
  std::uint8_t* NextBuffer();
  bool Holds(const std::uint8_t* bytes, std::uint64_t length) const noexcept;
  // Queues bytes of a ring buffer for `hash`; the context must outlive the hashing (Finish).
  void Hash(Sha256Context& hash, const std::uint8_t* bytes, std::uint64_t length);
  // Waits until everything queued is hashed.
  void Finish();
  // On the converting thread's way out of a failure: once this returns the hashing thread
  // touches no context any more. Returns the failure that came first: the hashing thread's, if
  // it failed before, else `own`.
  std::exception_ptr Abandon(std::exception_ptr own) noexcept;

 private:
  struct Job {
    Sha256Context* hash;
    const std::uint8_t* bytes;
    std::size_t length;
    std::size_t buffer;
  };
  static constexpr std::size_t kQueueLength = 4 * kRingPieces;

  void Run() noexcept;
  std::size_t BufferOf(const std::uint8_t* bytes) const noexcept;
  // With the lock held: rethrows the hashing thread's failure.
  void ThrowIfFailed() const;

  const CancelFlag* cancel_flag_;
  std::vector<std::uint8_t> storage_;  // kRingPieces buffers of kPieceSize, one allocation
  std::size_t next_buffer_ = 0;

  std::mutex mutex_;
  std::condition_variable work_;  // the hashing thread waits for jobs
  std::condition_variable done_;  // the converting thread waits for buffers and the end
  std::array<Job, kQueueLength> queue_{};
  std::size_t queue_head_ = 0;
  std::size_t queued_ = 0;
  bool busy_ = false;  // the hashing thread is inside a job
  std::array<std::size_t, kRingPieces> pending_{};  // jobs queued or running per buffer
  std::exception_ptr failure_;  // the hashing thread's, when it failed first
  bool abandoned_ = false;      // the converting thread failed first
  bool stopping_ = false;
  std::thread thread_;          // last: started once everything above exists
};

}  // namespace zorva
