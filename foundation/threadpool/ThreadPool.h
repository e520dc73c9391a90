// The work-item thread pool: queued work items run on a self-regulating set of worker threads.
//
// TWorkerThreadPool runs IWorkItem objects (ZemWorkItems.h) on worker threads
// that it starts on demand: at least MinThreads at once, any further ones at
// most one every 200 ms and only while the machine's processor usage is below
// CpuThreshold, never more than MaxRunningThreads. Idle workers end after
// IdleTimeout. The pool counts outstanding work (WorkItemsCount) and reports
// the moment it reaches 0 once through OnAllWorkDone on the host's thread.
//
// The host's thread is the thread that created the pool. Done handlers, the
// all-work-done report from a worker and the end-of-thread notification are
// synchronised calls: the worker queues them and waits until the host runs
// them with RunSynchronizedCalls (the add-in's scan timer does so every
// 200 ms). TerminateThreads(true) runs them itself while it waits.
//
// A thread that does not end within HardTerminateTimeout after being told to
// is not killed (killing a thread can leave locks held): the pool stops
// waiting, writes off its item and lets it go. Such a thread never touches
// the pool again, so it may end long after the pool was destroyed.
//
// Threads are shared through std::shared_ptr: the pool's list holds one
// reference and the running thread holds one to itself, so a thread object
// lives until both the pool and the operating-system thread are done with it.
#pragma once

#include "Synchronizer.h"
#include "ZemWorkItems.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <typeinfo>
#include <vector>

class TCustomThreadPool;
class TWorkerThreadPool;

enum TThreadPriority { tpIdle, tpLowest, tpLower, tpNormal, tpHigher, tpHighest, tpTimeCritical };

// Result codes of the COM-apartment hook (as CoInitializeEx answers).
inline constexpr long COM_S_OK = 0;
inline constexpr long COM_S_FALSE = 1;  // the apartment was already initialised

// The machine's processor usage in whole percent (0..100), measured from the
// processor times of all processors and cached: it is measured again only
// when more than 200 ms have passed since the last measurement. The first
// measurement is the average since boot. Safe from any thread.
uint32_t GetCpuUsage();

// An auto-reset event: Set wakes one waiter (or the next one to wait).
class TAutoResetEvent {
 public:
  void Set();
  // True when the event was set within `timeout` (it is then reset).
  bool WaitFor(std::chrono::milliseconds timeout);

 private:
  std::mutex FLock;
  std::condition_variable FCondition;
  bool FSignalled = false;
};

// A thread-safe list of work items (first in, first out unless taken from the end).
class TWorkItemsQueue {
 public:
  TWorkItemsQueue() = default;
  ~TWorkItemsQueue();
  TWorkItemsQueue(const TWorkItemsQueue&) = delete;
  TWorkItemsQueue& operator=(const TWorkItemsQueue&) = delete;

  void Add(TWorkItemRef item);
  // The first (last) item, removed from the queue; empty when the queue is empty.
  TWorkItemRef TakeFirst();
  TWorkItemRef TakeLast();
  int Count();
  // Removes every item; answers how many were removed.
  int Clear();
  // Removes the items whose tag equals `tag` (any tag when 0) and whose class
  // is `classType` (any class when null); answers how many were removed.
  int RemoveMatching(int32_t tag, const std::type_info* classType);

 private:
  std::mutex FLock;
  std::deque<TWorkItemRef> FItems;
};

// A pool thread. Created suspended: the operating-system thread starts with
// Resume. It keeps itself alive while it runs, so the pool may drop its
// reference at any time. When its body ends it sets Finished, runs
// DoTerminate and, while it belongs to a pool, hands itself to the pool's
// HandleThreadEnd on the host's thread.
class TZemThread : public std::enable_shared_from_this<TZemThread> {
 public:
  TZemThread();
  virtual ~TZemThread();
  TZemThread(const TZemThread&) = delete;
  TZemThread& operator=(const TZemThread&) = delete;

  // Starts the thread when it is still suspended; does nothing otherwise.
  void Resume();
  // Tells the thread to terminate; its body ends at its next check.
  void Terminate() noexcept { FTerminated.store(true); }
  bool Terminated() const noexcept { return FTerminated.load(); }
  bool Suspended() const noexcept { return FSuspended.load(); }
  bool Finished() const noexcept { return FFinished.load(); }
  // A number that identifies the thread in log lines (0 until it started).
  uint32_t ThreadID() const noexcept { return FThreadID.load(); }

  virtual void SetPaused(bool paused);
  bool Paused() const noexcept { return FPaused.load(); }
  // Waits in 100 ms steps while paused and not told to terminate, then
  // answers whether the thread was told to terminate.
  bool CheckTerminated();

  // Applies `priority` now when the thread runs, else when it starts.
  void SetPriority(TThreadPriority priority);
  TThreadPriority Priority() const noexcept { return FPriority.load(); }

  // Number of pool threads whose operating-system thread has not ended yet
  // (in this process, for every pool; for diagnostics and tests).
  static int RunningCount() noexcept;

