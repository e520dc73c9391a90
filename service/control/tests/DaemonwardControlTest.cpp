// Tests of the supervisor against the real spamd on a free loopback port.
#include "DaemonwardControl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "Process.h"
#include "Registry.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  socklen_t length = sizeof address;
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// One PING over the spamd protocol; the status line, or empty.
std::string Ping(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval timeout{2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
  std::string answer;
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
    const char request[] = "PING SPAMC/1.5\r\n\r\n";
    if (write(fd, request, sizeof request - 1) > 0) {
      char buffer[128];
      const ssize_t got = read(fd, buffer, sizeof buffer);
      if (got > 0) answer.assign(buffer, static_cast<size_t>(got));
    }
  }
  close(fd);
  return answer.substr(0, answer.find('\r'));
}

bool WaitForPong(int port, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Ping(port) == "SPAMD/1.5 0 PONG") return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

int CountLines(const std::string& file, const std::string& text) {
  std::ifstream in(file);
  std::string line;
  int count = 0;
  while (std::getline(in, line))
    if (line.find(text) != std::string::npos) ++count;
  return count;
}

class DaemonwardControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/dw-control-XXXXXX";
    FFolder = mkdtemp(pattern);
    fs::permissions(FFolder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub : {"/registry", "/home", "/sa", "/root"}) fs::create_directories(FFolder + sub);
    fs::permissions(FFolder + "/home", fs::perms::all);
    setenv("MAILVANE_REGISTRY_DIR", (FFolder + "/registry").c_str(), 1);
    setenv("MAILVANE_EVENTLOG_FILE", (FFolder + "/events.txt").c_str(), 1);
    setenv("MAILVANE_MACHINE_ROOT", (FFolder + "/root").c_str(), 1);
    setenv("HOME", (FFolder + "/home").c_str(), 1);
    setenv("MAILVANE_SHARED_GROUP", "root", 1);
    FPort = FreePort();
    platform::TRegKey key;
    ASSERT_EQ(platform::TRegKey::Create(platform::HKEY_LOCAL_MACHINE, "Software\\ZEM Software\\daemonward",
                                        platform::KEY_ALL_ACCESS, key),
              platform::ERROR_SUCCESS);
    key.SetString("spamdParameters", "--local -i 127.0.0.1 -A 127.0.0.1 -p " + std::to_string(FPort) +
                                         " --allow-tell --syslog=\"spamdLog.txt\" --max-spare=1 "
                                         "--min-children=1 --max-children=2");
    key.SetString("DebugMode", "1");
    key.SetString("LocalServiceUserPrefsCheckInterval", "1");
  }
  void TearDown() override { fs::remove_all(FFolder); }

  std::unique_ptr<TDaemonwardControl> NewControl() {
    auto control = std::make_unique<TDaemonwardControl>();
    control->Options().SetRegPath("Software\\ZEM Software\\daemonward");
    control->SetSpamAssassinFolder(FFolder + "/sa/");
    return control;
  }

  std::string FFolder;
  int FPort = 0;
};

