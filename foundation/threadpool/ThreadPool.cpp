// The work-item thread pool: threads, the worker loop, starting and stopping workers.
#include "ThreadPool.h"

#include "Threading.h"
#include "ZemUtils.h"

#include <algorithm>
#include <cmath>
#include <string>
#include <system_error>
#include <thread>

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Counts pool threads whose body is running, across every pool in the process; Resume raises it
// before the operating-system thread starts and the thread lowers it after dropping its
// self-reference.
std::atomic<int> GRunningThreads{0};

constexpr milliseconds kWorkerStartInterval{200};
constexpr milliseconds kCpuUsageCacheTime{200};
constexpr milliseconds kIdleWaitSlice{500};
constexpr milliseconds kPauseStep{100};

// Maps the priority to a Linux nice value, where a lower nice value means a higher priority;
// tpNormal keeps the default of 0.
int NiceValueOf(TThreadPriority priority) {
  switch (priority) {
    case tpIdle: return 19;
    case tpLowest: return 10;
    case tpLower: return 5;
    case tpNormal: return 0;
    case tpHigher: return -5;
    case tpHighest: return -10;
    case tpTimeCritical: return -20;
  }
  return 0;
}

// A zero tag or a null class type acts as a wildcard, so Matches(item, 0, nullptr) is true for
// every item.
bool Matches(IWorkItem& item, int32_t tag, const std::type_info* classType) {
  return (tag == 0 || item.GetTag() == tag) && (classType == nullptr || item.GetClassType() == *classType);
}

}  // namespace

// The statics persist across calls and are guarded by `lock`, so concurrent callers within the
// cache window share one measurement.
uint32_t GetCpuUsage() {
  static std::mutex lock;
  static bool measured = false;
  static steady_clock::time_point measuredAt;
  static platform::TCpuTimes last;
  static uint32_t usage = 0;

  std::lock_guard guard(lock);
  const auto now = steady_clock::now();
  // A call within 200 ms of the last measurement answers the cached percent without reading the
  // processor times.
  if (measured && now - measuredAt <= kCpuUsageCacheTime) return usage;
  platform::TCpuTimes sample;
  if (!platform::ReadCpuTimes(sample)) return usage;
  measuredAt = now;
  measured = true;
  // The first sample is compared with boot (all zero): the average since boot.
  if (sample.Total <= last.Total || sample.Idle < last.Idle) return usage;  // no tick passed yet
  const double total = static_cast<double>(sample.Total - last.Total);
  const double idle = static_cast<double>(sample.Idle - last.Idle);
  // Worked example: Total grew by 1000 ticks and Idle by 250 gives 100 - 25 = 75 percent busy; the
  // clamp keeps rounding noise within 0..100.
  const double busy = 100.0 - idle * 100.0 / total;
  usage = static_cast<uint32_t>(std::lround(std::clamp(busy, 0.0, 100.0)));
  last = sample;
  return usage;
}

// ---------------------------------------------------------------------------
// TAutoResetEvent

void TAutoResetEvent::Set() {
  {
    std::lock_guard guard(FLock);
    FSignalled = true;
  }
  FCondition.notify_one();
}

// A wait that times out leaves the flag untouched; a successful one clears it, so one Set releases
// exactly one WaitFor.
bool TAutoResetEvent::WaitFor(milliseconds timeout) {
  std::unique_lock guard(FLock);
  if (!FCondition.wait_for(guard, timeout, [&] { return FSignalled; })) return false;
  FSignalled = false;
  return true;
}

// ---------------------------------------------------------------------------
// TWorkItemsQueue

TWorkItemsQueue::~TWorkItemsQueue() { Clear(); }

void TWorkItemsQueue::Add(TWorkItemRef item) {
  std::lock_guard guard(FLock);
  FItems.push_back(std::move(item));
}

TWorkItemRef TWorkItemsQueue::TakeFirst() {
  std::lock_guard guard(FLock);
  if (FItems.empty()) return {};
  TWorkItemRef item = std::move(FItems.front());
  FItems.pop_front();
  return item;
}

