// Benchmark of the work-item pool: cost of queuing and running an empty item,
// against a plain std::thread consuming a condition-variable queue (the
// reference), both with one worker thread, measured in the same run. Prints
// the ratio pool / reference at the end.
#include "ThreadPool.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

namespace {

constexpr int kBatch = 1000;

class TEmptyItem : public TBasicWorkItem {
 public:
  void DoWork() override {}
};

// Reference: one thread that runs closures from a locked queue.
class TPlainQueue {
 public:
  TPlainQueue() : FThread([this] { Run(); }) {}
  ~TPlainQueue() {
    {
      std::lock_guard guard(FLock);
      FStop = true;
    }
    FWork.notify_one();
    FThread.join();
  }
  void Add(std::function<void()> job) {
    {
      std::lock_guard guard(FLock);
      FJobs.push_back(std::move(job));
      ++FOutstanding;
    }
    FWork.notify_one();
  }
  void WaitAllDone() {
    std::unique_lock guard(FLock);
    FIdle.wait(guard, [&] { return FOutstanding == 0; });
  }

 private:
  void Run() {
    std::unique_lock guard(FLock);
    for (;;) {
      FWork.wait(guard, [&] { return FStop || !FJobs.empty(); });
      if (FJobs.empty()) return;
      auto job = std::move(FJobs.front());
      FJobs.pop_front();
      guard.unlock();
      job();
      guard.lock();
      if (--FOutstanding == 0) FIdle.notify_all();
    }
  }
  std::mutex FLock;
  std::condition_variable FWork, FIdle;
  std::deque<std::function<void()>> FJobs;
  int FOutstanding = 0;
  bool FStop = false;
  std::thread FThread;
};

void BM_PlainThreadQueue(benchmark::State& state) {
  TPlainQueue queue;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) {
      auto item = std::make_shared<TEmptyItem>();
      queue.Add([item] { item->DoWork(); });
    }
    queue.WaitAllDone();
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
}

void BM_WorkerThreadPool(benchmark::State& state) {
  TWorkerThreadPool pool;
  pool.SetMaxRunningThreads(1);
  std::atomic<int> reports{0};
  pool.OnAllWorkDone = [&](TWorkerThreadPool&) { ++reports; };
  int expected = 0;
  for (auto _ : state) {
    for (int i = 0; i < kBatch; ++i) pool.AddWorkItem(std::make_shared<TEmptyItem>());
    ++expected;
    // The host's side: run the all-work-done report when it comes.
    while (reports.load() < expected) pool.RunSynchronizedCalls(std::chrono::milliseconds(1));
  }
  state.SetItemsProcessed(state.iterations() * kBatch);
  pool.TerminateThreads(true);
}

BENCHMARK(BM_PlainThreadQueue)->Unit(benchmark::kMicrosecond)->UseRealTime();
BENCHMARK(BM_WorkerThreadPool)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Keeps the real time per iteration of each benchmark to print the ratio.
class TRatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs)
      if (run.run_type == Run::RT_Iteration) Times[run.run_name.function_name] = run.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, double> Times;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  TRatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  const auto pool = reporter.Times.find("BM_WorkerThreadPool");
  const auto plain = reporter.Times.find("BM_PlainThreadQueue");
  if (pool != reporter.Times.end() && plain != reporter.Times.end() && plain->second > 0)
    std::printf("ratio WorkerThreadPool / plain thread+condition-variable queue: %.2f (per %d empty items)\n",
                pool->second / plain->second, kBatch);
  return 0;
}
