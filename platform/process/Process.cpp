// Processes on Linux: posix_spawn / fork+exec, pidfd waits, signals, nice values, /proc.
#include "Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>

#include "System.h"
#include "WinError.h"

// The caller's environment, copied by BuildEnvironment as the base for each child.
extern char** environ;

namespace platform {

namespace {

#ifndef P_PIDFD
// Fallback for headers that lack P_PIDFD, the waitid id type that takes a pidfd.
#define P_PIDFD 3
#endif

// Children whose handles were given up while they still ran, with their
// pidfds (-1 when there is none), so that exactly they are reaped later even
// if their pids are reused.
struct TDetachedChild {
  pid_t Pid;
  int PidFd;
};
// Guards gDetached, which Detach fills and ReapDetachedChildren drains.
std::mutex gDetachedLock;
std::vector<TDetachedChild> gDetached;

// push_back can throw on allocation failure; TProcessHandle::Close catches that.
void Detach(pid_t pid, int pidFd) {
  std::lock_guard<std::mutex> guard(gDetachedLock);
  gDetached.push_back({pid, pidFd});
}

// Reaps the child without blocking. 1: reaped (status filled), 0: still
// running, -1: cannot be waited for (errno set; ECHILD: reaped elsewhere).
int ReapChild(pid_t pid, int pidFd, TExitStatus& status) {
  // info is zeroed because with WNOHANG and no child ended, waitid returns 0 and leaves si_pid at
  // 0, which is how the still-running case is told apart.
  siginfo_t info{};
  int rc = pidFd >= 0 ? waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidFd), &info, WEXITED | WNOHANG)
                      : waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG);
  if (rc < 0) return -1;
  if (info.si_pid == 0) return 0;
  status = {};
  status.Known = true;
  if (info.si_code == CLD_EXITED) {
    status.Exited = true;
    status.ExitCode = info.si_status;
  } else {
    status.Signaled = true;
    status.Signal = info.si_status;
  }
  return 1;
}

// Returns -1 with errno set when the process is gone or the kernel lacks pidfd_open.
int PidfdOpen(pid_t pid) {
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

int PidfdSendSignal(int pidfd, int signal) {
  return static_cast<int>(syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0));
}

// A monotonic clock keeps wait deadlines unaffected by changes to wall time; 2 s plus 345678901 ns
// gives 2345 ms.
int64_t NowMs() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

void SleepMs(int ms) {
  // 1500 ms becomes {1, 500000000}. An early wake-up from a signal is harmless, since Wait
  // recomputes what time is left.
  timespec pause{ms / 1000, static_cast<long>(ms % 1000) * 1000000L};
  nanosleep(&pause, nullptr);
}

// Returns an empty string when the file cannot be opened; callers treat that as a process that has
// ended.
std::string ReadWholeFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Fields of /proc/<pid>/stat after the command name: state is field 3, ppid 4.
bool ReadParentPid(pid_t pid, pid_t& parent, char* stateOut = nullptr) {
  // The command name is in parentheses and may itself hold spaces or ')', so parsing starts after
  // the last ')': for "12 (a) b) S 1 …" it reads state S and ppid 1.
  std::string stat = ReadWholeFile("/proc/" + std::to_string(pid) + "/stat");
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return false;
  char state = 0;
  int ppid = 0;
  if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) != 2) return false;
  parent = ppid;
  if (stateOut) *stateOut = state;
  return true;
}

bool ReadEffectiveUid(pid_t pid, uid_t& uid) {
  // The Uid line lists real, effective, saved and filesystem ids; only the first two are read. No
  // Uid line (the process is gone) returns false.
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("Uid:", 0) != 0) continue;
    unsigned long real = 0, effective = 0;
    if (std::sscanf(line.c_str() + 4, "%lu %lu", &real, &effective) != 2) return false;
    uid = static_cast<uid_t>(effective);
    return true;
  }
  return false;
}

// A trailing NUL adds no empty part, but an inner empty argument is kept: "a\0\0b\0" gives {"a",
// "", "b"}, and empty input gives no parts.
std::vector<std::string> SplitNulSeparated(const std::string& raw) {
  std::vector<std::string> parts;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    parts.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return parts;
}

