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
// throttled (TRestartThrottle): its next start waits at least 1 s, doubling
// up to 60 s, however short the configured delay. The monitor ends when the
// service stopped and no restart is due.
//
// Privileges: run by root it starts the program under the service's account
// (ObjectName) through platform/process (that account's groups, group and
// uid, and its HOME, USER and LOGNAME); run by another user the program
// runs as that user, and a service configured for a different account is not
// started (ERROR_SERVICE_LOGON_FAILED). Controls are accepted only from root,
// the monitor's own user and the service's account (SO_PEERCRED); queries
// from anyone, so the socket is open to every user (0666): the add-in asks
// the status under the mail user's account, whoever that is.
//
// Clients never hold the monitor up: the loop waits on the service program,
// SIGCHLD and every client at once, and never on one of them. A client must
// send its request within kClientDeadlineMs of connecting or it is dropped;
// at most kMaxClientsPerUser of one user and kMaxClients in all wait at a
// time, and a new one drops the oldest of its own user (of the user with the
// most, at the overall limit). Replies are sent without waiting; a client
// that cannot take one loses it.
#include <fcntl.h>
#include <poll.h>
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
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "EventLog.h"
#include "Process.h"
#include "Registry.h"
#include "RestartThrottle.h"
#include "ServiceWire.h"
#include "Services.h"
#include "System.h"

using namespace platform;
namespace sw = platform::servicewire;
using TClock = std::chrono::steady_clock;

namespace {

// A client that connected sends its request at once; one that stays silent
// this long is dropped.
constexpr int kClientDeadlineMs = 500;
// Clients waiting for their request at most, of one user and of all users.
// A new client over a limit drops the oldest waiting client of its own user,
// or at the overall limit of the user with the most waiting: one user's
// flood of silent connections never pushes out another user's question.
constexpr size_t kMaxClientsPerUser = 32;
constexpr size_t kMaxClients = 128;
constexpr int kRefusalsLoggedPerMinute = 5;
// Connections taken from the backlog per loop turn, so that a flood of
// connections never keeps the loop from the service program and SIGCHLD.
constexpr int kAcceptsPerTurn = 32;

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
  // Reads a client's request, if it has come, and answers it. True when the
  // client is done with (answered, gone or broken); false while its request
  // has not arrived.
  bool ServeClient(int fd, bool hungUp);
  void OnRequest(int fd, const std::vector<std::string>& fields);
  void AcceptClients(int listenFd);
  void DropLateClients();
  // Milliseconds until the earliest client deadline; -1 when none waits.
  int MsToNextClientDeadline() const;
  bool MayControl(uid_t uid) const { return uid == 0 || uid == ::geteuid() || uid == FServiceUid; }
  void Reply(int fd, long code);
  void ScheduleAfterFailure();
  void RunFailureCommand();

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
  TRestartThrottle FThrottle;  // starts that died before "running"
  bool FRestartDue = false;
  TClock::time_point FRestartAt{};
  bool FDone = false;
  TServiceFailureActions FFailureActions;
  // The failure command waiting for its delay.
  bool FCommandDue = false;
  TClock::time_point FCommandAt{};
  std::vector<std::string> FCommand;
  // Clients that connected and have not sent their request yet, oldest first.
  struct TClient {
    int Fd;
    TClock::time_point Deadline;
    uid_t Uid;  // the peer's, (uid_t)-1 when unknown
  };
  std::deque<TClient> FClients;
  TClock::time_point FLastCrowdWarning{};
  // Refused requests are logged at most kRefusalsLoggedPerMinute times a
  // minute, so that a local user cannot fill the event log.
  TClock::time_point FRefusalMinute{};
  int FRefusalsLogged = 0;
  int FRefusalsNotLogged = 0;
  void LogRefusal(const std::string& text);
};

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

