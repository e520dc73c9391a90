// mailvane-servicehost: the monitor ("service control manager") of one running service.
//
// Started by StartService as `mailvane-servicehost --ready-fd 3 NAME -- ARGS...`.
// It detaches (new session, stdio on /dev/null), takes the service's lock
// file, listens on the service's socket, spawns the service program and
// answers the starter on the ready pipe: a 32-bit Windows code, 0 when the
// program was spawned. It then keeps the state the program reports, answers
// queries, forwards controls, reaps the program, logs its pid and exit status
// or signal, and applies the failure actions when it ends without having
// reported "stopped". A program that dies before it reaches "running" is
// throttled: its next start waits at least 1 s, doubling up to 60 s, however
// short the configured delay. The monitor ends when the service stopped and
// no restart is due.
//
// Privileges: run by root it starts the program under the service's account
// (ObjectName) with setgid/initgroups/setuid; run by another user the program
// runs as that user, and a service configured for a different account is not
// started (ERROR_SERVICE_LOGON_FAILED). Controls are accepted only from root,
// the monitor's own user and the service's account (SO_PEERCRED); queries
// from anyone.
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "EventLog.h"
#include "Process.h"
#include "Registry.h"
#include "ServiceWire.h"
#include "Services.h"

using namespace platform;
namespace sw = platform::servicewire;
using TClock = std::chrono::steady_clock;

namespace {

constexpr int kThrottleFirstMs = 1000;
constexpr int kThrottleMaxMs = 60000;
constexpr int kClientTimeoutMs = 1000;

struct TServiceSetup {
  std::vector<std::string> Argv;
  std::string Account;  // "" = no switch
  TServiceFailureActions Failure;
};

class TMonitor {
 public:
  TMonitor(std::string name, std::vector<std::string> args)
      : FName(std::move(name)), FArgs(std::move(args)) {}
  int Run(int readyFd);

 private:
  void Log(uint16_t type, const std::string& text) {
    WriteEventLogEntry("mailvane-servicehost", type, 0, "service " + FName + ": " + text);
  }
  long ReadSetup(TServiceSetup& setup);
  long Spawn();
  void OnChildExit(pid_t pid, int wstatus);
  void OnServiceMessage();
  void OnClient(int fd);
  bool MayControl(uid_t uid) const { return uid == 0 || uid == ::geteuid() || uid == FServiceUid; }
  void Reply(int fd, long code);
  void ScheduleAfterFailure();