TWorkItemRef TWorkItemsQueue::TakeLast() {
  std::lock_guard guard(FLock);
  if (FItems.empty()) return {};
  TWorkItemRef item = std::move(FItems.back());
  FItems.pop_back();
  return item;
}

int TWorkItemsQueue::Count() {
  std::lock_guard guard(FLock);
  return static_cast<int>(FItems.size());
}

// The deque is swapped out under the lock, so the queue is empty for other callers at once, while
// the removed references are dropped only when `removed` goes out of scope.
int TWorkItemsQueue::Clear() {
  std::deque<TWorkItemRef> removed;
  {
    std::lock_guard guard(FLock);
    removed.swap(FItems);
  }
  // The items are released here, outside the lock: a destructor may queue work.
  return static_cast<int>(removed.size());
}

// Matching items are moved into `removed` and erased under the lock; their references are released
// after the lock is left, when the vector is destroyed.
int TWorkItemsQueue::RemoveMatching(int32_t tag, const std::type_info* classType) {
  std::vector<TWorkItemRef> removed;
  {
    std::lock_guard guard(FLock);
    for (auto it = FItems.begin(); it != FItems.end();) {
      if (Matches(**it, tag, classType)) {
        removed.push_back(std::move(*it));
        it = FItems.erase(it);
      } else {
        ++it;
      }
    }
  }
  return static_cast<int>(removed.size());
}

// ---------------------------------------------------------------------------
// TZemThread

TZemThread::TZemThread() = default;
TZemThread::~TZemThread() = default;

int TZemThread::RunningCount() noexcept { return GRunningThreads.load(); }

// The compare-exchange lets only the first call switch FSuspended from true to false, so later
// calls return without starting a second operating-system thread.
void TZemThread::Resume() {
  bool suspended = true;
  if (!FSuspended.compare_exchange_strong(suspended, false)) return;
  GRunningThreads.fetch_add(1);
  try {
    // The lambda holds a shared reference from shared_from_this, so the object must already be
    // owned by a std::shared_ptr; this reference keeps it alive even when the pool drops its own.
    std::thread([self = shared_from_this()]() mutable {
      self->Run();
      self.reset();  // may free the thread object: nothing of it is used after this
      GRunningThreads.fetch_sub(1);
    }).detach();
  } catch (...) {
    // When creating the thread throws, the counter and the suspended flag are restored, so a later
    // Resume can try again.
    GRunningThreads.fetch_sub(1);
    FSuspended.store(true);
    throw;
  }
}

void TZemThread::SetPaused(bool paused) { FPaused.store(paused); }

bool TZemThread::CheckTerminated() {
  while (FPaused.load() && !FTerminated.load()) std::this_thread::sleep_for(kPauseStep);
  return FTerminated.load();
}

void TZemThread::SetPriority(TThreadPriority priority) {
  FPriority.store(priority);
  ApplyPriority();
}

void TZemThread::ApplyPriority() {
  std::lock_guard guard(FOsLock);
  // Raising the priority needs a privilege; without it the thread keeps its own.
  if (FOsThreadId != 0) platform::SetOsThreadNice(FOsThreadId, NiceValueOf(FPriority.load()));
}

// The kernel id is recorded before ApplyPriority, so a priority set while the thread was suspended
// is applied now. Exceptions from Execute, DoTerminate and the pool notification are logged and
// not propagated, so FFinished, DoTerminate and the pool hand-off still happen in that order.
void TZemThread::Run() {
  {
    std::lock_guard guard(FOsLock);
    FOsThreadId = platform::GetCurrentOsThreadId();
    FThreadID.store(static_cast<uint32_t>(FOsThreadId));
  }
  ApplyPriority();
  try {
    Execute();
  } catch (const std::exception& e) {
    WriteDebugLog("TZemThread.Execute: thread " + std::to_string(ThreadID()) + " ended by an exception", &e);
  } catch (...) {
    WriteDebugLog("TZemThread.Execute: thread " + std::to_string(ThreadID()) + " ended by an unknown exception");
  }
  FFinished.store(true);
  try {
    DoTerminate();
  } catch (const std::exception& e) {
    WriteDebugLog("TZemThread.DoTerminate", &e);
  } catch (...) {
    WriteDebugLog("TZemThread.DoTerminate: unknown exception");
  }
  try {
    SynchronizeWithPool([this] { NotifyPoolTerminated(); });
  } catch (const std::exception& e) {
    WriteDebugLog("TZemThread.NotifyPoolTerminated", &e);
  } catch (...) {
    WriteDebugLog("TZemThread.NotifyPoolTerminated: unknown exception");
  }
  // Clearing the id under FOsLock means a SetPriority arriving after the thread ended changes
  // nothing at the operating-system level.
  std::lock_guard guard(FOsLock);
  FOsThreadId = 0;
}

