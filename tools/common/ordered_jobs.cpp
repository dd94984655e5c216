#include "common/ordered_jobs.h"

#include "common/tool_files.h"
#include "platform/files.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace qx::tools {

// Each job and the calling thread may have a temporary file in flight.
static_assert(kMaxJobs < static_cast<unsigned>(kMaxTemporaryFiles), "a registered temporary file for each thread");

unsigned DefaultJobCount() {
  const unsigned cores = std::thread::hardware_concurrency();
  return cores == 0 ? 1 : cores < kMaxJobs ? cores : kMaxJobs;
}

int64_t BufferBudget() {
  // QXARC_BUFFER_BYTES: a smaller budget for machines short of memory (and
  // for the tests of bodies that do not fit).
  if (const char* text = std::getenv("QXARC_BUFFER_BYTES"); text != nullptr && *text != '\0') {
    char* end = nullptr;
    const long long bytes = std::strtoll(text, &end, 10);
    if (end != nullptr && *end == '\0' && bytes >= 0) return bytes;
  }
  return int64_t{64} << 20;
}

namespace {

struct TItem {
  bool Done = false;
  bool Costed = false;
  int64_t Cost = 0;
  int64_t Bytes = 0;  // what the caller's record of the item holds
  std::exception_ptr Error;
};

using TTake = std::function<std::optional<int64_t>(size_t)>;

// The items taken and not yet consumed, in a ring of Window slots.
class TRun {
 public:
  TRun(const TOrderedJobs& jobs, size_t window) : jobs_(jobs), items_(window) {}

  void Work() {
    while (true) {
      size_t first;
      size_t end;
      {
        std::unique_lock lock(mutex_);
        workable_.wait(lock, [&] { return stop_ || (next_ == taken_ && ended_) || (next_ < taken_ && Fits(next_)); });
        if (stop_ || next_ == taken_) return;
        first = next_;
        end = ClaimBatch();
      }
      // The calling thread is woken once per batch, and only when it waits
      // for an item of it.
      bool wanted = false;
      for (size_t index = first; index < end; ++index) {
        std::exception_ptr error;
        try {
          jobs_.Produce(index);
        } catch (...) {
          error = std::current_exception();
        }
        std::lock_guard lock(mutex_);
        Item(index).Done = true;
        Item(index).Error = error;
        // The rest of the batch is dropped with the run.
        if (stop_) end = index + 1;
        if (index + 1 == end) wanted = awaiting_ >= first && awaiting_ < end;
      }
      if (wanted) done_.notify_one();
    }
  }

  // Adds the next item, whose record the caller has filled; its slot was
  // consumed before. The workers see it after Publish.
  void Add(int64_t bytes) {
    std::lock_guard lock(mutex_);
    TItem& item = Item(taken_++);
    item = TItem{};
    item.Bytes = bytes;
  }
  void Publish() { workable_.notify_all(); }

  // No item follows those added.
  void End() {
    {
      std::lock_guard lock(mutex_);
      ended_ = true;
    }
    workable_.notify_all();
  }

  // Waits for item index; returns its error, if any.
  std::exception_ptr Await(size_t index) {
    std::unique_lock lock(mutex_);
    awaiting_ = index;
    while (!Item(index).Done) {
      if (done_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout && jobs_.Waiting) {
        lock.unlock();
        jobs_.Waiting();
        lock.lock();
      }
    }
    return Item(index).Error;
  }

  // Gives back what consumed item index held; returns its record's bytes.
  int64_t Release(size_t index) {
    int64_t bytes;
    int64_t cost;
    {
      std::lock_guard lock(mutex_);
      cost = Item(index).Cost;
      held_ -= cost;
      bytes = Item(index).Bytes;
    }
    // Only bytes given back can let a waiting item start.
    if (cost != 0) workable_.notify_all();
    return bytes;
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    workable_.notify_all();
  }

 private:
  TItem& Item(size_t index) { return items_[index % items_.size()]; }

  // Called with the lock held, when item next_ fits: claims it and the small
  // items after it that fit too, and returns the end of the batch. A batch
  // leaves work for the other workers: it takes at most an equal share of
  // the items waiting.
  size_t ClaimBatch() {
    const size_t first = next_;
    held_ += Item(next_++).Cost;
    if (!jobs_.Work) return next_;
    const size_t share = (taken_ - first) / (jobs_.Jobs > 0 ? jobs_.Jobs : 1);
    int64_t work = jobs_.Work(first);
    while (next_ < taken_ && next_ - first < kBatchItems && next_ - first < share && work < kBatchWork) {
      const int64_t more = jobs_.Work(next_);
      if (work + more > kBatchWork || !Fits(next_)) break;
      work += more;
      held_ += Item(next_++).Cost;
    }
    return next_;
  }

  // Called with the lock held; the cost of an item is asked once.
  bool Fits(size_t index) {
    TItem& item = Item(index);
    if (!item.Costed) {
      item.Cost = jobs_.Cost ? jobs_.Cost(index) : 0;
      item.Costed = true;
    }
    return held_ == 0 || held_ + item.Cost <= jobs_.Budget;
  }

