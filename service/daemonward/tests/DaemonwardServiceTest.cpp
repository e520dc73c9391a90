// Tests of the daemonward program under the service monitor: install, start, daemon restarts, service restart, stop.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "DaemonProbe.h"
#include "TestSupport.h"
#include "DaemonwardControl.h"
#include "Process.h"
#include "Registry.h"
#include "Services.h"
#include "ZemUtils.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace daemonprobe;
using std::chrono::steady_clock;

namespace {

// The options key the service reads at each daemon start. The second test writes spamdParameters
// and DebugMode here before installing, so the first daemon start already uses them.
constexpr const char* kOptionsKey = "Software\\ZEM Software\\daemonward";

// Each test gets its own temporary home, "dw-service". The program is copied into FFolder/program,
// and the test expects the SpamAssassin folder and the service log DaemonwardControlLog.txt beside
// that copy.
class DaemonwardServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // spamd's children run as the daemon account and must reach the profile.
    fs::permissions(FFolder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    // The later test expects the daemon profile below FFolder/machine/, and RegistryBytes scans
    // FFolder/registry. Both folders must exist before the program runs.
    for (const char* sub : {"/registry", "/home", "/machine", "/program"}) fs::create_directories(FFolder + sub);
    FHome.Env().Set("MAILVANE_SHARED_GROUP", "root");
    FHome.Env().Set("HOME", FFolder + "/home");
    FHome.Env().Set("XDG_CONFIG_HOME", FFolder + "/home/.config");
    // The service monitor's run folder is the one the product picks for a
    // private registry, inside the registry folder that RegistryBytes reads.
    FHome.Env().Set("MAILVANE_SERVICE_RUN_DIR", nullptr);
    // Pins the children's locale to C and clears LC_ALL and LC_MESSAGES. Their locale-dependent
    // text, such as the "%x" date in the service log, can then be compared with the test's own
    // formatting.
    FHome.Env().Set("LANG", "C");
    FHome.Env().Set("LC_ALL", nullptr);
    FHome.Env().Set("LC_MESSAGES", nullptr);
    FProgram = FFolder + "/program/daemonward";
    // The installed service's binary path must equal FProgram (checked in the install test), so
    // the service always runs this copy.
    fs::copy_file(DAEMONWARD_PATH, FProgram);
  }

  // Cleanup for a test that stopped half way. It stops the service if it still exists, waiting up
  // to 30 s, and then ends any daemon left in the SpamAssassin folder, allowing 3 s each, so the
  // next test starts with none running.
  void TearDown() override {
    platform::TServiceHandle service;
    if (OpenService(platform::SERVICE_ALL_ACCESS, service)) {
      platform::TServiceStatus status;
      platform::ControlService(service, platform::SERVICE_CONTROL_STOP, status);
      platform::WaitForServiceState(service, platform::SERVICE_STOPPED, 30000);
    }
    for (pid_t pid : DaemonsIn(SpamAssassinFolder())) platform::TerminateProcessById(pid, 3000);
  }

  std::string SpamAssassinFolder() const { return FFolder + "/program/SpamAssassin"; }

  // Runs the program with arguments and answers its exit code (-1 when it
  // could not be started or did not end).
  int RunProgram(const std::vector<std::string>& arguments) {
    platform::TProcessStartInfo info;
    info.Program = FProgram;
    info.Arguments = arguments;
    info.Hidden = true;
    platform::TProcessHandle process;
    if (!platform::StartProcess(info, process)) return -1;
    // Waits at most 30 s. A process still running then, or one ended by a signal (Status().Exited
    // false), also gives -1, so callers can tell these cases from any real exit code.
    if (process.Wait(30000) != platform::wrEnded || !process.Status().Exited) return -1;
    return process.Status().ExitCode;
  }

  // Connects to the local manager (empty machine name) and opens the service by
  // kDaemonwardServiceName. False on either failure, which after an uninstall means the service is
  // gone.
  bool OpenService(uint32_t access, platform::TServiceHandle& service) {
    platform::TSCManager manager;
    return platform::OpenSCManager("", platform::SC_MANAGER_CONNECT, manager) == platform::ERROR_SUCCESS &&
           platform::OpenService(manager, kDaemonwardServiceName, access, service) == platform::ERROR_SUCCESS;
  }