// The pool pointer is read under the shared pin and then released, because HandleThreadEnd may
// take the exclusive pin in RemoveThread.
void TZemThread::NotifyPoolTerminated() {
  TCustomThreadPool* pool = nullptr;
  {
    std::shared_lock pin(FPoolAccess);
    pool = FPool;
  }
  // Runs on the host's thread, where the pool lets threads go, so the pool
  // read above is still the owner.
  if (pool) pool->HandleThreadEnd(*this);
}

bool TZemThread::SynchronizeWithPool(std::function<void()> call) {
  std::shared_ptr<TSynchronizer> sync;
  // Only the synchronizer's shared_ptr is copied under the pin, so it stays usable even if the
  // pool lets this thread go during the wait.
  WithPool([&](TCustomThreadPool& pool) { sync = pool.FSync; });
  // Wait without holding the pool: the host may let this thread go meanwhile.
  return sync && sync->Synchronize(std::move(call));
}

// ---------------------------------------------------------------------------
// TWorkerThread

TWorkerThread::TWorkerThread(bool comApartment, std::function<long()> enterApartment,
                             std::function<void()> leaveApartment)
    : FComApartment(comApartment),
      FEnterApartment(std::move(enterApartment)),
      FLeaveApartment(std::move(leaveApartment)) {}

TWorkerThread::~TWorkerThread() = default;

TWorkItemRef TWorkerThread::CurrentWorkItem() {
  std::lock_guard guard(FItemLock);
  return FCurrent;
}

// Resume makes a suspended worker start so that its body can observe an earlier Terminate; it does
// nothing when the thread already runs.
bool TWorkerThread::TerminateWorkItem(int32_t tag, const std::type_info* classType) {
  TWorkItemRef item = CurrentWorkItem();
  bool terminated = false;
  if (item && Matches(*item, tag, classType)) {
    item->Terminate();
    terminated = true;
  }
  Resume();
  return terminated;
}

void TWorkerThread::SetPaused(bool paused) {
  TZemThread::SetPaused(paused);
  if (TWorkItemRef item = CurrentWorkItem()) item->SetPaused(paused);
}

// The item, the wake-up event and the idle timeout are read together under one pin. Worked
// example: with IdleTimeout 60000, a worker that finds no work waits in slices of up to 500 ms
// and, after more than 60 s without an item, terminates itself through the pool.
TWorkItemRef TWorkerThread::GetNextWorkItem() {
  TWorkItemRef item;
  std::shared_ptr<TAutoResetEvent> event;
  uint32_t idleTimeout = 0;
  auto take = [&](TCustomThreadPool& base) {
    auto& pool = static_cast<TWorkerThreadPool&>(base);
    item = pool.TakeItemFor(*this);
    event = pool.FWorkAvailable;
    idleTimeout = pool.IdleTimeout.load();
  };
  WithPool(take);
  const auto start = steady_clock::now();
  while (!item && !CheckTerminated()) {
    // An empty event means WithPool never ran `take`, because the thread no longer has a pool.
    if (!event) break;  // let go by the pool
    if (steady_clock::now() - start > milliseconds(idleTimeout)) {
      WithPool([&](TCustomThreadPool& pool) { static_cast<TWorkerThreadPool&>(pool).TerminateWorker(*this); });
      break;
    }
    event->WaitFor(kIdleWaitSlice);
    // Checked right after the wait, so a terminate request during the slice ends the search
    // without taking another item.
    if (Terminated()) return {};
    WithPool(take);
  }
  // Remaining work may deserve another worker.
  WithPool([](TCustomThreadPool& pool) { static_cast<TWorkerThreadPool&>(pool).StartWorker(); });
  return item;
}

