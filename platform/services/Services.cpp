// Service database in the registry stand-in and the client side of service control.
#include "Services.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "AsciiText.h"
#include "EventLog.h"
#include "Registry.h"
#include "ServiceWire.h"

// Passed to posix_spawn, so the monitor gets this process's whole environment, including the
// MAILVANE_* variables read below.
extern char** environ;

namespace platform {

namespace sw = servicewire;

namespace {

constexpr const char* kServicesRoot = "SYSTEM\\CurrentControlSet\\Services";
// Bounds each wait for a monitor's reply in AskMonitor and the wait for the ready code in
// LaunchMonitor.
constexpr int kReplyTimeoutMs = 10000;

// Records the code as the last error and returns it, so public functions report one code both
// ways; ERROR_SUCCESS is recorded too, which clears an earlier error.
long Fail(long code) {
  SetLastError(code);
  return code;
}

// Little-endian: 0x01020304 is appended as the bytes 04 03 02 01.
void PutU32(std::vector<uint8_t>& out, uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool GetU32(const std::vector<uint8_t>& in, size_t& pos, uint32_t& v) {
  // When pos is past the end, the subtraction wraps to a huge value and the first test passes, so
  // the second test is what stops the read then.
  if (in.size() - pos < 4 || pos > in.size()) return false;
  v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(in[pos + i]) << (8 * i);
  pos += 4;
  return true;
}

bool GetText(const std::vector<uint8_t>& in, size_t& pos, std::string& text) {
  uint32_t len = 0;
  if (!GetU32(in, pos, len)) return false;
  // The length is checked against the bytes left, so a length of 100 with 10 bytes left fails
  // instead of reading past the data.
  if (in.size() - pos < len) return false;
  text.assign(reinterpret_cast<const char*>(in.data() + pos), len);
  pos += len;
  return true;
}

// Opening a handle with any of these rights, or any bit in 0xF0000, needs the service's key to
// open for writing.
constexpr uint32_t kWriteRights = SERVICE_CHANGE_CONFIG | SERVICE_START | SERVICE_STOP |
                                  SERVICE_PAUSE_CONTINUE | SERVICE_DELETE | 0xF0000;

// Write access to the service database: the right to write HKLM.
long CheckDatabaseWritable() {
  // Only the result of creating the root with KEY_WRITE matters; the key itself is not used.
  TRegKey key;
  return TRegKey::Create(HKEY_LOCAL_MACHINE, kServicesRoot, KEY_WRITE, key);
}

long OpenServiceKey(const TServiceHandle& service, uint32_t access, TRegKey& key) {
  if (!service.IsOpen()) return ERROR_INVALID_HANDLE;
  long rc = TRegKey::Open(HKEY_LOCAL_MACHINE, ServiceKeyPath(service.Name()), access, key);
  // A service deleted after its handle was opened shows up as a missing or deleted key; both
  // become ERROR_SERVICE_DOES_NOT_EXIST.
  if (rc == ERROR_FILE_NOT_FOUND || rc == ERROR_KEY_DELETED) return ERROR_SERVICE_DOES_NOT_EXIST;
  return rc;
}

// Declared here because AskMonitor needs it and its definition follows ServiceKeyPath further
// down.
long PrepareRunFolder(bool create, std::string* reason);

// Connects to the monitor's socket: the connected descriptor, or -1 with
// `rc` set (ERROR_SERVICE_NOT_ACTIVE when no monitor listens).
int ConnectMonitor(const std::string& path, long& rc) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path also needs room for the closing NUL, so a path exactly as long as sun_path is refused
  // too.
  if (path.size() >= sizeof(addr.sun_path)) {
    rc = ERROR_INVALID_NAME;
    return -1;
  }
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  // SOCK_CLOEXEC keeps this descriptor out of any program this process starts.
  int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    rc = ErrnoToWinError(errno);
    return -1;
  }
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    int e = errno;
    ::close(fd);
    // No socket file (ENOENT) and a socket nobody accepts on (ECONNREFUSED) both mean that no
    // monitor runs.
    rc = (e == ENOENT || e == ECONNREFUSED) ? ERROR_SERVICE_NOT_ACTIVE : ErrnoToWinError(e);
    return -1;
  }
  rc = ERROR_SUCCESS;
  return fd;
}