  // Every file below the registry folder, as bytes.
  std::string RegistryBytes() {
    std::string all;
    // Concatenates every regular file in directory order. That is enough for a substring search
    // such as the password check below.
    for (const auto& entry : fs::recursive_directory_iterator(FFolder + "/registry")) {
      if (!entry.is_regular_file()) continue;
      std::ifstream in(entry.path(), std::ios::binary);
      all.append(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return all;
  }

  testsupport::TTempHome FHome{"dw-service"};
  // FHome is declared before FFolder, so it is constructed first and Path() is valid when FFolder
  // is initialised. Swapping the two declarations would read an unbuilt object.
  const std::string FFolder = FHome.Path();
  std::string FProgram;
};

TEST_F(DaemonwardServiceTest, InstallWritesTheServiceAndUninstallRemovesIt) {
  const std::string password = "Pw-never-stored-7731";
  // The switch names are in upper case on purpose: ParseAccountSwitches matches "/user=" and
  // "/pass=" without regard to case.
  ASSERT_EQ(RunProgram({"/install", "/USER=.\\svcaccount", "/PASS=" + password, "/silent"}), 0);

  platform::TServiceHandle service;
  ASSERT_TRUE(OpenService(platform::GENERIC_READ, service));
  platform::TServiceConfig config;
  ASSERT_EQ(platform::QueryServiceConfig(service, config), platform::ERROR_SUCCESS);
  EXPECT_EQ(config.ServiceStartName, ".\\svcaccount");
  EXPECT_EQ(config.BinaryPathName, FProgram);
  EXPECT_EQ(config.DisplayName, "DaemonwardControl");
  EXPECT_EQ(config.StartType, platform::SERVICE_AUTO_START);
  platform::TServiceFailureActions actions;
  ASSERT_EQ(platform::QueryServiceFailureActions(service, actions), platform::ERROR_SUCCESS);
  // The reset period is 86400 s, one day. The single action restarts after 10000 ms, the delay the
  // restart test measures.
  EXPECT_EQ(actions.ResetPeriod, 86400u);
  EXPECT_EQ(actions.RebootMsg, "");
  EXPECT_EQ(actions.Command, "");
  ASSERT_EQ(actions.Actions.size(), 1u);
  EXPECT_EQ(actions.Actions[0].Type, platform::SC_ACTION_RESTART);
  EXPECT_EQ(actions.Actions[0].Delay, 10000u);
  // The password may go to the service manager but must not appear in any stored registry byte.
  EXPECT_EQ(RegistryBytes().find(password), std::string::npos) << "the password reached the registry";

  ASSERT_EQ(RunProgram({"/uninstall", "/silent"}), 0);
  EXPECT_FALSE(OpenService(platform::GENERIC_READ, service));
  platform::TRegKey key;
  // Uninstall must remove the service's own registry key too, not only make OpenService fail.
  EXPECT_NE(platform::TRegKey::Open(platform::HKEY_LOCAL_MACHINE, platform::ServiceKeyPath(kDaemonwardServiceName),
                                    platform::KEY_READ, key),
            platform::ERROR_SUCCESS);
}

TEST_F(DaemonwardServiceTest, KeepsTheDaemonThroughDaemonAndServiceFailuresAndStopsIt) {
  // A free loopback port keeps this daemon from colliding with any other listener.
  const int port = testsupport::FreeLoopbackPort();
  // "--allow-tell" is already present, so NormaliseParameters appends nothing. "--max-spare=1"
  // matches its "--max-spare" check, so DeleteLogOnServiceStart stays on.
  const std::string parameters = "--local -i 127.0.0.1 -A 127.0.0.1 -p " + std::to_string(port) +
                                 " --allow-tell --syslog=\"spamdLog.txt\" --max-spare=1 --min-children=1 "
                                 "--max-children=2";
  {
    platform::TRegKey key;
    ASSERT_EQ(platform::TRegKey::Create(platform::HKEY_LOCAL_MACHINE, kOptionsKey, platform::KEY_ALL_ACCESS, key),
              platform::ERROR_SUCCESS);
    key.SetString("spamdParameters", parameters);
    key.SetString("DebugMode", "0");
  }
  ASSERT_EQ(RunProgram({"/install", "/silent"}), 0);
  platform::TServiceHandle service;
  ASSERT_TRUE(OpenService(platform::SERVICE_ALL_ACCESS, service));
  ASSERT_EQ(platform::StartService(service), platform::ERROR_SUCCESS);
  platform::TServiceStatus status;
  // The status captured here holds the first service process id, used for the parent check and the
  // later kill.
  ASSERT_EQ(platform::WaitForServiceState(service, platform::SERVICE_RUNNING, 30000, &status), platform::ERROR_SUCCESS);
  ASSERT_TRUE(WaitForPong(port, 30s));

  // One daemon, the service's child, at below-normal priority.
  std::vector<pid_t> daemons = DaemonsIn(SpamAssassinFolder());
  ASSERT_EQ(daemons.size(), 1u);
  // The daemon's parent is found by scanning the "spamd" processes. If the daemon is not in that
  // list, parent stays 0 and the check below fails.
  const pid_t servicePid = static_cast<pid_t>(status.ProcessId);
  uint32_t parent = 0;
  for (const platform::TProcessEntry& entry : platform::FindProcessesByName("spamd"))
    if (entry.Pid == daemons[0]) parent = static_cast<uint32_t>(entry.ParentPid);
  EXPECT_EQ(parent, status.ProcessId);
  EXPECT_EQ(platform::GetPriorityClass(daemons[0]), platform::BELOW_NORMAL_PRIORITY_CLASS);

  // The key holds all nine values; the profile is published for the add-in.
  {
    platform::TRegKey key;
    ASSERT_EQ(platform::TRegKey::Open(platform::HKEY_LOCAL_MACHINE, kOptionsKey, platform::KEY_READ, key),
              platform::ERROR_SUCCESS);
    // The test wrote only two of these values. The other seven exist only because the service
    // writes its options back after starting the daemon.
    for (const char* name : {"spamdParameters", "DebugMode", "UserProfilePath", "AutoRestartService",
                             "LocalCFRestartCheckInterval", "ZEMAutoWitelistRestartCheckInterval",
                             "LocalServiceUserPrefsCheckInterval", "RelZEMAutoWitelistPath",
                             "DeleteLogOnServiceStart"}) {
      std::string text;
      EXPECT_EQ(key.QueryString(name, text), platform::ERROR_SUCCESS) << name;
    }
  }
  const std::string profile = GetDaemonProfilePath();
  // rfind with start position 0 returns 0 only when profile begins with the prefix, a starts-with
  // test.
  EXPECT_EQ(profile.rfind(FFolder + "/machine/", 0), 0u) << profile;
  EXPECT_TRUE(fs::is_directory(profile));
  platform::TServiceConfig config;
  ASSERT_EQ(platform::QueryServiceConfig(service, config), platform::ERROR_SUCCESS);
  // The description is compared byte for byte, including the "\r\n" before the parameters.
  EXPECT_EQ(config.Description,
            "This windows system service controlls the SpamAssassin deamon which was started with the following "
            "parameters:\r\n" + parameters);
  // The daemon's log option puts its log into the SpamAssassin folder.
  EXPECT_TRUE(fs::exists(SpamAssassinFolder() + "/spamdLog.txt"));
  const std::string serviceLog = FFolder + "/program/DaemonwardControlLog.txt";
  // With DebugMode "0" the service writes no log of its own.
  EXPECT_FALSE(fs::exists(serviceLog)) << "DebugMode is off";

  // The debug switch is read at every daemon start: on now, and the daemon dies.
  {
    platform::TRegKey key;
    ASSERT_EQ(platform::TRegKey::Open(platform::HKEY_LOCAL_MACHINE, kOptionsKey, platform::KEY_ALL_ACCESS, key),
              platform::ERROR_SUCCESS);
    // The switch is written before the kill, so the daemon's restart reads DebugMode "1" and
    // starts writing the service log.
    key.SetString("DebugMode", "1");
  }
  kill(daemons[0], SIGKILL);
  const auto killed = steady_clock::now();
  // Polls every 20 ms for up to 15 s until a daemon with a new pid appears. The loop asserts
  // nothing itself; the pong check after it does.
  while (steady_clock::now() - killed < 15s) {
    const std::vector<pid_t> now = DaemonsIn(SpamAssassinFolder());
    if (!now.empty() && now[0] != daemons[0]) break;
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(WaitForPong(port, 15s));
  daemons = DaemonsIn(SpamAssassinFolder());
  ASSERT_EQ(daemons.size(), 1u);
  // Exactly one event line: a second would mean the single kill was reported twice.
  EXPECT_EQ(CountLines(FFolder + "/events.log", "spamd.exe has been terminated unexpected."), 1);

  // The service log: the date only, three blanks, the text.
  char date[64];
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  // "%x" formats today's date as the current locale does, to match the date the service writes at
  // the start of each log line.
  std::strftime(date, sizeof date, "%x", &local);
  const std::string logText = ReadTextFile(serviceLog, false, -1);
  // A missing UserProfilePath line ends the test here, since the checks after it on the same log
  // would tell nothing more.
  ASSERT_NE(logText.find(std::string(date) + "   UserProfilePath: " + profile), std::string::npos) << logText;
  EXPECT_NE(logText.find(std::string(date) + "   Exec:"), std::string::npos) << logText;
  // Log lines end in "\r\n", so the line must match with that ending.
  EXPECT_NE(logText.find(std::string(date) + "   spamd service\r\n"), std::string::npos) << logText;
  EXPECT_EQ(ReadTextFile(serviceLog, false, 1).rfind(std::string(date) + "   ", 0), 0u);

  // The service process dies: the monitor starts it again after the failure
  // action's 10 s, and the new run adopts the running daemon.
  const auto serviceKilled = steady_clock::now();
  // SIGKILL gives the service no chance to stop its daemon, so the daemon keeps running for the
  // new service run to find.
  ASSERT_EQ(kill(servicePid, SIGKILL), 0);
  platform::TServiceStatus again;
  // Polls every 100 ms for up to 40 s until the service is running under a new nonzero process id.
  while (steady_clock::now() - serviceKilled < 40s) {
    if (platform::QueryServiceStatus(service, again) == platform::ERROR_SUCCESS &&
        again.CurrentState == platform::SERVICE_RUNNING && again.ProcessId != 0 &&
        again.ProcessId != status.ProcessId)
      break;
    std::this_thread::sleep_for(100ms);
  }
  const auto restartDelay = steady_clock::now() - serviceKilled;
  ASSERT_EQ(again.CurrentState, platform::SERVICE_RUNNING);
  ASSERT_NE(again.ProcessId, status.ProcessId);
  // The failure action waits 10000 ms; 9500 ms leaves 500 ms slack for measurement.
  EXPECT_GE(restartDelay, 9500ms);
  std::printf("service restarted %lld ms after SIGKILL\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(restartDelay).count()));
  // The same pid list as before the service kill shows the new run took over the running daemon
  // rather than starting another.
  EXPECT_EQ(DaemonsIn(SpamAssassinFolder()), daemons) << "the running daemon was not adopted";
  EXPECT_EQ(Ping(port), "SPAMD/1.5 0 PONG");
  EXPECT_NE(ReadTextFile(serviceLog, false, -1).find("spamd.exe already running. Using that instance: " +
                                                     std::to_string(daemons[0])),
            std::string::npos);

  // Pause ends the daemon but not the service; continue brings a daemon back.
  ASSERT_EQ(platform::ControlService(service, platform::SERVICE_CONTROL_PAUSE, status), platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::WaitForServiceState(service, platform::SERVICE_PAUSED, 30000), platform::ERROR_SUCCESS);
  // Pausing must end the daemon, and Ping then returns "" because nothing answers on the port.
  EXPECT_TRUE(DaemonsIn(SpamAssassinFolder()).empty());
  EXPECT_EQ(Ping(port), "");
  // Waits 1.5 s to see whether anything in the paused service starts a new daemon.
  std::this_thread::sleep_for(1500ms);
  ASSERT_EQ(platform::QueryServiceStatus(service, status), platform::ERROR_SUCCESS);
  EXPECT_EQ(status.CurrentState, platform::SERVICE_PAUSED);
  EXPECT_TRUE(DaemonsIn(SpamAssassinFolder()).empty()) << "a paused service started a daemon";
  ASSERT_EQ(platform::ControlService(service, platform::SERVICE_CONTROL_CONTINUE, status), platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::WaitForServiceState(service, platform::SERVICE_RUNNING, 30000), platform::ERROR_SUCCESS);
  ASSERT_TRUE(WaitForPong(port, 30s));
  EXPECT_EQ(DaemonsIn(SpamAssassinFolder()).size(), 1u);

  // Stop leaves no daemon behind.
  ASSERT_EQ(platform::ControlService(service, platform::SERVICE_CONTROL_STOP, status), platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::WaitForServiceState(service, platform::SERVICE_STOPPED, 30000), platform::ERROR_SUCCESS);
  // ChildrenIn must also be empty, so stopping leaves neither the daemon nor its child processes.
  EXPECT_TRUE(DaemonsIn(SpamAssassinFolder()).empty());
  EXPECT_TRUE(ChildrenIn(SpamAssassinFolder()).empty());
  EXPECT_EQ(Ping(port), "");
  // Uninstalling here leaves TearDown nothing to stop.
  ASSERT_EQ(RunProgram({"/uninstall", "/silent"}), 0);
}

}  // namespace