// FWorkItemsCount.fetch_sub returns the previous value. With two items outstanding, the first
// finish sees 2 and reports nothing; the second sees 1, so the count has reached 0 and
// OnAllWorkDone is reported.
void TWorkerThread::FinishItem() {
  TWorkItemRef finished;
  std::shared_ptr<TSynchronizer> reportAllDone;
  TWorkerThreadPool* owner = nullptr;
  // Clearing the item and counting it happen under one pin, so the pool sees
  // either both or neither when it lets this thread go.
  const bool counted = WithPool([&](TCustomThreadPool& base) {
    auto& pool = static_cast<TWorkerThreadPool&>(base);
    {
      std::lock_guard guard(FItemLock);
      finished = std::move(FCurrent);
    }
    if (pool.FWorkItemsCount.fetch_sub(1) == 1) {
      reportAllDone = pool.Synchronizer();
      owner = &pool;
    }
  });
  // A thread that was let go is not counted here, because the pool already wrote its item off
  // through HandleThreadAbandoned; the item is still cleared so that CurrentWorkItem turns empty.
  if (!counted) {
    std::lock_guard guard(FItemLock);
    finished = std::move(FCurrent);
  }
  // The item's last reference held by the worker is released here, outside both the pin and
  // FItemLock.
  finished.reset();
  // The host runs the call only through the pool, so the pool is alive then.
  if (reportAllDone) reportAllDone->Synchronize([owner] {
    if (owner->OnAllWorkDone) owner->OnAllWorkDone(*owner);
  });
}

// A worker that is told to terminate before it starts never enters the apartment. If entering
// fails, the worker returns at once and the thread ends without taking any item.
void TWorkerThread::Execute() {
  if (CheckTerminated()) return;
  bool entered = false;
  if (FComApartment) {
    const long result = FEnterApartment ? FEnterApartment() : COM_S_OK;
    if (result != COM_S_OK && result != COM_S_FALSE) {
      WriteDebugLog("TWorkerThread.Execute: could not enter the COM apartment, result " + std::to_string(result));
      return;
    }
    entered = true;
  }
  // This guard leaves the apartment on every way out of Execute, including the exception that is
  // rethrown from the item loop.
  struct TLeaveApartment {
    bool Entered;
    std::function<void()>& Leave;
    ~TLeaveApartment() {
      if (Entered && Leave) Leave();
    }
  } leave{entered, FLeaveApartment};

  while (!CheckTerminated()) {
    TWorkItemRef item = GetNextWorkItem();
    // An empty item means the worker is terminating, went idle, or was let go; the loop condition
    // then decides whether to try again.
    if (!item) continue;
    try {
      item->DoWork();
      if (TWorkDoneEvent handler = item->GetOnWorkDone()) {
        IWorkItem& sender = *item;
        // The handler and the sender are captured by reference. They stay valid because
        // SynchronizeWithPool waits until the host has run the call.
        SynchronizeWithPool([&handler, &sender] { handler(sender); });
      }
    } catch (...) {
      // The local reference is dropped first, so the one that FinishItem moves out of FCurrent is
      // the last that the worker holds.
      item.reset();
      FinishItem();
      throw;  // ends this worker; the pool replaces it
    }
    item.reset();
    FinishItem();
  }
}

// ---------------------------------------------------------------------------
// TCustomThreadPool

TCustomThreadPool::TCustomThreadPool()
    : FMaxRunningThreads(static_cast<int32_t>(3 * platform::GetNumberOfProcessors() + 2)),
      FSync(std::make_shared<TSynchronizer>()) {}