  std::string FName;
  std::vector<std::string> FArgs;
  pid_t FPid = 0;
  int FChannel = -1;
  uint32_t FState = SERVICE_STOPPED;
  uint32_t FAccepted = 0;
  uint32_t FExitCode = 0;
  bool FReachedRunning = false;
  bool FReportedStopped = false;
  uid_t FServiceUid = static_cast<uid_t>(-1);
  // Failure bookkeeping.
  int FFailures = 0;
  TClock::time_point FLastFailure{};
  int FQuickFailures = 0;
  bool FRestartDue = false;
  TClock::time_point FRestartAt{};
  bool FDone = false;
  TServiceFailureActions FFailureActions;
};

std::string DescribeExit(int wstatus) {
  if (WIFEXITED(wstatus)) return "exited with status " + std::to_string(WEXITSTATUS(wstatus));
  if (WIFSIGNALED(wstatus)) {
    int sig = WTERMSIG(wstatus);
    const char* name = sigabbrev_np(sig);
    return "killed by signal " + std::to_string(sig) + (name ? std::string(" (SIG") + name + ")" : "");
  }
  return "ended with wait status " + std::to_string(wstatus);
}

long TMonitor::ReadSetup(TServiceSetup& setup) {
  TRegKey key;
  long rc = TRegKey::Open(HKEY_LOCAL_MACHINE, ServiceKeyPath(FName), KEY_READ, key);
  if (rc == ERROR_FILE_NOT_FOUND) return ERROR_SERVICE_DOES_NOT_EXIST;
  if (rc != ERROR_SUCCESS) return rc;
  std::string image, object;
  if (key.QueryString("ImagePath", image) != ERROR_SUCCESS) return ERROR_SERVICE_DOES_NOT_EXIST;
  key.QueryString("ObjectName", object);
  uint32_t start = SERVICE_DEMAND_START;
  key.QueryDword("Start", start);
  if (start == SERVICE_DISABLED) return ERROR_SERVICE_DISABLED;
  setup.Argv = SplitCommandLine(image);
  if (setup.Argv.empty() || setup.Argv[0].empty()) return ERROR_FILE_NOT_FOUND;
  setup.Account = sw::AccountUserName(object);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  if (key.QueryValue("FailureActions", &type, &data) == ERROR_SUCCESS && type == REG_BINARY &&
      !DecodeFailureActions(data, setup.Failure)) {
    Log(EVENTLOG_WARNING_TYPE, "failure actions are damaged; none are applied");
  }
  return ERROR_SUCCESS;
}

// Child-side failure codes written to the exec pipe before _exit.
constexpr int kChildLogonFailed = -1;

long TMonitor::Spawn() {
  TServiceSetup setup;
  long rc = ReadSetup(setup);
  if (rc != ERROR_SUCCESS) return rc;
  FFailureActions = setup.Failure;

  // Resolve the account before forking: the child only switches.
  bool switchUser = false;
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  std::string home, user;
  {
    std::string wanted = setup.Account;
    passwd pwStore{};
    passwd* pw = nullptr;
    std::vector<char> buffer(16384);
    if (::geteuid() == 0) {
      if (!wanted.empty()) {
        if (::getpwnam_r(wanted.c_str(), &pwStore, buffer.data(), buffer.size(), &pw) != 0 || !pw) {
          Log(EVENTLOG_ERROR_TYPE, "account " + wanted + " does not exist");
          return ERROR_SERVICE_LOGON_FAILED;
        }
        switchUser = true;
        uid = pw->pw_uid;
        gid = pw->pw_gid;
        home = pw->pw_dir;
        user = pw->pw_name;
      }
    } else if (!wanted.empty()) {
      if (::getpwuid_r(::geteuid(), &pwStore, buffer.data(), buffer.size(), &pw) != 0 || !pw ||
          wanted != pw->pw_name) {
        Log(EVENTLOG_ERROR_TYPE, "cannot start under account " + wanted + " without root");
        return ERROR_SERVICE_LOGON_FAILED;
      }
    }
  }

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return ErrnoToWinError(errno);
  int execPipe[2];
  if (::pipe2(execPipe, O_CLOEXEC) != 0) {
    ::close(pair[0]);
    ::close(pair[1]);
    return ErrnoToWinError(errno);
  }
  std::vector<char*> argv;
  for (auto& a : setup.Argv) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::string fdText = "3";

  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(pair[0]); ::close(pair[1]); ::close(execPipe[0]); ::close(execPipe[1]);
    return ErrnoToWinError(e);
  }
  if (pid == 0) {
    // Child: the monitor is single-threaded, so the usual calls are safe here.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::signal(SIGCHLD, SIG_DFL);
    ::signal(SIGPIPE, SIG_DFL);
    int report = 0;
    if (pair[1] == 3) {
      ::fcntl(3, F_SETFD, 0);
    } else if (::dup2(pair[1], 3) < 0) {
      report = errno;
    }
    if (!report && switchUser) {
      if (::initgroups(user.c_str(), gid) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0) {
        report = kChildLogonFailed;
      } else {
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("USER", user.c_str(), 1);
        ::setenv("LOGNAME", user.c_str(), 1);
      }
    }
    if (!report) {
      ::setenv(sw::kEnvServiceName, FName.c_str(), 1);
      ::setenv(sw::kEnvControlFd, fdText.c_str(), 1);
      if (::chdir("/") != 0) {
      }
      ::execv(argv[0], argv.data());
      report = errno;
    }
    ssize_t ignored = ::write(execPipe[1], &report, sizeof(report));
    (void)ignored;
    ::_exit(127);
  }
  ::close(pair[1]);
  ::close(execPipe[1]);
  int report = 0;
  ssize_t got;
  do {
    got = ::read(execPipe[0], &report, sizeof(report));
  } while (got < 0 && errno == EINTR);
  ::close(execPipe[0]);
  if (got == static_cast<ssize_t>(sizeof(report))) {
    ::close(pair[0]);
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    if (report == kChildLogonFailed) {
      Log(EVENTLOG_ERROR_TYPE, "cannot switch to account " + user);
      return ERROR_SERVICE_LOGON_FAILED;
    }
    Log(EVENTLOG_ERROR_TYPE, "cannot execute " + setup.Argv[0] + ": " + std::strerror(report));
    return ErrnoToWinError(report);
  }

