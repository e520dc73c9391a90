// Tests of the service control stand-in with real processes: the test service, its monitor, the registry.
#include "Services.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AsciiText.h"
#include "Registry.h"
#include "ServiceWire.h"
#include "TestSupport.h"

using namespace platform;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct TLogLine {
  std::string Event;
  long Tid = 0;
  long Pid = 0;
  long Uid = 0;
  std::string Home;
};

std::vector<TLogLine> ReadLog(const std::string& path) {
  std::vector<TLogLine> lines;
  std::ifstream in(path);
  std::string text;
  while (std::getline(in, text)) {
    std::istringstream fields(text);
    TLogLine l;
    fields >> l.Event >> l.Tid >> l.Pid >> l.Uid >> l.Home;
    lines.push_back(l);
  }
  return lines;
}

std::vector<std::string> Events(const std::vector<TLogLine>& lines) {
  std::vector<std::string> out;
  for (const auto& l : lines) out.push_back(l.Event);
  return out;
}

bool ProcessAlive(pid_t pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Polls until `pred` holds or the time is up.
template <typename TPred>
bool WaitUntil(TPred pred, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return pred();
}

int RunProgram(const std::vector<std::string>& args) {
  pid_t pid = ::fork();
  if (pid == 0) {
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class ServicesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Open to the accounts the test services run as; their logs folder is
    // writable by all of them.
    fs::permissions(FRoot, fs::perms(0755));
    fs::create_directories(FRoot + "/logs");
    fs::permissions(FRoot + "/logs", fs::perms(0777));
    ASSERT_EQ(OpenSCManager("", SC_MANAGER_ALL_ACCESS, FManager), ERROR_SUCCESS);
  }

  void TearDown() override {
    for (const auto& name : FCreated) {
      TServiceHandle h;
      if (OpenService(FManager, name, SERVICE_ALL_ACCESS, h) != ERROR_SUCCESS) continue;
      TServiceStatus s;
      ControlService(h, SERVICE_CONTROL_STOP, s);
      if (WaitForServiceState(h, SERVICE_STOPPED, 5000, &s) != ERROR_SUCCESS && s.ProcessId) {
        ::kill(static_cast<pid_t>(s.ProcessId), SIGKILL);
      }
      // The monitor ends once the service stopped; its socket goes with it.
      WaitUntil([&] { return !fs::exists(FRoot + "/run/" + ascii::LowerCase(name) + ".sock"); }, 3000ms);
    }
  }

  std::string LogPath(const std::string& name) { return FRoot + "/logs/" + name + ".log"; }

  // Creates a service running the test service program with extra arguments.
  TServiceHandle Create(const std::string& name, const std::string& extra = "",
                        const std::string& account = "") {
    TServiceCreateInfo info;
    info.Name = name;
    info.BinaryPathName = std::string("\"") + TEST_SERVICE_PATH + "\" --name " + name + " --log " +
                          LogPath(name) + (extra.empty() ? "" : " " + extra);
    info.ServiceStartName = account;
    TServiceHandle h;
    EXPECT_EQ(CreateService(FManager, info, h), ERROR_SUCCESS);
    FCreated.push_back(name);
    return h;
  }

  testsupport::TTempHome FHome{"mvsvc"};  // short: socket paths must fit sun_path
  const std::string FRoot = FHome.Path();
  TSCManager FManager;
  std::vector<std::string> FCreated;
};

TEST(FailureActionsFormat, RoundTripsAndRejectsDamagedData) {
  TServiceFailureActions a;
  a.ResetPeriod = 86400;
  a.Command = "/usr/bin/logger \"service failed\"";
  a.Actions = {{SC_ACTION_RESTART, 10000}, {SC_ACTION_RUN_COMMAND, 5}, {SC_ACTION_NONE, 0}};
  std::vector<uint8_t> data = EncodeFailureActions(a);
  // Reset period and the first action sit where the documented layout says.
  ASSERT_GE(data.size(), 16u);
  EXPECT_EQ(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24, 86400);
  EXPECT_EQ(data[4], 3);
  EXPECT_EQ(data[8], SC_ACTION_RESTART);
  EXPECT_EQ(data[12] | data[13] << 8, 10000);

  TServiceFailureActions back;
  ASSERT_TRUE(DecodeFailureActions(data, back));
  EXPECT_EQ(back.ResetPeriod, 86400u);
  EXPECT_EQ(back.Command, a.Command);
  ASSERT_EQ(back.Actions.size(), 3u);
  EXPECT_EQ(back.Actions[1].Type, SC_ACTION_RUN_COMMAND);
  EXPECT_EQ(back.Actions[1].Delay, 5u);

  struct {
    const char* label;
    std::vector<uint8_t> data;
  } damaged[] = {
      {"empty", {}},
      {"cut in the actions", std::vector<uint8_t>(data.begin(), data.begin() + 14)},
      {"cut in the command", std::vector<uint8_t>(data.begin(), data.end() - 1)},
      {"trailing byte", [&] { auto d = data; d.push_back(0); return d; }()},
      {"huge count", {0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}},
  };
  for (const auto& c : damaged) {
    TServiceFailureActions untouched;
    untouched.ResetPeriod = 7;
    EXPECT_FALSE(DecodeFailureActions(c.data, untouched)) << c.label;
    EXPECT_EQ(untouched.ResetPeriod, 7u) << c.label;
  }
}

TEST_F(ServicesTest, InstallWritesKeysAndUninstallRemovesThem) {
  const std::string log = LogPath("inst");
  ASSERT_EQ(RunProgram({TEST_SERVICE_PATH, "/install", "--name", "InstSvc", "--log", log}), 0);
  TRegKey key;
  ASSERT_EQ(TRegKey::Open(HKEY_LOCAL_MACHINE, "SYSTEM\\CurrentControlSet\\Services\\InstSvc",
                          KEY_READ, key), ERROR_SUCCESS);
  std::string image, object, display;
  uint32_t start = 0, type = 0;
  EXPECT_EQ(key.QueryString("ImagePath", image), ERROR_SUCCESS);
  EXPECT_EQ(image, fs::canonical(TEST_SERVICE_PATH).string());
  EXPECT_EQ(key.QueryString("ObjectName", object), ERROR_SUCCESS);
  EXPECT_EQ(object, "LocalSystem");
  EXPECT_EQ(key.QueryString("DisplayName", display), ERROR_SUCCESS);
  EXPECT_EQ(display, "InstSvc display");
  EXPECT_EQ(key.QueryDword("Start", start), ERROR_SUCCESS);
  EXPECT_EQ(start, SERVICE_AUTO_START);
  EXPECT_EQ(key.QueryDword("Type", type), ERROR_SUCCESS);
  EXPECT_EQ(type, SERVICE_WIN32_OWN_PROCESS);
  key.Close();

  // Installing twice fails and leaves the service as it was.
  EXPECT_NE(RunProgram({TEST_SERVICE_PATH, "/install", "/silent", "--name", "InstSvc", "--log", log}), 0);

  ASSERT_EQ(RunProgram({TEST_SERVICE_PATH, "-UNINSTALL", "--name", "InstSvc", "--log", log}), 0);
  TServiceHandle h;
  EXPECT_EQ(OpenService(FManager, "instsvc", SERVICE_QUERY_STATUS, h), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(Events(ReadLog(log)),
            (std::vector<std::string>{"create", "beforeinstall", "afterinstall", "create",
                                      "beforeinstall", "create", "beforeuninstall",
                                      "afteruninstall"}));
  // Without a switch and not started by a monitor the program refuses to run.
  EXPECT_EQ(RunProgram({TEST_SERVICE_PATH, "--name", "InstSvc"}), 1);
}

TEST_F(ServicesTest, LifecycleRunsHandlersInOrderOnOneThread) {
  TServiceHandle h = Create("LifeSvc");
  TServiceStatus s;
  ASSERT_EQ(StartService(h), ERROR_SUCCESS);
  ASSERT_EQ(WaitForServiceState(h, SERVICE_RUNNING, 5000, &s), ERROR_SUCCESS);
  const pid_t pid = static_cast<pid_t>(s.ProcessId);
  ASSERT_TRUE(ProcessAlive(pid));
  EXPECT_EQ(s.ControlsAccepted, SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_PAUSE_CONTINUE);
  EXPECT_EQ(StartService(h), ERROR_SERVICE_ALREADY_RUNNING);

  // Queries need no write rights and find the service by any spelling.
  TServiceHandle reader;
  ASSERT_EQ(OpenService(FManager, "LIFESVC", GENERIC_READ, reader), ERROR_SUCCESS);
  ASSERT_EQ(QueryServiceStatus(reader, s), ERROR_SUCCESS);
  EXPECT_EQ(s.CurrentState, SERVICE_RUNNING);
  EXPECT_EQ(static_cast<pid_t>(s.ProcessId), pid);
  EXPECT_EQ(ControlService(reader, SERVICE_CONTROL_STOP, s), ERROR_ACCESS_DENIED);

  ASSERT_EQ(ControlService(h, SERVICE_CONTROL_PAUSE, s), ERROR_SUCCESS);
  ASSERT_EQ(WaitForServiceState(h, SERVICE_PAUSED, 5000), ERROR_SUCCESS);
  ASSERT_EQ(ControlService(h, SERVICE_CONTROL_CONTINUE, s), ERROR_SUCCESS);
  ASSERT_EQ(WaitForServiceState(h, SERVICE_RUNNING, 5000), ERROR_SUCCESS);
  ASSERT_EQ(ControlService(h, SERVICE_CONTROL_STOP, s), ERROR_SUCCESS);
  ASSERT_EQ(WaitForServiceState(h, SERVICE_STOPPED, 5000, &s), ERROR_SUCCESS);
  EXPECT_EQ(s.ProcessId, 0u);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(pid); }, 3000ms));
  EXPECT_EQ(ControlService(h, SERVICE_CONTROL_STOP, s), ERROR_SERVICE_NOT_ACTIVE);
  EXPECT_EQ(ControlService(h, SERVICE_CONTROL_PAUSE, s), ERROR_SERVICE_NOT_ACTIVE);

  auto lines = ReadLog(LogPath("LifeSvc"));
  EXPECT_EQ(Events(lines), (std::vector<std::string>{"create", "start", "execute", "pause",
                                                     "continue", "stop"}));
  for (const auto& l : lines) {
    EXPECT_EQ(l.Pid, pid) << l.Event;
    EXPECT_EQ(l.Tid, pid) << l.Event << " ran off the service thread";
  }
  // The service can be started again after a clean stop.
  ASSERT_EQ(StartService(h, {"one", "two"}), ERROR_SUCCESS);
  ASSERT_EQ(WaitForServiceState(h, SERVICE_RUNNING, 5000), ERROR_SUCCESS);
}