// Calling the base version explicitly runs the base TerminateThreads, and the synchronizer is shut
// down only after every thread has been handled.
TCustomThreadPool::~TCustomThreadPool() {
  TCustomThreadPool::TerminateThreads(true);
  FSync->Shutdown();
}

int TCustomThreadPool::RunSynchronizedCalls(milliseconds wait) { return FSync->RunPending(wait); }

int32_t TCustomThreadPool::MaxRunningThreads() {
  std::lock_guard guard(FLock);
  return FMaxRunningThreads;
}

int TCustomThreadPool::Count() {
  std::lock_guard guard(FLock);
  return static_cast<int>(FThreads.size());
}

bool TCustomThreadPool::Contains(TZemThread& thread) {
  std::lock_guard guard(FLock);
  return std::any_of(FThreads.begin(), FThreads.end(), [&](const auto& t) { return t.get() == &thread; });
}

std::shared_ptr<TZemThread> TCustomThreadPool::LastEndedThread() {
  std::lock_guard guard(FLock);
  return FLastEnded;
}

TThreadPriority TCustomThreadPool::Priority() {
  std::lock_guard guard(FLock);
  return FPriority;
}

void TCustomThreadPool::SetPriority(TThreadPriority priority) {
  std::lock_guard guard(FLock);
  if (priority == FPriority) return;
  FPriority = priority;
  for (auto& thread : FThreads) thread->SetPriority(priority);
}

// The pool flag is stored first; each listed thread is then paused or resumed under the list lock.
void TCustomThreadPool::SetPaused(bool paused) {
  FPaused.store(paused);
  std::lock_guard guard(FLock);
  for (auto& thread : FThreads) thread->SetPaused(paused);
}

void TCustomThreadPool::AddThread(const std::shared_ptr<TZemThread>& thread) {
  std::lock_guard guard(FLock);
  // The thread has not started yet (threads are added suspended), so nothing
  // reads its pool concurrently; taking its pin here, under the pool lock,
  // would invert the order a running thread uses (pin, then pool lock).
  thread->FPool = this;
  thread->SetPriority(FPriority);
  FThreads.push_back(thread);
}

// The exclusive pin waits for any WithPool call of that thread that is still running, so once it
// is cleared the thread cannot reach this pool again. If the last thread left,
// OnAllThreadsTerminated runs and FTerminating is reset.
void TCustomThreadPool::RemoveThread(TZemThread& thread) {
  bool lastOne = false;
  {
    std::lock_guard guard(FLock);
    auto it = std::find_if(FThreads.begin(), FThreads.end(), [&](const auto& t) { return t.get() == &thread; });
    if (it == FThreads.end()) return;
    FThreads.erase(it);
    lastOne = FThreads.empty();
  }
  {
    std::unique_lock pin(thread.FPoolAccess);
    if (thread.FPool == this) thread.FPool = nullptr;
  }
  if (!lastOne) return;
  if (OnAllThreadsTerminated) FSync->Synchronize([this] { OnAllThreadsTerminated(*this); });
  FTerminating.store(false);
}

// FLastEnded keeps the ended thread alive after it leaves the list, until the next thread ends.
void TCustomThreadPool::HandleThreadEnd(TZemThread& thread) {
  {
    std::lock_guard guard(FLock);
    FLastEnded = thread.shared_from_this();
  }
  if (OnThreadTerminated) OnThreadTerminated(thread);
  if (thread.Finished())
    RemoveThread(thread);
  else
    TerminateAndWait(thread.shared_from_this());
}

