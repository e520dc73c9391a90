// Randomised stress test of the pool: concurrent adds, raises, cancels and terminations.
#include "PoolTestSupport.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Each round: a sentinel item holds the count above 0 while three threads add
// items (some raise, some have done handlers) and two threads cancel by tag.
// Every item waits for the round's gate, so no item ends before all adds and
// cancels are over. Then the gate opens and the round ends either by draining
// or by TerminateThreads(true). After each round nothing may be outstanding
// and all work done must have been reported exactly once.
TEST(ThreadPoolStressTest, CountReturnsToZeroAndAllDoneIsReportedOncePerRound) {
  constexpr int kRounds = 8;
  constexpr int kAdders = 3;
  constexpr int kItemsPerAdder = 300;
  constexpr int kCancellers = 2;
  constexpr int kCancelsPerCanceller = 20;

  std::atomic<int> reports{0};
  std::atomic<int> completedWithHandler{0};
  int handlersRun = 0;  // host thread only
  std::mt19937 seeds(20240611);

  TWorkerThreadPool pool;
  pool.SetMaxRunningThreads(4);
  pool.CpuUsageSource = [] { return 0u; };
  pool.OnAllWorkDone = [&](TWorkerThreadPool&) { ++reports; };

  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::atomic<bool> gate{false};
    std::atomic<bool> sentinelStarted{false};
    auto waitForGate = [&gate] {
      while (!gate) std::this_thread::sleep_for(1ms);
    };
    pool.AddWorkItem(MakeItem(
        [&](TFnItem&) {
          sentinelStarted = true;
          waitForGate();
        },
        99));
    ASSERT_TRUE(DrainUntil(pool, [&] { return sentinelStarted.load(); }));

    std::atomic<int> busy{kAdders + kCancellers};
    std::vector<std::thread> threads;
    for (int a = 0; a < kAdders; ++a) {
      threads.emplace_back([&, seed = seeds()] {
        std::mt19937 random(seed);
        for (int i = 0; i < kItemsPerAdder; ++i) {
          const int kind = static_cast<int>(random() % 10);
          auto item = MakeItem(
              [&, kind](TFnItem& self) {
                waitForGate();
                if (self.IsTerminated()) return;
                if (kind == 0) throw std::runtime_error("random failure");
                if (kind <= 3) ++completedWithHandler;
              },
              static_cast<int32_t>(1 + random() % 5));
          if (kind >= 1 && kind <= 3) item->OnWorkDone = [&](IWorkItem&) { ++handlersRun; };
          pool.AddWorkItem(std::move(item));
        }
        --busy;
      });
    }
    for (int c = 0; c < kCancellers; ++c) {
      threads.emplace_back([&, seed = seeds()] {
        std::mt19937 random(seed);
        for (int i = 0; i < kCancelsPerCanceller; ++i) {
          pool.CancelWorkItems(static_cast<int32_t>(1 + random() % 5));
          std::this_thread::sleep_for(std::chrono::microseconds(random() % 500));
        }
        --busy;
      });
    }
    ASSERT_TRUE(DrainUntil(pool, [&] { return busy.load() == 0; }));
    for (auto& t : threads) t.join();
    EXPECT_EQ(reports.load(), round) << "nothing reported while the sentinel runs";

    gate = true;
    if (round % 2 == 0) {
      ASSERT_TRUE(DrainUntil(pool, [&] { return reports.load() == round + 1; }));
    } else {
      pool.TerminateThreads(true);
      EXPECT_FALSE(pool.HasThreads());
    }
    DrainFor(pool, 30ms);
    EXPECT_EQ(pool.WorkItemsCount(), 0);
    EXPECT_EQ(pool.QueuedCount(), 0);
    EXPECT_EQ(reports.load(), round + 1);
    EXPECT_EQ(handlersRun, completedWithHandler.load());
  }
  pool.TerminateThreads(true);
  EXPECT_EQ(reports.load(), kRounds);
}

}  // namespace