 protected:
  // The thread's body.
  virtual void Execute() = 0;
  // Runs on the thread after the body ended.
  virtual void DoTerminate() {}
  // Runs on the host's thread after the body ended: hands the thread to its pool.
  virtual void NotifyPoolTerminated();

  // Runs `action` with the owning pool while the thread belongs to one; the
  // pool cannot let the thread go meanwhile. Answers false (without running
  // it) when the thread has no pool. Keep `action` short: it must not wait.
  template <class F>
  bool WithPool(F&& action) {
    std::shared_lock pin(FPoolAccess);
    if (!FPool) return false;
    action(*FPool);
    return true;
  }
  // Runs `call` on the host's thread through the owning pool and waits for
  // it. False when the thread has no pool or the pool is going away.
  bool SynchronizeWithPool(std::function<void()> call);

 private:
  friend class TCustomThreadPool;
  void Run();
  void ApplyPriority();

  std::atomic<uint32_t> FThreadID{0};
  std::atomic<bool> FPaused{false};
  std::atomic<bool> FFinished{false};
  std::atomic<bool> FTerminated{false};
  std::atomic<bool> FSuspended{true};
  std::atomic<TThreadPriority> FPriority{tpNormal};
  std::mutex FOsLock;         // guards FOsThreadId against the thread's end
  int64_t FOsThreadId = 0;    // kernel id while the thread runs, else 0
  std::shared_mutex FPoolAccess;  // shared while the thread uses its pool
  TCustomThreadPool* FPool = nullptr;  // owning pool; null once let go
};

// A worker thread of TWorkerThreadPool: takes items from the pool's queue and
// runs them until it is told to terminate or stays idle for IdleTimeout.
class TWorkerThread : public TZemThread {
 public:
  explicit TWorkerThread(bool comApartment, std::function<long()> enterApartment = {},
                         std::function<void()> leaveApartment = {});
  ~TWorkerThread() override;

  // When the thread runs an item whose tag is `tag` (any when 0) and whose
  // class is `classType` (any when null): tells the item to terminate and
  // answers true; otherwise false. A suspended thread is resumed either way.
  bool TerminateWorkItem(int32_t tag, const std::type_info* classType);
  // Also pauses or resumes the current item.
  void SetPaused(bool paused) override;
  // The item being run; empty between items.
  TWorkItemRef CurrentWorkItem();

 protected:
  void Execute() override;

 private:
  friend class TWorkerThreadPool;
  TWorkItemRef GetNextWorkItem();
  void FinishItem();

  const bool FComApartment;
  std::function<long()> FEnterApartment;
  std::function<void()> FLeaveApartment;
  std::mutex FItemLock;
  TWorkItemRef FCurrent;
};

// A list of pool threads that does not own them: adding, priority, pausing,
// the end-of-thread handling and terminating with a bounded wait.
class TCustomThreadPool {
 public:
  TCustomThreadPool();
  virtual ~TCustomThreadPool();
  TCustomThreadPool(const TCustomThreadPool&) = delete;
  TCustomThreadPool& operator=(const TCustomThreadPool&) = delete;

  // Runs on the host's thread after a thread ended, before it leaves the list.
  std::function<void(TZemThread&)> OnThreadTerminated;
  // Runs on the host's thread when the last thread left the list.
  std::function<void(TCustomThreadPool&)> OnAllThreadsTerminated;
  // Milliseconds TerminateThreads waits for one thread before letting it go.
  std::atomic<uint32_t> HardTerminateTimeout{3000};

  // Adds a suspended thread (not yet resumed): sets its pool and priority.
  virtual void AddThread(const std::shared_ptr<TZemThread>& thread);
  // Called on the host's thread when `thread` ended its body.
  virtual void HandleThreadEnd(TZemThread& thread);
  // Tells every thread to terminate; with `wait`, waits for each (running the
  // synchronised calls meanwhile) and lets go of those that do not end
  // within HardTerminateTimeout. Call on the host's thread.
  virtual void TerminateThreads(bool wait);

  // Runs the synchronised calls that workers queued (host's thread only).
  // Waits up to `wait` for the first one when none is queued. Answers how
  // many ran.
  int RunSynchronizedCalls(std::chrono::milliseconds wait = std::chrono::milliseconds(0));

  int32_t MaxRunningThreads();
  void SetPriority(TThreadPriority priority);
  TThreadPriority Priority();
  void SetPaused(bool paused);
  bool Paused() const noexcept { return FPaused.load(); }
  bool Terminating() const noexcept { return FTerminating.load(); }
  // Number of threads in the list (also those that ended but were not yet handled).
  int Count();
  // The thread that ended last; empty before the first one ended.
  std::shared_ptr<TZemThread> LastEndedThread();

