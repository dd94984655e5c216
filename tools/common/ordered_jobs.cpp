#include "common/ordered_jobs.h"

#include "common/file_io.h"

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <exception>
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
  int64_t Cost = 0;
  std::exception_ptr Error;
};

class TRun {
 public:
  TRun(const TOrderedJobs& jobs, size_t count) : jobs_(jobs), items_(count) {}

  void Work() {
    while (true) {
      size_t index;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stop_ || next_ >= items_.size() || Fits(next_); });
        if (stop_ || next_ >= items_.size()) return;
        index = next_++;
        held_ += items_[index].Cost;
      }
      std::exception_ptr error;
      try {
        jobs_.Produce(index);
      } catch (...) {
        error = std::current_exception();
      }
      {
        std::lock_guard lock(mutex_);
        items_[index].Done = true;
        items_[index].Error = error;
      }
      changed_.notify_all();
    }
  }

  // Waits for item index; returns its error, if any.
  std::exception_ptr Await(size_t index) {
    std::unique_lock lock(mutex_);
    while (!items_[index].Done) {
      if (changed_.wait_for(lock, std::chrono::milliseconds(100)) == std::cv_status::timeout && jobs_.Waiting) {
        lock.unlock();
        jobs_.Waiting();
        lock.lock();
      }
    }
    return items_[index].Error;
  }

  void Release(size_t index) {
    {
      std::lock_guard lock(mutex_);
      held_ -= items_[index].Cost;
    }
    changed_.notify_all();
  }

  void Stop() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
  }

 private:
  // Called with the lock held; the cost of an item is asked once.
  bool Fits(size_t index) {
    TItem& item = items_[index];
    item.Cost = jobs_.Cost ? jobs_.Cost(index) : 0;
    return held_ == 0 || held_ + item.Cost <= jobs_.Budget;
  }

  const TOrderedJobs& jobs_;
  std::vector<TItem> items_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t next_ = 0;
  int64_t held_ = 0;
  bool stop_ = false;
};

}  // namespace

void TOrderedJobs::Run(size_t count) const {
  if (Jobs <= 1 || count <= 1) {
    for (size_t i = 0; i < count; ++i) {
      Produce(i);
      Consume(i);
    }
    return;
  }

  TRun run(*this, count);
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
  const size_t workers = Jobs < count ? Jobs : count;
  {
    // The workers keep the termination signals held, so that the main
    // thread's handler takes them and removes every temporary file.
    TTerminationSignalsBlocked held;
    for (size_t i = 0; i < workers; ++i) threads.emplace_back([&run] { run.Work(); });
  }

  for (size_t i = 0; i < count; ++i) {
    if (std::exception_ptr error = run.Await(i)) std::rethrow_exception(error);
    Consume(i);
    run.Release(i);
  }
}

}  // namespace qx::tools