// Arguments are joined with single spaces and no quoting, so an argument that holds a space cannot
// be told apart from two in the result.
std::string JoinArguments(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line += ' ';
    line += arg;
  }
  return line;
}

// The environment for the child: the caller's, with `additions` set.
std::vector<std::string> BuildEnvironment(const std::vector<std::pair<std::string, std::string>>& additions) {
  // Each addition first removes every entry with the same "NAME=" prefix and then appends, so a
  // later addition of a name replaces an earlier one: HOME added twice ends with the second value.
  std::vector<std::string> env;
  for (char** entry = environ; entry && *entry; ++entry) env.emplace_back(*entry);
  for (const auto& [name, value] : additions) {
    std::string prefix = name + "=";
    auto same = [&prefix](const std::string& e) { return e.compare(0, prefix.size(), prefix) == 0; };
    env.erase(std::remove_if(env.begin(), env.end(), same), env.end());
    env.push_back(prefix + value);
  }
  return env;
}

// The pointers point into `strings`, which must stay alive and unchanged until exec or spawn has
// used them; the trailing nullptr ends the array.
std::vector<char*> PointerArray(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  pointers.reserve(strings.size() + 1);
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

// A program name without a slash is looked up in PATH (the caller's); one
// with a slash is made absolute against the caller's folder, so a working
// folder for the child does not change which program runs.
bool ResolveProgram(const std::string& program, std::string& resolved) {
  // "bin/tool" run from /home/a becomes "/home/a/bin/tool"; it must be executable for the caller.
  if (program.find('/') != std::string::npos) {
    if (program.front() == '/') {
      resolved = program;
    } else {
      char cwd[PATH_MAX];
      if (!getcwd(cwd, sizeof cwd)) return false;
      resolved = std::string(cwd) + "/" + program;
    }
    if (access(resolved.c_str(), X_OK) != 0) return false;
    return true;
  }
  const char* path = std::getenv("PATH");
  // An unset or empty PATH falls back to the standard system folders.
  std::string dirs = (path && *path) ? path : "/usr/local/bin:/usr/bin:/bin";
  int lastErrno = ENOENT;
  size_t start = 0;
  // The loop test is <= so that an empty last element is still visited: "/bin:" tries "/bin" and
  // then ".".
  while (start <= dirs.size()) {
    size_t end = dirs.find(':', start);
    if (end == std::string::npos) end = dirs.size();
    std::string dir = dirs.substr(start, end - start);
    // An empty PATH element stands for the current folder.
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    struct stat st {};
    // Only regular files count, so a folder named like the program is passed over.
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      if (access(candidate.c_str(), X_OK) == 0) {
        resolved = candidate;
        return true;
      }
      // A file that exists but is not executable is remembered, so failure is reported as EACCES
      // rather than ENOENT unless a later folder holds a usable copy.
      lastErrno = EACCES;
    }
    start = end + 1;
  }
  errno = lastErrno;
  return false;
}

// Descriptors for the child's standard streams; -1 means inherit.
struct TStdStreams {
  int In = -1;
  int Out = -1;
  ~TStdStreams() {
    if (In >= 0) close(In);
    if (Out >= 0) close(Out);
  }
};

