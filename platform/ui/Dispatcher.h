// The host's thread: posted calls, repeating timers and synchronised calls, run one at a time on one thread.
//
// The add-in expects one host thread with an event loop. Host events, button
// changes, the 200 ms scan timer and the thread pool's synchronised calls run
// there. IDispatcher is that loop as the engine sees it; the Qt front end
// implements it with its own event loop, THeadlessDispatcher without any
// window.
//
// Order: posted calls run first in, first out; a call posted from a worker
// never overtakes one posted before it. Pumps (see AddPump) run after every
// posted call and timer tick and at least every PumpInterval, whether a timer
// runs or not, so a worker waiting in a synchronised call is served promptly
// at all times.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class IDispatcher {
 public:
  using TCall = std::function<void()>;
  using TTimerId = uint64_t;

  virtual ~IDispatcher() = default;

  // Queues `call` to run on the host's thread after everything posted
  // before it. Any thread. Answers false (the call is dropped) once the
  // dispatcher has been stopped.
  virtual bool Post(TCall call) = 0;
  // Runs `call` on the host's thread and waits until it ran there (on the
  // host's thread itself it runs at once). An exception of the call is
  // raised again here. Answers false, without running it, when the
  // dispatcher stops before the call ran.
  virtual bool Synchronize(TCall call) = 0;
  // Calls `onTick` on the host's thread every `interval` until StopTimer.
  // Ticks do not pile up: a tick that ran late is not repeated. Any thread.
  virtual TTimerId StartTimer(std::chrono::milliseconds interval, TCall onTick) = 0;
  // Stops the timer; a tick already running finishes. Unknown ids are
  // ignored. Any thread; no tick starts after it returns when called on the
  // host's thread.
  virtual void StopTimer(TTimerId id) = 0;
  // Adds a function the loop calls after every call and tick and at least
  // every PumpInterval (the thread pool's RunSynchronizedCalls goes here).
  // Answers an id for RemovePump.
  virtual TTimerId AddPump(TCall pump) = 0;
  virtual void RemovePump(TTimerId id) = 0;
  // True on the host's thread.
  virtual bool IsHostThread() const = 0;
};

// The loop without a window. Either it runs on a thread of its own
// (StartThread), or a thread of the caller runs it with Run until Quit (a
// host program's main thread). An exception escaping a call, tick or pump is
// caught and logged to standard error; the loop goes on.
class THeadlessDispatcher : public IDispatcher {
 public:
  static constexpr std::chrono::milliseconds PumpInterval{10};

  THeadlessDispatcher();
  // Quits and joins the own thread; queued calls that did not run are dropped.
  ~THeadlessDispatcher() override;
  THeadlessDispatcher(const THeadlessDispatcher&) = delete;
  THeadlessDispatcher& operator=(const THeadlessDispatcher&) = delete;

  // Starts a thread that runs the loop until Quit. Raises std::logic_error
  // when the loop runs already or has been stopped.
  void StartThread();
  // Runs the loop on the calling thread (which becomes the host's thread)
  // until Quit. Raises std::logic_error when the loop runs already.
  void Run();
  // Runs what is due now (posted calls, due ticks, pumps) once on the
  // calling thread, which becomes the host's thread; for hosts that drive
  // the loop themselves and for tests. Answers the number of calls and
  // ticks run.
  int ProcessPending();
  // Ends Run / the own thread after the call that runs now; later Posts
  // answer false and waiting Synchronize calls answer false. Any thread.
  void Quit();
  bool Stopped() const;

  bool Post(TCall call) override;
  bool Synchronize(TCall call) override;
  TTimerId StartTimer(std::chrono::milliseconds interval, TCall onTick) override;
  void StopTimer(TTimerId id) override;
  TTimerId AddPump(TCall pump) override;
  void RemovePump(TTimerId id) override;
  bool IsHostThread() const override;

 private:
  using TClock = std::chrono::steady_clock;
  struct TTimer {
    std::chrono::milliseconds Interval;
    TClock::time_point Due;
    TCall OnTick;
  };
  void Loop();
  int RunOnce();
  void SetHostThread();

  mutable std::mutex FLock;
  std::condition_variable FWake;
  std::deque<TCall> FCalls;
  std::map<TTimerId, TTimer> FTimers;
  std::map<TTimerId, TCall> FPumps;
  TTimerId FNextId = 1;
  uint64_t FChanges = 0;  // counts added timers and pumps
  bool FStopped = false;
  bool FRunning = false;
  std::thread::id FHost;
  std::thread FThread;
};

}  // namespace platform