TEST_F(DaemonwardControlTest, KeepsOneDaemonRunningThroughKillsAndRestartsOnUserPrefs) {
  auto control = NewControl();
  bool started = false;
  control->ServiceStart(started);
  ASSERT_TRUE(started);
  ASSERT_TRUE(WaitForPong(FPort, 30s));
  EXPECT_EQ(platform::GetPriorityClass(control->DaemonPid()), platform::BELOW_NORMAL_PRIORITY_CLASS);
  // spamd drops to its own account: the profile is that account's home.
  EXPECT_EQ(GetDaemonProfilePath(), GetDaemonAccountProfilePath(control->DaemonAccount()));
  EXPECT_EQ(GetDaemonProfilePath().rfind(FFolder + "/root/", 0), 0u) << GetDaemonProfilePath();
  EXPECT_TRUE(fs::is_directory(GetDaemonProfilePath()));

  // A second supervisor adopts the running daemon instead of starting one.
  auto second = NewControl();
  bool secondStarted = false;
  second->ServiceStart(secondStarted);
  EXPECT_TRUE(secondStarted);
  EXPECT_EQ(second->DaemonPid(), control->DaemonPid());
  second.reset();

  control->SetStatus(platform::SERVICE_RUNNING);
  std::atomic<size_t> mostDaemons{0};
  std::atomic<bool> sampling{true};
  std::thread loop([&] { control->ServiceExecute(); });
  std::thread sampler([&] {
    while (sampling) {
      mostDaemons = std::max(mostDaemons.load(), control->FindOwnDaemons().size());
      std::this_thread::sleep_for(20ms);
    }
  });

  const std::string events = FFolder + "/events.txt";
  for (int kill = 1; kill <= 20; ++kill) {
    const pid_t old = control->DaemonPid();
    ASSERT_GT(old, 0);
    ::kill(old, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    while (control->DaemonPid() == old && std::chrono::steady_clock::now() - killed < 5s)
      std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(WaitForPong(FPort, 3s)) << "kill " << kill;
    EXPECT_EQ(CountLines(events, "spamd.exe has been terminated unexpected."), kill);
  }

  // Touching user_prefs restarts the daemon; a missing file does not.
  pid_t before = control->DaemonPid();
  std::this_thread::sleep_for(2500ms);
  EXPECT_EQ(control->DaemonPid(), before);
  std::ofstream(GetDaemonProfilePath() + "user_prefs") << "required_score 5.0\n";
  const auto touched = std::chrono::steady_clock::now();
  while (control->DaemonPid() == before && std::chrono::steady_clock::now() - touched < 10s)
    std::this_thread::sleep_for(20ms);
  EXPECT_NE(control->DaemonPid(), before);
  EXPECT_LT(std::chrono::steady_clock::now() - touched, 1s + 1s + 2s);
  EXPECT_TRUE(WaitForPong(FPort, 5s));

  sampling = false;
  sampler.join();
  control->SetStatus(platform::SERVICE_STOP_PENDING);
  loop.join();
  bool stopped = false;
  control->ServiceStop(stopped);
  EXPECT_TRUE(stopped);
  EXPECT_LE(mostDaemons.load(), 1u);
  EXPECT_TRUE(control->FindOwnDaemons().empty());
  EXPECT_TRUE(platform::FindProcessesByName("spamd child").empty() || Ping(FPort).empty());
  EXPECT_GT(CountLines(FFolder + "/sa/SpamAssassin/spamdLog.txt", "server started"), 0);
}

TEST(DaemonwardBayesImport, CopiesWhenLargerAndAlwaysEmptiesTheFolder) {
  char pattern[] = "/tmp/dw-bayes-XXXXXX";
  const std::string folder = mkdtemp(pattern);
  setenv("MAILVANE_REGISTRY_DIR", (folder + "/registry").c_str(), 1);
  fs::create_directories(folder + "/registry");
  const std::string profile = folder + "/profile/";
  platform::TRegKey key;
  platform::TRegKey::Create(platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEM Software\\daemonward",
                            platform::KEY_ALL_ACCESS, key);
  key.SetString("UserProfilePath", profile);
  struct Case {
    const char* label;
    size_t source;
    size_t existing;  // 0: no bayes_toks in the profile
    bool copied;
  };
  const Case cases[] = {{"larger replaces", 200, 100, true},
                        {"none yet", 50, 0, true},
                        {"smaller is dropped", 10, 100, false}};
  for (const Case& c : cases) {
    fs::remove_all(profile);
    const std::string bayes = folder + "/pre/";
    fs::create_directories(bayes);
    std::ofstream(bayes + "bayes_toks") << std::string(c.source, 't');
    std::ofstream(bayes + "bayes_seen") << "seen";
    if (c.existing) {
      fs::create_directories(profile);
      std::ofstream(profile + "bayes_toks") << std::string(c.existing, 'o');
    }
    ImportBayesFiles(bayes);
    EXPECT_FALSE(fs::exists(bayes)) << c.label;
    EXPECT_EQ(fs::file_size(profile + "bayes_toks"), c.copied ? c.source : c.existing) << c.label;
    EXPECT_EQ(fs::exists(profile + "bayes_seen"), c.copied) << c.label;
  }
  // Another file in the folder keeps the folder.
  const std::string kept = folder + "/kept/";
  fs::create_directories(kept);
  std::ofstream(kept + "bayes_toks") << "x";
  std::ofstream(kept + "README") << "x";
  ImportBayesFiles(kept);
  EXPECT_TRUE(fs::exists(kept + "README"));
  EXPECT_FALSE(fs::exists(kept + "bayes_toks"));
  fs::remove_all(folder);
}

}  // namespace
