#include "common/ordered_jobs.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

namespace qx::tools {
namespace {

// Later items finish first, so that any reordering would show.
void Stagger(size_t i, size_t count) {
  std::this_thread::sleep_for(std::chrono::microseconds(200 * ((count - i) % 7)));
}

// Items of little work go to a worker in batches; the order, the budget and
// the failures must not see it.
void GiveSmallWork(TOrderedJobs& run, bool batches) {
  if (batches) run.Work = [](size_t i) { return static_cast<int64_t>(100 + 3000 * (i % 5)); };
}

TEST(OrderedJobs, ConsumesEveryItemOnceInOrderWhateverTheJobCount) {
  for (const bool batches : {false, true})
  for (unsigned jobs : {1u, 2u, 5u}) {
    constexpr size_t kCount = 60;
    std::vector<int> produced(kCount, 0);
    std::vector<size_t> order;
    TOrderedJobs run;
    run.Jobs = jobs;
    GiveSmallWork(run, batches);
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
  GiveSmallWork(run, true);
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

// Items that each fit the budget wait until a large one before them is
// consumed: whenever more than one item is held, they fit together.
TEST(OrderedJobs, ItemsThatEachFitWaitBehindALargeOne) {
  const std::vector<int64_t> costs = {25, 4, 4, 4, 4, 4, 30, 3, 3};
  for (const bool batches : {false, true}) {
    std::mutex mutex;
    int64_t held = 0;
    size_t items = 0;
    int64_t mostShared = 0;  // the most held while more than one item was
    TOrderedJobs run;
    run.Jobs = 4;
    run.Budget = 10;
    GiveSmallWork(run, batches);
    run.Cost = [&](size_t i) { return costs[i]; };
    run.Produce = [&](size_t i) {
      {
        std::lock_guard lock(mutex);
        held += costs[i];
        if (++items > 1) mostShared = std::max(mostShared, held);
      }
      // A large item takes long, so that the others would start beside it.
      std::this_thread::sleep_for(std::chrono::milliseconds(costs[i] > 10 ? 30 : 1));
    };
    run.Consume = [&](size_t i) {
      std::lock_guard lock(mutex);
      held -= costs[i];
      --items;
    };
    run.Run(costs.size());
    EXPECT_LE(mostShared, 10) << batches;
  }
}

TEST(OrderedJobs, TheEarliestFailureInOrderIsRaisedAndNothingAfterItIsConsumed) {
  for (const bool batches : {false, true})
  for (unsigned jobs : {1u, 3u}) {
    std::vector<size_t> consumed;
    TOrderedJobs run;
    run.Jobs = jobs;
    GiveSmallWork(run, batches);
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
  GiveSmallWork(run, true);
  run.Produce = [&](size_t) { ++started; };
  run.Consume = [&](size_t i) {
    if (i == 2) throw std::runtime_error("stop");
  };
  EXPECT_THROW(run.Run(1000), std::runtime_error);
  // With a budget of one item, at most the next item can have started.
  EXPECT_LE(started.load(), 4u);
}

// Items from Take: each is taken once, in order, before it is produced, and
// no more are taken ahead of the one consumed than the window allows, by
// count and by bytes, so that the caller's records fit Window slots.
TEST(OrderedJobs, TakesItemsInOrderWithinTheWindow) {
  for (unsigned jobs : {1u, 3u}) {
    constexpr size_t kCount = 300;
    constexpr size_t kWindow = 8;
    struct Slot {
      size_t Item = 0;
      size_t Produced = 0;
    };
    std::vector<Slot> slots(kWindow);
    size_t taken = 0;
    size_t consumed = 0;
    size_t ends = 0;
    int64_t bytes = 0;
    size_t mostAhead = 0;
    int64_t mostBytes = 0;
    const auto size = [](size_t i) { return static_cast<int64_t>((i * 37) % 45); };
    TOrderedJobs run;
    run.Jobs = jobs;
    run.Window = kWindow;
    run.WindowBytes = 100;
    run.Take = [&](size_t i) -> std::optional<int64_t> {
      EXPECT_EQ(i, taken);
      if (i == kCount) {
        ++ends;
        return std::nullopt;
      }
      ++taken;
      bytes += size(i);
      mostAhead = std::max(mostAhead, taken - consumed);
      mostBytes = std::max(mostBytes, bytes);
      slots[i % kWindow] = {i, 0};
      return size(i);
    };
    run.Produce = [&](size_t i) { slots[i % kWindow].Produced = i * 3 + 1; };
    run.Consume = [&](size_t i) {
      EXPECT_EQ(slots[i % kWindow].Item, i);
      EXPECT_EQ(slots[i % kWindow].Produced, i * 3 + 1);
      EXPECT_EQ(i, consumed);
      ++consumed;
      bytes -= size(i);
    };
    run.Run();
    EXPECT_EQ(consumed, kCount) << jobs;
    EXPECT_EQ(ends, 1u) << jobs;
    EXPECT_LE(mostAhead, kWindow) << jobs;
    // The window is passed by one item at most.
    EXPECT_LT(mostBytes, 100 + 45) << jobs;
  }
}

// A Take that fails is raised when the item it was taking would have been
// consumed: after the items before it, unless one of them failed first.
TEST(OrderedJobs, AFailedTakeIsRaisedAtItsTurn) {
  for (unsigned jobs : {1u, 3u}) {
    for (const bool itemFails : {false, true}) {
      std::vector<size_t> consumed;
      TOrderedJobs run;
      run.Jobs = jobs;
      run.Take = [&](size_t i) -> std::optional<int64_t> {
        if (i == 6) throw std::runtime_error("take 6");
        return 0;
      };
      run.Produce = [&](size_t i) {
        if (itemFails && i == 4) throw std::runtime_error("item 4");
      };
      run.Consume = [&](size_t i) { consumed.push_back(i); };
      try {
        run.Run();
        ADD_FAILURE() << "no exception";
      } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), itemFails ? "item 4" : "take 6") << jobs;
      }
      EXPECT_EQ(consumed, itemFails ? (std::vector<size_t>{0, 1, 2, 3}) : (std::vector<size_t>{0, 1, 2, 3, 4, 5}))
          << jobs;
    }
  }
}

// Work ahead takes offers in order while they fit the budget together; the
// first that does not ends the taking, even for smaller ones after it. What
// ran is the first offers taken.
TEST(WorkAhead, TakesOffersInOrderWhileTheyFitTogether) {
  struct Case {
    std::vector<int64_t> costs;
    std::vector<bool> taken;
  };
  const std::vector<Case> cases = {
      {{8, 3, 1}, {true, false, false}},  // each fits alone, not beside the first
      {{3, 3, 3, 3, 1}, {true, true, true, false, false}},
      {{12, 1}, {false, false}},
  };
  for (const Case& c : cases) {
    std::mutex mutex;
    std::vector<size_t> ran;
    std::vector<bool> taken;
    TWorkAhead ahead(2, 10);
    for (size_t i = 0; i < c.costs.size(); ++i) {
      // A batch's work each, so that every job taken is handed to a worker.
      taken.push_back(ahead.Offer(c.costs[i], kBatchWork, [&, i] {
        std::lock_guard lock(mutex);
        ran.push_back(i);
      }));
    }
    const size_t done = ahead.Finish();
    EXPECT_EQ(taken, c.taken) << c.costs[0];
    std::sort(ran.begin(), ran.end());
    ASSERT_EQ(ran.size(), done);
    for (size_t i = 0; i < done; ++i) EXPECT_EQ(ran[i], i);
    EXPECT_LE(done, static_cast<size_t>(std::count(taken.begin(), taken.end(), true)));
  }
}

}  // namespace
}  // namespace qx::tools
