#include "common/ordered_jobs.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qx::tools {
namespace {

// Later items finish first, so that any reordering would show.
void Stagger(size_t i, size_t count) {
  std::this_thread::sleep_for(std::chrono::microseconds(200 * ((count - i) % 7)));
}

TEST(OrderedJobs, ConsumesEveryItemOnceInOrderWhateverTheJobCount) {
  for (unsigned jobs : {1u, 2u, 5u}) {
    constexpr size_t kCount = 60;
    std::vector<int> produced(kCount, 0);
    std::vector<size_t> order;
    TOrderedJobs run;
    run.Jobs = jobs;
    run.Produce = [&](size_t i) {
      Stagger(i, kCount);
      produced[i] = static_cast<int>(i * 3);
    };
    run.Consume = [&](size_t i) {
      EXPECT_EQ(produced[i], static_cast<int>(i * 3));
      order.push_back(i);
    };
    run.Run(kCount);
    ASSERT_EQ(order.size(), kCount) << jobs;
    for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(order[i], i) << jobs;
  }
}

TEST(OrderedJobs, HeldBytesStayWithinTheBudgetAndAnOversizedItemRunsAlone) {
  // Costs in units; item 5 alone exceeds the budget of 10.
  const std::vector<int64_t> costs = {4, 4, 4, 3, 3, 25, 2, 6, 6, 1, 9, 4};
  std::atomic<int64_t> held{0};
  std::atomic<int64_t> most{0};
  std::atomic<bool> oversizedShared{false};
  TOrderedJobs run;
  run.Jobs = 4;
  run.Budget = 10;
  run.Cost = [&](size_t i) { return costs[i]; };
  run.Produce = [&](size_t i) {
    const int64_t now = held += costs[i];
    if (i == 5 && now != costs[i]) oversizedShared = true;
    int64_t seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    Stagger(i, costs.size());
  };
  run.Consume = [&](size_t i) { held -= costs[i]; };
  run.Run(costs.size());
  EXPECT_EQ(held.load(), 0);
  EXPECT_FALSE(oversizedShared.load());
  // Only the oversized item may pass the budget.
  EXPECT_LE(most.load(), 25);
}

TEST(OrderedJobs, TheEarliestFailureInOrderIsRaisedAndNothingAfterItIsConsumed) {
  for (unsigned jobs : {1u, 3u}) {
    std::vector<size_t> consumed;
    TOrderedJobs run;
    run.Jobs = jobs;
    run.Produce = [&](size_t i) {
      // Item 7 fails at once, item 4 only after a while: 4 must win.
      if (i == 4) {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        throw std::runtime_error("item 4");
      }
      if (i == 7) throw std::runtime_error("item 7");
    };
    run.Consume = [&](size_t i) { consumed.push_back(i); };
    try {
      run.Run(20);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& error) {
      EXPECT_STREQ(error.what(), "item 4") << jobs;
    }
    EXPECT_EQ(consumed, (std::vector<size_t>{0, 1, 2, 3})) << jobs;
  }
}

TEST(OrderedJobs, AFailingConsumerStopsTheRun) {
  std::atomic<size_t> started{0};
  TOrderedJobs run;
  run.Jobs = 2;
  run.Budget = 1;
  run.Cost = [](size_t) { return int64_t{1}; };
  run.Produce = [&](size_t) { ++started; };
  run.Consume = [&](size_t i) {
    if (i == 2) throw std::runtime_error("stop");
  };
  EXPECT_THROW(run.Run(1000), std::runtime_error);
  // With a budget of one item, at most the next item can have started.
  EXPECT_LE(started.load(), 4u);
}

}  // namespace
}  // namespace qx::tools