bool OpenStdStreams(const TProcessStartInfo& info, TStdStreams& streams) {
  // Streams are redirected only for hidden processes; the others inherit the caller's.
  if (!info.Hidden) return true;
  streams.In = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (streams.In < 0) return false;
  if (info.LogFile.empty())
    streams.Out = open("/dev/null", O_WRONLY | O_CLOEXEC);
  else
    streams.Out = open(info.LogFile.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  return streams.Out >= 0;
}

struct TRunAs {
  uid_t Uid = 0;
  gid_t Gid = 0;
  std::vector<gid_t> Groups;
  std::string Home;
};

bool LookupRunAs(const std::string& userName, TRunAs& runAs) {
  TUserAccount account;
  if (!LookupAccount(userName, account)) return false;
  runAs.Uid = account.Uid;
  runAs.Gid = account.Gid;
  runAs.Home = account.Home;
  // getgrouplist returns -1 when the buffer is too small and sets count to the size it needs, so
  // the buffer grows until the call succeeds.
  int count = 32;
  runAs.Groups.resize(static_cast<size_t>(count));
  while (getgrouplist(userName.c_str(), runAs.Gid, runAs.Groups.data(), &count) < 0)
    runAs.Groups.resize(static_cast<size_t>(count) + 1);
  // Shrinks to the number of groups actually returned.
  runAs.Groups.resize(static_cast<size_t>(count));
  return true;
}

// Written by a child that could not take on its user, in place of an errno.
constexpr int kIdentityFailed = -1;

// fork+exec for a child that changes its user. Only async-signal-safe calls
// run in the child; its exec failure comes back through a close-on-exec pipe.
pid_t ForkExecAs(const TRunAs& runAs, const TProcessStartInfo& info, const std::string& program,
                 std::vector<char*>& argv, std::vector<char*>& envp, const TStdStreams& streams, int& error) {
  // The pipe is close-on-exec: a successful execve closes the child's write end and the parent
  // reads end-of-file, while any failure writes one int.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    error = errno;
    return -1;
  }
  // Taken before fork, so the child only reads memory that already exists.
  const char* folder = info.WorkingFolder.empty() ? nullptr : info.WorkingFolder.c_str();
  pid_t pid = fork();
  if (pid < 0) {
    error = errno;
    close(report[0]);
    close(report[1]);
    return -1;
  }
  if (pid == 0) {
    sigset_t none;
    sigemptyset(&none);
    // Blocked signals and handlers would survive exec, so the child clears its mask and resets
    // every handler; calls that fail for SIGKILL or SIGSTOP are ignored.
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) sigaction(sig, &dfl, nullptr);
    int failure = 0;
    if (info.NewProcessGroup && setpgid(0, 0) != 0) failure = errno;
    for (const auto& [from, to] : info.InheritedDescriptors) {
      if (failure) break;
      // A descriptor already at its target number only has close-on-exec cleared; otherwise dup2
      // copies it, and the copy never has that flag.
      if (from == to ? fcntl(to, F_SETFD, 0) != 0 : dup2(from, to) < 0) failure = errno;
    }
    // Groups and gid are set before uid, because after setuid to an ordinary user the process may
    // no longer change them.
    if (!failure && (setgroups(runAs.Groups.size(), runAs.Groups.data()) != 0 || setgid(runAs.Gid) != 0 ||
                     setuid(runAs.Uid) != 0))
      failure = kIdentityFailed;
    // The working folder is entered after the identity change, so it is checked with the target
    // user's rights.
    if (!failure && folder && chdir(folder) != 0) failure = errno;
    if (!failure && streams.In >= 0 && dup2(streams.In, 0) < 0) failure = errno;
    if (!failure && streams.Out >= 0 && (dup2(streams.Out, 1) < 0 || dup2(streams.Out, 2) < 0)) failure = errno;
    if (!failure) {
      execve(program.c_str(), argv.data(), envp.data());
      failure = errno;
    }
    // _exit skips atexit handlers and the stdio buffers copied from the parent.
    ssize_t ignored = write(report[1], &failure, sizeof failure);
    (void)ignored;
    _exit(127);
  }
  // The parent must close its copy of the write end, or read would never see end-of-file after a
  // successful exec.
  close(report[1]);
  int childError = 0;
  ssize_t n;
  do {
    n = read(report[0], &childError, sizeof childError);
  } while (n < 0 && errno == EINTR);
  close(report[0]);
  // A full int means the child failed before exec: it is reaped so no zombie stays, and its errno
  // or kIdentityFailed goes back to the caller. End-of-file means exec succeeded.
  if (n == static_cast<ssize_t>(sizeof childError)) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    error = childError;
    return -1;
  }
  return pid;
}