// One request to the service's monitor. ERROR_SERVICE_NOT_ACTIVE when no
// monitor listens; ERROR_SERVICE_REQUEST_TIMEOUT when a monitor that still
// listens gave no answer (too slow, or it closed the connection unanswered).
long AskMonitor(std::string_view name, const std::vector<std::string>& request,
                TServiceStatus& status) {
  // A socket in a run folder that another user controls could answer
  // anything: such a folder is refused, not asked.
  if (long rc = PrepareRunFolder(false, nullptr); rc != ERROR_SUCCESS) return rc;
  // The path comes from the lower-cased name, so names that differ only in case share one monitor
  // socket.
  const std::string path = sw::SocketPathOf(name);
  // A monitor crowded by clients that send nothing drops the oldest of them,
  // which can be this one when it was slow to send its request. A question
  // that changes nothing (a query, an interrogation) is asked again then.
  const sw::TClientRequest decoded = sw::DecodeClientRequest(request);
  const bool changesNothing = decoded.Kind == sw::TClientRequestKind::Query ||
                              (decoded.Kind == sw::TClientRequestKind::Control &&
                               decoded.Control == SERVICE_CONTROL_INTERROGATE);
  // START, STOP and the other changing requests get one attempt, so a lost reply never makes them
  // act twice.
  const int attempts = changesNothing ? 3 : 1;
  long rc = ERROR_SUCCESS;
  for (int attempt = 1;; ++attempt) {
    // A connect failure on any attempt ends the call with its code, so a monitor that vanished
    // between attempts reports ERROR_SERVICE_NOT_ACTIVE.
    int fd = ConnectMonitor(path, rc);
    if (fd < 0) return rc;
    std::vector<std::string> reply;
    int got = -1;
    // A failed send is handled like a connection closed without a reply, leaving the probe below
    // to tell a gone monitor from a dropped client.
    if (!sw::SendFields(fd, request)) {
      got = 0;
    } else {
      got = sw::ReceiveFields(fd, reply, kReplyTimeoutMs);
    }
    ::close(fd);
    if (got == 0) {
      // Closed without a reply: either the monitor ended meanwhile (then it
      // no longer listens and the service is not active) or it dropped this
      // client, which is a failure to answer, not a state.
      int again = ConnectMonitor(path, rc);
      // The probe connection only shows whether a monitor still listens; it is closed at once
      // without sending anything.
      if (again >= 0) ::close(again);
      if (rc == ERROR_SERVICE_NOT_ACTIVE) return rc;
      rc = ERROR_SERVICE_REQUEST_TIMEOUT;
      // For a QUERY, attempts 1 and 2 start over; after attempt 3 ERROR_SERVICE_REQUEST_TIMEOUT is
      // returned.
      if (attempt < attempts) continue;
      return rc;
    }
    // -1 is a poll timeout after kReplyTimeoutMs or a receive error; neither is retried.
    if (got < 0) return ERROR_SERVICE_REQUEST_TIMEOUT;
    uint32_t code = 0;
    // A reply needs five fields, so an oversized message, which arrives as no fields, fails here;
    // a later field that does not parse leaves that member of status as it was.
    if (reply.size() < 5 || !sw::ParseNumber(reply[0], code)) return ERROR_INVALID_DATATYPE;
    sw::ParseNumber(reply[1], status.CurrentState);
    sw::ParseNumber(reply[2], status.ProcessId);
    sw::ParseNumber(reply[3], status.ControlsAccepted);
    sw::ParseNumber(reply[4], status.Win32ExitCode);
    // The monitor's code is returned as given, and status has been filled even when that code is
    // an error.
    return static_cast<long>(code);
  }
}

std::string ServiceHostProgram() {
  // Precedence: a non-empty MAILVANE_SERVICEHOST, then the build path when compiled in and
  // executable, else the install path, which is not checked here.
  if (const char* env = std::getenv("MAILVANE_SERVICEHOST"); env && *env) return env;
#ifdef MAILVANE_SERVICEHOST_BUILD_PATH
  if (::access(MAILVANE_SERVICEHOST_BUILD_PATH, X_OK) == 0) return MAILVANE_SERVICEHOST_BUILD_PATH;
#endif
  return MAILVANE_SERVICEHOST_INSTALL_PATH;
}

