// Calls handed from worker threads to the host's thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

// A queue of calls that must run on one thread, the host's thread (the thread
// that created the synchroniser). A worker queues a call with Synchronize and
// waits until the host has run it; the host runs the queued calls whenever it
// calls RunPending (the add-in from its scan timer, the pool while it waits
// for its threads).
class TSynchronizer {
 public:
  TSynchronizer();
  ~TSynchronizer();
  TSynchronizer(const TSynchronizer&) = delete;
  TSynchronizer& operator=(const TSynchronizer&) = delete;

  // The host's thread.
  std::thread::id HostThreadId() const noexcept { return FHost; }
  bool IsHostThread() const noexcept { return std::this_thread::get_id() == FHost; }

  // Runs `call` on the host's thread and returns after it ran there; an
  // exception the call raised is raised again here. On the host's thread the
  // call runs at once. Answers false, without running the call, when the
  // synchroniser has been shut down (before or while waiting).
  bool Synchronize(std::function<void()> call);

  // Runs the queued calls in order, also those queued while it runs. Waits
  // up to `wait` for the first call when none is queued. Answers how many
  // calls ran. Meant for the host's thread only.
  int RunPending(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  // Number of calls waiting to run.
  size_t PendingCount();

  // Wakes every waiting caller without running its call; later calls to
  // Synchronize answer false at once.
  void Shutdown();

 private:
  struct TCall {
    std::function<void()> Function;
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    bool Ran = false;
    std::exception_ptr Error;
  };
  static void Complete(TCall& call, bool ran, std::exception_ptr error);

  const std::thread::id FHost;
  std::mutex FLock;
  std::condition_variable FQueued;
  std::deque<std::shared_ptr<TCall>> FCalls;
  bool FShutdown = false;
};
