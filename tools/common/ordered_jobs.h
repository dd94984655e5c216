// Work on several threads whose results are taken in order: the tools pack,
// test and extract members in parallel, yet print, write and fail exactly as
// a one-thread run would.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qx::tools {

// Jobs at most: each may have a temporary file in flight.
inline constexpr unsigned kMaxJobs = 64;

// The number of jobs to run by default: one per core.
unsigned DefaultJobCount();

// The bytes that buffered members may hold at once: 64 MiB, or what the
// environment variable QXARC_BUFFER_BYTES gives.
int64_t BufferBudget();

// Items taken ahead of the one being consumed, at most: enough to keep every
// job busy, few enough that a walk over millions of items holds only these.
inline constexpr size_t kWindowItems = 4 * kMaxJobs;
// The bytes the records of those items may hold together.
inline constexpr int64_t kWindowBytes = int64_t{1} << 20;

// A worker's batch of small items: at most this many, adding up to at most
// this much work (the first item of a batch is taken whatever its size).
inline constexpr size_t kBatchItems = 32;
inline constexpr int64_t kBatchWork = int64_t{64} << 10;

struct TOrderedJobs {
  // Threads that run Produce; 1 runs everything on the calling thread.
  unsigned Jobs = 1;
  // Bytes that started but not yet consumed items may hold together. An item
  // starts only when its Cost fits beside those held, or when nothing is
  // held; items start in index order, so the earliest unconsumed item can
  // always start and the run never stalls.
  int64_t Budget = BufferBudget();
  // Items taken but not yet consumed, at most: the caller may keep the
  // records of its items in Window slots, item i in slot i % Window.
  size_t Window = kWindowItems;
  // The bytes the records of those items may hold together (as Take gives
  // them); the earliest unconsumed item is always taken.
  int64_t WindowBytes = kWindowBytes;

  // Run() without a count: fills the caller's record for item i and returns
  // the bytes it holds, or nothing when there are no more items. Runs on the
  // calling thread, in index order, before Cost and Produce see item i.
  std::function<std::optional<int64_t>(size_t)> Take;
  // The bytes item i will hold from its start until it is consumed.
  std::function<int64_t(size_t)> Cost;
  // About the bytes item i reads and writes. A worker takes consecutive items
  // together while they add up to little work, so that many small items cost
  // few hand-overs between threads; without it each item goes on its own.
  std::function<int64_t(size_t)> Work;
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

  // Produces and consumes items 0..count-1 (Take is not used). The first
  // exception in index order (from Produce or Consume) stops the run: no
  // later item starts, items already running are finished and dropped, and
  // the exception is raised here.
  void Run(size_t count) const;
  // The same for the items Take gives, as long as it gives them. An
  // exception from Take stops the run like one of the item it was taking.
  void Run() const;
};

// Work started while its items are still being found (create packs
// members while the walk goes on). Offers are taken in order as long as they
// fit the budget together; the first that does not ends the taking. Workers
// start, up to the thread count, once a batch's worth waits.
class TWorkAhead {
 public:
  TWorkAhead(unsigned threads, int64_t budget) : wanted_(threads > 0 ? threads : 1), budget_(budget) {}
  ~TWorkAhead() { Finish(); }
  TWorkAhead(const TWorkAhead&) = delete;
  TWorkAhead& operator=(const TWorkAhead&) = delete;

  // Offers a job that holds cost bytes until its result is taken and reads
  // and writes about work bytes. False when it is not taken: it did not fit
  // beside those taken, or one before it did not.
  bool Offer(int64_t cost, int64_t work, std::function<void()> job);
  // Ends the work ahead: drops the jobs not started and waits for those
  // under way. Returns how many ran: the first offers taken, in order.
  size_t Finish();

 private:
  struct TJob {
    std::function<void()> Run;
    int64_t Work = 0;
  };

  void StartWorker();  // with the lock held
  void Work();

  const unsigned wanted_;  // workers at most
  const int64_t budget_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<TJob> queue_;
  size_t started_ = 0;
  int64_t held_ = 0;
  int64_t queuedWork_ = 0;
  unsigned idle_ = 0;
  bool closed_ = false;  // an offer did not fit: no more are taken
  bool ended_ = false;
};

}  // namespace qx::tools