  FPid = pid;
  FChannel = pair[0];
  FServiceUid = uid;
  FState = SERVICE_START_PENDING;
  FAccepted = 0;
  FReachedRunning = false;
  FReportedStopped = false;
  std::vector<std::string> argsMessage = {"ARGS"};
  argsMessage.insert(argsMessage.end(), FArgs.begin(), FArgs.end());
  sw::SendFields(FChannel, argsMessage);
  Log(EVENTLOG_INFORMATION_TYPE, "started " + setup.Argv[0] + " as pid " + std::to_string(pid) +
                                     (switchUser ? " under account " + user : ""));
  return ERROR_SUCCESS;
}

void TMonitor::ScheduleAfterFailure() {
  const TServiceFailureActions& fa = FFailureActions;
  auto now = TClock::now();
  if (FFailures > 0 && now - FLastFailure > std::chrono::seconds(fa.ResetPeriod)) FFailures = 0;
  ++FFailures;
  FLastFailure = now;

  TServiceAction action;
  if (!fa.Actions.empty()) {
    action = fa.Actions[std::min<size_t>(static_cast<size_t>(FFailures - 1), fa.Actions.size() - 1)];
  }
  switch (action.Type) {
    case SC_ACTION_RESTART: {
      int delay = static_cast<int>(std::min<uint32_t>(action.Delay, 86400000u));
      if (!FReachedRunning) {
        ++FQuickFailures;
        int throttle = kThrottleFirstMs;
        for (int i = 1; i < FQuickFailures && throttle < kThrottleMaxMs; ++i) throttle *= 2;
        throttle = std::min(throttle, kThrottleMaxMs);
        if (throttle > delay) {
          Log(EVENTLOG_WARNING_TYPE, "died during start-up; next start throttled to " +
                                         std::to_string(throttle) + " ms");
          delay = throttle;
        }
      } else {
        FQuickFailures = 0;
      }
      FRestartDue = true;
      FRestartAt = now + std::chrono::milliseconds(delay);
      Log(EVENTLOG_INFORMATION_TYPE, "restart in " + std::to_string(delay) + " ms (failure " +
                                         std::to_string(FFailures) + ")");
      return;
    }
    case SC_ACTION_RUN_COMMAND: {
      std::vector<std::string> cmd = SplitCommandLine(fa.Command);
      if (cmd.empty()) break;
      if (action.Delay) ::usleep(std::min<uint32_t>(action.Delay, 60000u) * 1000u);
      pid_t pid = ::fork();
      if (pid == 0) {
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        std::vector<char*> argv;
        for (auto& a : cmd) argv.push_back(a.data());
        argv.push_back(nullptr);
        ::execv(argv[0], argv.data());
        ::_exit(127);
      }
      Log(EVENTLOG_INFORMATION_TYPE, "ran failure command " + cmd[0] + " as pid " + std::to_string(pid));
      break;
    }
    case SC_ACTION_REBOOT:
      Log(EVENTLOG_WARNING_TYPE, "reboot action ignored: this system never reboots the machine");
      break;
    default:
      break;
  }
  FDone = true;
}

