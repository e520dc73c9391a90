// Tests of the headless host thread: order of posted calls, timers, pumps and synchronised calls.
#include "Dispatcher.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::THeadlessDispatcher;

// Waits up to 10 s for `done`.
template <typename F>
bool WaitFor(F done) {
  for (int i = 0; i < 1000 && !done(); ++i) std::this_thread::sleep_for(10ms);
  return done();
}

TEST(Dispatcher, PostedCallsRunInOrderOnTheHostThread) {
  THeadlessDispatcher dispatcher;
  dispatcher.StartThread();
  std::mutex lock;
  std::vector<int> seen;
  std::atomic<bool> wrongThread{false};
  // Three posting threads, each in its own order; plus calls that post more.
  std::vector<std::thread> posters;
  for (int t = 0; t < 3; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        ASSERT_TRUE(dispatcher.Post([&, t, i] {
          if (!dispatcher.IsHostThread()) wrongThread = true;
          std::lock_guard<std::mutex> guard(lock);
          seen.push_back(t * 1000 + i);
        }));
      }
    });
  }
  for (auto& p : posters) p.join();
  std::atomic<bool> last{false};
  dispatcher.Post([&] { last = true; });
  ASSERT_TRUE(WaitFor([&] { return last.load(); }));
  EXPECT_FALSE(wrongThread);
  EXPECT_FALSE(dispatcher.IsHostThread());
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_EQ(seen.size(), 600u);
  // Per poster: first in, first out.
  int next[3] = {0, 0, 0};
  for (int v : seen) {
    EXPECT_EQ(v % 1000, next[v / 1000]) << "call " << v << " overtook an earlier one";
    next[v / 1000] = v % 1000 + 1;
  }
}

TEST(Dispatcher, RunOnCallersThreadUntilQuit) {
  THeadlessDispatcher dispatcher;
  const auto mainThread = std::this_thread::get_id();
  std::vector<std::string> order;
  std::thread worker([&] {
    // A report of the end of work posted after the start: never overtakes it.
    dispatcher.Post([&] { order.push_back("ScanStarted"); });
    dispatcher.Post([&] { order.push_back("AllThreadsDone"); });
    dispatcher.Post([&] {
      EXPECT_EQ(std::this_thread::get_id(), mainThread);
      dispatcher.Quit();
    });
  });
  dispatcher.Run();  // returns after Quit
  worker.join();
  EXPECT_EQ(order, (std::vector<std::string>{"ScanStarted", "AllThreadsDone"}));
  EXPECT_TRUE(dispatcher.Stopped());
  EXPECT_FALSE(dispatcher.Post([] {}));  // stopped: refused
}

TEST(Dispatcher, TimersRepeatAndStop) {
  THeadlessDispatcher dispatcher;
  dispatcher.StartThread();
  // The loop is asleep with nothing to do; a new timer must wake it.
  std::this_thread::sleep_for(50ms);
  std::atomic<int> fast{0};
  std::atomic<int> slow{0};
  auto fastId = dispatcher.StartTimer(20ms, [&] { ++fast; });
  auto slowId = dispatcher.StartTimer(200ms, [&] { ++slow; });
  ASSERT_TRUE(WaitFor([&] { return fast >= 10; }));
  EXPECT_LE(slow.load(), fast.load() / 5 + 2);  // each at its own interval
  dispatcher.Synchronize([&] { dispatcher.StopTimer(fastId); });
  const int stoppedAt = fast;
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(fast.load(), stoppedAt);  // no tick after StopTimer on the host's thread
  // A tick may stop its own timer.
  std::atomic<int> once{0};
  platform::IDispatcher::TTimerId selfId = 0;
  std::mutex idLock;
  {
    std::lock_guard<std::mutex> guard(idLock);
    selfId = dispatcher.StartTimer(10ms, [&] {
      ++once;
      std::lock_guard<std::mutex> g(idLock);
      dispatcher.StopTimer(selfId);
    });
  }
  ASSERT_TRUE(WaitFor([&] { return once > 0; }));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(once.load(), 1);
  dispatcher.StopTimer(slowId);
  dispatcher.StopTimer(12345);  // unknown: ignored
}

TEST(Dispatcher, SynchronizedCallsRunWhileNoTimerRuns) {
  THeadlessDispatcher dispatcher;
  dispatcher.StartThread();
  // No timer at all: a worker's synchronised call still runs at once.
  std::atomic<bool> ranOnHost{false};
  const auto start = std::chrono::steady_clock::now();
  std::thread worker([&] {
    EXPECT_TRUE(dispatcher.Synchronize([&] { ranOnHost = dispatcher.IsHostThread(); }));
  });
  worker.join();
  EXPECT_TRUE(ranOnHost);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  // An exception of the call reaches the waiting worker.
  std::thread failing([&] {
    EXPECT_THROW(dispatcher.Synchronize([] { throw std::runtime_error("boom"); }), std::runtime_error);
  });
  failing.join();
  // On the host's thread it runs at once (no deadlock).
  std::atomic<bool> nested{false};
  EXPECT_TRUE(dispatcher.Synchronize([&] { dispatcher.Synchronize([&] { nested = true; }); }));
  EXPECT_TRUE(nested);
}

TEST(Dispatcher, PumpsRunWithoutTimersAndAfterCalls) {
  THeadlessDispatcher dispatcher;
  dispatcher.StartThread();
  // A pump stands for the thread pool's queue of synchronised calls: a
  // worker queues a request and waits; only the pump serves it.
  std::mutex lock;
  std::vector<std::function<void()>> requests;
  std::atomic<bool> servedOnHost{true};
  auto pumpId = dispatcher.AddPump([&] {
    std::vector<std::function<void()>> now;
    {
      std::lock_guard<std::mutex> guard(lock);
      now.swap(requests);
    }
    if (!dispatcher.IsHostThread()) servedOnHost = false;
    for (auto& r : now) r();
  });
  std::atomic<int> served{0};
  for (int i = 0; i < 20; ++i) {
    {
      std::lock_guard<std::mutex> guard(lock);
      requests.push_back([&] { ++served; });
    }
    const int target = i + 1;
    ASSERT_TRUE(WaitFor([&] { return served >= target; })) << "request " << i << " never served";
  }
  EXPECT_TRUE(servedOnHost);
  dispatcher.RemovePump(pumpId);
  {
    std::lock_guard<std::mutex> guard(lock);
    requests.push_back([&] { ++served; });
  }
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(served.load(), 20);  // removed: no longer called
}

TEST(Dispatcher, QuitAnswersWaitingWorkersAndExceptionsDoNotEndTheLoop) {
  auto dispatcher = std::make_unique<THeadlessDispatcher>();
  std::atomic<int> ran{0};
  dispatcher->Post([] { throw std::runtime_error("a failing host event"); });
  dispatcher->Post([&] { ++ran; });
  EXPECT_EQ(dispatcher->ProcessPending(), 2);  // the failure is logged, the next call runs
  EXPECT_EQ(ran.load(), 1);
  // A worker waits for a loop that never runs again: Quit answers false.
  std::atomic<int> answer{-1};
  std::thread worker([&] { answer = dispatcher->Synchronize([&] { ++ran; }) ? 1 : 0; });
  std::this_thread::sleep_for(50ms);
  dispatcher->Quit();
  dispatcher.reset();  // drops the queued call
  worker.join();
  EXPECT_EQ(answer.load(), 0);
  EXPECT_EQ(ran.load(), 1);
}

}  // namespace