TEST_F(ServicesTest, MissingServiceAndRemoteMachine) {
  TServiceHandle h;
  EXPECT_EQ(OpenService(FManager, "NoSuchSvc", SERVICE_QUERY_STATUS, h), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_DOES_NOT_EXIST);
  EXPECT_FALSE(h.IsOpen());
  for (const char* bad : {"", "a/b", "..\\x", "a\nb"}) {
    EXPECT_EQ(OpenService(FManager, bad, SERVICE_QUERY_STATUS, h), ERROR_INVALID_NAME) << bad;
  }
  TSCManager remote;
  EXPECT_EQ(OpenSCManager("mailhost.example", SC_MANAGER_CONNECT, remote), RPC_S_SERVER_UNAVAILABLE);
  EXPECT_FALSE(remote.IsOpen());
  EXPECT_EQ(OpenService(remote, "x", SERVICE_QUERY_STATUS, h), ERROR_INVALID_HANDLE);
  TSCManager local;
  EXPECT_EQ(OpenSCManager("LocalHost", SC_MANAGER_CONNECT, local), ERROR_SUCCESS);
  // A service that exists but never ran is stopped.
  Create("IdleSvc");
  ASSERT_EQ(OpenService(local, "IdleSvc", SERVICE_QUERY_STATUS, h), ERROR_SUCCESS);
  TServiceStatus s;
  ASSERT_EQ(QueryServiceStatus(h, s), ERROR_SUCCESS);
  EXPECT_EQ(s.CurrentState, SERVICE_STOPPED);
}