void TMonitor::OnChildExit(pid_t pid, int wstatus) {
  if (pid != FPid) {
    Log(EVENTLOG_INFORMATION_TYPE, "pid " + std::to_string(pid) + " " + DescribeExit(wstatus));
    return;
  }
  // Pick up a final state report that may still sit in the channel.
  if (FChannel >= 0) OnServiceMessage();
  FPid = 0;
  if (FChannel >= 0) {
    ::close(FChannel);
    FChannel = -1;
  }
  FExitCode = WIFEXITED(wstatus) ? static_cast<uint32_t>(WEXITSTATUS(wstatus))
                                 : static_cast<uint32_t>(128 + WTERMSIG(wstatus));
  bool clean = FReportedStopped;
  Log(clean ? EVENTLOG_INFORMATION_TYPE : EVENTLOG_ERROR_TYPE,
      "pid " + std::to_string(pid) + " " + DescribeExit(wstatus) +
          (clean ? "" : " without having reported stopped"));
  FState = SERVICE_STOPPED;
  FAccepted = 0;
  if (clean) {
    FDone = true;
    return;
  }
  ScheduleAfterFailure();
}

void TMonitor::OnServiceMessage() {
  while (FChannel >= 0) {
    std::vector<std::string> fields;
    int got = sw::ReceiveFields(FChannel, fields, 0);
    if (got == 0) {  // the program closed its side; its exit follows
      ::close(FChannel);
      FChannel = -1;
      return;
    }
    if (got < 0) return;
    uint32_t state = 0, accepted = 0;
    if (fields.size() >= 3 && fields[0] == "STATE" && sw::ParseNumber(fields[1], state) &&
        sw::ParseNumber(fields[2], accepted) && state >= SERVICE_STOPPED && state <= SERVICE_PAUSED) {
      FState = state;
      FAccepted = accepted;
      if (state == SERVICE_RUNNING) FReachedRunning = true;
      if (state == SERVICE_STOPPED) FReportedStopped = true;
    }
  }
}

void TMonitor::Reply(int fd, long code) {
  // A stopped service has no process, even while its program is still
  // winding down after reporting the stop.
  const pid_t pid = FState == SERVICE_STOPPED ? 0 : FPid;
  sw::SendFields(fd, {std::to_string(code), std::to_string(FState), std::to_string(pid),
                      std::to_string(FAccepted), std::to_string(FExitCode)});
}

