// End to end: the user's preference file reaches the real spamd that the supervisor service runs.
//
// The supervisor program runs as the service "DaemonwardControl" in a private
// service database; the add-in side checks the service (which starts it),
// writes the user's preference file and copies it into the daemon profile.
// spamc, SpamAssassin's own client, then shows what the daemon applies.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "DaemonControl.h"
#include "Registry.h"
#include "Services.h"
#include "SpamAssassinConfigFile.h"
#include "TestSupport.h"
#include "ZemUtils.h"

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr const char* kGtube = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";

struct TVerdict {
  bool Answered = false;
  double Hits = 0;
  std::string Required;
  std::string Status;
};

// Sends a GTUBE message from `sender` through spamc and reads the rewritten
// status header.
TVerdict Check(int port, const std::string& folder, const std::string& sender) {
  const std::string message = folder + "/message.eml";
  std::ofstream(message, std::ios::binary) << "From: " << sender
                                           << "\r\nTo: user@example.org\r\nSubject: hello\r\n"
                                              "Message-ID: <e2e@example.org>\r\nDate: Sat, 12 Dec 2026 10:00:00 +0000\r\n\r\n"
                                           << kGtube << "\r\n";
  const std::string command =
      "spamc -d 127.0.0.1 -p " + std::to_string(port) + " -t 20 < '" + message + "' 2>/dev/null";
  TVerdict verdict;
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return verdict;
  std::string output;
  char buffer[4096];
  size_t n;
  while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, n);
  pclose(pipe);
  verdict.Status = RegExGetMatch("(?m)^X-Spam-Status:[^\\r\\n]*(?:\\r?\\n[ \\t][^\\r\\n]*)*", output, 0);
  const std::string hits = RegExGetMatch("(?:hits|score)=(-?[\\d.]+)", verdict.Status, 1);
  verdict.Required = RegExGetMatch("required=(-?[\\d.]+)", verdict.Status, 1);
  verdict.Answered = !hits.empty();
  if (verdict.Answered) verdict.Hits = std::stod(hits);
  return verdict;
}

// The pid of the daemon listening on `port` (its children are named
// "spamd child" and do not match); 0 when none.
long DaemonPid(int port) {
  const std::string command = "pgrep -f -- '^/usr/bin/perl .*spamd .*-p " + std::to_string(port) + " ' | head -1";
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) return 0;
  long pid = 0;
  if (std::fscanf(pipe, "%ld", &pid) != 1) pid = 0;
  pclose(pipe);
  return pid;
}

// Waits up to `limit` for the daemon on `port` to be another process than `oldPid`.
long WaitForRestart(int port, long oldPid, milliseconds limit) {
  const auto start = steady_clock::now();
  long pid = oldPid;
  while ((pid == oldPid || pid == 0) && steady_clock::now() - start < limit) {
    std::this_thread::sleep_for(100ms);
    pid = DaemonPid(port);
  }
  return pid;
}

// Polls until `done` holds for the verdict of `sender`, up to `limit`;
// returns the last verdict and how long it took.
template <typename Pred>
TVerdict WaitFor(int port, const std::string& folder, const std::string& sender, seconds limit, Pred done,
                 milliseconds* took = nullptr) {
  const auto start = steady_clock::now();
  TVerdict verdict;
  while (steady_clock::now() - start < limit) {
    verdict = Check(port, folder, sender);
    if (verdict.Answered && done(verdict)) break;
    std::this_thread::sleep_for(250ms);
  }
  if (took) *took = duration_cast<milliseconds>(steady_clock::now() - start);
  return verdict;
}

}  // namespace

// A private home for the test; the service is stopped however the test ends
// (the home then goes with its folder).
class PreferencesReachTheDaemon : public ::testing::Test {
 protected:
  void TearDown() override {
    StopDaemonService("localhost");
    platform::TSCManager manager;
    platform::TServiceHandle service;
    if (platform::OpenSCManager("", platform::SC_MANAGER_CONNECT, manager) == platform::ERROR_SUCCESS &&
        platform::OpenService(manager, kDaemonwardServiceName, platform::GENERIC_READ, service) == platform::ERROR_SUCCESS)
      platform::WaitForServiceState(service, platform::SERVICE_STOPPED, 30000);
  }
  testsupport::TTempHome FHome{"mailvane-e2e"};
};

