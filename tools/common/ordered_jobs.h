// Work on several threads whose results are taken in order: the tools pack,
// test and extract members in parallel, yet print, write and fail exactly as
// a one-thread run would.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>

namespace qx::tools {

// Jobs at most: each may have a temporary file in flight.
inline constexpr unsigned kMaxJobs = 64;

// The number of jobs to run by default: one per core.
unsigned DefaultJobCount();

// The bytes that buffered members may hold at once: 64 MiB, or what the
// environment variable QXARC_BUFFER_BYTES gives.
int64_t BufferBudget();

struct TOrderedJobs {
  // Threads that run Produce; 1 runs everything on the calling thread.
  unsigned Jobs = 1;
  // Bytes that started but not yet consumed items may hold together. An item
  // starts only when its Cost fits beside those held, or when nothing is
  // held; items start in index order, so the earliest unconsumed item can
  // always start and the run never stalls.
  int64_t Budget = BufferBudget();

  // The bytes item i will hold from its start until it is consumed.
  std::function<int64_t(size_t)> Cost;
  // Runs on a worker thread; its result stays with the caller's own storage
  // for item i. An exception is kept and raised by Run when item i's turn to
  // be consumed comes.
  std::function<void(size_t)> Produce;
  // Runs on the calling thread, once per item, in index order, after
  // Produce(i) has finished.
  std::function<void(size_t)> Consume;
  // Called on the calling thread about ten times a second while it waits
  // (for a progress display); may be empty.
  std::function<void()> Waiting;

  // Produces and consumes items 0..count-1. The first exception in index
  // order (from Produce or Consume) stops the run: no later item starts,
  // items already running are finished and dropped, and the exception is
  // raised here.
  void Run(size_t count) const;
};

}  // namespace qx::tools