long TMonitor::Spawn() {
  TServiceSetup setup;
  long rc = ReadSetup(setup);
  if (rc != ERROR_SUCCESS) return rc;
  FFailureActions = setup.Failure;

  // The account: root starts the program under it; another user may run
  // only a service configured for its own account.
  const bool root = IsSuperUser();
  TUserAccount account;
  uid_t uid = GetCurrentUserId();
  if (!setup.Account.empty()) {
    if (root) {
      if (!LookupAccount(setup.Account, account)) {
        Log(EVENTLOG_ERROR_TYPE, "account " + setup.Account + " does not exist");
        return ERROR_SERVICE_LOGON_FAILED;
      }
      uid = account.Uid;
    } else if (!LookupAccountByUid(uid, account) || account.Name != setup.Account) {
      Log(EVENTLOG_ERROR_TYPE, "cannot start under account " + setup.Account + " without root");
      return ERROR_SERVICE_LOGON_FAILED;
    }
  }
  const bool switchUser = root && !setup.Account.empty();

  // The program's end of the control channel becomes its descriptor 3.
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) return ErrnoToWinError(errno);
  TProcessStartInfo info;
  info.Program = setup.Argv[0];
  info.Arguments.assign(setup.Argv.begin() + 1, setup.Argv.end());
  info.WorkingFolder = "/";
  info.InheritedDescriptors = {{pair[1], 3}};
  info.Environment = {{sw::kEnvServiceName, FName}, {sw::kEnvControlFd, "3"}};
  if (switchUser) info.RunAsUser = account.Name;
  TProcessHandle process;
  const bool started = StartProcess(info, process);
  const long error = GetLastError();
  ::close(pair[1]);
  if (!started) {
    ::close(pair[0]);
    if (error == ERROR_LOGON_FAILURE) {
      Log(EVENTLOG_ERROR_TYPE, "cannot switch to account " + account.Name);
      return ERROR_SERVICE_LOGON_FAILED;
    }
    Log(EVENTLOG_ERROR_TYPE, "cannot execute " + setup.Argv[0] + ": error " + std::to_string(error));
    return error;
  }

  // From here on the monitor reaps the program itself (SIGCHLD, waitpid).
  const pid_t pid = process.Release();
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
                                     (switchUser ? " under account " + account.Name : ""));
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
        const int throttle = static_cast<int>(FThrottle.Failed().count());
        if (throttle > delay) {
          Log(EVENTLOG_WARNING_TYPE, "died during start-up; next start throttled to " +
                                         std::to_string(throttle) + " ms");
          delay = throttle;
        }
      } else {
        FThrottle.Reset();
      }
      FRestartDue = true;
      FRestartAt = now + std::chrono::milliseconds(delay);
      Log(EVENTLOG_INFORMATION_TYPE, "restart in " + std::to_string(delay) + " ms (failure " +
                                         std::to_string(FFailures) + ")");
      return;
    }
    case SC_ACTION_RUN_COMMAND: {
      FCommand = SplitCommandLine(fa.Command);
      if (FCommand.empty()) break;
      // Run from the loop after the delay, so that queries are answered meanwhile.
      FCommandDue = true;
      FCommandAt = now + std::chrono::milliseconds(std::min<uint32_t>(action.Delay, 60000u));
      return;
    }
    case SC_ACTION_REBOOT:
      Log(EVENTLOG_WARNING_TYPE, "reboot action ignored: this system never reboots the machine");
      break;
    default:
      break;
  }
  FDone = true;
}

void TMonitor::RunFailureCommand() {
  FCommandDue = false;
  pid_t pid = ::fork();
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    std::vector<char*> argv;
    for (auto& a : FCommand) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  Log(EVENTLOG_INFORMATION_TYPE, "ran failure command " + FCommand[0] + " as pid " + std::to_string(pid));
  // A start requested meanwhile keeps the monitor for that run.
  if (FPid == 0 && !FRestartDue) FDone = true;
}

void TMonitor::OnChildExit(pid_t pid, int wstatus) {
  if (pid != FPid) {
    Log(EVENTLOG_INFORMATION_TYPE, DescribeExit(pid, ExitStatusFromWait(wstatus)));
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
      DescribeExit(pid, ExitStatusFromWait(wstatus)) +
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
  // winding down after reporting the stop. The client socket does not block:
  // a client that cannot take its reply loses it.
  const pid_t pid = FState == SERVICE_STOPPED ? 0 : FPid;
  sw::SendFields(fd, {std::to_string(code), std::to_string(FState), std::to_string(pid),
                      std::to_string(FAccepted), std::to_string(FExitCode)});
}

bool TMonitor::ServeClient(int fd, bool hungUp) {
  std::vector<std::string> req;
  int got = sw::ReceiveFields(fd, req, 0);
  if (got < 0) return hungUp;  // nothing yet, unless the client is gone
  if (got == 1 && req.empty()) Reply(fd, ERROR_INVALID_PARAMETER);  // over the size limit
  if (got == 1 && !req.empty()) OnRequest(fd, req);
  return true;
}

void TMonitor::AcceptClients(int listenFd) {
  for (int i = 0; i < kAcceptsPerTurn; ++i) {
    int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) return;  // backlog empty (or a client that left before we took it)
    // Clients send their request right after connecting: most are answered here.
    if (ServeClient(fd, false)) {
      ::close(fd);
      continue;
    }
    ucred cred{};
    socklen_t len = sizeof(cred);
    const uid_t uid = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.uid : static_cast<uid_t>(-1);
    std::map<uid_t, size_t> waiting;
    for (const TClient& c : FClients) ++waiting[c.Uid];
    std::optional<uid_t> crowded;
    if (waiting[uid] >= kMaxClientsPerUser) {
      crowded = uid;
    } else if (FClients.size() >= kMaxClients) {
      crowded = std::max_element(waiting.begin(), waiting.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; })->first;
    }
    if (crowded) {
      auto oldest = std::find_if(FClients.begin(), FClients.end(), [&](const TClient& c) { return c.Uid == *crowded; });
      // The oldest may have sent its request since the last poll: it is
      // answered then rather than dropped.
      const bool answered = ServeClient(oldest->Fd, false);
      ::close(oldest->Fd);
      FClients.erase(oldest);
      auto now = TClock::now();
      if (!answered && now - FLastCrowdWarning > std::chrono::minutes(1)) {
        FLastCrowdWarning = now;
        Log(EVENTLOG_WARNING_TYPE, "too many clients of uid " + std::to_string(*crowded) +
                                       " connected without a request; dropping the oldest");
      }
    }
    FClients.push_back({fd, TClock::now() + std::chrono::milliseconds(kClientDeadlineMs), uid});
  }
}