// A stand-in for a service's monitor on its socket in the run folder: each
// connection is handed to `onClient`, which answers it or not; the
// connection is closed after. Stop() ends it; the socket file stays.
class TScriptedMonitor {
 public:
  TScriptedMonitor(const std::string& runFolder, const std::string& serviceFileName,
                   std::function<void(int client)> onClient)
      : FOnClient(std::move(onClient)) {
    fs::create_directories(runFolder);
    fs::permissions(runFolder, fs::perms(0755));
    Path = runFolder + "/" + serviceFileName + ".sock";
    FListener = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, Path.c_str());
    if (FListener < 0 || ::bind(FListener, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
        ::listen(FListener, 8) != 0)
      throw std::runtime_error("cannot listen on " + Path);
    FThread = std::thread([this] {
      while (!FStop) {
        pollfd p{FListener, POLLIN, 0};
        if (::poll(&p, 1, 20) != 1) continue;
        int client = ::accept(FListener, nullptr, nullptr);
        if (client < 0) continue;
        FOnClient(client);
        ::close(client);
      }
    });
  }
  ~TScriptedMonitor() { Stop(); }
  void Stop() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
    if (FListener >= 0) ::close(FListener);
    FListener = -1;
  }
  std::string Path;

 private:
  std::function<void(int)> FOnClient;
  int FListener = -1;
  std::atomic<bool> FStop{false};
  std::thread FThread;
};