pid_t SpawnPlain(const TProcessStartInfo& info, const std::string& program, std::vector<char*>& argv,
                 std::vector<char*>& envp, const TStdStreams& streams, int& error) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // The mask in the child is emptied and every signal is reset to its default action, as in the
  // fork path.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  if (info.NewProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attr, 0);
  }
  posix_spawnattr_setflags(&attr, flags);
  if (!info.WorkingFolder.empty()) posix_spawn_file_actions_addchdir_np(&actions, info.WorkingFolder.c_str());
  if (streams.In >= 0) posix_spawn_file_actions_adddup2(&actions, streams.In, 0);
  if (streams.Out >= 0) {
    posix_spawn_file_actions_adddup2(&actions, streams.Out, 1);
    posix_spawn_file_actions_adddup2(&actions, streams.Out, 2);
  }
  // A descriptor already at its target number goes through a copy, so that
  // the dup2 in the child clears its close-on-exec flag.
  std::vector<int> copies;
  for (const auto& [from, to] : info.InheritedDescriptors) {
    int source = from;
    if (from == to) {
      // The copy is numbered from 10 and is close-on-exec in the parent; if it cannot be made, the
      // original descriptor is used.
      source = fcntl(from, F_DUPFD_CLOEXEC, 10);
      if (source < 0) source = from;
      else copies.push_back(source);
    }
    posix_spawn_file_actions_adddup2(&actions, source, to);
  }
  pid_t pid = -1;
  int rc = posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
  // The copies are needed only until posix_spawn returns, since the child already holds its own
  // duplicates.
  for (int copy : copies) close(copy);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error number instead of setting errno.
  if (rc != 0) {
    error = rc;
    return -1;
  }
  return pid;
}

struct TPriorityMap {
  uint32_t Class;
  int Nice;
};
// Maps each priority class to a nice value; GetPriorityClass maps back to the nearest entry.
constexpr TPriorityMap kPriorities[] = {
    {IDLE_PRIORITY_CLASS, 19},          {BELOW_NORMAL_PRIORITY_CLASS, 5}, {NORMAL_PRIORITY_CLASS, 0},
    {ABOVE_NORMAL_PRIORITY_CLASS, -5},  {HIGH_PRIORITY_CLASS, -10},       {REALTIME_PRIORITY_CLASS, -20},
};

}  // namespace

// ---- TProcessHandle ----

TProcessHandle::~TProcessHandle() { Close(); }

// The source is reset so that its destructor's Close does nothing.
TProcessHandle::TProcessHandle(TProcessHandle&& other) noexcept
    : FPid(other.FPid), FPidFd(other.FPidFd), FChild(other.FChild), FEnded(other.FEnded), FStatus(other.FStatus) {
  other.FPid = 0;
  other.FPidFd = -1;
  other.FChild = false;
  other.FEnded = false;
}

TProcessHandle& TProcessHandle::operator=(TProcessHandle&& other) noexcept {
  if (this != &other) {
    Close();
    FPid = other.FPid;
    FPidFd = other.FPidFd;
    FChild = other.FChild;
    FEnded = other.FEnded;
    FStatus = other.FStatus;
    other.FPid = 0;
    other.FPidFd = -1;
    other.FChild = false;
    other.FEnded = false;
  }
  return *this;
}

// A child of this process not yet seen to end gets one non-blocking Wait; if it still runs, its
// pid and pidfd move to the detached list, so that ReapDetachedChildren, run at each StartProcess,
// can reap it later.
void TProcessHandle::Close() noexcept {
  if (FPid > 0 && FChild && !FEnded && Wait(0) != wrEnded) {
    try {
      Detach(FPid, FPidFd);
      // Cleared so the close below leaves the pidfd owned by the detached list.
      FPidFd = -1;  // kept open by the detached list
    } catch (...) {
      // Out of memory: the child stays a zombie until this process ends.
    }
  }
  if (FPidFd >= 0) close(FPidFd);
  FPid = 0;
  FPidFd = -1;
  FChild = false;
  FEnded = false;
  FStatus = {};
}