// The wait polls every 5 ms and runs pending synchronised calls in between. The thread's end
// notification waits on the host, so without RunPending the thread would never leave the list.
// With the default 3000 ms, roughly 600 polls happen before the thread is let go.
void TCustomThreadPool::TerminateAndWait(const std::shared_ptr<TZemThread>& thread) {
  FTerminating.store(true);
  if (thread->Finished()) {
    // Its end notification is queued or about to be: running it removes the thread.
    FSync->RunPending();
    if (!Contains(*thread)) return;
  }
  thread->Terminate();
  thread->Resume();
  const auto deadline = steady_clock::now() + milliseconds(HardTerminateTimeout.load());
  while (Contains(*thread)) {
    if (steady_clock::now() >= deadline) {
      // Killing the thread could leave locks held and memory half-written.
      // Let it go instead: it no longer belongs to the pool and ends on its own.
      bool hadWork = false;
      {
        std::unique_lock pin(thread->FPoolAccess);
        if (thread->FPool == this) hadWork = ThreadHasWork(*thread);
        thread->FPool = nullptr;
      }
      WriteDebugLog("TCustomThreadPool.TerminateAndWait: thread " + std::to_string(thread->ThreadID()) +
                    " did not end within " + std::to_string(HardTerminateTimeout.load()) +
                    " ms; it is left to end on its own");
      HandleThreadAbandoned(*thread, hadWork);
      RemoveThread(*thread);
      return;
    }
    std::this_thread::sleep_for(milliseconds(5));
    FSync->RunPending();
  }
}

// Every thread is told to terminate and resumed first, so suspended threads also run their body
// and see the request. The wait loop then takes the front thread each round, because
// TerminateAndWait removes it from the list.
void TCustomThreadPool::TerminateThreads(bool wait) {
  if (Count() == 0) return;
  FTerminating.store(true);
  {
    std::lock_guard guard(FLock);
    for (auto it = FThreads.rbegin(); it != FThreads.rend(); ++it) {
      TellThreadToTerminate(**it);
      (*it)->Resume();
    }
  }
  if (wait) {
    std::this_thread::sleep_for(milliseconds(10));
    FSync->RunPending();
    for (;;) {
      std::shared_ptr<TZemThread> first;
      {
        std::lock_guard guard(FLock);
        if (FThreads.empty()) break;
        first = FThreads.front();
      }
      TerminateAndWait(first);
    }
  }
  std::this_thread::sleep_for(milliseconds(1));
  FSync->RunPending();
}

// ---------------------------------------------------------------------------
// TWorkerThreadPool

TWorkerThreadPool::TWorkerThreadPool(bool comApartments)
    : FWorkAvailable(std::make_shared<TAutoResetEvent>()), FComApartments(comApartments) {}

// The derived TerminateThreads runs here, while the object is still a TWorkerThreadPool, so queued
// items are cancelled and dropped before the base destructor runs.
TWorkerThreadPool::~TWorkerThreadPool() {
  TerminateThreads(true);
  Synchronizer()->Shutdown();
}

bool TWorkerThreadPool::HasThreads() { return Count() > 0; }

void TWorkerThreadPool::SetMaxRunningThreads(int32_t n) {
  std::lock_guard guard(FLock);
  FMaxRunningThreads = n;
}

// The item is counted before it is queued, so a worker that takes and finishes it at once cannot
// take the count below zero.
void TWorkerThreadPool::AddWorkItem(TWorkItemRef item) {
  if (!item || FCancelling.load()) return;
  FWorkItemsCount.fetch_add(1);
  FQueue.Add(std::move(item));
  FWorkAvailable->Set();
  StartWorker();
}

uint32_t TWorkerThreadPool::CurrentCpuUsage() { return CpuUsageSource ? CpuUsageSource() : GetCpuUsage(); }

// Worked example: MinThreads 1, two workers and a last start 100 ms ago returns early. After 200
// ms, with a usage of 85 and a CpuThreshold of 80, no thread is added, but the start time is still
// stamped, so the next usage check waits another 200 ms.
void TWorkerThreadPool::StartWorker() {
  std::lock_guard guard(FLock);
  const auto threads = static_cast<int32_t>(FThreads.size());
  if (threads >= FMaxRunningThreads) return;
  const auto now = steady_clock::now();
  // Beyond MinThreads, workers start at least 200 ms apart.
  if (now - FLastWorkerStart < kWorkerStartInterval && threads >= MinThreads.load()) return;
  if (FQueue.Count() == 0) return;
  if (threads < MinThreads.load() || CurrentCpuUsage() < CpuThreshold.load())
    AddThread(std::make_shared<TWorkerThread>(FComApartments, EnterComApartment, LeaveComApartment));
  FLastWorkerStart = now;
  FCancelled.store(false);
}