// A monitor that takes each request and closes the connection without a
// reply (as the real one does with a client that stays silent too long) is
// a monitor that does not answer: an error, never "stopped". Once nothing
// listens any more, the service is stopped again.
TEST_F(ServicesTest, ConnectionClosedWithoutReplyIsAnError) {
  TServiceHandle h = Create("MuteSvc");
  TScriptedMonitor mute(FRoot + "/run", "mutesvc", [](int client) {
    char request[256];
    ::recv(client, request, sizeof(request), MSG_DONTWAIT);
  });

  TServiceStatus s;
  s.CurrentState = SERVICE_RUNNING;
  EXPECT_EQ(QueryServiceStatus(h, s), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(GetLastError(), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(s.CurrentState, SERVICE_RUNNING) << "a failed query must leave the status alone";
  EXPECT_EQ(ControlService(h, SERVICE_CONTROL_INTERROGATE, s), ERROR_SERVICE_REQUEST_TIMEOUT);

  mute.Stop();  // the socket file stays: nothing listens behind it
  ASSERT_TRUE(fs::exists(mute.Path));
  ASSERT_EQ(QueryServiceStatus(h, s), ERROR_SUCCESS);
  EXPECT_EQ(s.CurrentState, SERVICE_STOPPED);
  fs::remove(mute.Path);
}

// A monitor crowded by silent clients may drop a client that was slow to
// send its request. A question that changes nothing is asked again then; a
// command is not, since the monitor may have carried it out.
TEST_F(ServicesTest, DroppedQuestionIsAskedAgainButACommandIsNot) {
  TServiceHandle h = Create("DropSvc");
  // Drops every odd request unanswered and answers every even one "running".
  std::atomic<int> requests{0};
  TScriptedMonitor crowded(FRoot + "/run", "dropsvc", [&](int client) {
    std::vector<std::string> request;
    if (servicewire::ReceiveFields(client, request, 1000) == 1 && ++requests % 2 == 0)
      servicewire::SendFields(client, {"0", std::to_string(SERVICE_RUNNING), "4242", "1", "0"});
  });

  TServiceStatus s;
  EXPECT_EQ(QueryServiceStatus(h, s), ERROR_SUCCESS);
  EXPECT_EQ(s.CurrentState, SERVICE_RUNNING);
  EXPECT_EQ(s.ProcessId, 4242u);
  EXPECT_EQ(requests, 2);
  EXPECT_EQ(ControlService(h, SERVICE_CONTROL_INTERROGATE, s), ERROR_SUCCESS);
  EXPECT_EQ(requests, 4);
  EXPECT_EQ(ControlService(h, SERVICE_CONTROL_STOP, s), ERROR_SERVICE_REQUEST_TIMEOUT);
  EXPECT_EQ(requests, 5) << "a command was sent again";

  crowded.Stop();
  fs::remove(crowded.Path);
}

// A request over the size of a message is refused whole, never read cut
// short (a cut start request would start the service with other arguments).
TEST_F(ServicesTest, OverlongRequestIsRefusedWhole) {
  TServiceHandle h = Create("LongSvc");
  ASSERT_EQ(StartService(h), ERROR_SUCCESS);
  TServiceStatus s;
  ASSERT_EQ(WaitForServiceState(h, SERVICE_RUNNING, 5000, &s), ERROR_SUCCESS);
  for (size_t size : {size_t{65536}, size_t{70000}}) {
    SCOPED_TRACE(size);
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, (FRoot + "/run/longsvc.sock").c_str());
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    // A query followed by padding: cut at 64 KiB it would still read as a query.
    std::string request = "QUERY";
    request.push_back('\0');
    request.resize(size, 'x');
    ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
    std::vector<std::string> reply;
    ASSERT_EQ(servicewire::ReceiveFields(fd, reply, 5000), 1);
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(reply[0], size > 65536 ? std::to_string(ERROR_INVALID_PARAMETER) : std::string("0"));
    ::close(fd);
  }
  EXPECT_EQ(QueryServiceStatus(h, s), ERROR_SUCCESS);
  EXPECT_EQ(s.CurrentState, SERVICE_RUNNING);
  ASSERT_EQ(ControlService(h, SERVICE_CONTROL_STOP, s), ERROR_SUCCESS);
  EXPECT_EQ(WaitForServiceState(h, SERVICE_STOPPED, 5000), ERROR_SUCCESS);
}

TEST_F(ServicesTest, StartFailuresAreReported) {
  struct {
    const char* name;
    std::string image;
    uint32_t start;
    std::string account;
    long want;
  } cases[] = {
      {"NoProgram", "/nonexistent/prog --x", SERVICE_DEMAND_START, "", ERROR_FILE_NOT_FOUND},
      {"Disabled", TEST_SERVICE_PATH, SERVICE_DISABLED, "", ERROR_SERVICE_DISABLED},
      {"NoAccount", TEST_SERVICE_PATH, SERVICE_DEMAND_START, ".\\mv-no-such-user",
       ERROR_SERVICE_LOGON_FAILED},
  };
  for (const auto& c : cases) {
    TServiceCreateInfo info;
    info.Name = c.name;
    info.BinaryPathName = c.image;
    info.StartType = c.start;
    info.ServiceStartName = c.account;
    TServiceHandle h;
    ASSERT_EQ(CreateService(FManager, info, h), ERROR_SUCCESS) << c.name;
    EXPECT_EQ(StartService(h), c.want) << c.name;
    TServiceStatus s;
    EXPECT_EQ(QueryServiceStatus(h, s), ERROR_SUCCESS);
    EXPECT_EQ(s.CurrentState, SERVICE_STOPPED) << c.name;
    EXPECT_FALSE(fs::exists(FRoot + "/run/" + ascii::LowerCase(c.name) + ".sock")) << c.name;
  }
  TServiceCreateInfo dup;
  dup.Name = "NOPROGRAM";
  dup.BinaryPathName = "/bin/true";
  TServiceHandle h;
  EXPECT_EQ(CreateService(FManager, dup, h), ERROR_SERVICE_EXISTS);
}

TEST_F(ServicesTest, KilledServiceIsRestartedAfterTheFailureDelay) {
  TServiceHandle h = Create("CrashSvc");
  TServiceFailureActions fa;
  fa.ResetPeriod = 3600;
  fa.Actions = {{SC_ACTION_RESTART, 500}};
  ASSERT_EQ(ChangeServiceFailureActions(h, fa), ERROR_SUCCESS);
  ASSERT_EQ(StartService(h), ERROR_SUCCESS);
  TServiceStatus s;
  ASSERT_EQ(WaitForServiceState(h, SERVICE_RUNNING, 5000, &s), ERROR_SUCCESS);
  const pid_t first = static_cast<pid_t>(s.ProcessId);

  ASSERT_EQ(::kill(first, SIGKILL), 0);
  auto killedAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(WaitUntil([&] {
    return QueryServiceStatus(h, s) == ERROR_SUCCESS && s.CurrentState == SERVICE_STOPPED;
  }, 2000ms));
  EXPECT_EQ(s.Win32ExitCode, 128u + SIGKILL);
  ASSERT_TRUE(WaitUntil([&] {
    return QueryServiceStatus(h, s) == ERROR_SUCCESS && s.ProcessId != 0 &&
           static_cast<pid_t>(s.ProcessId) != first;
  }, 5000ms));
  auto restartedAfter = std::chrono::steady_clock::now() - killedAt;
  EXPECT_GE(restartedAfter, 450ms);
  ASSERT_EQ(WaitForServiceState(h, SERVICE_RUNNING, 5000), ERROR_SUCCESS);
  EXPECT_EQ(Events(ReadLog(LogPath("CrashSvc"))),
            (std::vector<std::string>{"create", "start", "execute", "create", "start", "execute"}));
  std::string events = testsupport::ReadFileText(FRoot + "/events.log");
  EXPECT_NE(events.find("pid " + std::to_string(first) + " killed by signal 9"), std::string::npos)
      << events;
}

TEST_F(ServicesTest, ServiceThatDiesAtStartIsThrottled) {
  TServiceHandle h = Create("DyingSvc", "--die-at-start");
  TServiceFailureActions fa;
  fa.ResetPeriod = 3600;
  fa.Actions = {{SC_ACTION_RESTART, 50}};
  ASSERT_EQ(ChangeServiceFailureActions(h, fa), ERROR_SUCCESS);
  ASSERT_EQ(StartService(h), ERROR_SUCCESS);
  std::this_thread::sleep_for(3500ms);
  // Unthrottled, a 50 ms delay would give dozens of starts; throttled the
  // starts come at about 0 s, 1 s and 3 s.
  auto starts = Events(ReadLog(LogPath("DyingSvc")));
  size_t count = std::count(starts.begin(), starts.end(), "start");
  EXPECT_GE(count, 2u);
  EXPECT_LE(count, 4u);
  EXPECT_NE(testsupport::ReadFileText(FRoot + "/events.log").find("throttled"), std::string::npos);

  // A stop while the restart waits cancels it and ends the monitor.
  TServiceStatus s;
  ASSERT_TRUE(WaitUntil([&] {
    return QueryServiceStatus(h, s) == ERROR_SUCCESS && s.ProcessId == 0;
  }, 2000ms));
  EXPECT_EQ(ControlService(h, SERVICE_CONTROL_STOP, s), ERROR_SUCCESS);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(FRoot + "/run/dyingsvc.sock"); }, 3000ms));
  size_t after = ReadLog(LogPath("DyingSvc")).size();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(ReadLog(LogPath("DyingSvc")).size(), after);
}