void TMonitor::DropLateClients() {
  auto now = TClock::now();
  // Deadlines grow with the order of arrival.
  while (!FClients.empty() && FClients.front().Deadline <= now) {
    ::close(FClients.front().Fd);
    FClients.pop_front();
  }
}

int TMonitor::MsToNextClientDeadline() const {
  if (FClients.empty()) return -1;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(FClients.front().Deadline -
                                                                    TClock::now()).count();
  return static_cast<int>(std::clamp<long long>(left + 1, 0, kClientDeadlineMs));
}

void TMonitor::LogRefusal(const std::string& text) {
  const auto now = TClock::now();
  if (now - FRefusalMinute >= std::chrono::minutes(1)) {
    if (FRefusalsNotLogged > 0)
      Log(EVENTLOG_WARNING_TYPE, std::to_string(FRefusalsNotLogged) + " more requests were refused and not logged");
    FRefusalMinute = now;
    FRefusalsLogged = 0;
    FRefusalsNotLogged = 0;
  }
  if (FRefusalsLogged < kRefusalsLoggedPerMinute) {
    ++FRefusalsLogged;
    Log(EVENTLOG_WARNING_TYPE, text);
  } else {
    ++FRefusalsNotLogged;
  }
}

void TMonitor::OnRequest(int fd, const std::vector<std::string>& fields) {
  ucred cred{};
  socklen_t len = sizeof(cred);
  bool known = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0;
  const sw::TClientRequest req = sw::DecodeClientRequest(fields);

  if (req.Kind == sw::TClientRequestKind::Query) {
    Reply(fd, ERROR_SUCCESS);
    return;
  }
  if (!known || !MayControl(cred.uid)) {
    bool interrogate = req.Kind == sw::TClientRequestKind::Control && req.Control == SERVICE_CONTROL_INTERROGATE;
    if (!interrogate) {
      LogRefusal(std::string("refused ") + sw::ClientRequestWord(req.Kind) + " from uid " + std::to_string(cred.uid));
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
    FThrottle.Reset();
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
      ::chmod(sockPath.c_str(), 0666) != 0 || ::listen(listenFd, SOMAXCONN) != 0) {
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

  std::vector<pollfd> fds;
  while (!FDone || FPid != 0 || FCommandDue) {
    int timeout = -1;
    for (auto [due, at] : {std::pair{FRestartDue, FRestartAt}, std::pair{FCommandDue, FCommandAt}}) {
      if (!due) continue;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - TClock::now()).count();
      int wait = static_cast<int>(std::max<long long>(0, left));
      timeout = timeout < 0 ? wait : std::min(timeout, wait);
    }
    if (int clientWait = MsToNextClientDeadline(); clientWait >= 0) {
      timeout = timeout < 0 ? clientWait : std::min(timeout, clientWait);
    }
    // poll skips the channel's entry while there is none (fd -1).
    fds.assign({{sigFd, POLLIN, 0}, {listenFd, POLLIN, 0}, {FChannel, POLLIN, 0}});
    for (const TClient& c : FClients) fds.push_back({c.Fd, POLLIN, 0});
    int n = ::poll(fds.data(), fds.size(), timeout);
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
    if (n > 0) {
      // fds[3 + i] is FClients[i]; answered clients leave from any position.
      std::deque<TClient> waiting;
      for (size_t i = 0; i < FClients.size(); ++i) {
        const short ev = i + 3 < fds.size() ? fds[i + 3].revents : 0;
        if (ev != 0 && ServeClient(FClients[i].Fd, (ev & (POLLHUP | POLLERR | POLLNVAL)) != 0)) {
          ::close(FClients[i].Fd);
          continue;
        }
        waiting.push_back(FClients[i]);
      }
      FClients.swap(waiting);
    }
    if (n > 0 && (fds[1].revents & POLLIN)) AcceptClients(listenFd);
    DropLateClients();
    if (FCommandDue && TClock::now() >= FCommandAt) RunFailureCommand();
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
  for (const TClient& c : FClients) ::close(c.Fd);
  FClients.clear();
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
