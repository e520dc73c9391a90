// Service runtime: handler order, the service thread's request queue, install and uninstall.
#include "ServiceApplication.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <thread>

#include "AsciiText.h"
#include "EventLog.h"
#include "ServiceWire.h"

namespace platform {

namespace sw = servicewire;

namespace {

// A switch starts with '/' or '-' and the rest is compared lower-cased, so "-INSTALL" and
// "/install" match "install" but "--install" does not; a null argument never matches.
bool IsSwitch(const char* arg, std::string_view name) {
  if (!arg || (arg[0] != '/' && arg[0] != '-')) return false;
  return ascii::LowerCase(arg + 1) == name;
}

}  // namespace

// ---------------------------------------------------------------------------
// TServiceThread

TServiceThread::TServiceThread(TService& service) : FService(service) {}

// The lock is taken before notifying even though the flag is atomic, so a waiter between its
// predicate check and blocking cannot miss the wake-up.
void TServiceThread::Terminate() {
  FTerminated = true;
  std::lock_guard<std::mutex> guard(FLock);
  FWake.notify_all();
}

// Controls are kept in arrival order and handled by the thread in ProcessRequests; the reader
// thread in RunAsService posts here.
void TServiceThread::PostControl(uint32_t control) {
  std::lock_guard<std::mutex> guard(FLock);
  FQueue.push_back(control);
  FWake.notify_all();
}

// When waiting, it blocks until a control arrives or Terminate is called and returns once
// terminated; without waiting it drains whatever is queued and returns, which RunAsService uses to
// handle controls left after a stop.
void TServiceThread::ProcessRequests(bool waitForMessage) {
  while (true) {
    uint32_t control = 0;
    {
      std::unique_lock<std::mutex> lock(FLock);
      if (waitForMessage) {
        FWake.wait(lock, [&] { return !FQueue.empty() || FTerminated.load(); });
        if (FQueue.empty()) return;  // terminated and nothing left
      } else if (FQueue.empty()) {
        return;
      }
      control = FQueue.front();
      FQueue.pop_front();
    }
    // The handler runs outside the lock so the reader can keep queuing controls while a slow
    // handler runs.
    HandleControl(control);
    // Returns right after the control that terminated the loop, leaving later controls queued.
    if (waitForMessage && FTerminated.load()) return;
  }
}

// Each control sets a pending state and calls its handler with a flag that starts true; a handler
// that clears it, or throws, restores the state saved here, for example a refused pause goes
// PAUSE_PENDING back to RUNNING.
void TServiceThread::HandleControl(uint32_t control) {
  const uint32_t old = FService.Status();
  try {
    switch (control) {
      case SERVICE_CONTROL_STOP: {
        FService.SetStatus(SERVICE_STOP_PENDING);
        bool stopped = true;
        FService.ServiceStop(stopped);
        // A successful stop stays STOP_PENDING; RunAsService reports STOPPED after the loop ends.
        if (stopped) Terminate();
        else FService.SetStatus(old);
        break;
      }
      case SERVICE_CONTROL_PAUSE: {
        FService.SetStatus(SERVICE_PAUSE_PENDING);
        bool paused = true;
        FService.ServicePause(paused);
        FService.SetStatus(paused ? SERVICE_PAUSED : old);
        break;
      }
      case SERVICE_CONTROL_CONTINUE: {
        FService.SetStatus(SERVICE_CONTINUE_PENDING);
        bool continued = true;
        FService.ServiceContinue(continued);
        FService.SetStatus(continued ? SERVICE_RUNNING : old);
        break;
      }
      // Any other control, such as an interrogation, just re-sends the current state.
      default:
        FService.ReportStatus();
        break;
    }
  } catch (const std::exception& e) {
    FService.LogMessage("control " + std::to_string(control) + " failed: " + e.what());
    FService.SetStatus(old);
  } catch (...) {
    FService.LogMessage("control " + std::to_string(control) + " failed");
    FService.SetStatus(old);
  }
}

// ---------------------------------------------------------------------------
// TService

TService::TService() : FThread(std::make_unique<TServiceThread>(*this)) {}
TService::~TService() = default;

// The default body runs the request loop until a stop succeeds.
void TService::ServiceExecute() { FThread->ProcessRequests(true); }

void TService::SetStatus(uint32_t state) {
  FStatus = state;
  ReportStatus();
}

// FReportLock serialises the messages and guards FControlFd; with -1, outside a monitor or after
// shutdown, nothing is sent. No controls are offered while starting or stopped, otherwise stop and
// pause/continue per AllowStop and AllowPause, sent as STATE, state, accepted.
void TService::ReportStatus() {
  std::lock_guard<std::mutex> guard(FReportLock);
  if (FControlFd < 0) return;
  uint32_t state = FStatus.load();
  uint32_t accepted = 0;
  if (state != SERVICE_START_PENDING && state != SERVICE_STOPPED) {
    if (AllowStop) accepted |= SERVICE_ACCEPT_STOP;
    if (AllowPause) accepted |= SERVICE_ACCEPT_PAUSE_CONTINUE;
  }
  sw::SendFields(FControlFd, {"STATE", std::to_string(state), std::to_string(accepted)});
}

void TService::LogMessage(std::string_view message, uint16_t eventType, uint32_t eventId) {
  WriteEventLogEntry(Name.empty() ? std::string_view("Mailvane") : std::string_view(Name), eventType,
                     eventId, message);
}

// ---------------------------------------------------------------------------
// Running

// The runtime's private steps, with access to TService's internals.
struct TServiceRuntime {
  static int RunAsService(TService& service, int controlFd);
  static int Install(TService& service, bool silent);
  static int Uninstall(TService& service, bool silent);
};

// The monitor hands over a connected descriptor; the service reads its arguments, starts, runs
// until stopped, then reports STOPPED and closes the channel.
int TServiceRuntime::RunAsService(TService& service, int controlFd) {
  // Read before the variable is removed below.
  const char* monitorName = std::getenv(sw::kEnvServiceName);
  std::string givenName = monitorName ? monitorName : "";
  // Children of the service (the daemons it starts) must not inherit the
  // control channel.
  ::fcntl(controlFd, F_SETFD, FD_CLOEXEC);
  ::unsetenv(sw::kEnvControlFd);
  ::unsetenv(sw::kEnvServiceName);

  std::vector<std::string> first;
  // The first message waits at most 10000 for an ARGS message; any other first message is consumed
  // and dropped, and the parameters stay empty.
  if (sw::ReceiveFields(controlFd, first, 10000) == 1 && !first.empty() && first[0] == "ARGS") {
    service.FParams.assign(first.begin() + 1, first.end());
  }
  try {
    // FControlFd is still -1 here, so status reports made inside ServiceCreate are not sent.
    service.ServiceCreate();
  } catch (const std::exception& e) {
    service.LogMessage(std::string("ServiceCreate failed: ") + e.what());
    return 1;
  }
  // A name set by ServiceCreate wins over the one from the monitor.
  if (service.Name.empty()) service.Name = givenName;
  {
    std::lock_guard<std::mutex> guard(service.FReportLock);
    service.FControlFd = controlFd;
  }

  // Marks the service's own shutdown, so the reader does not queue a stop when the socket is
  // closed on purpose.
  std::atomic<bool> closing{false};
  std::thread reader([&] {
    while (true) {
      std::vector<std::string> fields;
      int got = sw::ReceiveFields(controlFd, fields, -1);
      if (got <= 0) {
        // The monitor went away: nobody can stop the service any more, so
        // stop it now rather than leave it unmanaged.
        if (!closing.load()) service.FThread->PostControl(SERVICE_CONTROL_STOP);
        return;
      }
      uint32_t control = 0;
      // Messages other than a well-formed CONTROL with a number are ignored.
      if (fields.size() >= 2 && fields[0] == "CONTROL" && sw::ParseNumber(fields[1], control)) {
        service.FThread->PostControl(control);
      }
    }
  });

  int exitCode = 0;
  // The reader is already running, so a stop sent during start is queued and handled once the
  // request loop runs.
  service.SetStatus(SERVICE_START_PENDING);
  bool started = true;
  try {
    service.ServiceStart(started);
  } catch (const std::exception& e) {
    service.LogMessage(std::string("ServiceStart failed: ") + e.what());
    started = false;
  } catch (...) {
    service.LogMessage("ServiceStart failed");
    started = false;
  }
  if (started) {
    try {
      service.SetStatus(SERVICE_RUNNING);
      service.ServiceExecute();
      // Handles controls that arrived after the stop ended ServiceExecute.
      service.FThread->ProcessRequests(false);
    } catch (const std::exception& e) {
      service.LogMessage(std::string("ServiceExecute failed: ") + e.what());
      exitCode = 1;
    } catch (...) {
      service.LogMessage("ServiceExecute failed");
      exitCode = 1;
    }
  } else {
    exitCode = 1;
  }
  // Reported while FControlFd is still set, so the monitor receives STOPPED before the socket
  // shuts.
  service.SetStatus(SERVICE_STOPPED);
  closing = true;
  ::shutdown(controlFd, SHUT_RDWR);
  // shutdown above ends the reader's blocking receive, so this join returns.
  reader.join();
  {
    std::lock_guard<std::mutex> guard(service.FReportLock);
    // Cleared under the lock, so a late ReportStatus does not write to the descriptor closed next.
    service.FControlFd = -1;
  }
  ::close(controlFd);
  return exitCode;
}

int TServiceRuntime::Install(TService& service, bool silent) {
  try {
    service.ServiceCreate();
    if (service.Name.empty()) {
      std::fprintf(stderr, "The service has no name.\n");
      return 1;
    }
    service.ServiceBeforeInstall();
    std::error_code ec;
    // /proc/self/exe names the running program, which becomes the service's binary path.
    std::string program = std::filesystem::read_symlink("/proc/self/exe", ec).string();
    if (ec || program.empty()) {
      std::fprintf(stderr, "Cannot find this program's path: %s\n", ec.message().c_str());
      return 1;
    }
    TSCManager manager;
    long rc = OpenSCManager("", SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE, manager);
    TServiceHandle handle;
    if (rc == ERROR_SUCCESS) {
      TServiceCreateInfo info;
      info.Name = service.Name;
      info.DisplayName = service.DisplayName;
      info.StartType = service.StartType;
      info.ServiceStartName = service.ServiceStartName;
      // A path with a space or tab is quoted, for example /opt/my app/svc becomes "/opt/my
      // app/svc" with the quotes.
      info.BinaryPathName = program.find_first_of(" \t") == std::string::npos
                                ? program
                                : "\"" + program + "\"";
      rc = CreateService(manager, info, handle);
    }
    if (rc != ERROR_SUCCESS) {
      std::fprintf(stderr, "Cannot install service %s: error %ld\n", service.Name.c_str(), rc);
      return 1;
    }
    // The after-install hook runs only once the service was created.
    service.ServiceAfterInstall();
    if (!silent) std::printf("Service %s installed.\n", service.Name.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Installing the service failed: %s\n", e.what());
    return 1;
  }
}

int TServiceRuntime::Uninstall(TService& service, bool silent) {
  try {
    service.ServiceCreate();
    service.ServiceBeforeUninstall();
    TSCManager manager;
    TServiceHandle handle;
    long rc = OpenSCManager("", SC_MANAGER_CONNECT, manager);
    // Each step runs only if the previous one succeeded; the first failing code is printed.
    if (rc == ERROR_SUCCESS) rc = OpenService(manager, service.Name, SERVICE_DELETE, handle);
    if (rc == ERROR_SUCCESS) rc = DeleteService(handle);
    if (rc != ERROR_SUCCESS) {
      std::fprintf(stderr, "Cannot uninstall service %s: error %ld\n", service.Name.c_str(), rc);
      return 1;
    }
    service.ServiceAfterUninstall();
    if (!silent) std::printf("Service %s uninstalled.\n", service.Name.c_str());
    return 0;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Uninstalling the service failed: %s\n", e.what());
    return 1;
  }
}

int RunServiceApplication(TService& service, int argc, char** argv) {
  // A control descriptor in the environment means a monitor started this process; it must parse,
  // be at most 1024 and be open, else the command line is used.
  if (const char* fdText = std::getenv(sw::kEnvControlFd); fdText && *fdText) {
    uint32_t fd = 0;
    if (sw::ParseNumber(fdText, fd) && fd <= 1024 && ::fcntl(static_cast<int>(fd), F_GETFD) >= 0) {
      return TServiceRuntime::RunAsService(service, static_cast<int>(fd));
    }
  }
  bool install = false, uninstall = false, silent = false;
  for (int i = 1; i < argc; ++i) {
    if (IsSwitch(argv[i], "install")) install = true;
    else if (IsSwitch(argv[i], "uninstall")) uninstall = true;
    else if (IsSwitch(argv[i], "silent")) silent = true;
  }
  // With both switches given, uninstall wins.
  if (uninstall) return TServiceRuntime::Uninstall(service, silent);
  if (install) return TServiceRuntime::Install(service, silent);
  std::fprintf(stderr,
               "%s is a service program. Install it with /install, then start it with\n"
               "  mailvane-sc start <service name>\n",
               argc > 0 ? argv[0] : "This");
  return 1;
}

}  // namespace platform