// A hostile local client: keeps `count` connections to the monitor's socket
// open without ever sending a request, and connects again whenever the
// monitor drops one, until `stopFd` becomes readable. Writes one byte to
// `reportFd` once all are connected (or after a second, when the monitor's
// backlog takes no more), and at the end the number of connections it made
// (an int). Runs in a child process.
int HoldIdleConnections(const std::string& sock, size_t count, int stopFd, int reportFd) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, sock.c_str());
  std::vector<int> fds(count, -1);
  int made = 0;
  bool reported = false;
  const auto reportBy = std::chrono::steady_clock::now() + 1s;
  while (true) {
    size_t open = 0;
    for (int& fd : fds) {
      if (fd < 0) {
        fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_NONBLOCK, 0);
        if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
          ::close(fd);  // backlog full: again on the next turn
          fd = -1;
          continue;
        }
        ++made;
      }
      ++open;
    }
    if (!reported && (open == count || std::chrono::steady_clock::now() > reportBy)) {
      reported = ::write(reportFd, "r", 1) == 1;
    }
    std::vector<pollfd> polled{{stopFd, POLLIN, 0}};
    for (int fd : fds) polled.push_back({fd, POLLIN, 0});
    ::poll(polled.data(), polled.size(), 20);
    if (polled[0].revents) break;
    for (size_t i = 0; i < count; ++i) {
      if (fds[i] >= 0 && polled[i + 1].revents) {  // dropped by the monitor
        ::close(fds[i]);
        fds[i] = -1;
      }
    }
  }
  return ::write(reportFd, &made, sizeof(made)) == sizeof(made) ? 0 : 1;
}

