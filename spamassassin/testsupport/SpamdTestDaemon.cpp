// Test support: the real spamd started for a test program, and the fake daemon.
#include "SpamdTestDaemon.h"
#include "TestSupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

// The parent's environment, which StartOn copies into the daemon's environment.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// The port is left at zero, so the kernel picks a free one, which getsockname then reports through
// *port. On a failed bind or listen the socket is closed before the exception is thrown.
int ListenLoopback(int backlog, int* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, backlog) != 0) {
    int e = errno;
    ::close(fd);
    throw std::runtime_error(std::string("cannot listen on 127.0.0.1: ") + std::strerror(e));
  }
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// Sends a PING and answers whether a "SPAMD/x 0 PONG" came back.
bool Pings(int port) {
  // A 5-second receive limit keeps a daemon that accepts but never answers from blocking start-up
  // forever.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  timeval tv{5, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  bool ok = false;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const char ping[] = "PING SPAMC/1.3\r\n\r\n";
    if (::send(fd, ping, sizeof ping - 1, MSG_NOSIGNAL) > 0) {
      ::shutdown(fd, SHUT_WR);
      char buffer[256];
      ssize_t n = ::recv(fd, buffer, sizeof buffer - 1, 0);
      // Only the first chunk received is searched, for "PONG" anywhere in it.
      ok = n > 0 && std::string(buffer, static_cast<std::size_t>(n)).find("PONG") != std::string::npos;
    }
  }
  ::close(fd);
  return ok;
}

// A missing file gives empty text and no error, so LogText works even before spamd has written
// anything.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace

int FindFreeLoopbackPort() { return testsupport::FreeLoopbackPort(); }

TSpamdTestDaemon::TSpamdTestDaemon(const TSpamdTestDaemonOptions& options) {
  // mkdtemp fills in the XXXXXX in place, which is why the string's own buffer is passed.
  std::string pattern = (fs::temp_directory_path() / "mailvane-spamd-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error(std::string("cannot create a temporary folder: ") + std::strerror(errno));
  }
  FDir = pattern;
  // The daemon's children may run as nobody: they must pass through the
  // folder and own the configuration folder (Bayes files are written there).
  ::chmod(FDir.c_str(), 0711);
  fs::create_directories(ConfigDir());
  fs::create_directories(FDir + "/home");
  {
    std::ofstream prefs(ConfigDir() + "/user_prefs", std::ios::binary);
    prefs << options.UserPrefs << "\n";
  }
  if (::geteuid() == 0) {
    if (passwd* nobody = ::getpwnam("nobody")) {
      // Only when running as root, and only if a "nobody" account exists, are the config folder,
      // the prefs file and the home folder handed to it.
      for (const char* p : {"/config", "/config/user_prefs", "/home"}) {
        if (::chown((FDir + p).c_str(), nobody->pw_uid, nobody->pw_gid) != 0) {
          throw std::runtime_error("cannot hand " + FDir + p + " to nobody: " + std::strerror(errno));
        }
      }
    }
  }
  // The free port can be taken between the lookup and spamd's bind, so up to three fresh ports are
  // tried.
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (StartOn(FindFreeLoopbackPort(), options)) return;
  }
  // The log is read before Stop and remove_all delete it.
  std::string log = LogText();
  Stop();
  fs::remove_all(FDir);
  throw std::runtime_error("spamd did not start; its log:\n" + log);
}

bool TSpamdTestDaemon::StartOn(int port, const TSpamdTestDaemonOptions& options) {
  // Equal minimum and maximum children fix the size of the worker pool. ExtraArgs go last, after
  // the fixed options.
  std::vector<std::string> args = {
      "spamd",
      "--local",
      "--allow-tell",
      "--listen=127.0.0.1:" + std::to_string(port),
      "--allowed-ips=127.0.0.1",
      "-x",
      "--virtual-config-dir=" + ConfigDir(),
      "--min-children=" + std::to_string(options.Children),
      "--max-children=" + std::to_string(options.Children),
      "--min-spare=1",
      "--max-spare=" + std::to_string(options.Children),
      "--syslog=stderr",
  };
  // spamd accepts --virtual-config-dir only together with a user to run as.
  if (::geteuid() == 0) {
    args.push_back("--username=nobody");
  } else if (passwd* self = ::getpwuid(::geteuid())) {
    args.push_back(std::string("--username=") + self->pw_name);
  }
  args.insert(args.end(), options.ExtraArgs.begin(), options.ExtraArgs.end());
  std::vector<char*> argv;
  // argv points into the strings in args, which stay alive until posix_spawnp has returned.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    // Every variable but HOME is passed on, and HOME then points at the private home folder.
    if (std::strncmp(*e, "HOME=", 5) != 0) env.emplace_back(*e);
  }
  env.push_back("HOME=" + FDir + "/home");
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  const std::string log = FDir + "/spamd.log";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard input comes from /dev/null. Standard output is appended to spamd.log, and standard
  // error is duplicated onto it, so --syslog=stderr also lands in the log.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  posix_spawn_file_actions_addchdir_np(&actions, FDir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // Its own process group, so that Stop() reaches the children as well.
  // A clean signal state: a caller that blocks SIGTERM must not pass that on.
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  // Process group 0 makes the child the leader of a new group whose id equals its pid, which is
  // what kill(-FPid) in Stop relies on.
  posix_spawnattr_setpgroup(&attr, 0);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, "spamd", &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself instead of setting errno.
  if (rc != 0) throw std::runtime_error(std::string("cannot start spamd: ") + std::strerror(rc));
  FPid = pid;
  FPort = port;

  // The loop checks every 100 ms for up to 60 s. If the child has ended, this port failed and the
  // constructor tries another. A PONG means spamd is serving.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;  // ended: most likely the port was taken meanwhile
      return false;
    }
    if (Pings(FPort)) return true;
    ::usleep(100 * 1000);
  }
  Stop();
  return false;
}