// The thread is resumed only after the base AddThread set its pool, so its first WithPool already
// finds the owner.
void TWorkerThreadPool::AddThread(const std::shared_ptr<TZemThread>& thread) {
  TCustomThreadPool::AddThread(thread);
  thread->Resume();
}

// This is called inside the worker's pin, and FCurrent is set at once, so ThreadHasWork sees the
// item from the moment it leaves the queue.
TWorkItemRef TWorkerThreadPool::TakeItemFor(TWorkerThread& worker) {
  TWorkItemRef item = TakeFromEnd.load() ? FQueue.TakeLast() : FQueue.TakeFirst();
  if (item) {
    std::lock_guard guard(worker.FItemLock);
    worker.FCurrent = item;
  }
  return item;
}

// Setting the terminate flag first ensures that the Resume inside TerminateWorkItem starts a
// suspended worker that will end without taking an item.
void TWorkerThreadPool::TerminateWorker(TWorkerThread& worker) {
  worker.Terminate();
  worker.TerminateWorkItem(0, nullptr);
}

void TWorkerThreadPool::TellThreadToTerminate(TZemThread& thread) {
  if (auto* worker = dynamic_cast<TWorkerThread*>(&thread))
    TerminateWorker(*worker);
  else
    thread.Terminate();
}

bool TWorkerThreadPool::ThreadHasWork(TZemThread& thread) {
  auto* worker = dynamic_cast<TWorkerThread*>(&thread);
  return worker && worker->CurrentWorkItem() != nullptr;
}

void TWorkerThreadPool::HandleThreadAbandoned(TZemThread&, bool hadWork) {
  // The thread will never count its item as done: write it off here.
  if (hadWork) GiveBackWork(1);
}

// Worked example: with a count of 3 and n = 3, fetch_sub returns 3, the count is now 0, and
// OnAllWorkDone runs on the calling thread.
void TWorkerThreadPool::GiveBackWork(int32_t n) {
  if (n <= 0) return;
  if (FWorkItemsCount.fetch_sub(n) == n && OnAllWorkDone) OnAllWorkDone(*this);
}

void TWorkerThreadPool::HandleThreadEnd(TZemThread& thread) {
  TCustomThreadPool::HandleThreadEnd(thread);
  // After the ended thread left the list, so that even a pool limited to one
  // worker replaces a worker that an item's exception ended.
  if (FQueue.Count() > 0) StartWorker();
}

// While FCancelling is set, AddWorkItem drops new items; the guard clears the flag on every
// return. Removed queued items are given back here, whereas running items that are told to
// terminate are given back later by their worker's FinishItem.
int TWorkerThreadPool::CancelWorkItems(int32_t tag, const std::type_info* classType) {
  FCancelling.store(true);
  struct TEndCancelling {
    std::atomic<bool>& Flag;
    ~TEndCancelling() { Flag.store(false); }
  } endCancelling{FCancelling};

  // Without any filter the whole queue is cleared in one swap; otherwise only the items that match
  // are removed.
  int n = (tag == 0 && classType == nullptr) ? FQueue.Clear() : FQueue.RemoveMatching(tag, classType);
  if (n > 0) {
    FCancelled.store(true);
    GiveBackWork(n);
  }
  std::lock_guard guard(FLock);
  for (auto it = FThreads.rbegin(); it != FThreads.rend(); ++it)
    if (auto* worker = dynamic_cast<TWorkerThread*>(it->get()))
      if (worker->TerminateWorkItem(tag, classType)) ++n;
  return n;
}

void TWorkerThreadPool::TerminateThreads(bool wait) {
  CancelWorkItems(0, nullptr);
  TCustomThreadPool::TerminateThreads(wait);
  // Items queued meanwhile are dropped; they no longer count as work.
  GiveBackWork(FQueue.Clear());
}