TEST_F(ServicesTest, IdleClientsCannotStallTheMonitor) {
  TServiceHandle h = Create("BusySvc");
  TServiceFailureActions fa;
  fa.ResetPeriod = 3600;
  fa.Actions = {{SC_ACTION_RESTART, 100}};
  ASSERT_EQ(ChangeServiceFailureActions(h, fa), ERROR_SUCCESS);
  ASSERT_EQ(StartService(h), ERROR_SUCCESS);
  TServiceStatus s;
  ASSERT_EQ(WaitForServiceState(h, SERVICE_RUNNING, 5000, &s), ERROR_SUCCESS);
  const pid_t first = static_cast<pid_t>(s.ProcessId);

  // Silent clients that keep coming. As root they come from another user
  // ("nobody"; the socket is open to everyone for queries), more than the
  // monitor keeps of one user, so that it drops theirs and never this
  // test's questions. Otherwise they are the test's own user, fewer than it
  // keeps of one user (a user who floods the monitor may push out their own
  // questions, not another user's).
  const size_t kIdle = ::geteuid() == 0 ? 100 : 20;
  int stop[2], report[2];
  ASSERT_EQ(::pipe(stop), 0);
  ASSERT_EQ(::pipe(report), 0);
  const std::string sock = FRoot + "/run/busysvc.sock";
  pid_t holder = ::fork();
  if (holder == 0) {
    ::close(stop[1]);
    ::close(report[0]);
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(HoldIdleConnections(sock, kIdle, stop[0], report[1]));
  }
  ::close(stop[0]);
  ::close(report[1]);
  struct TStopHolder {
    int Fd;
    pid_t Pid;
    ~TStopHolder() {
      if (Fd >= 0) ::close(Fd);
      if (Pid > 0) ::waitpid(Pid, nullptr, 0);
    }
  } stopHolder{stop[1], holder};
  pollfd ready{report[0], POLLIN, 0};
  ASSERT_EQ(::poll(&ready, 1, 10000), 1) << "the idle clients could not connect";
  char byte = 0;
  ASSERT_EQ(::read(report[0], &byte, 1), 1);
  ASSERT_EQ(byte, 'r');

  // Queries stay quick and never fail while the silent clients keep coming.
  // (A monitor that waits on each silent client in turn takes about a second
  // per client, minutes for a hundred; the bounds below leave room for a
  // machine busy with other work.)
  using TMs = std::chrono::milliseconds;
  TMs slowest{0};
  auto until = std::chrono::steady_clock::now() + 2s;
  int queries = 0;
  while (std::chrono::steady_clock::now() < until) {
    auto begin = std::chrono::steady_clock::now();
    long rc = QueryServiceStatus(h, s);
    auto took = std::chrono::duration_cast<TMs>(std::chrono::steady_clock::now() - begin);
    slowest = std::max(slowest, took);
    ++queries;
    ASSERT_EQ(rc, ERROR_SUCCESS) << "query " << queries << " after " << took.count() << " ms";
    ASSERT_EQ(s.CurrentState, SERVICE_RUNNING);
    ASSERT_LT(took, 2000ms) << "query " << queries;
    std::this_thread::sleep_for(20ms);
  }
  std::printf("%d queries beside %zu idle clients, slowest %lld ms\n", queries, kIdle,
              static_cast<long long>(slowest.count()));

  // The service's own state reports get through: pause and continue.
  auto begin = std::chrono::steady_clock::now();
  ASSERT_EQ(ControlService(h, SERVICE_CONTROL_PAUSE, s), ERROR_SUCCESS);
  ASSERT_EQ(WaitForServiceState(h, SERVICE_PAUSED, 4000), ERROR_SUCCESS);
  ASSERT_EQ(ControlService(h, SERVICE_CONTROL_CONTINUE, s), ERROR_SUCCESS);
  ASSERT_EQ(WaitForServiceState(h, SERVICE_RUNNING, 4000), ERROR_SUCCESS);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 4000ms);

  // So does the end of the service program (SIGCHLD) and its restart.
  ASSERT_EQ(::kill(first, SIGKILL), 0);
  ASSERT_TRUE(WaitUntil([&] {
    return QueryServiceStatus(h, s) == ERROR_SUCCESS && s.ProcessId != 0 &&
           static_cast<pid_t>(s.ProcessId) != first;
  }, 3000ms));
  ASSERT_EQ(WaitForServiceState(h, SERVICE_RUNNING, 4000), ERROR_SUCCESS);

  // The monitor dropped silent clients (the holder had to connect again).
  ::close(stopHolder.Fd);
  stopHolder.Fd = -1;
  int made = 0;
  ASSERT_EQ(::read(report[0], &made, sizeof(made)), static_cast<ssize_t>(sizeof(made)));
  ::close(report[0]);
  EXPECT_GT(made, static_cast<int>(kIdle));
  std::printf("the idle clients connected %d times\n", made);
}

TEST_F(ServicesTest, FailureCommandWaitsItsDelayWithoutHoldingQueries) {
  TServiceHandle h = Create("CmdSvc");
  const std::string mark = FRoot + "/command-ran";
  TServiceFailureActions fa;
  fa.ResetPeriod = 3600;
  fa.Command = "/usr/bin/touch " + mark;
  fa.Actions = {{SC_ACTION_RUN_COMMAND, 1500}};
  ASSERT_EQ(ChangeServiceFailureActions(h, fa), ERROR_SUCCESS);
  ASSERT_EQ(StartService(h), ERROR_SUCCESS);
  TServiceStatus s;
  ASSERT_EQ(WaitForServiceState(h, SERVICE_RUNNING, 5000, &s), ERROR_SUCCESS);
  ASSERT_EQ(::kill(static_cast<pid_t>(s.ProcessId), SIGKILL), 0);
  auto killedAt = std::chrono::steady_clock::now();
  // While the command waits, the monitor answers at once and tells the truth.
  ASSERT_TRUE(WaitUntil([&] {
    return QueryServiceStatus(h, s) == ERROR_SUCCESS && s.CurrentState == SERVICE_STOPPED;
  }, 1000ms));
  for (int i = 0; i < 5; ++i) {
    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(QueryServiceStatus(h, s), ERROR_SUCCESS);
    EXPECT_EQ(s.Win32ExitCode, 128u + SIGKILL);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 500ms);
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_FALSE(fs::exists(mark));
  // The command runs after its delay; then the monitor ends.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(mark); }, 5000ms));
  EXPECT_GE(std::chrono::steady_clock::now() - killedAt, 1400ms);
  EXPECT_TRUE(WaitUntil([&] { return !fs::exists(FRoot + "/run/cmdsvc.sock"); }, 3000ms));
}

