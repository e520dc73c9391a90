// Processes: start, wait, terminate, priority, and the list of running processes.
//
// The stand-in for the Windows process calls the toolbox and the supervisor
// use. Programs are started with posix_spawn (or fork+exec when they must run
// as another user); the started process is held by a TProcessHandle, which
// waits with a time-out (pidfd + poll), gives the exit code or the signal,
// and terminates. A handle can also be opened on a process this program did
// not start (an adopted daemon): it can then wait and terminate, but no exit
// code is known.
//
// Children are always reaped: by Wait, by the handle's destructor when the
// child has already ended, and otherwise by ReapDetachedChildren, which every
// StartProcess call runs first (a child whose handle was dropped while it was
// running is remembered and reaped once it ends).
//
// Priority classes use the Windows numbers and map to nice values:
//   IDLE_PRIORITY_CLASS 19, BELOW_NORMAL_PRIORITY_CLASS 5, NORMAL_PRIORITY_CLASS 0,
//   ABOVE_NORMAL_PRIORITY_CLASS -5, HIGH_PRIORITY_CLASS -10,
//   REALTIME_PRIORITY_CLASS -20 (a nice value, not a real-time scheduler).
// Raising the priority above normal needs root (CAP_SYS_NICE).
//
// Failures follow the Windows convention: a Boolean (or an empty handle), and
// the last error (platform::GetLastError) holds the Windows code.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace platform {

inline constexpr uint32_t IDLE_PRIORITY_CLASS = 0x40;
inline constexpr uint32_t BELOW_NORMAL_PRIORITY_CLASS = 0x4000;
inline constexpr uint32_t NORMAL_PRIORITY_CLASS = 0x20;
inline constexpr uint32_t ABOVE_NORMAL_PRIORITY_CLASS = 0x8000;
inline constexpr uint32_t HIGH_PRIORITY_CLASS = 0x80;
inline constexpr uint32_t REALTIME_PRIORITY_CLASS = 0x100;

// Wait time-out meaning "no limit".
inline constexpr int64_t INFINITE_WAIT = -1;

// What to start and how.
struct TProcessStartInfo {
  // The program: a path, or a bare name searched in PATH. Must not be empty.
  std::string Program;
  // The arguments after the program name (argv[1]...).
  std::vector<std::string> Arguments;
  // argv[0]; empty means Program. (The kernel's process name, as the process
  // list shows it, comes from the program file, not from argv[0].)
  std::string ArgumentZero;
  // Folder the program starts in; empty keeps the caller's.
  std::string WorkingFolder;
  // Hidden: stdin, stdout and stderr go to /dev/null, or stdout and stderr
  // are appended to LogFile when it is set (created with mode 0640). Not
  // hidden: all three inherited and LogFile is not used.
  bool Hidden = false;
  std::string LogFile;
  // Variables set (or replaced) in the inherited environment.
  std::vector<std::pair<std::string, std::string>> Environment;
  // Run as this user (primary group and supplementary groups of that user,
  // and HOME, USER and LOGNAME of that user unless Environment sets them);
  // only root may do that. Empty: the caller's user.
  std::string RunAsUser;
  // Put the program in a new process group (its pid is the group id), so a
  // signal to the group reaches the program and its own children.
  bool NewProcessGroup = false;
  // Descriptors handed to the program: each open descriptor `first` of this
  // process becomes descriptor `second` of the program (close-on-exec
  // cleared there); every other descriptor opened with close-on-exec stays
  // closed. The targets must not be 0, 1 or 2.
  std::vector<std::pair<int, int>> InheritedDescriptors;
};

// How a waited-for process ended.
struct TExitStatus {
  bool Exited = false;     // ended by exit(); ExitCode is valid
  int ExitCode = 0;
  bool Signaled = false;   // ended by a signal; Signal is valid
  int Signal = 0;
  bool Known = false;      // false for processes that are not our children
};

enum TWaitResult { wrEnded, wrTimeout, wrFailed };

// Holds one process. Move-only. An empty handle (Pid() == 0) holds nothing;
// its operations fail with ERROR_INVALID_HANDLE.
class TProcessHandle {
 public:
  TProcessHandle() = default;
  ~TProcessHandle();
  TProcessHandle(TProcessHandle&& other) noexcept;
  TProcessHandle& operator=(TProcessHandle&& other) noexcept;
  TProcessHandle(const TProcessHandle&) = delete;
  TProcessHandle& operator=(const TProcessHandle&) = delete;

  pid_t Pid() const noexcept { return FPid; }
  explicit operator bool() const noexcept { return FPid > 0; }
  // True for a process started by this program (its exit status is known).
  bool IsChild() const noexcept { return FChild; }

  // Waits up to timeoutMs (INFINITE_WAIT: no limit, 0: just look) for the
  // process to end. wrEnded: it has ended (a child is reaped then, and
  // Status() tells how); wrTimeout: still running; wrFailed: empty handle or
  // a system error (last error set).
  TWaitResult Wait(int64_t timeoutMs) noexcept;
  // True while the process runs (Wait(0) == wrTimeout).
  bool IsRunning() noexcept;
  // Valid after Wait returned wrEnded.
  const TExitStatus& Status() const noexcept { return FStatus; }