TEST_F(PreferencesReachTheDaemon, WhitelistAndThresholdThroughTheSupervisor) {
  const std::string daemonward = DAEMONWARD_PATH;

  const std::string dir = FHome.Path();
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  for (const char* sub : {"/registry", "/service-home", "/user-home", "/machine", "/program"})
    fs::create_directories(dir + sub);
  // spamd drops to its own account and must read the daemon profile.
  fs::permissions(dir + "/service-home", fs::perms::all);
  // The per-user configuration folder follows HOME, which changes below.
  FHome.Env().Set("XDG_CONFIG_HOME", nullptr);

  // The supervisor, installed from its own folder with its settings.
  const std::string program = dir + "/program/daemonward";
  fs::copy_file(daemonward, program);
  const int port = testsupport::FreeLoopbackPort();
  const int interval = 1;
  {
    platform::TRegKey key;
    ASSERT_EQ(platform::TRegKey::Create(platform::HKEY_LOCAL_MACHINE, "Software\\ZEM Software\\daemonward",
                                        platform::KEY_ALL_ACCESS, key),
              platform::ERROR_SUCCESS);
    key.SetString("spamdParameters", "--local -i 127.0.0.1 -A 127.0.0.1 -p " + std::to_string(port) +
                                         " --max-spare=1 --min-children=1 --max-children=2");
    key.SetString("LocalServiceUserPrefsCheckInterval", std::to_string(interval));
    key.SetString("DebugMode", "1");
    platform::TSCManager manager;
    ASSERT_EQ(platform::OpenSCManager("", platform::SC_MANAGER_ALL_ACCESS, manager), platform::ERROR_SUCCESS);
    platform::TServiceCreateInfo info;
    info.Name = std::string(kDaemonwardServiceName);
    info.BinaryPathName = program;
    platform::TServiceHandle service;
    ASSERT_EQ(platform::CreateService(manager, info, service), platform::ERROR_SUCCESS);
  }

  // The add-in's start: the service is stopped, so checking it starts it.
  FHome.Env().Set("HOME", dir + "/service-home");
  platform::TRecordingUserInterface ui;
  ASSERT_TRUE(CheckForService("localhost", true, " Mailvane ", &ui));
  FHome.Env().Set("HOME", dir + "/user-home");
  const std::string friendly = "friend@example.com";
  const std::string other = "stranger@example.net";
  TVerdict before = WaitFor(port, dir, other, 90s, [](const TVerdict&) { return true; });
  ASSERT_TRUE(before.Answered) << "spamd did not come up; events: " << ReadTextFile(dir + "/events.log", false, -1);

  // The user's file, upgraded (it adds the status header with hits= and
  // required=) and copied; the daemon restarts and applies it.
  TSpamAssassinConfigFile prefs;
  ASSERT_EQ(prefs.FileName, dir + "/user-home/.spamassassin/user_prefs");
  prefs.UpdateSAConfigFileVersion();
  const long firstPid = DaemonPid(port);
  ASSERT_NE(firstPid, 0);
  ASSERT_TRUE(ReplaceSpamDLocalCF(prefs.FileName));
  ASSERT_NE(WaitForRestart(port, firstPid, seconds(interval + 10)), firstPid);
  auto answered = [](const TVerdict&) { return true; };
  before = WaitFor(port, dir, other, 60s, answered);
  ASSERT_NE(before.Status.find("hits="), std::string::npos) << before.Status;
  const TVerdict friendBefore = WaitFor(port, dir, friendly, 60s, answered);
  ASSERT_TRUE(friendBefore.Answered);
  EXPECT_GE(friendBefore.Hits, 900);
  EXPECT_EQ(before.Required, "5.0");

  // The sender goes on the whitelist; the supervisor sees the new copy
  // within its check interval and restarts the daemon.
  prefs.Whitelist.push_back(friendly);
  ASSERT_TRUE(prefs.Save());
  const long oldPid = DaemonPid(port);
  ASSERT_NE(oldPid, 0);
  const auto copied = steady_clock::now();
  ASSERT_TRUE(ReplaceSpamDLocalCF(prefs.FileName));
  const long newPid = WaitForRestart(port, oldPid, seconds(interval + 10));
  const auto restartTook = duration_cast<milliseconds>(steady_clock::now() - copied);
  EXPECT_NE(newPid, oldPid) << "the daemon was not restarted";
  EXPECT_LE(restartTook, milliseconds((interval + 2) * 1000)) << "restart took " << restartTook.count() << " ms";
  std::printf("daemon restarted %lld ms after the copy\n", static_cast<long long>(restartTook.count()));
  milliseconds took{};
  const TVerdict friendAfter = WaitFor(
      port, dir, friendly, 60s, [&](const TVerdict& v) { return v.Hits < friendBefore.Hits; }, &took);
  EXPECT_DOUBLE_EQ(friendAfter.Hits, friendBefore.Hits - 100) << friendAfter.Status;
  const TVerdict otherAfter = WaitFor(port, dir, other, 60s, answered);
  EXPECT_DOUBLE_EQ(otherAfter.Hits, before.Hits) << otherAfter.Status;
  std::printf("whitelist reached the daemon after %lld ms (check interval %d s)\n",
              static_cast<long long>(took.count()), interval);

  // A threshold change alone (5 -> 6: same file size) reaches the daemon too.
  prefs.RequiredScore = 6;
  ASSERT_TRUE(prefs.Save());
  ASSERT_TRUE(ReplaceSpamDLocalCF(prefs.FileName));
  const TVerdict raised =
      WaitFor(port, dir, other, 60s, [](const TVerdict& v) { return v.Required == "6.0"; }, &took);
  EXPECT_EQ(raised.Required, "6.0") << raised.Status;
  EXPECT_DOUBLE_EQ(raised.Hits, before.Hits);
  std::printf("threshold reached the daemon after %lld ms\n", static_cast<long long>(took.count()));

  EXPECT_TRUE(ui.Messages().empty());
  EXPECT_TRUE(StopDaemonService("localhost"));
}
