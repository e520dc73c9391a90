// The headless host thread: a loop over posted calls, timers and pumps.
#include "Dispatcher.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <stdexcept>

namespace platform {

namespace {

void RunGuarded(const IDispatcher::TCall& call, const char* what) {
  try {
    call();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Dispatcher: %s raised: %s\n", what, e.what());
  } catch (...) {
    std::fprintf(stderr, "Dispatcher: %s raised an unknown exception\n", what);
  }
}

}  // namespace

THeadlessDispatcher::THeadlessDispatcher() = default;

THeadlessDispatcher::~THeadlessDispatcher() {
  Quit();
  if (FThread.joinable()) FThread.join();
}

void THeadlessDispatcher::SetHostThread() {
  std::lock_guard<std::mutex> guard(FLock);
  FHost = std::this_thread::get_id();
}

bool THeadlessDispatcher::IsHostThread() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FHost == std::this_thread::get_id();
}

bool THeadlessDispatcher::Stopped() const {
  std::lock_guard<std::mutex> guard(FLock);
  return FStopped;
}

void THeadlessDispatcher::StartThread() {
  std::lock_guard<std::mutex> guard(FLock);
  if (FRunning || FStopped || FThread.joinable()) throw std::logic_error("THeadlessDispatcher: the loop runs already");
  FRunning = true;
  FThread = std::thread([this] {
    SetHostThread();
    Loop();
  });
}

void THeadlessDispatcher::Run() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FRunning) throw std::logic_error("THeadlessDispatcher: the loop runs already");
    FRunning = true;
    FHost = std::this_thread::get_id();
  }
  Loop();
}

void THeadlessDispatcher::Quit() {
  {
    std::lock_guard<std::mutex> guard(FLock);
    FStopped = true;
  }
  FWake.notify_all();
}

bool THeadlessDispatcher::Post(TCall call) {
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FStopped) return false;
    FCalls.push_back(std::move(call));
  }
  FWake.notify_all();
  return true;
}

bool THeadlessDispatcher::Synchronize(TCall call) {
  if (IsHostThread()) {
    call();
    return true;
  }
  struct TState {
    std::mutex Lock;
    std::condition_variable Done;
    bool Finished = false;
    bool Ran = false;
    std::exception_ptr Error;
  };
  auto state = std::make_shared<TState>();
  // The posted wrapper reports back; when the loop stops before running it,
  // the wrapper is destroyed unrun and the guard below reports "not run".
  struct TNotRun {
    std::shared_ptr<TState> State;
    ~TNotRun() {
      if (!State) return;
      {
        std::lock_guard<std::mutex> guard(State->Lock);
        State->Finished = true;
      }
      State->Done.notify_all();
    }
  };
  auto notRun = std::make_shared<TNotRun>();
  notRun->State = state;
  bool posted = Post([state, notRun, call = std::move(call)]() mutable {
    std::exception_ptr error;
    try {
      call();
    } catch (...) {
      error = std::current_exception();
    }
    {
      std::lock_guard<std::mutex> guard(state->Lock);
      state->Ran = true;
      state->Error = error;
    }
    // The guard's destructor (with the last copy) reports the end.
  });
  notRun.reset();
  if (!posted) return false;
  std::unique_lock<std::mutex> lock(state->Lock);
  state->Done.wait(lock, [&] { return state->Finished; });
  if (state->Error) std::rethrow_exception(state->Error);
  return state->Ran;
}

IDispatcher::TTimerId THeadlessDispatcher::StartTimer(std::chrono::milliseconds interval, TCall onTick) {
  if (interval < std::chrono::milliseconds(1)) interval = std::chrono::milliseconds(1);
  TTimerId id;
  {
    std::lock_guard<std::mutex> guard(FLock);
    id = FNextId++;
    FTimers[id] = TTimer{interval, TClock::now() + interval, std::move(onTick)};
    ++FChanges;
  }
  FWake.notify_all();
  return id;
}

void THeadlessDispatcher::StopTimer(TTimerId id) {
  std::lock_guard<std::mutex> guard(FLock);
  FTimers.erase(id);
}

IDispatcher::TTimerId THeadlessDispatcher::AddPump(TCall pump) {
  TTimerId id;
  {
    std::lock_guard<std::mutex> guard(FLock);
    id = FNextId++;
    FPumps[id] = std::move(pump);
    ++FChanges;
  }
  FWake.notify_all();
  return id;
}

void THeadlessDispatcher::RemovePump(TTimerId id) {
  std::lock_guard<std::mutex> guard(FLock);
  FPumps.erase(id);
}

int THeadlessDispatcher::ProcessPending() {
  SetHostThread();
  return RunOnce();
}

int THeadlessDispatcher::RunOnce() {
  int ran = 0;
  // Posted calls: only those queued when this pass began, so that a call
  // that posts again cannot keep the loop from timers and pumps.
  size_t count;
  {
    std::lock_guard<std::mutex> guard(FLock);
    count = FCalls.size();
  }
  for (size_t i = 0; i < count; ++i) {
    TCall call;
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FStopped || FCalls.empty()) break;
      call = std::move(FCalls.front());
      FCalls.pop_front();
    }
    RunGuarded(call, "a posted call");
    call = nullptr;  // results reported before the next call runs
    ++ran;
  }
  // Due timers, each looked up again before it runs (a tick may stop another).
  std::vector<TTimerId> due;
  {
    std::lock_guard<std::mutex> guard(FLock);
    auto now = TClock::now();
    for (const auto& [id, timer] : FTimers)
      if (timer.Due <= now) due.push_back(id);
  }
  for (TTimerId id : due) {
    TCall tick;
    {
      std::lock_guard<std::mutex> guard(FLock);
      if (FStopped) break;
      auto it = FTimers.find(id);
      if (it == FTimers.end()) continue;
      it->second.Due = TClock::now() + it->second.Interval;
      tick = it->second.OnTick;
    }
    RunGuarded(tick, "a timer");
    ++ran;
  }
  std::vector<TCall> pumps;
  {
    std::lock_guard<std::mutex> guard(FLock);
    if (FStopped) return ran;
    for (const auto& [id, pump] : FPumps) pumps.push_back(pump);
  }
  for (const TCall& pump : pumps) RunGuarded(pump, "a pump");
  return ran;
}

void THeadlessDispatcher::Loop() {
  for (;;) {
    RunOnce();
    std::unique_lock<std::mutex> lock(FLock);
    if (FStopped) break;
    if (!FCalls.empty()) continue;
    auto wakeAt = TClock::now() + PumpInterval;
    if (FPumps.empty()) wakeAt = TClock::now() + std::chrono::hours(1);
    for (const auto& [id, timer] : FTimers)
      if (timer.Due < wakeAt) wakeAt = timer.Due;
    // A timer or pump added meanwhile changes the time to wake up: look again.
    const uint64_t changes = FChanges;
    FWake.wait_until(lock, wakeAt, [&] { return FStopped || !FCalls.empty() || FChanges != changes; });
    if (FStopped) break;
  }
  std::deque<TCall> dropped;
  {
    std::lock_guard<std::mutex> guard(FLock);
    dropped.swap(FCalls);
    FRunning = false;
  }
  // Dropping the calls here (outside the lock) answers waiting Synchronize calls.
}

}  // namespace platform