void TMonitor::OnClient(int fd) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  std::vector<std::string> fields;
  if (sw::ReceiveFields(fd, fields, kClientTimeoutMs) != 1 || fields.empty()) return;
  const sw::TClientRequest req = sw::DecodeClientRequest(fields);

  if (req.Kind == sw::TClientRequestKind::Query) {
    Reply(fd, ERROR_SUCCESS);
    return;
  }
  if (!known || !MayControl(cred.uid)) {
    bool interrogate = req.Kind == sw::TClientRequestKind::Control && req.Control == SERVICE_CONTROL_INTERROGATE;
    if (!interrogate) {
      Log(EVENTLOG_WARNING_TYPE,
          std::string("refused ") + sw::ClientRequestWord(req.Kind) + " from uid " + std::to_string(cred.uid));
      Reply(fd, ERROR_ACCESS_DENIED);
      return;
    }
  }
  if (req.Kind == sw::TClientRequestKind::Start) {
    if (FPid != 0) {
      Reply(fd, ERROR_SERVICE_ALREADY_RUNNING);
      return;
    }
    FArgs = req.Args;
    FRestartDue = false;
    FQuickFailures = 0;
    long rc = Spawn();
    if (rc != ERROR_SUCCESS) FDone = true;
    Reply(fd, rc);
    return;
  }
  if (req.Kind != sw::TClientRequestKind::Control) {
    Reply(fd, ERROR_INVALID_PARAMETER);
    return;
  }
  const uint32_t control = req.Control;
  if (FPid == 0) {
    if (control == SERVICE_CONTROL_STOP && FRestartDue) {
      // Stopping a service that waits for its restart cancels the restart.
      Log(EVENTLOG_INFORMATION_TYPE, "restart cancelled by a stop request");
      FRestartDue = false;
      FDone = true;
      Reply(fd, ERROR_SUCCESS);
      return;
    }
    Reply(fd, ERROR_SERVICE_NOT_ACTIVE);
    return;
  }
  bool pending = FState == SERVICE_START_PENDING || FState == SERVICE_STOP_PENDING ||
                 FState == SERVICE_CONTINUE_PENDING || FState == SERVICE_PAUSE_PENDING;
  uint32_t next = 0;
  switch (control) {
    case SERVICE_CONTROL_INTERROGATE:
      Reply(fd, ERROR_SUCCESS);
      return;
    case SERVICE_CONTROL_STOP:
      if (!pending && !(FAccepted & SERVICE_ACCEPT_STOP)) {
        Reply(fd, ERROR_INVALID_SERVICE_CONTROL);
        return;
      }
      next = SERVICE_STOP_PENDING;
      break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE:
      if (!pending && !(FAccepted & SERVICE_ACCEPT_PAUSE_CONTINUE)) {
        Reply(fd, ERROR_INVALID_SERVICE_CONTROL);
        return;
      }
      if (!pending && FState == (control == SERVICE_CONTROL_PAUSE ? SERVICE_PAUSED : SERVICE_RUNNING)) {
        Reply(fd, ERROR_SUCCESS);  // already there
        return;
      }
      next = control == SERVICE_CONTROL_PAUSE ? SERVICE_PAUSE_PENDING : SERVICE_CONTINUE_PENDING;
      break;
    default:
      Reply(fd, ERROR_INVALID_SERVICE_CONTROL);
      return;
  }
  if (pending) {
    Reply(fd, ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    return;
  }
  if (FChannel < 0 || !sw::SendFields(FChannel, {"CONTROL", std::to_string(control)})) {
    Reply(fd, ERROR_SERVICE_CANNOT_ACCEPT_CTRL);
    return;
  }
  FState = next;
  Reply(fd, ERROR_SUCCESS);
}

