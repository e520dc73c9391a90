// Tests of the work-item thread pool with real worker threads.
#include "PoolTestSupport.h"
#include "Threading.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

// Fixture for tests that start real pool threads. After every test it polls
// TZemThread::RunningCount for up to 20 s, so a test that leaves a pool thread behind fails itself
// rather than upsetting RunningCount checks in later tests.
class ThreadPoolTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(WaitForNoRunningThreads()) << "a pool thread did not end"; }
};

// Counts the all-work-done reports of a pool and the thread they ran on.
struct TAllDoneProbe {
  // How many times OnAllWorkDone ran; the tests expect exactly one report for each batch of work.
  std::atomic<int> Reports{0};
  // Set when any report ran on a thread other than Host.
  std::atomic<bool> OffHost{false};
  // Captured when the probe is built, so the probe must be built on the test's own thread for
  // OffHost to mean off the host.
  std::thread::id Host = std::this_thread::get_id();
  // Replaces any OnAllWorkDone already set. The lambda captures this, so the probe must outlive
  // the pool's last report.
  void Attach(TWorkerThreadPool& pool) {
    pool.OnAllWorkDone = [this](TWorkerThreadPool&) {
      if (std::this_thread::get_id() != Host) OffHost = true;
      ++Reports;
    };
  }
};

// Tracks how many items run at once and on which threads.
struct TConcurrencyProbe {
  // Running counts the items inside Run right now. Peak is the highest value Running reached.
  std::atomic<int> Running{0};
  std::atomic<int> Peak{0};
  // Guards only Threads and Order; the counters are atomics.
  std::mutex Lock;
  std::set<std::thread::id> Threads;
  // Indices in the order the items started running.
  std::vector<int> Order;
  void Run(int index, std::chrono::milliseconds duration) {
    int now = ++Running;
    int peak = Peak.load();
    // Raises Peak to `now` unless another item already raised it higher. On failure
    // compare_exchange_weak reloads `peak`. Example: Peak is 2, and two items raise Running to 3
    // and 4; whichever loses the exchange retries or stops once Peak is at least its own value.
    while (now > peak && !Peak.compare_exchange_weak(peak, now)) {
    }
    {
      std::lock_guard guard(Lock);
      Threads.insert(std::this_thread::get_id());
      Order.push_back(index);
    }
    // The item stays counted in Running while it sleeps, so items that overlap in time show up in
    // Peak.
    std::this_thread::sleep_for(duration);
    --Running;
  }
};

// The queue on its own, without threads. With a, b and c added, TakeFirst answers the oldest (a)
// and TakeLast the newest (c), which leaves b.
TEST(WorkItemsQueueTest, TakesFromEitherEnd) {
  TWorkItemsQueue queue;
  auto a = MakeItem([](TFnItem&) {}, 1), b = MakeItem([](TFnItem&) {}, 2), c = MakeItem([](TFnItem&) {}, 3);
  queue.Add(a);
  queue.Add(b);
  queue.Add(c);
  EXPECT_EQ(queue.TakeFirst(), a);
  EXPECT_EQ(queue.TakeLast(), c);
  EXPECT_EQ(queue.Count(), 1);
  // Clear answers how many items it dropped (here 1). An empty queue answers nullptr from either
  // end.
  EXPECT_EQ(queue.Clear(), 1);
  EXPECT_EQ(queue.TakeFirst(), nullptr);
  EXPECT_EQ(queue.TakeLast(), nullptr);
}