// A negative timeout waits without limit and zero checks once. With a pidfd, poll reports when the
// process ends; without one, the loop checks every 10 ms.
TWaitResult TProcessHandle::Wait(int64_t timeoutMs) noexcept {
  if (FPid <= 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return wrFailed;
  }
  if (FEnded) return wrEnded;
  const int64_t deadline = timeoutMs < 0 ? -1 : NowMs() + timeoutMs;
  for (;;) {
    // -1 means no limit; once the deadline has passed, left is 0 and this pass is the last.
    int64_t left = deadline < 0 ? -1 : std::max<int64_t>(0, deadline - NowMs());
    bool ready = false;
    if (FPidFd >= 0) {
      pollfd p{FPidFd, POLLIN, 0};
      // Clamped because poll takes an int timeout.
      int slice = left < 0 ? -1 : static_cast<int>(std::min<int64_t>(left, INT_MAX));
      int rc = poll(&p, 1, slice);
      // EINTR only restarts the loop with the time that is left.
      if (rc < 0 && errno != EINTR) {
        SetLastErrorFromErrno();
        return wrFailed;
      }
      ready = rc > 0;
    } else if (!FChild) {
      // A process that is not our child and has no pidfd is taken as ended only when kill reports
      // ESRCH.
      ready = kill(FPid, 0) != 0 && errno == ESRCH;
    }
    // A child is reaped whenever its pidfd is ready, and on every pass when it has no pidfd.
    if (FChild && (ready || FPidFd < 0)) {
      TExitStatus status;
      int rc = ReapChild(FPid, FPidFd, status);
      if (rc == 1) {
        FEnded = true;
        FStatus = status;
        return wrEnded;
      }
      if (rc < 0 && errno != EINTR) {
        // Someone else reaped it: it has ended, how is not known.
        FEnded = true;
        FStatus = {};
        return wrEnded;
      }
    } else if (ready) {
      FEnded = true;
      FStatus = {};
      return wrEnded;
    }
    // With timeoutMs 0, left is 0 on the first pass, so the process is checked once and wrTimeout
    // follows.
    if (left == 0) return wrTimeout;
    // Sleeps at most 10 ms, and less when less is left: 3 ms left sleeps 3 ms.
    if (FPidFd < 0) SleepMs(static_cast<int>(std::min<int64_t>(left < 0 ? 10 : left, 10)));
  }
}

// A failed Wait counts as not running, the same as an ended process.
bool TProcessHandle::IsRunning() noexcept { return Wait(0) == wrTimeout; }

// Gives up the pid without reaping or detaching it, so reaping a running child falls to whoever
// takes the pid.
pid_t TProcessHandle::Release() noexcept {
  const pid_t pid = FPid;
  if (FPidFd >= 0) close(FPidFd);
  FPid = 0;
  FPidFd = -1;
  FChild = false;
  FEnded = false;
  FStatus = {};
  return pid;
}