  // Sends `signal` to the process (through its pidfd, so a reused pid is never
  // hit). True when sent or when the process has already ended.
  bool SendSignal(int signal) noexcept;
  // Asks the process to end with SIGTERM, waits up to graceMs, then SIGKILL
  // and waits for the end. graceMs 0 sends SIGKILL at once. True when the
  // process has ended.
  bool Terminate(int64_t graceMs = 0) noexcept;

  // Gives the handle up without waiting; a running child is then reaped by
  // ReapDetachedChildren. The handle is empty afterwards.
  void Close() noexcept;
  // Gives the process up to the caller, who reaps it (waitpid) from now on;
  // answers its pid. The handle is empty afterwards.
  pid_t Release() noexcept;

 private:
  friend bool StartProcess(const TProcessStartInfo&, TProcessHandle&) noexcept;
  friend TProcessHandle OpenProcess(pid_t) noexcept;
  pid_t FPid = 0;
  int FPidFd = -1;
  bool FChild = false;
  bool FEnded = false;
  TExitStatus FStatus;
};

// Starts a program. True with `process` holding it; false when it could not
// be started, with the last error set and `process` left empty: no such
// program (ERROR_FILE_NOT_FOUND), not executable or a working folder the
// program may not enter (ERROR_ACCESS_DENIED), bad working folder
// (ERROR_PATH_NOT_FOUND), unknown RunAsUser (ERROR_NONE_MAPPED), another
// user without root (ERROR_ACCESS_DENIED), or the switch to RunAsUser
// failing in the child (ERROR_LOGON_FAILURE). RunAsUser naming the caller's
// own user switches nothing (no root needed).
bool StartProcess(const TProcessStartInfo& info, TProcessHandle& process) noexcept;

// Opens a handle on a running process (not necessarily a child). Empty
// handle when there is no such process (ERROR_INVALID_PARAMETER) or it
// cannot be opened.
TProcessHandle OpenProcess(pid_t pid) noexcept;

// Reaps children whose handles were dropped while they ran and that have
// ended since. Cheap; safe to call at any time.
void ReapDetachedChildren() noexcept;

// Splits a command line into arguments: blanks and tabs separate; a double
// quote starts or ends a quoted run in which blanks are kept; "" inside a
// quoted run and \" anywhere stand for one double quote; other backslashes
// are kept as they are (so folder names pass unchanged). No other shell
// syntax (no variables, no globbing, no redirection) is interpreted.
std::vector<std::string> SplitCommandLine(std::string_view commandLine);

// Priority by pid (the whole process: every thread). SetPriorityClass: false
// for an unknown class (ERROR_INVALID_PARAMETER), an unknown pid or a
// priority the caller may not set. GetPriorityClass: the class whose nice
// value is closest to the process's, 0 when the process cannot be read.
bool SetPriorityClass(pid_t pid, uint32_t priorityClass) noexcept;
uint32_t GetPriorityClass(pid_t pid) noexcept;
// The nice value of a class; 0 for an unknown class.
int PriorityClassToNice(uint32_t priorityClass) noexcept;

// Sends SIGTERM, waits up to graceMs for the process to end, then SIGKILL.
// True when the process has ended (or did not exist).
bool TerminateProcessById(pid_t pid, int64_t graceMs) noexcept;

// One running process, from /proc/<pid>.
struct TProcessEntry {
  pid_t Pid = 0;
  pid_t ParentPid = 0;
  uid_t Uid = 0;              // effective uid (whose rights it has)
  std::string Name;           // /proc/<pid>/comm: at most 15 bytes, as the kernel keeps it
  std::string CommandLine;    // the arguments joined by blanks; empty for kernel threads
  std::vector<std::string> Arguments;
};

// Every running process. Ended processes that their parent has not reaped
// yet (zombies) and processes that end during the walk are left out.
std::vector<TProcessEntry> ListProcesses();
// The processes whose Name equals `name` (case-sensitive, as comm is), or,
// with `prefix`, starts with it ("spamd" then finds "spamd" and "spamd child").
// Sorted by pid; empty when none runs.
std::vector<TProcessEntry> FindProcessesByName(std::string_view name, bool prefix = false);

// True while a process with this pid exists (zombies included).
bool ProcessExists(pid_t pid) noexcept;
// The working folder of a running process; empty when it cannot be read
// (another user's process without root, or one that has ended).
std::string GetProcessWorkingFolder(pid_t pid);

// The exit status of a waitpid status word.
TExitStatus ExitStatusFromWait(int waitStatus) noexcept;
// One line for a log about how a process ended: "pid 42 exited with status
// 1", "pid 42 killed by signal 9 (SIGKILL)", or "pid 42 ended" when the
// status is not known (not our child).
std::string DescribeExit(pid_t pid, const TExitStatus& status);
// The effective uid of the process. False when there is no such process
// (ERROR_INVALID_PARAMETER).
bool GetProcessOwner(pid_t pid, uid_t& uid) noexcept;

}  // namespace platform
