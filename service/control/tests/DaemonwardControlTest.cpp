// Tests of the supervisor against the real spamd on a free loopback port.
#include "DaemonwardControl.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "Process.h"
#include "Registry.h"
#include "System.h"
#include "ZemUtils.h"
#include "DaemonProbe.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

using namespace daemonprobe;

// The temporary home's folder is open to every account (spamd drops to its
// own) and holds the registry, the machine root, the SpamAssassin folder and
// HOME as a sub-folder writable by everyone.
class DaemonwardControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Others get read and search access to the top folder because spamd switches to its own
    // account and must still reach the SpamAssassin folder and the profile below it; only the
    // owner can write here.
    fs::permissions(FFolder, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub : {"/registry", "/home", "/sa", "/machine"}) fs::create_directories(FFolder + sub);
    // HOME is opened to all permissions so that whatever account the daemon drops to can create
    // files in it.
    fs::permissions(FFolder + "/home", fs::perms::all);
    FHome.Env().Set("HOME", FFolder + "/home");
    FHome.Env().Set("XDG_CONFIG_HOME", FFolder + "/home/.config");
    // The missing-group test overrides this variable with a group that does not exist, to check
    // the event-log message that results.
    FHome.Env().Set("MAILVANE_SHARED_GROUP", "root");
    // The daemon listens on the port from testsupport::FreeLoopbackPort, not on 783, so these
    // tests need no privileged port.
    FPort = testsupport::FreeLoopbackPort();
    platform::TRegKey key;
    ASSERT_EQ(platform::TRegKey::Create(platform::HKEY_LOCAL_MACHINE, "Software\\ZEM Software\\daemonward",
                                        platform::KEY_ALL_ACCESS, key),
              platform::ERROR_SUCCESS);
    key.SetString("spamdParameters", "--local -i 127.0.0.1 -A 127.0.0.1 -p " + std::to_string(FPort) +
                                         " --allow-tell --syslog=\"spamdLog.txt\" --max-spare=1 "
                                         "--min-children=1 --max-children=2");
    // DebugMode turns on the service log; the user_prefs check interval of 1 s is what the restart
    // bound in the first test assumes.
    key.SetString("DebugMode", "1");
    key.SetString("LocalServiceUserPrefsCheckInterval", "1");
  }
  // The daemons are found through DaemonsIn on the SpamAssassin sub-folder, so they are ended even
  // when no control object holds them any more; each one gets 3000 ms to end.
  void TearDown() override {
    // A failed test must not leave its daemons behind.
    for (pid_t pid : DaemonsIn(FFolder + "/sa/SpamAssassin")) platform::TerminateProcessById(pid, 3000);
  }

  // A stand-in daemon for tests that need no real spamd: a script named
  // spamd in the SpamAssassin folder that waits to be terminated.
  void UseStandInDaemon() {
    // The script lies directly in the folder handed to SetSpamAssassinFolder and loops until a
    // signal ends it.
    const std::string program = FFolder + "/sa/spamd";
    std::ofstream(program) << "#!/bin/sh\nwhile :; do sleep 1; done\n";
    fs::permissions(program, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
  }

  // Each control reads the test's registry key, not its title's key, and uses FFolder/sa/ as its
  // SpamAssassin folder, so every control made here shares one set of settings and one set of
  // daemons.
  std::unique_ptr<TDaemonwardControl> NewControl() {
    auto control = std::make_unique<TDaemonwardControl>();
    control->Options().SetRegPath("Software\\ZEM Software\\daemonward");
    control->SetSpamAssassinFolder(FFolder + "/sa/");
    return control;
  }

  testsupport::TTempHome FHome{"dw-control"};
  const std::string FFolder = FHome.Path();
  int FPort = 0;
};

