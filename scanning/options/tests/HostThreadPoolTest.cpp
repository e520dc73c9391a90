// The host's thread as the scan uses it: the worker pool's synchronised calls
// (done handlers, the all-work-done report) are served by the dispatcher's
// pump on the program's main thread, with no timer running.
#include "Dispatcher.h"
#include "ThreadPool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class TCountItem : public TBasicWorkItem {
 public:
  explicit TCountItem(std::atomic<int>& ran) : FRan(ran) {}
  void DoWork() override {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ++FRan;
  }

 private:
  std::atomic<int>& FRan;
};

TEST(HostThread, PoolSynchronisedCallsRunWithoutTimer) {
  platform::THeadlessDispatcher dispatcher;
  const auto mainThread = std::this_thread::get_id();
  // Created on the main thread: the main thread is the pool's host.
  TWorkerThreadPool pool;
  pool.CpuUsageSource = [] { return 0u; };
  std::atomic<int> ran{0};
  std::atomic<int> doneHandlers{0};
  std::atomic<bool> doneOnHost{true};
  pool.OnAllWorkDone = [&](TWorkerThreadPool&) {
    if (std::this_thread::get_id() != mainThread) doneOnHost = false;
    dispatcher.Quit();
  };
  dispatcher.AddPump([&] { pool.RunSynchronizedCalls(); });
  for (int i = 0; i < 20; ++i) {
    auto item = std::make_shared<TCountItem>(ran);
    item->OnWorkDone = [&](IWorkItem&) {
      if (std::this_thread::get_id() != mainThread) doneOnHost = false;
      ++doneHandlers;
    };
    pool.AddWorkItem(item);
  }
  const auto start = std::chrono::steady_clock::now();
  std::thread watchdog([&] {
    for (int i = 0; i < 600 && !dispatcher.Stopped(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    dispatcher.Quit();  // never hang the test
  });
  dispatcher.Run();
  watchdog.join();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(25));
  EXPECT_EQ(ran.load(), 20);
  EXPECT_EQ(doneHandlers.load(), 20);
  EXPECT_TRUE(doneOnHost);
  pool.TerminateThreads(true);
}

}  // namespace