int TMonitor::Run(int readyFd) {
  auto answer = [&](long code) {
    if (readyFd < 0) return;
    uint32_t c = static_cast<uint32_t>(code);
    ssize_t ignored = ::write(readyFd, &c, sizeof(c));
    (void)ignored;
    ::close(readyFd);
    readyFd = -1;
  };

  std::string folder = ServiceRunFolder();
  if (!sw::MakeFolders(folder, 0755)) {
    answer(ErrnoToWinError(errno));
    return 1;
  }
  int lockFd = ::open(sw::LockPathOf(FName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lockFd < 0) {
    answer(ErrnoToWinError(errno));
    return 1;
  }
  if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    answer(ERROR_SERVICE_ALREADY_RUNNING);
    return 1;
  }

  std::string sockPath = sw::SocketPathOf(FName);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (sockPath.size() >= sizeof(addr.sun_path)) {
    answer(ERROR_INVALID_NAME);
    return 1;
  }
  std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
  int listenFd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  ::unlink(sockPath.c_str());  // a stale socket of a monitor that died; we hold the lock
  if (listenFd < 0 || ::bind(listenFd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::chmod(sockPath.c_str(), 0666) != 0 || ::listen(listenFd, 16) != 0) {
    answer(ErrnoToWinError(errno));
    return 1;
  }

  sigset_t mask;
  sigemptyset(&mask);
  sigaddset(&mask, SIGCHLD);
  ::sigprocmask(SIG_BLOCK, &mask, nullptr);
  ::signal(SIGPIPE, SIG_IGN);
  int sigFd = ::signalfd(-1, &mask, SFD_CLOEXEC | SFD_NONBLOCK);

  long rc = sigFd < 0 ? ErrnoToWinError(errno) : Spawn();
  answer(rc);
  if (rc != ERROR_SUCCESS) {
    ::unlink(sockPath.c_str());
    return 1;
  }

  while (!FDone || FPid != 0) {
    if (FDone && FPid == 0) break;
    int timeout = -1;
    if (FRestartDue) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(FRestartAt - TClock::now()).count();
      timeout = static_cast<int>(std::max<long long>(0, left));
    }
    pollfd fds[3] = {{sigFd, POLLIN, 0}, {listenFd, POLLIN, 0}, {FChannel, POLLIN, 0}};
    int n = ::poll(fds, FChannel >= 0 ? 3 : 2, timeout);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && (fds[0].revents & POLLIN)) {
      signalfd_siginfo info;
      while (::read(sigFd, &info, sizeof(info)) > 0) {
      }
      int wstatus = 0;
      pid_t pid;
      while ((pid = ::waitpid(-1, &wstatus, WNOHANG)) > 0) OnChildExit(pid, wstatus);
    }
    if (n > 0 && FChannel >= 0 && fds[2].fd == FChannel && (fds[2].revents & (POLLIN | POLLHUP))) {
      OnServiceMessage();
    }
    if (n > 0 && (fds[1].revents & POLLIN)) {
      int client;
      while ((client = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC)) >= 0) {
        OnClient(client);
        ::close(client);
      }
    }
    if (FRestartDue && TClock::now() >= FRestartAt) {
      FRestartDue = false;
      long src = Spawn();
      if (src != ERROR_SUCCESS) {
        Log(EVENTLOG_ERROR_TYPE, "restart failed with error " + std::to_string(src));
        FReachedRunning = false;
        ScheduleAfterFailure();
      }
    }
  }
  ::unlink(sockPath.c_str());
  Log(EVENTLOG_INFORMATION_TYPE, "monitor ends");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int readyFd = -1;
  std::string name;
  std::vector<std::string> args;
  int i = 1;
  for (; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ready-fd" && i + 1 < argc) {
      readyFd = std::atoi(argv[++i]);
    } else if (a == "--") {
      ++i;
      break;
    } else if (name.empty()) {
      name = a;
    }
  }
  for (; i < argc; ++i) args.emplace_back(argv[i]);
  if (name.empty() || !sw::IsValidServiceName(name)) {
    const char* usage = "usage: mailvane-servicehost [--ready-fd N] NAME [-- ARGS...]\n"
                        "Started by StartService; not meant to be run by hand.\n";
    ssize_t ignored = ::write(2, usage, std::strlen(usage));
    (void)ignored;
    return 2;
  }
  // Detach: the starter reaps this process at once; the child runs on in
  // its own session with no terminal and no inherited descriptors.
  pid_t pid = ::fork();
  if (pid < 0) return 1;
  if (pid > 0) return 0;
  ::setsid();
  int devNull = ::open("/dev/null", O_RDWR);
  if (devNull >= 0) {
    ::dup2(devNull, 0);
    ::dup2(devNull, 1);
    ::dup2(devNull, 2);
    if (devNull > 2) ::close(devNull);
  }
  if (readyFd >= 0) {
    if (readyFd != 3) {
      ::dup2(readyFd, 3);
      readyFd = 3;
    }
    ::fcntl(3, F_SETFD, FD_CLOEXEC);
    ::close_range(4, ~0U, 0);
  } else {
    ::close_range(3, ~0U, 0);
  }
  ::umask(022);
  TMonitor monitor(name, args);
  return monitor.Run(readyFd);
}