// Runs the real spamd through a start, an adoption by a second control, twenty SIGKILLs each
// answered by a prompt restart, a restart on a new user_prefs, and a stop that leaves no daemon,
// no child and no listener.
TEST_F(DaemonwardControlTest, KeepsOneDaemonRunningThroughKillsAndRestartsOnUserPrefs) {
  auto control = NewControl();
  bool started = false;
  control->ServiceStart(started);
  ASSERT_TRUE(started);
  // The wait is up to 30 s because the daemon loads its rules before it answers a ping.
  ASSERT_TRUE(WaitForPong(FPort, 30s));
  EXPECT_EQ(platform::GetPriorityClass(control->DaemonPid()), platform::BELOW_NORMAL_PRIORITY_CLASS);
  // spamd drops to its own account: the profile is that account's home.
  EXPECT_EQ(GetDaemonProfilePath(), GetDaemonAccountProfilePath(control->DaemonAccount()));
  // rfind(prefix, 0) == 0 is a prefix test: the profile must lie below FFolder/machine/ and not
  // below the HOME set in SetUp.
  EXPECT_EQ(GetDaemonProfilePath().rfind(FFolder + "/machine/", 0), 0u) << GetDaemonProfilePath();
  EXPECT_TRUE(fs::is_directory(GetDaemonProfilePath()));

  // A second supervisor adopts the running daemon instead of starting one.
  auto second = NewControl();
  bool secondStarted = false;
  second->ServiceStart(secondStarted);
  EXPECT_TRUE(secondStarted);
  EXPECT_EQ(second->DaemonPid(), control->DaemonPid());
  // Destroying the adopting control must leave the daemon running; the next check still finds
  // exactly the first control's pid.
  second.reset();

  // ServiceExecute loops only while the state is start-pending or running, so the status is set
  // before the loop thread is started.
  control->SetStatus(platform::SERVICE_RUNNING);
  const std::string saFolder = FFolder + "/sa/SpamAssassin";
  ASSERT_EQ(DaemonsIn(saFolder), std::vector<pid_t>{control->DaemonPid()});
  // From here on the loop thread owns the supervisor; the test watches the
  // processes from outside.
  std::atomic<size_t> mostDaemons{0};
  // mostDaemons keeps the largest count seen in any 20 ms sample; at the end it must be at most 1,
  // so no sample ever saw an old and a new daemon together.
  std::atomic<bool> sampling{true};
  std::thread loop([&] { control->ServiceExecute(); });
  std::thread sampler([&] {
    while (sampling) {
      mostDaemons = std::max(mostDaemons.load(), DaemonsIn(saFolder).size());
      std::this_thread::sleep_for(20ms);
    }
  });
  // Ends both threads however the test leaves this scope.
  auto endThreads = [&] {
    sampling = false;
    if (sampler.joinable()) sampler.join();
    // Setting stop-pending is what makes ServiceExecute return; the sampler is joined first, so it
    // stops reading the folder before the loop ends.
    control->SetStatus(platform::SERVICE_STOP_PENDING);
    if (loop.joinable()) loop.join();
  };
  // The guard runs endThreads even when an ASSERT leaves early; destroying a joinable std::thread
  // would call std::terminate.
  struct TGuard {
    std::function<void()> Done;
    ~TGuard() { Done(); }
  } guard{endThreads};

  const std::string events = FFolder + "/events.log";
  std::chrono::milliseconds slowest{0};
  pid_t daemon = DaemonsIn(saFolder).at(0);
  for (int kill = 1; kill <= 20; ++kill) {
    ::kill(daemon, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    // The supervisor's part is starting a new daemon at once; how long that
    // daemon then takes to load its rules and answer is spamd's own start-up,
    // which a busy machine stretches, so it gets a generous bound of its own.
    pid_t next = 0;
    std::chrono::milliseconds restartedAfter{0};
    while (std::chrono::steady_clock::now() - killed < 60s) {
      const std::vector<pid_t> now = DaemonsIn(saFolder);
      // A replacement counts only when exactly one daemon is present and its pid differs from the
      // killed one; this excludes both the dying daemon and any overlap of two.
      if (next == 0 && now.size() == 1 && now[0] != daemon) {
        next = now[0];
        restartedAfter =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
      }
      // The round ends once the new daemon answers PONG; until then it polls every 20 ms, for at
      // most 60 s after the kill.
      if (next != 0 && Ping(FPort) == "SPAMD/1.5 0 PONG") break;
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_NE(next, 0) << "no new daemon was started after kill " << kill;
    // Only the time until the new process appears is held to 3 s; the time until it answers is
    // only printed and kept in slowest.
    EXPECT_LT(restartedAfter, 3s) << "the daemon killed by kill " << kill << " was not restarted promptly";
    ASSERT_EQ(Ping(FPort), "SPAMD/1.5 0 PONG") << "the new daemon did not answer after kill " << kill;
    ASSERT_EQ(DaemonsIn(saFolder), std::vector<pid_t>{next});
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed);
    std::printf("kill %d: new daemon started after %lld ms\n", kill, static_cast<long long>(restartedAfter.count()));
    std::printf("kill %d: new daemon answered after %lld ms\n", kill, static_cast<long long>(took.count()));
    slowest = std::max(slowest, took);
    // Each kill of a serving daemon adds one "terminated unexpected" line, so after kill n the log
    // holds exactly n of them.
    EXPECT_EQ(CountLines(events, "spamd.exe has been terminated unexpected."), kill);
    EXPECT_EQ(platform::GetPriorityClass(next), platform::BELOW_NORMAL_PRIORITY_CLASS);
    daemon = next;
  }
  std::printf("slowest answer of a new daemon after SIGKILL: %lld ms\n", static_cast<long long>(slowest.count()));

  // A missing user_prefs never restarts the daemon; writing one does, within
  // the check interval (1 s) and the loop's wait.
  std::this_thread::sleep_for(2500ms);
  // After 2.5 s, more than two check intervals, with no user_prefs file, the pid must be
  // unchanged.
  EXPECT_EQ(DaemonsIn(saFolder), std::vector<pid_t>{daemon});
  std::ofstream(GetDaemonProfilePath() + "user_prefs") << "required_score 5.0\n";
  const auto touched = std::chrono::steady_clock::now();
  std::vector<pid_t> after;
  while (std::chrono::steady_clock::now() - touched < 10s) {
    after = DaemonsIn(saFolder);
    if (after.size() == 1 && after[0] != daemon) break;
    std::this_thread::sleep_for(20ms);
  }
  const auto restartTook = std::chrono::steady_clock::now() - touched;
  ASSERT_EQ(after.size(), 1u);
  EXPECT_NE(after[0], daemon);
  // The bound is the 1 s check interval, plus 1 s for the loop's wait, plus 2 s of slack: 4 s in
  // all.
  EXPECT_LT(restartTook, 1s + 1s + 2s);
  std::printf("restart after writing user_prefs: %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(restartTook).count()));
  EXPECT_TRUE(WaitForPong(FPort, 10s));
  // The restart on user_prefs is a planned one, so the count stays at the 20 from the kills.
  EXPECT_EQ(CountLines(events, "spamd.exe has been terminated unexpected."), 20);

  // The loop is ended before ServiceStop so it cannot start a new daemon while this one is
  // stopped; the guard calls endThreads again later, and the joinable checks make that second call
  // do no joins.
  endThreads();
  bool stopped = false;
  control->ServiceStop(stopped);
  EXPECT_TRUE(stopped);
  EXPECT_LE(mostDaemons.load(), 1u);
  EXPECT_TRUE(DaemonsIn(saFolder).empty());
  EXPECT_TRUE(ChildrenIn(saFolder).empty());
  // With nothing listening on the port any more, the test expects an empty Ping reply.
  EXPECT_EQ(Ping(FPort), "");
  // The daemon's log option names a file in the SpamAssassin folder.
  EXPECT_GT(CountLines(saFolder + "/spamdLog.txt", "server started"), 0);
}

// Kills every daemon 0.2 s after it is first seen, so none ever serves, and checks that the starts
// are paced 1 s, 2 s and 4 s apart; a daemon that did serve must then be replaced at once.
TEST_F(DaemonwardControlTest, DaemonKilledDuringItsStartUpIsRestartedPaced) {
  auto control = NewControl();
  bool started = false;
  control->ServiceStart(started);
  ASSERT_TRUE(started);
  control->SetStatus(platform::SERVICE_RUNNING);
  const std::string saFolder = FFolder + "/sa/SpamAssassin";
  std::thread loop([&] { control->ServiceExecute(); });
  auto endLoop = [&] {
    control->SetStatus(platform::SERVICE_STOP_PENDING);
    if (loop.joinable()) loop.join();
  };
  struct TGuard {
    std::function<void()> Done;
    ~TGuard() { Done(); }
  } guard{endLoop};

  // Every daemon is killed 0.2 s after it appears, long before it can answer.
  using TClock = std::chrono::steady_clock;
  struct TStart {
    pid_t Pid;
    TClock::time_point Seen;
    // The default time_point marks a daemon that has not been killed yet.
    TClock::time_point Killed{};
  };
  std::vector<TStart> starts;
  const auto begin = TClock::now();
  while (TClock::now() - begin < 8s) {
    const auto now = TClock::now();
    for (pid_t pid : DaemonsIn(saFolder)) {
      if (std::none_of(starts.begin(), starts.end(), [&](const TStart& s) { return s.Pid == pid; }))
        starts.push_back({pid, now});
    }
    for (TStart& s : starts) {
      if (s.Killed == TClock::time_point{} && now - s.Seen >= 200ms) {
        ::kill(s.Pid, SIGKILL);
        s.Killed = now;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
  const std::string events = FFolder + "/events.log";
  const int deaths = CountLines(events, "spamd.exe has been terminated unexpected.");
  std::printf("daemons killed at start-up: %zu starts and %d event-log errors in 8 s\n", starts.size(), deaths);
  // Paced, the starts come about 1 s, 2 s and 4 s after each death: about
  // four in 8 s (unpaced there were dozens).
  ASSERT_GE(starts.size(), 3u);
  // With delays of 1, 2 and 4 s and 0.2 s of life each, the starts fall at about 0, 1.2, 3.4 and
  // 7.6 s, which makes four in 8 s; the bound of 5 leaves room for one more.
  EXPECT_LE(starts.size(), 5u);
  EXPECT_LE(deaths, 5);
  // Only the first three gaps are checked, since a later start would fall after the 8 s window.
  for (size_t i = 1; i < starts.size() && i <= 3; ++i) {
    ASSERT_NE(starts[i - 1].Killed, TClock::time_point{});
    const auto gap = starts[i].Seen - starts[i - 1].Killed;
    // For i = 1, 2, 3 the least gap is 950, 1950 and 3950 ms; the 50 ms margin covers the 10 ms
    // polling between a death and its sighting.
    const auto least = std::chrono::milliseconds(1000 << (i - 1)) - 50ms;
    EXPECT_GE(gap, least) << "start " << i;
  }

  // A daemon that served and was then killed is started again at once, even
  // after the failed starts.
  ASSERT_TRUE(WaitForPong(FPort, 40s));
  const std::vector<pid_t> serving = DaemonsIn(saFolder);
  ASSERT_EQ(serving.size(), 1u);
  ::kill(serving[0], SIGKILL);
  const auto killed = TClock::now();
  bool replaced = false;
  while (!replaced && TClock::now() - killed < 5s) {
    const std::vector<pid_t> now = DaemonsIn(saFolder);
    replaced = now.size() == 1 && now[0] != serving[0];
    if (!replaced) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(replaced);
  // Under 2 s shows that the death of a daemon that served skips the doubled delay built up by the
  // earlier deaths.
  EXPECT_LT(TClock::now() - killed, 2s);
  EXPECT_TRUE(WaitForPong(FPort, 30s));
  endLoop();
  bool stopped = false;
  control->ServiceStop(stopped);
  EXPECT_TRUE(DaemonsIn(saFolder).empty());
}

// A folder named pdk-<user>-<pid> in TMPDIR is deleted at stop only when it is a real folder of
// the daemon's account; a link and a folder owned by nobody stay, and the link's target keeps its
// file in every case.
TEST_F(DaemonwardControlTest, DeletesOnlyTheDaemonsOwnTemporaryFolder) {
  UseStandInDaemon();
  const std::string temp = FFolder + "/tmp";
  fs::create_directories(temp + "/elsewhere");
  std::ofstream(temp + "/elsewhere/precious") << "x";
  FHome.Env().Set("TMPDIR", temp);
  struct Case {
    const char* label;
    enum { kOwnFolder, kLink, kOtherUsersFolder } kind;
    bool deleted;
  };
  const Case cases[] = {{"real folder of the daemon's account", Case::kOwnFolder, true},
                        {"link to another folder", Case::kLink, false},
                        {"folder of another user", Case::kOtherUsersFolder, false}};
  for (const Case& c : cases) {
    // Giving a folder to another user needs root, so this case runs only as root.
    if (c.kind == Case::kOtherUsersFolder && geteuid() != 0) continue;  // cannot give a folder away
    auto control = NewControl();
    bool started = false;
    control->ServiceStart(started);
    ASSERT_TRUE(started) << c.label;
    const pid_t pid = control->DaemonPid();
    // The name is built from the current user's name and the pid of the held daemon.
    const std::string pdk = temp + "/pdk-" + GetCurrentUserName() + "-" + std::to_string(pid);
    if (c.kind == Case::kLink) {
      fs::create_directory_symlink(temp + "/elsewhere", pdk);
    } else {
      fs::create_directories(pdk + "/sub");
      std::ofstream(pdk + "/sub/file") << "x";
      if (c.kind == Case::kOtherUsersFolder) {
        uid_t nobody = 0;
        gid_t group = 0;
        ASSERT_TRUE(platform::LookupUserId("nobody", nobody, &group));
        ASSERT_EQ(chown(pdk.c_str(), nobody, group), 0);
      }
    }
    bool stopped = false;
    control->ServiceStop(stopped);
    EXPECT_FALSE(platform::ProcessExists(pid)) << c.label;
    struct stat info {};
    // lstat inspects a link itself rather than its target; a failing lstat means the entry is
    // gone.
    EXPECT_EQ(lstat(pdk.c_str(), &info) != 0, c.deleted) << c.label;
    EXPECT_TRUE(fs::exists(temp + "/elsewhere/precious")) << c.label;
    if (c.kind == Case::kOtherUsersFolder) {
      EXPECT_TRUE(fs::exists(pdk + "/sub/file")) << c.label;
    }
    fs::remove_all(pdk);  // a link goes as a link
  }
}

// With a shared group that does not exist, starting writes exactly one event-log line naming the
// profile folder, the group and the groupadd command, and no line containing ": Unknown".
TEST_F(DaemonwardControlTest, MissingSharedGroupIsNamedInTheEventLog) {
  UseStandInDaemon();
  FHome.Env().Set("MAILVANE_SHARED_GROUP", "mv-no-such-group");
  auto control = NewControl();
  bool started = false;
  control->ServiceStart(started);
  bool stopped = false;
  control->ServiceStop(stopped);
  const std::string events = FFolder + "/events.log";
  EXPECT_EQ(CountLines(events, "cannot give the mail users access to " + GetDaemonProfilePath() +
                                   ": the shared group \"mv-no-such-group\" does not exist; create it with "
                                   "\"groupadd mv-no-such-group\""),
            1);
  EXPECT_EQ(CountLines(events, ": Unknown"), 0);
}

// ImportBayesFiles copies the Bayes files into the profile named by UserProfilePath only when the
// source bayes_toks is larger than the one there, or none is there, and it removes the source
// files in every case.
TEST(DaemonwardBayesImport, CopiesWhenLargerAndAlwaysEmptiesTheFolder) {
  testsupport::TTempHome home("dw-bayes");
  const std::string folder = home.Path();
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
    // Each case starts without a profile, so no earlier case's bayes_toks decides the size
    // comparison.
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
    // For "larger replaces", 200 > 100 gives 200; for "smaller is dropped", 10 < 100 keeps 100,
    // and its bayes_seen is not copied either.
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
}

}  // namespace