TEST(WorkItemsQueueTest, RemovesMatchingByTagAndClass) {
  struct TCase {
    const char* Label;
    int32_t Tag;
    const std::type_info* Class;
    int Removed;
  };
  // Each case fills the same four items: TFnItem tag 1, TFnItem tag 2, TOtherFnItem tag 2,
  // TOtherFnItem tag 3. Tag 0 matches any tag, and a null class matches any class. Classes match
  // exactly, so typeid(TFnItem) removes only the two plain TFnItems. Tag 2 with TOtherFnItem
  // removes only the third item.
  const TCase cases[] = {
      {"everything", 0, nullptr, 4},
      {"tag 2", 2, nullptr, 2},
      {"class TOtherFnItem", 0, &typeid(TOtherFnItem), 2},
      {"class TFnItem is exact, not a base", 0, &typeid(TFnItem), 2},
      {"tag 2 and class TOtherFnItem", 2, &typeid(TOtherFnItem), 1},
      {"unknown tag", 9, nullptr, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TWorkItemsQueue queue;
    queue.Add(std::make_shared<TFnItem>([](TFnItem&) {}, 1));
    queue.Add(std::make_shared<TFnItem>([](TFnItem&) {}, 2));
    queue.Add(std::make_shared<TOtherFnItem>([](TFnItem&) {}, 2));
    queue.Add(std::make_shared<TOtherFnItem>([](TFnItem&) {}, 3));
    // RemoveMatching answers the number it removed; Count checks that the others stay.
    EXPECT_EQ(queue.RemoveMatching(c.Tag, c.Class), c.Removed);
    EXPECT_EQ(queue.Count(), 4 - c.Removed);
  }
}

// Unpaused, IsTerminated answers false at once. Paused, it blocks until Terminate comes from
// another thread, so the call takes at least the terminator's 250 ms.
TEST(BasicWorkItemTest, IsTerminatedWaitsWhilePaused) {
  auto item = MakeItem([](TFnItem&) {});
  EXPECT_FALSE(item->IsTerminated());
  item->SetPaused(true);
  const auto start = steady_clock::now();
  std::thread terminator([&] {
    std::this_thread::sleep_for(250ms);
    item->Terminate();
  });
  EXPECT_TRUE(item->IsTerminated());
  EXPECT_GE(steady_clock::now() - start, 250ms);
  terminator.join();
}

// Ten items of 150 ms with a limit of 4. The test expects at most 4 items at once and at least 2
// threads. Worker starts beyond the first are expected at least 200 ms apart; the 199 ms bound
// leaves 1 ms of slack.
TEST_F(ThreadPoolTest, TenItemsWithLimitFourStartWorkersAtMostOnePer200ms) {
  std::mutex lock;
  std::vector<steady_clock::time_point> extraStarts;
  TConcurrencyProbe probe;
  TAllDoneProbe allDone;
  {
    TWorkerThreadPool pool;
    pool.SetMaxRunningThreads(4);
    // Asked under the pool lock just before each worker beyond MinThreads starts.
    pool.CpuUsageSource = [&] {
      std::lock_guard guard(lock);
      extraStarts.push_back(steady_clock::now());
      // A usage of 0 never holds a worker back, so only the start pacing limits how many workers
      // start.
      return 0u;
    };
    allDone.Attach(pool);
    for (int i = 0; i < 10; ++i) pool.AddWorkItem(MakeItem([&probe, i](TFnItem&) { probe.Run(i, 150ms); }));
    ASSERT_TRUE(DrainUntil(pool, [&] { return allDone.Reports.load() > 0; }));
    // Gives any late synchronised call time to run, so a second report would be seen.
    DrainFor(pool, 50ms);
    EXPECT_EQ(pool.WorkItemsCount(), 0);
  }
  EXPECT_EQ(allDone.Reports.load(), 1);
  EXPECT_FALSE(allDone.OffHost.load());
  EXPECT_EQ(probe.Order.size(), 10u);
  EXPECT_LE(probe.Peak.load(), 4);
  EXPECT_LE(probe.Threads.size(), 4u);
  EXPECT_GE(probe.Threads.size(), 2u) << "the work was long enough for further workers";
  // With a limit of 4, at most three asks are expected, one for each worker started after the
  // first.
  ASSERT_LE(extraStarts.size(), 3u);
  for (size_t i = 1; i < extraStarts.size(); ++i) EXPECT_GE(extraStarts[i] - extraStarts[i - 1], 199ms);
}

// The usage source always answers 90. The test expects the pool to ask, yet never to run a second
// worker. So the five items run one after another, in queue order 0 to 4, on a single thread.
TEST_F(ThreadPoolTest, BusyProcessorKeepsASecondWorkerFromStarting) {
  TConcurrencyProbe probe;
  TAllDoneProbe allDone;
  std::atomic<int> asked{0};
  TWorkerThreadPool pool;
  pool.SetMaxRunningThreads(4);
  pool.CpuUsageSource = [&] {
    ++asked;
    return 90u;
  };
  allDone.Attach(pool);
  for (int i = 0; i < 5; ++i) pool.AddWorkItem(MakeItem([&probe, i](TFnItem&) { probe.Run(i, 100ms); }));
  ASSERT_TRUE(DrainUntil(pool, [&] { return allDone.Reports.load() > 0; }));
  EXPECT_EQ(probe.Peak.load(), 1);
  EXPECT_EQ(probe.Threads.size(), 1u);
  EXPECT_EQ(probe.Order, (std::vector<int>{0, 1, 2, 3, 4}));
  EXPECT_GT(asked.load(), 0) << "a second worker was considered";
  EXPECT_EQ(allDone.Reports.load(), 1);
}

TEST_F(ThreadPoolTest, TakeFromEndRunsTheNewestItemFirst) {
  std::vector<int> order;  // written by the single worker, read after the drain
  TAllDoneProbe allDone;
  std::atomic<bool> go{false};
  TWorkerThreadPool pool;
  pool.SetMaxRunningThreads(1);
  pool.TakeFromEnd = true;
  allDone.Attach(pool);
  pool.AddWorkItem(MakeItem([&](TFnItem&) {
    while (!go) std::this_thread::sleep_for(1ms);
  }));
  // The first item may be taken before or after the others were queued.
  while (pool.QueuedCount() != 0) std::this_thread::sleep_for(1ms);
  // Added only after QueuedCount reached 0, that is, once the blocking item had been taken. All
  // three items then wait in the queue together, and the single worker takes the newest first.
  for (int i = 1; i <= 3; ++i) pool.AddWorkItem(MakeItem([&order, i](TFnItem&) { order.push_back(i); }));
  go = true;
  ASSERT_TRUE(DrainUntil(pool, [&] { return allDone.Reports.load() > 0; }));
  EXPECT_EQ(order, (std::vector<int>{3, 2, 1}));
}

TEST_F(ThreadPoolTest, CancellingQueuedItemsCountsThemAndReportsAllDoneOnce) {
  struct TCase {
    const char* Label;
    int32_t Tag;
    const std::type_info* Class;
    int Cancelled;
    int Left;
  };
  // Three items: TFnItem tag 1, TFnItem tag 2, TOtherFnItem tag 2. CancelWorkItems answers how
  // many it cancelled. The test expects all-done to be reported once per pool, either at the
  // cancel or at TerminateThreads.
  const TCase cases[] = {
      {"all", 0, nullptr, 3, 0},
      {"by tag", 2, nullptr, 2, 1},
      {"by class", 0, &typeid(TOtherFnItem), 1, 2},
      {"by tag and class", 2, &typeid(TOtherFnItem), 1, 2},
      {"no match", 7, nullptr, 0, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    TAllDoneProbe allDone;
    std::atomic<int> ran{0};
    // A weak_ptr lets the test see whether the pool dropped its last reference without keeping the
    // item alive itself.
    std::weak_ptr<TFnItem> first;
    {
      TWorkerThreadPool pool;
      pool.SetMaxRunningThreads(0);  // nothing starts: the items stay queued
      allDone.Attach(pool);
      auto a = std::make_shared<TFnItem>([&](TFnItem&) { ++ran; }, 1);
      // `a` is moved into the pool right after this, so `first` expires only when the pool
      // releases the item.
      first = a;
      pool.AddWorkItem(std::move(a));
      pool.AddWorkItem(std::make_shared<TFnItem>([&](TFnItem&) { ++ran; }, 2));
      pool.AddWorkItem(std::make_shared<TOtherFnItem>([&](TFnItem&) { ++ran; }, 2));
      EXPECT_EQ(pool.WorkItemsCount(), 3);
      EXPECT_EQ(pool.CancelWorkItems(c.Tag, c.Class), c.Cancelled);
      EXPECT_EQ(pool.WorkItemsCount(), c.Left);
      EXPECT_EQ(pool.QueuedCount(), c.Left);
      // Reported at once, on the cancelling thread, and only when nothing is left.
      EXPECT_EQ(allDone.Reports.load(), c.Left == 0 ? 1 : 0);
      if (c.Left == 0) {
        EXPECT_TRUE(first.expired()) << "a cancelled item is released";
      }
      // Drops what is still queued. In every case this leads to the single report checked at 470.
      pool.TerminateThreads(true);
      EXPECT_EQ(pool.WorkItemsCount(), 0);
    }
    // The limit of 0 means no item ever ran, whether cancelled or terminated.
    EXPECT_EQ(ran.load(), 0);
    EXPECT_EQ(allDone.Reports.load(), 1);
  }
}

TEST_F(ThreadPoolTest, ItemAddedWhileCancellingIsDroppedAndNotCounted) {
  // Added from the all-work-done report that the cancel itself runs.
  {
    TAllDoneProbe allDone;
    TWorkerThreadPool pool;
    pool.SetMaxRunningThreads(0);
    // The report runs inside CancelWorkItems. The test expects the item added here to be dropped:
    // it is neither queued nor counted.
    pool.OnAllWorkDone = [&](TWorkerThreadPool& p) {
      ++allDone.Reports;
      p.AddWorkItem(MakeItem([](TFnItem&) {}));
    };
    pool.AddWorkItem(MakeItem([](TFnItem&) {}));
    EXPECT_EQ(pool.CancelWorkItems(), 1);
    EXPECT_EQ(allDone.Reports.load(), 1);
    EXPECT_EQ(pool.WorkItemsCount(), 0);
    EXPECT_EQ(pool.QueuedCount(), 0);
  }
  // Added by a running item when the cancel tells it to terminate.
  {
    TAllDoneProbe allDone;
    std::atomic<bool> started{false};
    std::atomic<int> extraRan{0};
    TWorkerThreadPool pool;
    allDone.Attach(pool);
    // Terminate runs OnTerminate before setting the flag, so the add happens inside
    // CancelWorkItems' call to Terminate on the running item.
    struct TAddingItem : TFnItem {
      using TFnItem::TFnItem;
      std::function<void()> OnTerminate;
      void Terminate() override {
        OnTerminate();
        TFnItem::Terminate();
      }
    };
    auto item = std::make_shared<TAddingItem>([&](TFnItem& self) {
      started = true;
      while (!self.IsTerminated()) std::this_thread::sleep_for(1ms);
    });
    item->OnTerminate = [&] { pool.AddWorkItem(MakeItem([&](TFnItem&) { ++extraRan; })); };
    pool.AddWorkItem(item);
    while (!started) std::this_thread::sleep_for(1ms);
    // The queue was empty. The count of 1 is the running item, which was told to terminate rather
    // than removed.
    EXPECT_EQ(pool.CancelWorkItems(), 1) << "the running item was told to terminate";
    EXPECT_EQ(pool.QueuedCount(), 0);
    ASSERT_TRUE(DrainUntil(pool, [&] { return allDone.Reports.load() > 0; }));
    DrainFor(pool, 100ms);
    EXPECT_EQ(pool.WorkItemsCount(), 0);
    EXPECT_EQ(allDone.Reports.load(), 1);
    // The item added during the cancel never ran.
    EXPECT_EQ(extraRan.load(), 0);
    // Clears the hook that captures `pool` by reference, so no later Terminate call adds an item
    // through it.
    item->OnTerminate = [] {};
  }
}

// For limits 1 and 4, the raising item still counts as done, but its done handler does not run.
// Its worker ends, which OnThreadTerminated sees. The next item runs on another thread; with a
// limit of 1, that must be a new worker.
TEST_F(ThreadPoolTest, RaisingItemStillCountsAndANewWorkerTakesTheNextOne) {
  for (int limit : {1, 4}) {
    SCOPED_TRACE("MaxRunningThreads " + std::to_string(limit));
    TAllDoneProbe allDone;
    std::atomic<bool> go{false};
    std::atomic<bool> doneHandlerRan{false};
    std::atomic<int> ended{0};
    std::thread::id raisingThread, nextThread;
    TWorkerThreadPool pool;
    pool.SetMaxRunningThreads(limit);
    allDone.Attach(pool);
    pool.OnThreadTerminated = [&](TZemThread&) { ++ended; };
    auto raising = MakeItem([&](TFnItem&) {
      raisingThread = std::this_thread::get_id();
      while (!go) std::this_thread::sleep_for(1ms);
      throw std::runtime_error("scan failed");
    });
    raising->OnWorkDone = [&](IWorkItem&) { doneHandlerRan = true; };
    pool.AddWorkItem(raising);
    pool.AddWorkItem(MakeItem([&](TFnItem&) { nextThread = std::this_thread::get_id(); }));
    // Set after both adds, so the raising item cannot throw before the second item is queued.
    go = true;
    ASSERT_TRUE(DrainUntil(pool, [&] { return allDone.Reports.load() > 0; }));
    DrainFor(pool, 50ms);
    EXPECT_EQ(pool.WorkItemsCount(), 0);
    EXPECT_EQ(allDone.Reports.load(), 1);
    EXPECT_FALSE(doneHandlerRan.load()) << "no done handler after an exception";
    EXPECT_GE(ended.load(), 1) << "the raising item ended its worker";
    EXPECT_NE(raisingThread, nextThread);
    EXPECT_NE(nextThread, std::thread::id());
  }
}

// DoWork has finished, but the done handler waits for the host to call RunSynchronizedCalls.
// During the 100 ms without a drain, the handler has not run and the item still counts.
TEST_F(ThreadPoolTest, DoneHandlerRunsOnTheHostThreadAndTheWorkerWaitsForIt) {
  TAllDoneProbe allDone;
  std::atomic<bool> workDone{false};
  std::atomic<bool> handlerRan{false};
  std::thread::id handlerThread;
  TWorkerThreadPool pool;
  allDone.Attach(pool);
  auto item = MakeItem([&](TFnItem&) { workDone = true; });
  // `item` is captured by reference; `sender` must be that same object.
  item->OnWorkDone = [&](IWorkItem& sender) {
    handlerThread = std::this_thread::get_id();
    EXPECT_EQ(&sender, item.get());
    handlerRan = true;
  };
  pool.AddWorkItem(item);
  while (!workDone) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(handlerRan.load()) << "nothing runs until the host drains the calls";
  EXPECT_EQ(pool.WorkItemsCount(), 1) << "the worker waits for its done handler";
  ASSERT_TRUE(DrainUntil(pool, [&] { return allDone.Reports.load() > 0; }));
  EXPECT_TRUE(handlerRan.load());
  EXPECT_EQ(handlerThread, std::this_thread::get_id());
  EXPECT_EQ(pool.WorkItemsCount(), 0);
}

// The worker is blocked, waiting for the host to run its done handler. TerminateThreads(true) is
// called on the host and is expected to run that call itself; otherwise the wait would last the 20
// s timeout and break the 10 s bound.
TEST_F(ThreadPoolTest, TerminateThreadsRunsTheCallsAWorkerWaitsFor) {
  TAllDoneProbe allDone;
  std::atomic<bool> workDone{false};
  std::atomic<bool> handlerRan{false};
  TWorkerThreadPool pool;
  pool.HardTerminateTimeout = 20000;  // a deadlock would show as a 20 s wait
  allDone.Attach(pool);
  auto item = MakeItem([&](TFnItem&) { workDone = true; });
  item->OnWorkDone = [&](IWorkItem&) { handlerRan = true; };
  pool.AddWorkItem(item);
  while (!workDone) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // the worker now waits for the host
  const auto start = steady_clock::now();
  pool.TerminateThreads(true);
  EXPECT_LT(steady_clock::now() - start, 10s);
  EXPECT_TRUE(handlerRan.load());
  EXPECT_FALSE(pool.HasThreads());
  EXPECT_EQ(pool.WorkItemsCount(), 0);
  EXPECT_EQ(allDone.Reports.load(), 1);
}

// The item ignores Terminate. The test expects TerminateThreads to give up on it after roughly 3
// s, to drop the item queued behind it and to report once. The thread keeps running, so
// RunningCount stays at 1.
TEST_F(ThreadPoolTest, ItemIgnoringTerminateIsLetGoAfterTheHardTimeout) {
  for (bool destroyPoolFirst : {false, true}) {
    SCOPED_TRACE(destroyPoolFirst ? "pool destroyed before the item ends" : "pool alive when the item ends");
    TAllDoneProbe allDone;
    std::atomic<bool> started{false}, release{false}, finished{false}, handlerRan{false};
    auto pool = std::make_unique<TWorkerThreadPool>();
    allDone.Attach(*pool);
    auto stubborn = MakeItem([&](TFnItem&) {
      started = true;
      while (!release) std::this_thread::sleep_for(1ms);  // ignores Terminate
      finished = true;
    });
    stubborn->OnWorkDone = [&](IWorkItem&) { handlerRan = true; };
    pool->AddWorkItem(std::move(stubborn));
    pool->AddWorkItem(MakeItem([](TFnItem&) {}));  // queued behind it, dropped
    while (!started) std::this_thread::sleep_for(1ms);

    const auto start = steady_clock::now();
    pool->TerminateThreads(true);
    const auto waited = steady_clock::now() - start;
    EXPECT_GE(waited, 2900ms);
    EXPECT_LT(waited, 8s);
    EXPECT_FALSE(pool->HasThreads());
    EXPECT_EQ(pool->WorkItemsCount(), 0);
    EXPECT_EQ(allDone.Reports.load(), 1);
    EXPECT_EQ(TZemThread::RunningCount(), 1) << "the stray thread still runs";

    // In the second pass, the pool is gone while the stray thread still runs, and that thread must
    // still end.
    if (destroyPoolFirst) pool.reset();
    release = true;
    ASSERT_TRUE(WaitForNoRunningThreads());
    EXPECT_TRUE(finished.load());
    // Pool still alive: the stray item's end must not lower the count again. A new item must run
    // and produce a second report.
    if (pool) {
      DrainFor(*pool, 50ms);
      EXPECT_EQ(pool->WorkItemsCount(), 0) << "the stray item is not counted twice";
      // The pool still works.
      std::atomic<bool> ran{false};
      pool->AddWorkItem(MakeItem([&](TFnItem&) { ran = true; }));
      ASSERT_TRUE(DrainUntil(*pool, [&] { return allDone.Reports.load() == 2; }));
      EXPECT_TRUE(ran.load());
    }
    EXPECT_FALSE(handlerRan.load()) << "a thread the pool let go runs no done handler";
  }
}

// After its item ends, the worker idles past IdleTimeout and ends, and OnAllThreadsTerminated runs
// once. A later item must then start a fresh worker.
TEST_F(ThreadPoolTest, IdleWorkersEndAndThePoolStartsNewOnes) {
  TAllDoneProbe allDone;
  std::atomic<int> allThreadsEnded{0};
  std::atomic<int> ran{0};
  TWorkerThreadPool pool;
  pool.IdleTimeout = 300;
  allDone.Attach(pool);
  pool.OnAllThreadsTerminated = [&](TCustomThreadPool&) { ++allThreadsEnded; };
  pool.AddWorkItem(MakeItem([&](TFnItem&) { ++ran; }));
  ASSERT_TRUE(DrainUntil(pool, [&] { return allThreadsEnded.load() == 1; }));
  EXPECT_FALSE(pool.HasThreads());
  EXPECT_EQ(pool.LastEndedThread() != nullptr, true);
  pool.AddWorkItem(MakeItem([&](TFnItem&) { ++ran; }));
  ASSERT_TRUE(DrainUntil(pool, [&] { return ran.load() == 2 && allDone.Reports.load() == 2; }));
}

TEST_F(ThreadPoolTest, ComApartmentHookDecidesWhetherAWorkerRuns) {
  struct TCase {
    const char* Label;
    long Result;
    bool Runs;
  };
  // A result of COM_S_OK or COM_S_FALSE lets the worker run. The third, negative result keeps the
  // item queued. `entered` is checked with at-least-one because the hook may be called more than
  // once.
  const TCase cases[] = {{"entered", COM_S_OK, true}, {"already entered", COM_S_FALSE, true}, {"failed", -2147467259L, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.Label);
    std::atomic<int> entered{0}, left{0}, ran{0};
    TAllDoneProbe allDone;
    {
      TWorkerThreadPool pool(true);
      pool.SetMaxRunningThreads(1);
      pool.EnterComApartment = [&] {
        ++entered;
        return c.Result;
      };
      pool.LeaveComApartment = [&] { ++left; };
      allDone.Attach(pool);
      pool.AddWorkItem(MakeItem([&](TFnItem&) { ++ran; }));
      if (c.Runs) {
        ASSERT_TRUE(DrainUntil(pool, [&] { return allDone.Reports.load() == 1; }));
      } else {
        DrainFor(pool, 300ms);
        EXPECT_EQ(pool.WorkItemsCount(), 1) << "the item stays queued";
        EXPECT_EQ(pool.QueuedCount(), 1);
      }
      // In the failed case this drops the still-queued item, which gives the one report checked at
      // 693.
      pool.TerminateThreads(true);
    }
    EXPECT_EQ(ran.load(), c.Runs ? 1 : 0);
    EXPECT_GE(entered.load(), 1);
    // Leave is expected once per successful Enter, and never after a failed one.
    EXPECT_EQ(left.load(), c.Runs ? entered.load() : 0);
    EXPECT_EQ(allDone.Reports.load(), 1);
  }
}

// seen starts at -100, outside the nice range, so an item that never ran cannot pass.
TEST_F(ThreadPoolTest, WorkersRunAtThePoolsPriority) {
  const int base = platform::GetOsThreadNice(platform::GetCurrentOsThreadId());
  std::atomic<int> seen{-100};
  TAllDoneProbe allDone;
  TWorkerThreadPool pool;
  pool.SetPriority(tpLower);
  allDone.Attach(pool);
  pool.AddWorkItem(MakeItem([&](TFnItem&) { seen = platform::GetOsThreadNice(platform::GetCurrentOsThreadId()); }));
  ASSERT_TRUE(DrainUntil(pool, [&] { return allDone.Reports.load() == 1; }));
  // Nice 5, unless the tests already run at a lower priority than that.
  EXPECT_EQ(seen.load(), std::max(base, 5));
}

// GetCpuUsage answers a value from 0 to 100. Two calls in a row answer the same value; after 250
// ms a new measurement is taken.
TEST(CpuUsageTest, IsAPercentageAndCachedBriefly) {
  const uint32_t first = GetCpuUsage();
  const uint32_t second = GetCpuUsage();
  EXPECT_LE(first, 100u);
  EXPECT_EQ(first, second) << "measured again only after 200 ms";
  std::this_thread::sleep_for(250ms);
  EXPECT_LE(GetCpuUsage(), 100u);
}

}  // namespace