// Launches a new monitor for the service and waits for its first answer:
// the service program was spawned (ERROR_SUCCESS) or why not.
long LaunchMonitor(const std::string& name, const std::vector<std::string>& args) {
  int pipeFds[2];
  // The pipe carries the monitor's single 4-byte answer back to this process.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return ErrnoToWinError(errno);
  // Keep both ends above 3 so that dup2 onto 3 always clears close-on-exec.
  int readFd = ::fcntl(pipeFds[0], F_DUPFD_CLOEXEC, 10);
  int writeFd = ::fcntl(pipeFds[1], F_DUPFD_CLOEXEC, 10);
  ::close(pipeFds[0]);
  ::close(pipeFds[1]);
  // A failure of either duplicate closes both and is reported as ERROR_TOO_MANY_OPEN_FILES
  // whatever errno says.
  if (readFd < 0 || writeFd < 0) {
    if (readFd >= 0) ::close(readFd);
    if (writeFd >= 0) ::close(writeFd);
    return ERROR_TOO_MANY_OPEN_FILES;
  }

  std::string program = ServiceHostProgram();
  // The service's own arguments follow "--"; "3" must match the descriptor the file action below
  // installs.
  std::vector<std::string> argv = {program, "--ready-fd", "3", name, "--"};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The char pointers point into argv's strings, which stay alive and unchanged until posix_spawn
  // has returned.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 onto 3 leaves only the copy at 3 open across exec, since writeFd itself is close-on-exec.
  posix_spawn_file_actions_adddup2(&actions, writeFd, 3);
  pid_t pid = 0;
  // posix_spawn returns its error number instead of setting errno, so err is mapped directly.
  int err = ::posix_spawn(&pid, program.c_str(), &actions, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(writeFd);
  if (err != 0) {
    ::close(readFd);
    return ErrnoToWinError(err);
  }
  // The monitor forks its long-lived half at once; reap the short-lived one.
  int wstatus = 0;
  // Only EINTR repeats the wait; any other waitpid error ends the loop and the result is not
  // checked.
  while (::waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }

  // Kept when the deadline passes, poll fails, or the pipe ends without a full code.
  long rc = ERROR_SERVICE_REQUEST_TIMEOUT;
  pollfd pfd{readFd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kReplyTimeoutMs);
  while (true) {
    // The remaining time is recomputed on each pass, so EINTR restarts never stretch the total
    // wait beyond kReplyTimeoutMs.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) break;
    int n = ::poll(&pfd, 1, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    uint32_t code = 0;
    ssize_t got = ::read(readFd, &code, sizeof(code));
    if (got < 0 && errno == EINTR) continue;
    // The four bytes are taken as a uint32_t in this machine's byte order.
    if (got == static_cast<ssize_t>(sizeof(code))) rc = static_cast<long>(code);
    break;  // short read or end: the monitor died before answering
  }
  ::close(readFd);
  return rc;
}

}  // namespace

// Grants the implementation access to the handles' fields.
struct TServiceHandleAccess {
  // OpenService and CreateService fill a handle's private name and access only through this.
  static void Set(TServiceHandle& h, std::string name, uint32_t access) {
    h.FName = std::move(name);
    h.FAccess = access;
  }
};

// ---------------------------------------------------------------------------
// Helpers shared with the monitor and the runtime

namespace servicewire {

bool SendFields(int fd, const std::vector<std::string>& fields) {
  const std::string packet = JoinFields(fields);
  while (true) {
    // The whole packet goes in one send, which SOCK_SEQPACKET keeps as one message; MSG_NOSIGNAL
    // turns a closed peer into an error instead of SIGPIPE, and a partial send counts as failure.
    ssize_t n = ::send(fd, packet.data(), packet.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(packet.size());
  }
}

int ReceiveFields(int fd, std::vector<std::string>& fields, int timeoutMs) {
  pollfd pfd{fd, POLLIN, 0};
  while (true) {
    // After EINTR the poll starts again with the full timeoutMs; -1 makes poll wait without limit.
    int n = ::poll(&pfd, 1, timeoutMs);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return -1;
    break;
  }
  char buffer[65536];
  ssize_t n;
  // The sockets keep message boundaries; MSG_TRUNC gives a message's whole
  // length, so that one cut to the buffer is seen and never read as if whole.
  do {
    n = ::recv(fd, buffer, sizeof(buffer), MSG_TRUNC);
  } while (n < 0 && errno == EINTR);
  // A reset connection is reported like an orderly end of stream.
  if (n < 0) return (errno == ECONNRESET) ? 0 : -1;
  if (n == 0) return 0;
  // With MSG_TRUNC recv returns the real length, e.g. 70000 for a 70000-byte message of which
  // 65536 bytes were copied; the rest is discarded and no fields are returned.
  if (static_cast<size_t>(n) > sizeof(buffer)) {
    fields.clear();
    return 1;
  }
  fields = SplitFields(std::string_view(buffer, static_cast<size_t>(n)));
  return 1;
}

bool ParseNumber(std::string_view text, uint32_t& number) {
  // At most ten digits keeps v far below the uint64_t limit, so the range test below sees the true
  // value: "4294967295" passes, "4294967296" fails.
  if (text.empty() || text.size() > 10) return false;
  uint64_t v = 0;
  for (char c : text) {
    // Signs, spaces and other characters are refused; leading zeros are accepted, e.g.
    // "0000000042" gives 42.
    if (c < '0' || c > '9') return false;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v > 0xFFFFFFFFull) return false;
  // On every failure number keeps its earlier value.
  number = static_cast<uint32_t>(v);
  return true;
}

std::string FileNameOf(std::string_view serviceName) { return ascii::LowerCase(serviceName); }

std::string SocketPathOf(std::string_view serviceName) {
  // "MyService" gets "<run folder>/myservice.sock" and, below, "<run folder>/myservice.lock".
  return ServiceRunFolder() + "/" + FileNameOf(serviceName) + ".sock";
}

std::string LockPathOf(std::string_view serviceName) {
  return ServiceRunFolder() + "/" + FileNameOf(serviceName) + ".lock";
}

bool IsValidServiceName(std::string_view name) {
  // A valid name is one file name component of 1 to 256 bytes with no path separator and no
  // control character.
  if (name.empty() || name.size() > 256 || name == "." || name == "..") return false;
  for (char c : name) {
    unsigned char u = static_cast<unsigned char>(c);
    if (c == '/' || c == '\\' || u < 0x20 || u == 0x7F) return false;
  }
  return true;
}

bool MakeFolders(const std::string& path, unsigned mode) {
  if (path.empty()) return false;
  size_t pos = 0;
  while (true) {
    // Searching from pos + 1 skips a leading '/', so "/a/b/c" creates "/a", "/a/b" and then
    // "/a/b/c".
    pos = path.find('/', pos + 1);
    std::string part = path.substr(0, pos);
    // EEXIST passes even when the entry is a file; the final stat catches that only for the last
    // component.
    if (!part.empty() && ::mkdir(part.c_str(), mode) != 0 && errno != EEXIST) return false;
    if (pos == std::string::npos) break;
  }
  struct stat st{};
  // Success means the whole path now is a folder, followed through links by stat.
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string AccountUserName(std::string_view objectName) {
  std::string_view name = objectName;
  std::string lower = ascii::LowerCase(name);
  // Spellings of the system account are matched case-insensitively, so "NT AUTHORITY\SYSTEM" gives
  // "".
  if (lower.empty() || lower == "localsystem" || lower == ".\\localsystem" ||
      lower == "nt authority\\system" || lower == "system" || lower == "root") {
    return {};
  }
  // ".\alice" gives "alice"; any other name is kept as given, case included.
  if (name.starts_with(".\\")) name.remove_prefix(2);
  return std::string(name);
}

}  // namespace servicewire

// ---------------------------------------------------------------------------
// Public API

std::vector<uint8_t> EncodeFailureActions(const TServiceFailureActions& actions) {
  // Layout, all numbers as little-endian u32: reset period, action count, a type and delay per
  // action, then RebootMsg and Command each as length and bytes; one action with empty texts takes
  // 24 bytes.
  std::vector<uint8_t> out;
  PutU32(out, actions.ResetPeriod);
  PutU32(out, static_cast<uint32_t>(actions.Actions.size()));
  for (const auto& a : actions.Actions) {
    PutU32(out, a.Type);
    PutU32(out, a.Delay);
  }
  PutU32(out, static_cast<uint32_t>(actions.RebootMsg.size()));
  out.insert(out.end(), actions.RebootMsg.begin(), actions.RebootMsg.end());
  PutU32(out, static_cast<uint32_t>(actions.Command.size()));
  out.insert(out.end(), actions.Command.begin(), actions.Command.end());
  return out;
}

bool DecodeFailureActions(const std::vector<uint8_t>& data, TServiceFailureActions& actions) {
  TServiceFailureActions result;
  size_t pos = 0;
  uint32_t count = 0;
  if (!GetU32(data, pos, result.ResetPeriod) || !GetU32(data, pos, count)) return false;
  // Each action takes 8 bytes, so a count larger than the bytes left allow is refused before any
  // push_back.
  if (count > (data.size() - pos) / 8) return false;
  for (uint32_t i = 0; i < count; ++i) {
    TServiceAction a;
    if (!GetU32(data, pos, a.Type) || !GetU32(data, pos, a.Delay)) return false;
    result.Actions.push_back(a);
  }
  if (!GetText(data, pos, result.RebootMsg) || !GetText(data, pos, result.Command)) return false;
  // Trailing bytes make the data invalid; actions is assigned only on success, so the caller's
  // value is untouched on failure.
  if (pos != data.size()) return false;
  actions = std::move(result);
  return true;
}

std::string ServiceKeyPath(std::string_view name) {
  // The name is appended as given; OpenService takes the handle's name from the opened key's path
  // instead.
  return std::string(kServicesRoot) + "\\" + std::string(name);
}

namespace {

// The private fallback below the shared /tmp: "/tmp/mailvane-<uid>" when
// ServiceRunFolder falls back to it, else empty.
std::string PrivateRunRoot() {
  // These tests repeat ServiceRunFolder's choices in the same order and must stay in step with it,
  // so the private root is reported only when every earlier choice falls through.
  if (const char* env = std::getenv("MAILVANE_SERVICE_RUN_DIR"); env && *env) return {};
  if (const char* reg = std::getenv("MAILVANE_REGISTRY_DIR"); reg && *reg) return {};
  struct stat st{};
  if (::geteuid() == 0 || (::stat("/run/mailvane/services", &st) == 0 && S_ISDIR(st.st_mode))) return {};
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) return {};
  // A user with uid 1000 gets "/tmp/mailvane-1000".
  return "/tmp/mailvane-" + std::to_string(::geteuid());
}

// One folder of the private run folder: created (mode 0700) when missing and
// `create`; then it must be a real folder (not a link), owned by this user,
// with no write access for the group and no access at all for others.
long CheckPrivateFolder(const std::string& folder, bool create, std::string* reason) {
  // Only refusals fill reason; the not-active return leaves it empty, so PrepareRunFolder logs
  // nothing then.
  const auto refuse = [&](long code, const std::string& why) {
    if (reason != nullptr) *reason = "service run folder " + folder + " refused: " + why;
    return code;
  };
  struct stat st{};
  // lstat sees a symbolic link itself, so the link is refused instead of followed.
  if (::lstat(folder.c_str(), &st) != 0) {
    if (errno != ENOENT) return refuse(ErrnoToWinError(errno), std::strerror(errno));
    if (!create) return ERROR_SERVICE_NOT_ACTIVE;  // nothing runs there yet
    // EEXIST is tolerated when another process created the folder in between; the second lstat
    // then checks whatever is there.
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return refuse(ErrnoToWinError(errno), std::strerror(errno));
    if (::lstat(folder.c_str(), &st) != 0) return refuse(ErrnoToWinError(errno), std::strerror(errno));
  }
  if (S_ISLNK(st.st_mode)) return refuse(ERROR_ACCESS_DENIED, "it is a symbolic link, not a folder");
  if (!S_ISDIR(st.st_mode)) return refuse(ERROR_ACCESS_DENIED, "it is not a folder");
  if (st.st_uid != ::geteuid()) {
    return refuse(ERROR_ACCESS_DENIED, "it belongs to uid " + std::to_string(st.st_uid) + ", not to uid " +
                                           std::to_string(::geteuid()) + " (another user created it)");
  }
  // Mode 0750 passes; 0770 (group write) and 0701 (others may enter) are refused.
  if ((st.st_mode & (S_IWGRP | S_IRWXO)) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return refuse(ERROR_ACCESS_DENIED, std::string("it is open to other users (mode ") + mode +
                                           "; the group may not write and others may not enter)");
  }
  return ERROR_SUCCESS;
}

// Checks (and with `create` makes) the run folder. ERROR_SUCCESS when it may
// be used; ERROR_SERVICE_NOT_ACTIVE when the private folder does not exist
// yet and `create` is off; otherwise the refusal, which is also written to
// the event log with its reason.
long PrepareRunFolder(bool create, std::string* reason) {
  std::string why;
  const std::string root = PrivateRunRoot();
  long rc = ERROR_SUCCESS;
  // Outside the private fallback, folders are only created (0755) when create is set, with no
  // ownership or mode check, and nothing at all is checked when it is off.
  if (root.empty()) {
    if (create && !sw::MakeFolders(ServiceRunFolder(), 0755)) rc = ErrnoToWinError(errno);
  } else {
    rc = CheckPrivateFolder(root, create, &why);
    // The root is accepted before its "services" folder is created or checked inside it.
    if (rc == ERROR_SUCCESS) rc = CheckPrivateFolder(root + "/services", create, &why);
  }
  // Refusals with a reason are logged; ERROR_SERVICE_NOT_ACTIVE and MakeFolders failures carry
  // none.
  if (!why.empty()) {
    WriteEventLogEntry("mailvane-services", EVENTLOG_ERROR_TYPE, 0, why);
    if (reason != nullptr) *reason = why;
  }
  return rc;
}

}  // namespace

std::string ServiceRunFolder() {
  // Precedence: MAILVANE_SERVICE_RUN_DIR, then a folder beside the registry, then the machine
  // folder for root or when it exists, then XDG_RUNTIME_DIR, then the private /tmp root.
  if (const char* env = std::getenv("MAILVANE_SERVICE_RUN_DIR"); env && *env) return env;
  if (const char* reg = std::getenv("MAILVANE_REGISTRY_DIR"); reg && *reg) {
    return RegistryFolderFor(HKEY_LOCAL_MACHINE) + "/services-run";
  }
  const std::string machine = "/run/mailvane/services";
  struct stat st{};
  if (::geteuid() == 0 || (::stat(machine.c_str(), &st) == 0 && S_ISDIR(st.st_mode))) return machine;
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg && *xdg) {
    return std::string(xdg) + "/mailvane/services";
  }
  // PrivateRunRoot reaches the same last case, so it is non-empty here.
  return PrivateRunRoot() + "/services";
}

// Creates and checks the run folder without starting anything; reason receives a refusal's text.
long PrepareServiceRunFolder(std::string* reason) { return Fail(PrepareRunFolder(true, reason)); }

long OpenSCManager(std::string_view machine, uint32_t access, TSCManager& manager) {
  manager = TSCManager();
  // The machine name is compared case-insensitively after removing leading backslashes, so "",
  // "localhost" and "\\LOCALHOST" all mean this machine.
  std::string m = ascii::LowerCase(machine);
  while (m.starts_with("\\")) m.erase(0, 1);
  if (!m.empty() && m != "localhost") return Fail(RPC_S_SERVER_UNAVAILABLE);
  // Rights that change the database are checked once, when the manager is opened.
  if (access & (SC_MANAGER_CREATE_SERVICE | SC_MANAGER_LOCK | 0xF0000)) {
    if (long rc = CheckDatabaseWritable(); rc != ERROR_SUCCESS) return Fail(rc);
  }
  manager.FOpen = true;
  manager.FAccess = access;
  return Fail(ERROR_SUCCESS);
}

long OpenService(const TSCManager& manager, std::string_view name, uint32_t access,
                 TServiceHandle& service) {
  // The handle is reset first, so every failure leaves it closed.
  service = TServiceHandle();
  if (!manager.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
  if (!sw::IsValidServiceName(name)) return Fail(ERROR_INVALID_NAME);
  TRegKey key;
  // A read-only open first tells a missing service apart from missing rights.
  long rc = TRegKey::Open(HKEY_LOCAL_MACHINE, ServiceKeyPath(name), KEY_READ, key);
  if (rc == ERROR_FILE_NOT_FOUND) return Fail(ERROR_SERVICE_DOES_NOT_EXIST);
  if (rc != ERROR_SUCCESS) return Fail(rc);
  // Write rights are checked by opening the key for writing; the key itself is not used.
  if (access & kWriteRights) {
    TRegKey writable;
    rc = TRegKey::Open(HKEY_LOCAL_MACHINE, ServiceKeyPath(name), KEY_WRITE, writable);
    if (rc != ERROR_SUCCESS) return Fail(rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc);
  }
  // The handle's name is the last component of the path the opened key reports.
  std::string stored = key.Path();
  size_t slash = stored.rfind('\\');
  TServiceHandleAccess::Set(service, slash == std::string::npos ? stored : stored.substr(slash + 1),
                            access);
  return Fail(ERROR_SUCCESS);
}

long CreateService(const TSCManager& manager, const TServiceCreateInfo& info,
                   TServiceHandle& service) {
  service = TServiceHandle();
  if (!manager.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
  if (!(manager.Access() & SC_MANAGER_CREATE_SERVICE)) return Fail(ERROR_ACCESS_DENIED);
  if (!sw::IsValidServiceName(info.Name)) return Fail(ERROR_INVALID_NAME);
  // Only own-process services are accepted, with a start type from SERVICE_AUTO_START to
  // SERVICE_DISABLED.
  if (info.BinaryPathName.empty() || info.ServiceType != SERVICE_WIN32_OWN_PROCESS ||
      info.StartType < SERVICE_AUTO_START || info.StartType > SERVICE_DISABLED) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  std::string path = ServiceKeyPath(info.Name);
  TRegKey key;
  bool created = false;
  long rc = TRegKey::Create(HKEY_LOCAL_MACHINE, path, KEY_ALL_ACCESS, key, &created);
  if (rc != ERROR_SUCCESS) return Fail(rc);
  // An existing key means an existing service; it is left untouched.
  if (!created) return Fail(ERROR_SERVICE_EXISTS);
  const std::string& display = info.DisplayName.empty() ? info.Name : info.DisplayName;
  const std::string account =
      info.ServiceStartName.empty() ? std::string("LocalSystem") : info.ServiceStartName;
  if ((rc = key.SetString("ImagePath", info.BinaryPathName, REG_EXPAND_SZ)) != ERROR_SUCCESS ||
      (rc = key.SetString("ObjectName", account)) != ERROR_SUCCESS ||
      (rc = key.SetString("DisplayName", display)) != ERROR_SUCCESS ||
      (rc = key.SetDword("Start", info.StartType)) != ERROR_SUCCESS ||
      (rc = key.SetDword("Type", info.ServiceType)) != ERROR_SUCCESS) {
    key.Close();
    // The key is closed before its tree is deleted.
    RegDeleteTree(HKEY_LOCAL_MACHINE, path);  // leave no half-made service
    return Fail(rc);
  }
  // The creator's handle gets SERVICE_ALL_ACCESS whatever the manager's access.
  TServiceHandleAccess::Set(service, info.Name, SERVICE_ALL_ACCESS);
  return Fail(ERROR_SUCCESS);
}

long DeleteService(const TServiceHandle& service) {
  if (!service.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
  if (!(service.Access() & SERVICE_DELETE)) return Fail(ERROR_ACCESS_DENIED);
  // Only the registry entry is removed; no monitor is asked.
  long rc = RegDeleteTree(HKEY_LOCAL_MACHINE, ServiceKeyPath(service.Name()));
  if (rc == ERROR_FILE_NOT_FOUND) rc = ERROR_SERVICE_DOES_NOT_EXIST;
  return Fail(rc);
}

long QueryServiceStatus(const TServiceHandle& service, TServiceStatus& status) {
  if (!service.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
  // GENERIC_READ is accepted as well as the two query rights.
  if (!(service.Access() & (SERVICE_QUERY_STATUS | SERVICE_INTERROGATE | GENERIC_READ))) {
    return Fail(ERROR_ACCESS_DENIED);
  }
  TServiceStatus s;
  long rc = AskMonitor(service.Name(), {"QUERY"}, s);
  // Without a monitor the service counts as stopped, provided its key still exists; a missing key
  // gives ERROR_SERVICE_DOES_NOT_EXIST.
  if (rc == ERROR_SERVICE_NOT_ACTIVE) {
    TRegKey key;
    if (long krc = OpenServiceKey(service, KEY_READ, key); krc != ERROR_SUCCESS) return Fail(krc);
    s = TServiceStatus();
    s.CurrentState = SERVICE_STOPPED;
    rc = ERROR_SUCCESS;
  }
  // status is written only on success.
  if (rc == ERROR_SUCCESS) status = s;
  return Fail(rc);
}

long StartService(const TServiceHandle& service, const std::vector<std::string>& args) {
  if (!service.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
  if (!(service.Access() & SERVICE_START)) return Fail(ERROR_ACCESS_DENIED);
  TRegKey key;
  if (long rc = OpenServiceKey(service, KEY_READ, key); rc != ERROR_SUCCESS) return Fail(rc);
  uint32_t start = SERVICE_DEMAND_START;
  key.QueryDword("Start", start);
  // Only a stored Start value equal to SERVICE_DISABLED blocks the start here.
  if (start == SERVICE_DISABLED) return Fail(ERROR_SERVICE_DISABLED);

  // The run folder is made and checked here; AskMonitor checks it again without creating.
  if (long rc = PrepareRunFolder(true, nullptr); rc != ERROR_SUCCESS) return Fail(rc);

  std::vector<std::string> request = {"START"};
  request.insert(request.end(), args.begin(), args.end());
  TServiceStatus s;
  // A monitor that is waiting to restart its service after a failure takes
  // the start itself. Otherwise launch a new one; when two starts race, the
  // monitor's lock lets one win and the other answers "already running".
  long rc = AskMonitor(service.Name(), request, s);
  // Any answer from a running monitor, success or error, is final.
  if (rc != ERROR_SERVICE_NOT_ACTIVE) return Fail(rc);
  // A new monitor gets the arguments on its command line instead of in a request.
  return Fail(LaunchMonitor(service.Name(), args));
}

long ControlService(const TServiceHandle& service, uint32_t control, TServiceStatus& status) {
  if (!service.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
  uint32_t need = 0;
  // Only these four controls are accepted; any other code fails before a monitor is asked.
  switch (control) {
    case SERVICE_CONTROL_STOP: need = SERVICE_STOP; break;
    case SERVICE_CONTROL_PAUSE:
    case SERVICE_CONTROL_CONTINUE: need = SERVICE_PAUSE_CONTINUE; break;
    case SERVICE_CONTROL_INTERROGATE: need = SERVICE_INTERROGATE; break;
    default: return Fail(ERROR_INVALID_SERVICE_CONTROL);
  }
  if (!(service.Access() & need)) return Fail(ERROR_ACCESS_DENIED);
  TServiceStatus s;
  long rc = AskMonitor(service.Name(), {"CONTROL", std::to_string(control)}, s);
  // Unlike QueryServiceStatus, the code stays ERROR_SERVICE_NOT_ACTIVE, so the caller gets a
  // stopped status together with that error.
  if (rc == ERROR_SERVICE_NOT_ACTIVE) {
    TRegKey key;
    if (long krc = OpenServiceKey(service, KEY_READ, key); krc != ERROR_SUCCESS) return Fail(krc);
    s = TServiceStatus();
    s.CurrentState = SERVICE_STOPPED;
  }
  // status is written on every path that reaches the monitor, errors included.
  status = s;
  return Fail(rc);
}

long QueryServiceConfig(const TServiceHandle& service, TServiceConfig& config) {
  if (!service.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
  if (!(service.Access() & (SERVICE_QUERY_CONFIG | GENERIC_READ))) return Fail(ERROR_ACCESS_DENIED);
  TRegKey key;
  if (long rc = OpenServiceKey(service, KEY_READ, key); rc != ERROR_SUCCESS) return Fail(rc);
  TServiceConfig c;
  // ImagePath is required; its absence is reported as a missing service.
  if (long rc = key.QueryString("ImagePath", c.BinaryPathName); rc != ERROR_SUCCESS) {
    return Fail(rc == ERROR_FILE_NOT_FOUND ? ERROR_SERVICE_DOES_NOT_EXIST : rc);
  }
  key.QueryString("ObjectName", c.ServiceStartName);
  // An empty or missing ObjectName reads as "LocalSystem", matching CreateService's default.
  if (c.ServiceStartName.empty()) c.ServiceStartName = "LocalSystem";
  if (key.QueryString("DisplayName", c.DisplayName) != ERROR_SUCCESS) c.DisplayName = service.Name();
  key.QueryString("Description", c.Description);
  key.QueryDword("Start", c.StartType);
  key.QueryDword("Type", c.ServiceType);
  config = std::move(c);
  return Fail(ERROR_SUCCESS);
}

long ChangeServiceDescription(const TServiceHandle& service, std::string_view description) {
  if (!service.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
  if (!(service.Access() & SERVICE_CHANGE_CONFIG)) return Fail(ERROR_ACCESS_DENIED);
  TRegKey key;
  if (long rc = OpenServiceKey(service, KEY_ALL_ACCESS, key); rc != ERROR_SUCCESS) return Fail(rc);
  if (description.empty()) {
    long rc = key.DeleteValue("Description");
    // Clearing a description that does not exist still succeeds.
    return Fail(rc == ERROR_FILE_NOT_FOUND ? ERROR_SUCCESS : rc);
  }
  return Fail(key.SetString("Description", description));
}

long ChangeServiceAccount(const TServiceHandle& service, std::string_view account) {
  if (!service.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
  if (!(service.Access() & SERVICE_CHANGE_CONFIG)) return Fail(ERROR_ACCESS_DENIED);
  TRegKey key;
  if (long rc = OpenServiceKey(service, KEY_ALL_ACCESS, key); rc != ERROR_SUCCESS) return Fail(rc);
  // An empty account is stored as "LocalSystem".
  return Fail(key.SetString("ObjectName", account.empty() ? std::string_view("LocalSystem") : account));
}

long ChangeServiceStartType(const TServiceHandle& service, uint32_t startType) {
  if (!service.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
  if (!(service.Access() & SERVICE_CHANGE_CONFIG)) return Fail(ERROR_ACCESS_DENIED);
  // Same range as CreateService accepts.
  if (startType < SERVICE_AUTO_START || startType > SERVICE_DISABLED) {
    return Fail(ERROR_INVALID_PARAMETER);
  }
  TRegKey key;
  if (long rc = OpenServiceKey(service, KEY_ALL_ACCESS, key); rc != ERROR_SUCCESS) return Fail(rc);
  return Fail(key.SetDword("Start", startType));
}

long QueryServiceFailureActions(const TServiceHandle& service, TServiceFailureActions& actions) {
  if (!service.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
  if (!(service.Access() & (SERVICE_QUERY_CONFIG | GENERIC_READ))) return Fail(ERROR_ACCESS_DENIED);
  TRegKey key;
  if (long rc = OpenServiceKey(service, KEY_READ, key); rc != ERROR_SUCCESS) return Fail(rc);
  uint32_t type = 0;
  std::vector<uint8_t> data;
  long rc = key.QueryValue("FailureActions", &type, &data);
  // No stored value means default failure actions, reported as success.
  if (rc == ERROR_FILE_NOT_FOUND) {
    actions = TServiceFailureActions();
    return Fail(ERROR_SUCCESS);
  }
  if (rc != ERROR_SUCCESS) return Fail(rc);
  // The value must be REG_BINARY and decode to its exact length, else ERROR_INVALID_DATATYPE.
  if (type != REG_BINARY || !DecodeFailureActions(data, actions)) return Fail(ERROR_INVALID_DATATYPE);
  return Fail(ERROR_SUCCESS);
}

long ChangeServiceFailureActions(const TServiceHandle& service,
                                 const TServiceFailureActions& actions) {
  if (!service.IsOpen()) return Fail(ERROR_INVALID_HANDLE);
  if (!(service.Access() & SERVICE_CHANGE_CONFIG)) return Fail(ERROR_ACCESS_DENIED);
  bool restarts = std::any_of(actions.Actions.begin(), actions.Actions.end(),
                              [](const TServiceAction& a) { return a.Type == SC_ACTION_RESTART; });
  // Setting a restart action also needs SERVICE_START, since the monitor would start the service.
  if (restarts && !(service.Access() & SERVICE_START)) return Fail(ERROR_ACCESS_DENIED);
  for (const auto& a : actions.Actions) {
    // Checked after the access tests, so a caller without rights gets ERROR_ACCESS_DENIED first.
    if (a.Type > SC_ACTION_RUN_COMMAND) return Fail(ERROR_INVALID_PARAMETER);
  }
  TRegKey key;
  if (long rc = OpenServiceKey(service, KEY_ALL_ACCESS, key); rc != ERROR_SUCCESS) return Fail(rc);
  std::vector<uint8_t> data = EncodeFailureActions(actions);
  return Fail(key.SetValue("FailureActions", REG_BINARY, data.data(), data.size()));
}

long WaitForServiceState(const TServiceHandle& service, uint32_t state, int timeoutMs,
                         TServiceStatus* status) {
  // The deadline is fixed once; a query can itself take up to the reply timeout, so the whole wait
  // can run past timeoutMs, and with 0 exactly one query is made.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (true) {
    TServiceStatus s;
    long rc = QueryServiceStatus(service, s);
    // Any query error ends the wait at once with that error.
    if (rc != ERROR_SUCCESS) return Fail(rc);
    if (status) *status = s;
    if (s.CurrentState == state) return Fail(ERROR_SUCCESS);
    if (std::chrono::steady_clock::now() >= deadline) return Fail(ERROR_TIMEOUT);
    // The state is polled every 20 ms until it matches or the deadline passes.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace platform
