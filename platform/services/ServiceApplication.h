// Service runtime: runs a service program's handlers the way a service
// framework does, on one service thread, under the monitor of Services.h.
//
// A service program derives from TService, overrides the handlers it needs
// and hands an instance to RunServiceApplication from main(). What happens
// depends on how the program was started:
//   - by its monitor (StartService): ServiceCreate, then on the service
//     thread (the thread that called RunServiceApplication) ServiceStart,
//     ServiceExecute, and, while ServiceExecute runs, ServiceStop /
//     ServicePause / ServiceContinue for each control request, handled inside
//     ServiceThread()->ProcessRequests. Every state change is reported to the
//     monitor, where other processes query it;
//   - with "/install" or "/uninstall" (also "-install", any case; "/silent"
//     suppresses the confirmation line): ServiceCreate, ServiceBeforeInstall,
//     the service's keys are written (program path = this executable,
//     ObjectName = ServiceStartName, DisplayName, Start, Type),
//     ServiceAfterInstall; respectively ServiceBeforeUninstall, removal of
//     the keys, ServiceAfterUninstall. The account's password is not stored:
//     the monitor switches accounts as root and needs none;
//   - otherwise it prints how to start the service and answers 1.
//
// Order on the service thread, with the states reported:
//   start pending (2) -> ServiceStart(started); started false or an exception
//   ends the run -> running (4) -> ServiceExecute (default: ProcessRequests
//   (true)) -> ProcessRequests(false) -> stopped (1), and the process exits.
// ServiceExecute usually loops itself; leaving it ends the service's run.
// A control request sets the pending state (stop 3, pause 6, continue 5) and
// calls the handler inside ProcessRequests; the handler's out-flag decides
// the new state (stopped ends the thread; paused 7; continued 4); a false
// out-flag or an exception restores the previous state. When the monitor
// disappears the service gets a stop request.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "Services.h"

namespace platform {

class TService;

// The service thread's request queue, as the framework's service thread.
class TServiceThread {
 public:
  explicit TServiceThread(TService& service);

  // Handles control requests. With waitForMessage, waits for and handles
  // requests until the thread is terminated (a stop was handled) and then
  // returns; without it, handles the requests already queued and returns at
  // once. Only on the service thread.
  void ProcessRequests(bool waitForMessage);

  // True after a stop request was handled with stopped = true, or after
  // Terminate. Any thread.
  bool Terminated() const { return FTerminated.load(); }
  void Terminate();

  // Queues a control (used by the runtime's reader thread; tests may call it).
  void PostControl(uint32_t control);

 private:
  void HandleControl(uint32_t control);
  TService& FService;
  std::atomic<bool> FTerminated{false};
  std::mutex FLock;
  std::condition_variable FWake;
  std::deque<uint32_t> FQueue;
};

class TService {
 public:
  TService();
  virtual ~TService();
  TService(const TService&) = delete;
  TService& operator=(const TService&) = delete;

  // Settings, read after ServiceCreate (install) or at start.
  std::string Name;               // the service name; must be set by ServiceCreate
  std::string DisplayName;        // the name when empty
  std::string ServiceStartName;   // account to install under; empty = LocalSystem
  std::string Password;           // accepted for compatibility; never stored
  uint32_t StartType = SERVICE_AUTO_START;
  bool AllowStop = true;
  bool AllowPause = true;

  // Handlers, called in the order given above. The defaults do nothing and
  // set their out-flag to true; the default ServiceExecute waits for
  // requests until stopped.
  virtual void ServiceCreate() {}
  virtual void ServiceBeforeInstall() {}
  virtual void ServiceAfterInstall() {}
  virtual void ServiceBeforeUninstall() {}
  virtual void ServiceAfterUninstall() {}
  virtual void ServiceStart(bool& started) { started = true; }
  virtual void ServiceExecute();
  virtual void ServiceStop(bool& stopped) { stopped = true; }
  virtual void ServicePause(bool& paused) { paused = true; }
  virtual void ServiceContinue(bool& continued) { continued = true; }

  TServiceThread* ServiceThread() { return FThread.get(); }

  // The state as last set (SERVICE_* numbers).
  uint32_t Status() const { return FStatus.load(); }
  // Sets the state and reports it to the monitor (handlers may report a
  // pending state themselves, e.g. stop pending while they work).
  void SetStatus(uint32_t state);
  // Reports the current state again.
  void ReportStatus();

  // The start arguments given to StartService.
  const std::vector<std::string>& Params() const { return FParams; }

  // Writes to the event log with the service name as source. eventType uses
  // the Windows numbers: 1 error, 2 warning, 4 information.
  void LogMessage(std::string_view message, uint16_t eventType = 1, uint32_t eventId = 0);

 private:
  friend int RunServiceApplication(TService& service, int argc, char** argv);
  friend class TServiceThread;
  friend struct TServiceRuntime;
  std::atomic<uint32_t> FStatus{SERVICE_STOPPED};
  std::unique_ptr<TServiceThread> FThread;
  std::vector<std::string> FParams;
  int FControlFd = -1;
  std::mutex FReportLock;
};

// Runs `service` as described above; answers the process exit code (0 on a
// clean run, install or uninstall; 1 on failure). Call from main().
int RunServiceApplication(TService& service, int argc, char** argv);

}  // namespace platform
