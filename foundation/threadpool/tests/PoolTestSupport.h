// Helpers shared by the pool's tests: a work item made of a function and a host-side wait.
#pragma once

#include "ThreadPool.h"

#include <chrono>
#include <functional>
#include <memory>
#include <thread>

// A work item whose DoWork runs a function given by the test.
class TFnItem : public TBasicWorkItem {
 public:
  explicit TFnItem(std::function<void(TFnItem&)> body, int32_t tag = 0) : FBody(std::move(body)) { Tag = tag; }
  void DoWork() override { FBody(*this); }

 private:
  std::function<void(TFnItem&)> FBody;
};

// A second item class, for cancelling by class.
class TOtherFnItem : public TFnItem {
 public:
  using TFnItem::TFnItem;
};

inline std::shared_ptr<TFnItem> MakeItem(std::function<void(TFnItem&)> body, int32_t tag = 0) {
  return std::make_shared<TFnItem>(std::move(body), tag);
}

// Runs the pool's synchronised calls on this (the host's) thread until
// `done` answers true or `timeout` passed; answers `done`.
template <class Pred>
bool DrainUntil(TCustomThreadPool& pool, Pred done, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return done();
    pool.RunSynchronizedCalls(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs the synchronised calls for a while, for checks that something did NOT happen.
inline void DrainFor(TCustomThreadPool& pool, std::chrono::milliseconds duration) {
  DrainUntil(pool, [] { return false; }, duration);
}

// Waits until every pool thread of the process has ended.
inline bool WaitForNoRunningThreads(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (TZemThread::RunningCount() != 0) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}