// A pidfd signals exactly this process even if its pid has been reused. ESRCH counts as success,
// as the process is already gone, and a handle already seen to end sends nothing.
bool TProcessHandle::SendSignal(int signal) noexcept {
  if (FPid <= 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (FEnded) return true;
  int rc = FPidFd >= 0 ? PidfdSendSignal(FPidFd, signal) : kill(FPid, signal);
  if (rc == 0 || errno == ESRCH) return true;
  SetLastErrorFromErrno();
  return false;
}

// With graceMs above 0, SIGTERM comes first and SIGKILL only if the process outlives the grace:
// with 2000, up to 2 s for a clean exit. Otherwise SIGKILL is sent at once.
bool TProcessHandle::Terminate(int64_t graceMs) noexcept {
  if (FPid <= 0) {
    SetLastError(ERROR_INVALID_HANDLE);
    return false;
  }
  if (graceMs > 0) {
    if (!SendSignal(SIGTERM)) return false;
    if (Wait(graceMs) == wrEnded) return true;
  }
  if (!SendSignal(SIGKILL)) return false;
  // SIGKILL ends a process promptly unless it hangs in the kernel; do not
  // hang with it.
  TWaitResult result = Wait(10000);
  // A process still present 10 s after SIGKILL reports ERROR_TIMEOUT.
  if (result == wrTimeout) SetLastError(ERROR_TIMEOUT);
  return result == wrEnded;
}

// ---- Starting ----

bool StartProcess(const TProcessStartInfo& info, TProcessHandle& process) noexcept {
  // Each start also collects detached children that have ended, and first closes whatever the
  // handle held.
  ReapDetachedChildren();
  process.Close();
  try {
    if (info.Program.empty()) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return false;
    }
    std::string program;
    if (!ResolveProgram(info.Program, program)) {
      // ResolveProgram leaves errno at EACCES for a program that exists but cannot be run.
      SetLastError(errno == EACCES ? ERROR_ACCESS_DENIED : ERROR_FILE_NOT_FOUND);
      return false;
    }
    if (!info.WorkingFolder.empty()) {
      struct stat st {};
      // Checked in advance, so a missing folder gives ERROR_PATH_NOT_FOUND rather than an error
      // from the child.
      if (stat(info.WorkingFolder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return false;
      }
    }
    TRunAs runAs;
    bool changeUser = !info.RunAsUser.empty();
    std::vector<std::pair<std::string, std::string>> additions;
    if (changeUser) {
      if (!LookupRunAs(info.RunAsUser, runAs)) {
        SetLastError(ERROR_NONE_MAPPED);
        return false;
      }
      // Without root, the only user a child may run as is our own.
      if (geteuid() != 0 && runAs.Uid != geteuid()) {
        SetLastError(ERROR_ACCESS_DENIED);
        return false;
      }
      // Our own user: nothing to switch, only the identity in the environment.
      if (runAs.Uid == geteuid() && geteuid() != 0) changeUser = false;
      // Like su/runuser: the child sees its own user's identity and home;
      // explicit additions below still win.
      additions = {{"HOME", runAs.Home}, {"USER", info.RunAsUser}, {"LOGNAME", info.RunAsUser}};
    }
    // Appended after the identity values, so BuildEnvironment lets the caller's entries replace
    // them.
    additions.insert(additions.end(), info.Environment.begin(), info.Environment.end());

    std::vector<std::string> args;
    // argv[0] is ArgumentZero when given, else the program as passed in, not the resolved path.
    args.push_back(info.ArgumentZero.empty() ? info.Program : info.ArgumentZero);
    args.insert(args.end(), info.Arguments.begin(), info.Arguments.end());
    std::vector<std::string> env = BuildEnvironment(additions);
    std::vector<char*> argv = PointerArray(args);
    std::vector<char*> envp = PointerArray(env);

    TStdStreams streams;
    if (!OpenStdStreams(info, streams)) {
      SetLastErrorFromErrno();
      return false;
    }
    int error = 0;
    // The fork path is used only to switch user; the other starts go through posix_spawn.
    pid_t pid = changeUser ? ForkExecAs(runAs, info, program, argv, envp, streams, error)
                           : SpawnPlain(info, program, argv, envp, streams, error);
    if (pid <= 0) {
      SetLastError(error == kIdentityFailed ? ERROR_LOGON_FAILURE : ErrnoToWinError(error));
      return false;
    }
    process.FPid = pid;
    // The child stays a zombie until reaped, so its pid cannot be reused before this pidfd is
    // opened. If pidfd_open fails, FPidFd is -1 and Wait falls back to polling.
    process.FPidFd = PidfdOpen(pid);
    process.FChild = true;
    SetLastError(ERROR_SUCCESS);
    return true;
  } catch (...) {
    SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return false;
  }
}

// On failure the returned handle has pid 0.
TProcessHandle OpenProcess(pid_t pid) noexcept {
  TProcessHandle handle;
  if (pid <= 0 || !ProcessExists(pid)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return handle;
  }
  int fd = PidfdOpen(pid);
  // Any other pidfd_open failure still gives a usable handle without a pidfd.
  if (fd < 0 && errno == ESRCH) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return handle;
  }
  pid_t parent = 0;
  handle.FPid = pid;
  handle.FPidFd = fd;
  // Our own child (perhaps started by other code): reap it when it ends.
  handle.FChild = ReadParentPid(pid, parent) && parent == getpid();
  return handle;
}

// Runs under the lock. An entry is dropped when its child is reaped or when ECHILD shows it was
// reaped elsewhere, and its pidfd is closed then.
void ReapDetachedChildren() noexcept {
  std::lock_guard<std::mutex> guard(gDetachedLock);
  auto reaped = [](const TDetachedChild& child) {
    TExitStatus ignored;
    int rc = ReapChild(child.Pid, child.PidFd, ignored);
    bool done = rc == 1 || (rc < 0 && errno == ECHILD);
    if (done && child.PidFd >= 0) close(child.PidFd);
    return done;
  };
  gDetached.erase(std::remove_if(gDetached.begin(), gDetached.end(), reaped), gDetached.end());
}