TEST_F(ServicesTest, ServiceStopsWhenItsMonitorDies) {
  TServiceHandle h = Create("OrphanSvc");
  ASSERT_EQ(StartService(h), ERROR_SUCCESS);
  TServiceStatus s;
  ASSERT_EQ(WaitForServiceState(h, SERVICE_RUNNING, 5000, &s), ERROR_SUCCESS);
  const pid_t service = static_cast<pid_t>(s.ProcessId);
  // The monitor is the service program's parent.
  std::string status = testsupport::ReadFileText("/proc/" + std::to_string(service) + "/status");
  size_t at = status.find("PPid:");
  ASSERT_NE(at, std::string::npos);
  const pid_t monitor = static_cast<pid_t>(std::atol(status.c_str() + at + 5));
  ASSERT_GT(monitor, 1);
  ASSERT_EQ(::kill(monitor, SIGKILL), 0);
  EXPECT_TRUE(WaitUntil([&] { return !ProcessAlive(service); }, 5000ms));
  EXPECT_EQ(Events(ReadLog(LogPath("OrphanSvc"))),
            (std::vector<std::string>{"create", "start", "execute", "stop"}));
  // A stale socket of the dead monitor does not make the service look alive.
  ASSERT_EQ(QueryServiceStatus(h, s), ERROR_SUCCESS);
  EXPECT_EQ(s.CurrentState, SERVICE_STOPPED);
  ASSERT_EQ(StartService(h), ERROR_SUCCESS);
  EXPECT_EQ(WaitForServiceState(h, SERVICE_RUNNING, 5000), ERROR_SUCCESS);
}

// Runs `body` in a child process under `uid`; answers the child's exit code.
template <typename TBody>
int RunAs(uid_t uid, gid_t gid, TBody body) {
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(gid) != 0 || ::setuid(uid) != 0) ::_exit(100);
    ::_exit(body());
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class RootServicesTest : public ServicesTest {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root";
    ServicesTest::SetUp();
  }
};

TEST_F(RootServicesTest, ServiceRunsUnderItsAccount) {
  const std::string user = "mvsvc" + std::to_string(::getpid() % 100000);
  ASSERT_EQ(std::system(("useradd -M -d /nonexistent/" + user + " -s /usr/sbin/nologin " + user).c_str()), 0);
  struct TUserCleanup {
    std::string Name;
    ~TUserCleanup() { std::system(("userdel " + Name + " 2>/dev/null").c_str()); }
  } cleanup{user};
  passwd* pw = ::getpwnam(user.c_str());
  ASSERT_NE(pw, nullptr);
  const uid_t uid = pw->pw_uid;

  TServiceHandle h = Create("UserSvc", "", ".\\" + user);
  ASSERT_EQ(StartService(h), ERROR_SUCCESS);
  TServiceStatus s;
  ASSERT_EQ(WaitForServiceState(h, SERVICE_RUNNING, 5000, &s), ERROR_SUCCESS);
  auto lines = ReadLog(LogPath("UserSvc"));
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) {
    EXPECT_EQ(l.Uid, static_cast<long>(uid)) << l.Event;
    EXPECT_EQ(l.Home, "/nonexistent/" + user) << l.Event;
  }
  // The service's own account may control it through the socket.
  std::string sock = FRoot + "/run/usersvc.sock";
  auto send = [sock](const char* request, size_t size) {
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) return 101;
    if (::send(fd, request, size, 0) < 0) return 102;
    char reply[256] = {};
    if (::recv(fd, reply, sizeof(reply) - 1, 0) <= 0) return 103;
    return std::atoi(reply) == 5 ? 5 : (std::atoi(reply) == 0 ? 0 : 104);
  };
  EXPECT_EQ(RunAs(uid, pw->pw_gid, [&] { return send("CONTROL\0" "4", 9); }), 0);
  // Another unprivileged user may query but not control.
  EXPECT_EQ(RunAs(65534, 65534, [&] { return send("QUERY", 5); }), 0);
  EXPECT_EQ(RunAs(65534, 65534, [&] { return send("CONTROL\0" "1", 9); }), 5);
  EXPECT_EQ(RunAs(65534, 65534, [&] { return send("START", 5); }), 5);
  ASSERT_EQ(QueryServiceStatus(h, s), ERROR_SUCCESS);
  EXPECT_EQ(s.CurrentState, SERVICE_RUNNING);

  ASSERT_EQ(ControlService(h, SERVICE_CONTROL_STOP, s), ERROR_SUCCESS);
  ASSERT_EQ(WaitForServiceState(h, SERVICE_STOPPED, 5000), ERROR_SUCCESS);
}