 protected:
  // Tells one thread to terminate (the worker pool also terminates its item).
  virtual void TellThreadToTerminate(TZemThread& thread) { thread.Terminate(); }
  // True when `thread` holds work that it has not given back yet. Called
  // while the thread cannot touch the pool.
  virtual bool ThreadHasWork(TZemThread&) { return false; }
  // Called on the host's thread after a thread was let go without ending;
  // `hadWork` is what ThreadHasWork answered at that moment.
  virtual void HandleThreadAbandoned(TZemThread&, bool /*hadWork*/) {}
  // Tells `thread` to terminate and waits for it to leave the list, running
  // the synchronised calls meanwhile; lets it go after HardTerminateTimeout.
  void TerminateAndWait(const std::shared_ptr<TZemThread>& thread);
  // Removes a thread from the list; the last one out reports OnAllThreadsTerminated.
  void RemoveThread(TZemThread& thread);
  bool Contains(TZemThread& thread);
  std::shared_ptr<TSynchronizer> Synchronizer() const { return FSync; }

  std::recursive_mutex FLock;  // guards the thread list, the limit and the last worker start
  std::vector<std::shared_ptr<TZemThread>> FThreads;
  int32_t FMaxRunningThreads;

 private:
  friend class TZemThread;
  std::shared_ptr<TSynchronizer> FSync;
  std::atomic<bool> FPaused{false};
  std::atomic<bool> FTerminating{false};
  TThreadPriority FPriority = tpNormal;
  std::shared_ptr<TZemThread> FLastEnded;
};

// The pool of worker threads for work items; see the module comment above.
class TWorkerThreadPool : public TCustomThreadPool {
 public:
  // `comApartments`: every worker enters its own single-threaded COM
  // apartment through EnterComApartment (set it before the first item).
  explicit TWorkerThreadPool(bool comApartments = false);
  // Terminates and waits for the workers, then frees the queue.
  ~TWorkerThreadPool() override;

  // Runs on the host's thread when WorkItemsCount reached 0.
  std::function<void(TWorkerThreadPool&)> OnAllWorkDone;
  std::atomic<int32_t> MinThreads{1};
  // Take items from the end of the queue (last in, first out).
  std::atomic<bool> TakeFromEnd{false};
  // Milliseconds an idle worker waits for work before it ends.
  std::atomic<uint32_t> IdleTimeout{60000};
  // Percent of processor usage at or above which no further worker starts.
  std::atomic<uint32_t> CpuThreshold{80};
  // Where the processor usage comes from; GetCpuUsage when empty. Set before
  // the first item is added.
  std::function<uint32_t()> CpuUsageSource;
  // The COM-apartment hooks for workers (Linux has no COM; the default enters
  // nothing and answers COM_S_OK). A result other than COM_S_OK or
  // COM_S_FALSE ends the worker at once. Set before the first item is added.
  std::function<long()> EnterComApartment;
  std::function<void()> LeaveComApartment;

  // Queues `item` and starts a worker when the rules allow; from any thread.
  // While CancelWorkItems runs the item is dropped and not counted.
  void AddWorkItem(TWorkItemRef item);
  // The most workers that run at once (default 3 x processors + 2).
  void SetMaxRunningThreads(int32_t n);
  // Removes the queued items with tag `tag` (any when 0) and class
  // `classType` (any when null) and tells matching running items to
  // terminate. Answers how many items were removed or told to terminate.
  // Reports all work done on the calling thread when no work is left.
  virtual int CancelWorkItems(int32_t tag = 0, const std::type_info* classType = nullptr);
  // Cancels all items, terminates the workers (waiting for them with
  // `wait`) and drops items queued meanwhile. The pool stays usable.
  void TerminateThreads(bool wait) override;
  void HandleThreadEnd(TZemThread& thread) override;
  void AddThread(const std::shared_ptr<TZemThread>& thread) override;

  // At least one worker thread exists.
  bool HasThreads();
  // Items queued plus items running.
  int32_t WorkItemsCount() const noexcept { return FWorkItemsCount.load(); }
  // Items waiting in the queue.
  int QueuedCount() { return FQueue.Count(); }

 protected:
  void TellThreadToTerminate(TZemThread& thread) override;
  bool ThreadHasWork(TZemThread& thread) override;
  void HandleThreadAbandoned(TZemThread& thread, bool hadWork) override;

 private:
  friend class TWorkerThread;
  void StartWorker();
  void TerminateWorker(TWorkerThread& worker);
  TWorkItemRef TakeItemFor(TWorkerThread& worker);
  uint32_t CurrentCpuUsage();
  // Gives back `n` items of WorkItemsCount; reports all work done on the
  // calling thread when that took the count to 0.
  void GiveBackWork(int32_t n);

  TWorkItemsQueue FQueue;
  std::shared_ptr<TAutoResetEvent> FWorkAvailable;
  std::atomic<int32_t> FWorkItemsCount{0};
  std::atomic<bool> FCancelling{false};
  std::atomic<bool> FCancelled{false};
  std::chrono::steady_clock::time_point FLastWorkerStart{};  // under FLock
  const bool FComApartments;
};