// Quotes group blanks into one argument, \" gives a literal quote, and "" inside quotes gives one
// quote: a "b c" x\"y gives a, b c, x"y, and "a""b" gives a"b. An empty pair "" gives an empty
// argument, and a backslash before anything else stays as it is.
std::vector<std::string> SplitCommandLine(std::string_view commandLine) {
  std::vector<std::string> args;
  std::string current;
  bool inArgument = false;
  bool quoted = false;
  for (size_t i = 0; i < commandLine.size(); ++i) {
    char c = commandLine[i];
    if (c == '\\' && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
      current += '"';
      inArgument = true;
      ++i;
    } else if (c == '"') {
      if (quoted && i + 1 < commandLine.size() && commandLine[i + 1] == '"') {
        current += '"';
        ++i;
      } else {
        quoted = !quoted;
      }
      inArgument = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (inArgument) args.push_back(std::move(current));
      current.clear();
      inArgument = false;
    } else {
      current += c;
      inArgument = true;
    }
  }
  if (inArgument) args.push_back(std::move(current));
  return args;
}

// ---- Priority ----

int PriorityClassToNice(uint32_t priorityClass) noexcept {
  // An unknown class maps to nice 0.
  for (const TPriorityMap& entry : kPriorities)
    if (entry.Class == priorityClass) return entry.Nice;
  return 0;
}