// The private run folder /tmp/mailvane-<uid> is checked before use: run as a
// scratch uid without any other run folder, so the fallback applies.
TEST(ServiceRunFolder, PrivateFallbackInTmpMustBelongToTheUserAndBeClosed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a scratch user";
  struct stat machine{};
  if (::stat("/run/mailvane/services", &machine) == 0) GTEST_SKIP() << "the machine run folder exists";
  const uid_t uid = 200000 + static_cast<uid_t>(::getpid() % 100000);
  const std::string root = "/tmp/mailvane-" + std::to_string(uid);
  struct Case {
    const char* label;
    std::function<void()> setup;
    const char* reason;  // empty: accepted
  };
  const std::string elsewhere = root + "-elsewhere";
  const std::string events = root + "-events.txt";
  const Case cases[] = {
      {"missing: made private", [] {}, ""},
      {"own, group may read", [&] { fs::create_directory(root); ::chown(root.c_str(), uid, uid); ::chmod(root.c_str(), 0750); }, ""},
      {"made by another user", [&] { fs::create_directory(root); ::chmod(root.c_str(), 0700); },
       "it belongs to uid 0, not to uid "},
      {"open to others", [&] { fs::create_directory(root); ::chown(root.c_str(), uid, uid); ::chmod(root.c_str(), 0777); },
       "it is open to other users (mode 0777"},
      {"group may write", [&] { fs::create_directory(root); ::chown(root.c_str(), uid, uid); ::chmod(root.c_str(), 0770); },
       "it is open to other users (mode 0770"},
      {"others may enter", [&] { fs::create_directory(root); ::chown(root.c_str(), uid, uid); ::chmod(root.c_str(), 0701); },
       "it is open to other users (mode 0701"},
      {"a link to the user's own folder",
       [&] {
         fs::create_directory(elsewhere);
         ::chown(elsewhere.c_str(), uid, uid);
         ::chmod(elsewhere.c_str(), 0700);
         fs::create_directory_symlink(elsewhere, root);
       },
       "it is a symbolic link"},
  };
  for (const Case& c : cases) {
    fs::remove_all(root);
    fs::remove_all(elsewhere);
    fs::remove(events);
    c.setup();
    int report[2];
    ASSERT_EQ(::pipe(report), 0);
    const int code = RunAs(uid, uid, [&] {
      ::close(report[0]);
      ::unsetenv("MAILVANE_SERVICE_RUN_DIR");
      ::unsetenv("MAILVANE_REGISTRY_DIR");
      ::unsetenv("XDG_RUNTIME_DIR");
      ::setenv("MAILVANE_EVENTLOG_FILE", events.c_str(), 1);
      std::string reason;
      const long rc = PrepareServiceRunFolder(&reason);
      const std::string text = ServiceRunFolder() + "\n" + reason;
      [[maybe_unused]] const ssize_t written = ::write(report[1], text.data(), text.size());
      return rc == ERROR_SUCCESS ? 0 : 1;
    });
    ::close(report[1]);
    std::string text;
    char buffer[1024];
    ssize_t got;
    while ((got = ::read(report[0], buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(got));
    ::close(report[0]);
    EXPECT_EQ(text.substr(0, text.find('\n')), root + "/services") << c.label;
    const std::string reason = text.substr(text.find('\n') + 1);
    if (*c.reason == '\0') {
      EXPECT_EQ(code, 0) << c.label << ": " << reason;
      struct stat st{};
      ASSERT_EQ(::lstat((root + "/services").c_str(), &st), 0) << c.label;
      EXPECT_EQ(st.st_uid, uid) << c.label;
      EXPECT_EQ(st.st_mode & 07777, 0700u) << c.label;
    } else {
      EXPECT_EQ(code, 1) << c.label;
      EXPECT_NE(reason.find("service run folder " + root + " refused: " + c.reason), std::string::npos)
          << c.label << ": " << reason;
      EXPECT_FALSE(fs::exists(root + "/services")) << c.label << ": nothing is made in a refused folder";
      std::ifstream in(events);
      std::stringstream logged;
      logged << in.rdbuf();
      EXPECT_NE(logged.str().find(reason), std::string::npos) << c.label << ": the refusal is logged";
    }
  }
  fs::remove_all(root);
  fs::remove_all(elsewhere);
  fs::remove(events);
}

}  // namespace

// Controls from a user who may not give them are refused; a flood of them
// writes only a few lines to the event log.
TEST_F(RootServicesTest, RefusedControlsFloodNotTheEventLog) {
  TServiceHandle h = Create("FloodSvc");
  ASSERT_EQ(StartService(h), ERROR_SUCCESS);
  TServiceStatus s;
  ASSERT_EQ(WaitForServiceState(h, SERVICE_RUNNING, 5000, &s), ERROR_SUCCESS);
  const std::string sock = FRoot + "/run/floodsvc.sock";
  constexpr int kRequests = 40;
  pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
    int refused = 0;
    for (int i = 0; i < kRequests; ++i) {
      int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::strcpy(addr.sun_path, sock.c_str());
      std::vector<std::string> reply;
      if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0 &&
          servicewire::SendFields(fd, {"CONTROL", std::to_string(SERVICE_CONTROL_STOP)}) &&
          servicewire::ReceiveFields(fd, reply, 5000) == 1 && !reply.empty() &&
          reply[0] == std::to_string(ERROR_ACCESS_DENIED))
        ++refused;
      ::close(fd);
    }
    ::_exit(refused == kRequests ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << "not every control was refused (100: could not become nobody)";
  EXPECT_EQ(QueryServiceStatus(h, s), ERROR_SUCCESS);
  EXPECT_EQ(s.CurrentState, SERVICE_RUNNING);

  const std::string events = testsupport::ReadFileText(FRoot + "/events.log");
  size_t lines = 0;
  for (size_t at = events.find("refused CONTROL from uid 65534"); at != std::string::npos;
       at = events.find("refused CONTROL from uid 65534", at + 1))
    ++lines;
  EXPECT_GE(lines, 1u) << events;
  EXPECT_LE(lines, 5u) << "every refusal was logged";
  ASSERT_EQ(ControlService(h, SERVICE_CONTROL_STOP, s), ERROR_SUCCESS);
  EXPECT_EQ(WaitForServiceState(h, SERVICE_STOPPED, 5000), ERROR_SUCCESS);
}