  const TOrderedJobs& jobs_;
  std::vector<TItem> items_;
  std::mutex mutex_;
  std::condition_variable workable_;  // for the workers: an item may start, or the run ends
  std::condition_variable done_;      // for the calling thread: an item is done
  size_t taken_ = 0;
  size_t next_ = 0;
  size_t awaiting_ = SIZE_MAX;  // the item the calling thread waits for
  int64_t held_ = 0;
  bool ended_ = false;
  bool stop_ = false;
};

// Runs the items that take gives; there are at most count of them.
void RunItems(const TOrderedJobs& jobs, const TTake& take, size_t count) {
  if (jobs.Jobs <= 1 || count <= 1) {
    for (size_t i = 0; take(i); ++i) {
      jobs.Produce(i);
      jobs.Consume(i);
    }
    return;
  }

  const size_t window = jobs.Window > 0 ? jobs.Window : 1;
  TRun run(jobs, window);
  std::vector<std::thread> threads;
  // Every path out of Run, a raised exception included, stops and joins the
  // workers before the caller's storage for the items goes away.
  struct TJoin {
    TRun& Run;
    std::vector<std::thread>& Threads;
    ~TJoin() {
      Run.Stop();
      for (auto& thread : Threads) thread.join();
    }
  } join{run, threads};

  size_t taken = 0;
  int64_t bytes = 0;
  bool ended = false;
  std::exception_ptr takeError;  // raised at the turn of the item it was taking
  for (size_t front = 0;; ++front) {
    // Taken in batches once half the window is free, so that the workers
    // are woken once per batch rather than once per item consumed.
    const bool refill = taken - front <= window / 2;
    while (refill && !ended && taken - front < window && (taken == front || bytes < jobs.WindowBytes)) {
      std::optional<int64_t> held;
      try {
        held = take(taken);
      } catch (...) {
        takeError = std::current_exception();
      }
      if (!held) {
        ended = true;
        run.End();
        break;
      }
      bytes += *held;
      run.Add(*held);
      ++taken;
      // A worker for each item up to the job count; they keep the
      // termination signals held, so that the main thread's handler takes
      // them and removes every temporary file.
      if (threads.size() < jobs.Jobs && threads.size() < taken) {
        TTerminationSignalsBlocked blocked;
        threads.emplace_back([&run] {
          sys::HoldTerminationSignalsInThisThread();
          run.Work();
        });
      }
    }
    if (refill) run.Publish();
    if (front == taken) {
      if (takeError) std::rethrow_exception(takeError);
      return;
    }
    if (std::exception_ptr error = run.Await(front)) std::rethrow_exception(error);
    jobs.Consume(front);
    bytes -= run.Release(front);
  }
}

}  // namespace

void TOrderedJobs::Run(size_t count) const {
  RunItems(
      *this, [count](size_t i) { return i < count ? std::optional<int64_t>(0) : std::nullopt; }, count);
}

void TOrderedJobs::Run() const { RunItems(*this, Take, SIZE_MAX); }

bool TWorkAhead::Offer(int64_t cost, int64_t work, std::function<void()> job) {
  std::lock_guard lock(mutex_);
  if (closed_ || ended_) return false;
  if (held_ + cost > budget_) {
    closed_ = true;
    return false;
  }
  held_ += cost;
  queue_.push_back({std::move(job), work});
  queuedWork_ += work;
  // Idle workers are woken for a batch's worth, not for every job; one more
  // starts, up to the thread count, when none is idle.
  if (queue_.size() < kBatchItems && queuedWork_ < kBatchWork) return true;
  if (idle_ > 0) {
    ready_.notify_one();
  } else if (threads_.size() < wanted_) {
    StartWorker();
  }
  return true;
}

size_t TWorkAhead::Finish() {
  {
    std::lock_guard lock(mutex_);
    ended_ = true;
    queue_.clear();
  }
  // Only the offering thread starts workers, so no lock is needed to go
  // through them once it waits here.
  ready_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  return started_;
}

// The workers keep the termination signals held, so that the main thread's
// handler takes them.
void TWorkAhead::StartWorker() {
  TTerminationSignalsBlocked blocked;
  threads_.emplace_back([this] {
    sys::HoldTerminationSignalsInThisThread();
    Work();
  });
}

void TWorkAhead::Work() {
  std::vector<TJob> batch;
  while (true) {
    {
      std::unique_lock lock(mutex_);
      ++idle_;
      ready_.wait(lock, [&] { return ended_ || queue_.size() >= kBatchItems || queuedWork_ >= kBatchWork; });
      --idle_;
      if (ended_) return;
      // Small jobs together, up to an even share of what waits, so that the
      // other workers have some; a large one goes alone.
      const size_t share = std::max<size_t>(1, queue_.size() / wanted_);
      int64_t work = 0;
      while (!queue_.empty() && batch.size() < share && batch.size() < kBatchItems &&
             (batch.empty() || work + queue_.front().Work <= kBatchWork)) {
        work += queue_.front().Work;
        queuedWork_ -= queue_.front().Work;
        batch.push_back(std::move(queue_.front()));
        queue_.pop_front();
      }
      started_ += batch.size();
    }
    for (TJob& job : batch) job.Run();
    batch.clear();
  }
}

}  // namespace qx::tools