std::string TSpamdTestDaemon::LogText() const { return ReadFile(FDir + "/spamd.log"); }

void TSpamdTestDaemon::Stop() noexcept {
  // FPid is reset to -1 on every path, so calling Stop again does nothing.
  if (FPid <= 0) return;
  ::kill(FPid, SIGTERM);
  // SIGTERM goes to the main process only, which then gets up to 100 × 100 ms, that is 10 s, to
  // exit.
  for (int i = 0; i < 100; ++i) {
    int status = 0;
    if (::waitpid(FPid, &status, WNOHANG) == FPid) {
      FPid = -1;
      break;
    }
    ::usleep(100 * 1000);
  }
  // If it is still running, the whole group, children included, is killed, and the blocking
  // waitpid reaps the main process.
  if (FPid > 0) {
    ::kill(-FPid, SIGKILL);
    ::waitpid(FPid, nullptr, 0);
    FPid = -1;
  }
}

TSpamdTestDaemon::~TSpamdTestDaemon() {
  Stop();
  std::error_code ignored;
  // The error_code form keeps the destructor from throwing.
  fs::remove_all(FDir, ignored);
}

TSpamdTestDaemon& SharedSpamdTestDaemon() {
  // A function-local static is built on the first call, shared by every test in the program and
  // destroyed at exit.
  static TSpamdTestDaemon daemon([] {
    TSpamdTestDaemonOptions options;
    // No autolearning, so that a verdict does not depend on earlier tests.
    options.UserPrefs = "add_header all Report _REPORT_\nbayes_auto_learn 0";
    return options;
  }());
  return daemon;
}

// ---------------------------------------------------------------------------
// The fake daemon

TFakeSpamd::TFakeSpamd(TFakeSpamdAction action, std::string reply) : FAction(action), FReply(std::move(reply)) {
  // The socket listens before the thread starts, so Port() is valid and connections queue as soon
  // as the constructor returns.
  FListenFd = ListenLoopback(16, &FPort);
  FThread = std::thread([this] { Serve(); });
}

TFakeSpamd::~TFakeSpamd() {
  // Serve and Handle poll every 50 ms and notice FStop. Shutting down the listener also wakes
  // them. The close comes after join, so the thread never uses a closed descriptor.
  FStop = true;
  ::shutdown(FListenFd, SHUT_RDWR);
  FThread.join();
  ::close(FListenFd);
}

std::vector<std::string> TFakeSpamd::Requests() const {
  // The copy is made under the lock, because the serving thread appends to FRequests.
  std::lock_guard<std::mutex> lock(FMutex);
  return FRequests;
}

// Connections are handled one at a time on this thread, so a second client waits in the accept
// queue until the current Handle returns.
void TFakeSpamd::Serve() {
  while (!FStop) {
    pollfd p{FListenFd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    int fd = ::accept4(FListenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Handle(fd);
    ::close(fd);
  }
}

void TFakeSpamd::Handle(int fd) {
  // Returns false as soon as send fails or sends nothing. MSG_NOSIGNAL prevents a SIGPIPE when the
  // peer has gone.
  auto sendAll = [fd](std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  };
  // CloseAtOnce neither reads nor writes: Serve closes the connection straight away.
  if (FAction == TFakeSpamdAction::CloseAtOnce) return;
  // ReplyNoRead answers before reading any of the request, and the request is not recorded.
  if (FAction == TFakeSpamdAction::ReplyNoRead) {
    sendAll(FReply);
    return;
  }
  std::string request;
  char buffer[65536];
  // Reads until the client shuts down its write side or closes (recv returns 0) or an error
  // occurs. The 50 ms poll lets the destructor end a wait for a client that never finishes.
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) {
      if (FStop) return;
      continue;
    }
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    request.append(buffer, static_cast<std::size_t>(n));
  }
  {
    std::lock_guard<std::mutex> lock(FMutex);
    FRequests.push_back(request);
  }
  switch (FAction) {
    case TFakeSpamdAction::Reply:
      sendAll(FReply);
      break;
    // Holds the connection open with no reply until the fake is destroyed.
    case TFakeSpamdAction::Stall:
      while (!FStop) ::usleep(20 * 1000);
      break;
    case TFakeSpamdAction::ResetMidReply: {
      sendAll(FReply);
      // Linger on with a time of zero makes the close in Serve reset the connection, after the
      // reply bytes have been sent.
      linger l{1, 0};  // close with RST instead of FIN
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      break;
    }
    case TFakeSpamdAction::Endless: {
      // Each chunk starts with another status line followed by 64 KiB of filler. Sending repeats
      // until the fake stops or the client stops reading.
      std::string chunk = "SPAMD/1.1 0 EX_OK\r\n" + std::string(65536, 'x');
      while (!FStop && sendAll(chunk)) {
      }
      break;
    }
    default:
      break;
  }
}

TBlackHoleListener::TBlackHoleListener() {
  // A backlog of 0 keeps the accept queue as short as possible, and nothing ever accepts from it.
  FListenFd = ListenLoopback(0, &FPort);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(FPort));
  // Fill the accept queue; later connection attempts get no answer.
  for (int i = 0; i < 4; ++i) {
    // Non-blocking connects return at once, and their results are ignored. The 100 ms sleep after
    // the loop gives them time to complete before the listener is used.
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    FFillers.push_back(fd);
  }
  ::usleep(100 * 1000);
}

TBlackHoleListener::~TBlackHoleListener() {
  // The filler sockets are closed before the listener.
  for (int fd : FFillers) ::close(fd);
  ::close(FListenFd);
}