bool SetPriorityClass(pid_t pid, uint32_t priorityClass) noexcept {
  const TPriorityMap* entry = nullptr;
  for (const TPriorityMap& e : kPriorities)
    if (e.Class == priorityClass) entry = &e;
  if (!entry || pid <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  // A nice value belongs to one thread on Linux: set it on each of them.
  std::string taskFolder = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = opendir(taskFolder.c_str());
  if (!tasks) {
    SetLastError(errno == ENOENT ? ERROR_INVALID_PARAMETER : ErrnoToWinError(errno));
    return false;
  }
  bool any = false;
  int failure = 0;
  while (dirent* task = readdir(tasks)) {
    // Skips "." and "..".
    if (task->d_name[0] < '0' || task->d_name[0] > '9') continue;
    id_t tid = static_cast<id_t>(std::strtoul(task->d_name, nullptr, 10));
    if (setpriority(PRIO_PROCESS, tid, entry->Nice) == 0)
      any = true;
    else if (errno != ESRCH)
      failure = errno;
  }
  closedir(tasks);
  // Fails if any thread could not be changed, or if no thread was changed.
  if (failure != 0 || !any) {
    SetLastError(failure ? ErrnoToWinError(failure) : ERROR_INVALID_PARAMETER);
    return false;
  }
  return true;
}

uint32_t GetPriorityClass(pid_t pid) noexcept {
  if (pid <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  // getpriority may legitimately return -1, so errno is cleared first and only a set errno marks
  // failure.
  errno = 0;
  int nice = getpriority(PRIO_PROCESS, static_cast<id_t>(pid));
  if (nice == -1 && errno != 0) {
    SetLastError(errno == ESRCH ? ERROR_INVALID_PARAMETER : ErrnoToWinError(errno));
    return 0;
  }
  uint32_t best = NORMAL_PRIORITY_CLASS;
  int bestDistance = INT_MAX;
  // Picks the nearest nice value, and on a tie the earlier table entry wins: nice 3 gives
  // BELOW_NORMAL (distance 2), and nice 12 gives IDLE, as distances 7 and 7 tie.
  for (const TPriorityMap& entry : kPriorities) {
    int distance = std::abs(entry.Nice - nice);
    if (distance < bestDistance) {
      bestDistance = distance;
      best = entry.Class;
    }
  }
  return best;
}

bool TerminateProcessById(pid_t pid, int64_t graceMs) noexcept {
  if (pid <= 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return false;
  }
  TProcessHandle handle = OpenProcess(pid);
  // When no handle can be opened, success means the process no longer exists.
  if (!handle) return !ProcessExists(pid);
  // The handle is closed on return, so a child still running is handed to the detached list.
  return handle.Terminate(graceMs);
}

// ---- The process list ----

std::vector<TProcessEntry> ListProcesses() {
  std::vector<TProcessEntry> list;
  DIR* proc = opendir("/proc");
  if (!proc) return list;
  while (dirent* entry = readdir(proc)) {
    char* end = nullptr;
    // Only entries whose whole name is a positive number are processes.
    long pid = std::strtol(entry->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    TProcessEntry item;
    item.Pid = static_cast<pid_t>(pid);
    std::string base = "/proc/" + std::string(entry->d_name);
    std::string comm = ReadWholeFile(base + "/comm");
    if (comm.empty()) continue;  // ended meanwhile
    if (comm.back() == '\n') comm.pop_back();
    item.Name = comm;
    char state = 0;
    if (!ReadParentPid(item.Pid, item.ParentPid, &state)) continue;
    if (state == 'Z' || state == 'X') continue;  // ended, only not yet reaped
    // A process whose status cannot be read is left out.
    if (!ReadEffectiveUid(item.Pid, item.Uid)) continue;
    // Kernel threads have an empty cmdline and so get no arguments.
    item.Arguments = SplitNulSeparated(ReadWholeFile(base + "/cmdline"));
    item.CommandLine = JoinArguments(item.Arguments);
    list.push_back(std::move(item));
  }
  closedir(proc);
  // readdir gives no order, so the list is sorted by pid.
  std::sort(list.begin(), list.end(), [](const TProcessEntry& a, const TProcessEntry& b) { return a.Pid < b.Pid; });
  return list;
}

std::vector<TProcessEntry> FindProcessesByName(std::string_view name, bool prefix) {
  std::vector<TProcessEntry> found;
  for (TProcessEntry& entry : ListProcesses()) {
    // With prefix, "ba" matches "bash"; without it, names must be equal.
    bool match = prefix ? std::string_view(entry.Name).substr(0, name.size()) == name : entry.Name == name;
    if (match) found.push_back(std::move(entry));
  }
  return found;
}

bool ProcessExists(pid_t pid) noexcept {
  if (pid <= 0) return false;
  // EPERM means the process exists but belongs to another user; a zombie also counts as existing.
  return kill(pid, 0) == 0 || errno == EPERM;
}

bool GetProcessOwner(pid_t pid, uid_t& uid) noexcept {
  try {
    if (pid > 0 && ReadEffectiveUid(pid, uid)) return true;
  } catch (...) {
  }
  SetLastError(ERROR_INVALID_PARAMETER);
  return false;
}

std::string GetProcessWorkingFolder(pid_t pid) {
  if (pid <= 0) return {};
  char target[PATH_MAX];
  const std::string link = "/proc/" + std::to_string(pid) + "/cwd";
  const ssize_t length = readlink(link.c_str(), target, sizeof target);
  // readlink does not add a terminating NUL, and a result that fills the whole buffer may be cut
  // off, so it is refused.
  if (length <= 0 || static_cast<size_t>(length) >= sizeof target) return {};
  return std::string(target, static_cast<size_t>(length));
}

TExitStatus ExitStatusFromWait(int waitStatus) noexcept {
  TExitStatus status;
  status.Known = true;
  if (WIFEXITED(waitStatus)) {
    status.Exited = true;
    status.ExitCode = WEXITSTATUS(waitStatus);
  } else if (WIFSIGNALED(waitStatus)) {
    status.Signaled = true;
    status.Signal = WTERMSIG(waitStatus);
  } else {
    // Statuses for a stopped or continued process leave Known false.
    status.Known = false;
  }
  return status;
}

std::string DescribeExit(pid_t pid, const TExitStatus& status) {
  std::string text = "pid " + std::to_string(pid);
  if (status.Known && status.Exited) return text + " exited with status " + std::to_string(status.ExitCode);
  if (status.Known && status.Signaled) {
    // sigabbrev_np returns the name without its "SIG" prefix, or nullptr for an unknown number:
    // signal 15 gives "pid 42 killed by signal 15 (SIGTERM)".
    const char* name = sigabbrev_np(status.Signal);
    return text + " killed by signal " + std::to_string(status.Signal) +
           (name ? std::string(" (SIG") + name + ")" : std::string());
  }
  return text + " ended";
}

}  // namespace platform
