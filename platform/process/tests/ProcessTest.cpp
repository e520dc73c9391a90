// Tests of processes: start options, waiting, exit status, termination, priority, the process list.
#include "Process.h"

#include <signal.h>
#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "System.h"
#include "WinError.h"

namespace fs = std::filesystem;
using namespace platform;
using namespace std::chrono_literals;

namespace {

// Reads the whole file into a string; a file that cannot be opened yields an empty string, which
// the callers below treat as "no such process" or "not written".
std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// Field `index` (1-based, as in proc(5)) of /proc/<pid>/stat.
long StatField(pid_t pid, int index) {
  std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  // The name field in parentheses may itself hold blanks or ')', so fields are counted only after
  // the last ')'.
  size_t close = stat.rfind(')');
  // An empty or missing stat file (the process is gone) has no ')', so the -9999 sentinel is
  // returned.
  if (close == std::string::npos) return -9999;
  // Skipping ") " leaves the stream at field 3, the state letter.
  std::istringstream rest(stat.substr(close + 2));
  std::string field;
  // Reads index - 2 words: for index 5 that is state, ppid and pgrp, leaving pgrp in `field`.
  for (int i = 3; i <= index; ++i) rest >> field;
  // Numeric fields are parsed; a letter such as the state 'Z' comes back as its character code, so
  // callers compare with 'Z'.
  return field == "" ? -9999 : (std::isdigit(static_cast<unsigned char>(field[0])) || field[0] == '-' ? std::stol(field) : field[0]);
}

// Polls every 10 ms until the limit and checks once more after the deadline, so a condition that
// became true during the last sleep still counts.
bool WaitUntil(const std::function<bool()>& condition, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (condition()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return condition();
}

// The script is one argument to sh -c, so $$ inside it is the pid of the handle's process.
TProcessStartInfo Shell(const std::string& script) {
  TProcessStartInfo info;
  info.Program = "/bin/sh";
  info.Arguments = {"-c", script};
  return info;
}

// Each test gets its own fresh temporary folder, removed with its contents afterwards.
class ProcessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "mv-process-XXXXXX").string();
    // mkdtemp replaces the trailing XXXXXX in the buffer in place and returns that same buffer.
    FDir = mkdtemp(pattern.data());
  }
  void TearDown() override { fs::remove_all(FDir); }
  std::string FDir;
};

}  // namespace

// "kill -TERM $$" makes the shell signal itself, so the status is Signaled with ExitCode left 0
// and Exited false.
TEST_F(ProcessTest, ExitCodeAndSignal) {
  struct TCase {
    const char* script;
    bool exited;
    int code;
    int signal;
  };
  const TCase cases[] = {
      {"exit 0", true, 0, 0},
      {"exit 3", true, 3, 0},
      {"kill -TERM $$", false, 0, SIGTERM},
      {"kill -KILL $$", false, 0, SIGKILL},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.script);
    TProcessHandle process;
    ASSERT_TRUE(StartProcess(Shell(c.script), process)) << GetLastError();
    EXPECT_TRUE(process.IsChild());
    ASSERT_EQ(process.Wait(10000), wrEnded);
    EXPECT_TRUE(process.Status().Known);
    EXPECT_EQ(process.Status().Exited, c.exited);
    EXPECT_EQ(process.Status().ExitCode, c.code);
    // Each case ends in exactly one way, so Signaled is the opposite of Exited.
    EXPECT_EQ(process.Status().Signaled, !c.exited);
    EXPECT_EQ(process.Status().Signal, c.signal);
    // After reaping, a second Wait must answer from the remembered state even though the pid is
    // gone.
    EXPECT_EQ(process.Wait(0), wrEnded) << "stays ended";
  }
}

// exec makes the handle's pid the sleep itself, so the signals reach sleep directly.
TEST_F(ProcessTest, WaitTimesOutAndTerminateEnds) {
  TProcessHandle process;
  ASSERT_TRUE(StartProcess(Shell("exec sleep 30"), process));
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(process.Wait(200), wrTimeout);
  // 190 ms rather than 200 leaves slack for clock granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 190ms);
  EXPECT_TRUE(process.IsRunning());
  EXPECT_TRUE(ProcessExists(process.Pid()));

  // sleep ends on the first SIGTERM well within the 5000 ms grace, so the recorded signal is
  // SIGTERM, not SIGKILL.
  ASSERT_TRUE(process.Terminate(5000));
  EXPECT_TRUE(process.Status().Signaled);
  EXPECT_EQ(process.Status().Signal, SIGTERM) << "a cooperative process ends on SIGTERM";
  // Terminate reaps, so not even a zombie remains for ProcessExists to see.
  EXPECT_FALSE(ProcessExists(process.Pid())) << "reaped";

  // One that ignores SIGTERM gets SIGKILL after the grace time.
  TProcessHandle stubborn;
  std::string ready = FDir + "/ready";
  // The ready file is touched only after the trap is installed, so Terminate cannot reach the
  // shell before it ignores SIGTERM.
  ASSERT_TRUE(StartProcess(Shell("trap '' TERM; touch " + ready + "; while :; do sleep 1; done"), stubborn));
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(ready); }));
  // SIGTERM is ignored, so after the 300 ms grace SIGKILL ends it.
  ASSERT_TRUE(stubborn.Terminate(300));
  EXPECT_EQ(stubborn.Status().Signal, SIGKILL);
}

TEST_F(ProcessTest, WorkingFolderEnvironmentAndPathLookup) {
  TProcessStartInfo info = Shell("pwd > out.txt; printf '%s|%s' \"$MV_ONE\" \"$MV_TWO\" > env.txt");
  // A bare name is searched in PATH; the arguments stay "-c" and the script.
  info.Program = "sh";  // found in PATH
  info.WorkingFolder = FDir;
  info.Environment = {{"MV_ONE", "first value"}, {"MV_TWO", ""}};
  TProcessHandle process;
  ASSERT_TRUE(StartProcess(info, process)) << GetLastError();
  ASSERT_EQ(process.Wait(10000), wrEnded);
  EXPECT_EQ(process.Status().ExitCode, 0);
  // The expectation is canonicalised so the comparison holds when the temporary folder lies under
  // a symbolic link.
  EXPECT_EQ(ReadFile(FDir + "/out.txt"), fs::canonical(FDir).string() + "\n");
  // MV_TWO is set but empty, so nothing follows the bar.
  EXPECT_EQ(ReadFile(FDir + "/env.txt"), "first value|");
}

TEST_F(ProcessTest, HiddenOutputGoesToNullOrLogFile) {
  TProcessStartInfo hidden = Shell("exec sleep 30");
  hidden.Hidden = true;
  TProcessHandle process;
  ASSERT_TRUE(StartProcess(hidden, process));
  // Without a LogFile, all three standard descriptors of a hidden program point to /dev/null, as
  // /proc/<pid>/fd shows.
  for (int fd : {0, 1, 2}) {
    std::string link = "/proc/" + std::to_string(process.Pid()) + "/fd/" + std::to_string(fd);
    EXPECT_EQ(fs::read_symlink(link), "/dev/null") << "fd " << fd;
  }
  // With the default grace of 0, SIGKILL is sent at once.
  process.Terminate();

  std::string log = FDir + "/daemon.log";
  TProcessStartInfo logged = Shell("echo out; echo err >&2");
  logged.Hidden = true;
  logged.LogFile = log;
  // Two runs into the same log show append mode: both streams twice, in order, with nothing
  // truncated.
  for (int run = 0; run < 2; ++run) {
    ASSERT_TRUE(StartProcess(logged, process));
    ASSERT_EQ(process.Wait(10000), wrEnded);
  }
  EXPECT_EQ(ReadFile(log), "out\nerr\nout\nerr\n") << "appended, both streams";
}

TEST_F(ProcessTest, StartFailures) {
  std::string plain = FDir + "/not-executable";
  // The file has a shebang but mode 0644, so the exec fails with ERROR_ACCESS_DENIED.
  std::ofstream(plain) << "#!/bin/sh\n";
  chmod(plain.c_str(), 0644);
  struct TCase {
    const char* label;
    std::string program;
    std::string folder;
    std::string logFile;
    long error;
  };
  const TCase cases[] = {
      {"empty program", "", "", "", ERROR_INVALID_PARAMETER},
      {"missing program", FDir + "/missing", "", "", ERROR_FILE_NOT_FOUND},
      {"not in PATH", "mv-no-such-program", "", "", ERROR_FILE_NOT_FOUND},
      {"not executable", plain, "", "", ERROR_ACCESS_DENIED},
      {"missing working folder", "/bin/true", FDir + "/nowhere", "", ERROR_PATH_NOT_FOUND},
      {"log file in missing folder", "/bin/true", "", FDir + "/no/log.txt", ERROR_FILE_NOT_FOUND},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.label);
    TProcessStartInfo info;
    info.Program = c.program;
    info.WorkingFolder = c.folder;
    // LogFile is used only for hidden programs, so Hidden is set just for the log-file case.
    info.Hidden = !c.logFile.empty();
    info.LogFile = c.logFile;
    TProcessHandle process;
    // The last error is cleared first so a stale code cannot satisfy the expectation.
    SetLastError(ERROR_SUCCESS);
    EXPECT_FALSE(StartProcess(info, process));
    EXPECT_FALSE(process);
    EXPECT_EQ(GetLastError(), c.error);
  }
  // A default-constructed handle is empty: Wait fails with ERROR_INVALID_HANDLE and Terminate
  // answers false.
  TProcessHandle empty;
  EXPECT_EQ(empty.Wait(0), wrFailed);
  EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  EXPECT_FALSE(empty.Terminate());
}

TEST_F(ProcessTest, RelativeProgramIsResolvedBeforeTheFolderChanges) {
  // "./tool" names the caller's folder's tool even when the child starts elsewhere.
  fs::create_directories(FDir + "/caller");
  fs::create_directories(FDir + "/child");
  std::ofstream(FDir + "/caller/tool") << "#!/bin/sh\necho caller > result\n";
  std::ofstream(FDir + "/child/tool") << "#!/bin/sh\necho child > result\n";
  chmod((FDir + "/caller/tool").c_str(), 0755);
  chmod((FDir + "/child/tool").c_str(), 0755);
  // The test process's own folder is changed and restored right after StartProcess, before any
  // ASSERT that could return early and leave it changed.
  fs::path saved = fs::current_path();
  fs::current_path(FDir + "/caller");
  TProcessStartInfo info;
  info.Program = "./tool";
  info.WorkingFolder = FDir + "/child";
  TProcessHandle process;
  bool started = StartProcess(info, process);
  fs::current_path(saved);
  ASSERT_TRUE(started);
  ASSERT_EQ(process.Wait(10000), wrEnded);
  // The script writes "result" in its working folder (child), yet the content "caller" shows that
  // the caller's tool ran.
  EXPECT_EQ(ReadFile(FDir + "/child/result"), "caller\n");
}

TEST_F(ProcessTest, PriorityClassesMapToNiceValues) {
  struct TCase {
    uint32_t priorityClass;
    long nice;
  };
  const TCase cases[] = {
      {BELOW_NORMAL_PRIORITY_CLASS, 5}, {IDLE_PRIORITY_CLASS, 19}, {NORMAL_PRIORITY_CLASS, 0},
      {ABOVE_NORMAL_PRIORITY_CLASS, -5}, {HIGH_PRIORITY_CLASS, -10}, {REALTIME_PRIORITY_CLASS, -20},
  };
  // A child with several threads: the class applies to every one of them.
  TProcessStartInfo info;
  info.Program = "perl";
  // Two extra threads make three tasks in /proc/<pid>/task.
  info.Arguments = {"-e", "use threads; my @t = map { threads->create(sub { sleep 30 }) } 1..2; sleep 30"};
  TProcessHandle process;
  // Falls back to a single-threaded sleep when perl or its threads are unavailable or the three
  // tasks never appear.
  bool threaded = StartProcess(info, process) &&
                  WaitUntil([&] { return fs::exists("/proc/" + std::to_string(process.Pid()) + "/task") &&
                                         std::distance(fs::directory_iterator("/proc/" + std::to_string(process.Pid()) + "/task"),
                                                       fs::directory_iterator{}) >= 3; });
  if (!threaded) {
    ASSERT_TRUE(StartProcess(Shell("exec sleep 30"), process));
  }
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.priorityClass);
    // Negative nice values need root, so those classes are skipped for other users.
    if (c.nice < 0 && geteuid() != 0) continue;
    ASSERT_TRUE(SetPriorityClass(process.Pid(), c.priorityClass)) << GetLastError();
    EXPECT_EQ(GetPriorityClass(process.Pid()), c.priorityClass);
    // Field 19 of each task's stat is its nice value; every thread must carry it, not just the
    // main one.
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(process.Pid()) + "/task")) {
      pid_t tid = std::stoi(task.path().filename().string());
      std::string stat = ReadFile(task.path().string() + "/stat");
      std::istringstream rest(stat.substr(stat.rfind(')') + 2));
      std::string field;
      for (int i = 3; i <= 19; ++i) rest >> field;
      EXPECT_EQ(std::stol(field), c.nice) << "thread " << tid;
    }
  }
  // 0x12345 is none of the six class constants, so it is rejected with ERROR_INVALID_PARAMETER.
  EXPECT_FALSE(SetPriorityClass(process.Pid(), 0x12345));
  EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
  // Terminate reaps the process, so afterwards its pid names nothing: Set fails and Get answers 0.
  process.Terminate();
  EXPECT_FALSE(SetPriorityClass(process.Pid(), NORMAL_PRIORITY_CLASS)) << "no such process";
  EXPECT_EQ(GetPriorityClass(process.Pid()), 0u);
}

TEST_F(ProcessTest, ListsProcessesByCommName) {
  // spamd is a Perl script that renames its children "spamd child": the same here.
  std::string name = "mvt" + std::to_string(getpid() % 100000);
  std::string ready = FDir + "/ready";
  TProcessStartInfo info;
  info.Program = "perl";
  // The parent forks a child that renames itself, and only then writes the ready file.
  info.Arguments = {"-e", "$0 = '" + name + "'; if (fork() == 0) { $0 = '" + name +
                              " child'; sleep 30; exit 0 } open(my $f, '>', '" + ready + "'); close $f; sleep 30"};
  TProcessHandle parent;
  ASSERT_TRUE(StartProcess(info, parent));
  // Waits for both processes under the prefix as well as the ready file, since the child's rename
  // can come after the file appears.
  ASSERT_TRUE(WaitUntil([&] { return fs::exists(ready) && FindProcessesByName(name, true).size() == 2; }));

  std::vector<TProcessEntry> exact = FindProcessesByName(name);
  ASSERT_EQ(exact.size(), 1u);
  EXPECT_EQ(exact[0].Pid, parent.Pid());
  EXPECT_EQ(exact[0].ParentPid, getpid());
  EXPECT_EQ(exact[0].Uid, geteuid());
  EXPECT_EQ(exact[0].CommandLine, name);

  std::vector<TProcessEntry> both = FindProcessesByName(name, true);
  ASSERT_EQ(both.size(), 2u);
  // The two processes are told apart by pid instead of by their sorted order.
  const TProcessEntry& child = both[0].Pid == parent.Pid() ? both[1] : both[0];
  EXPECT_EQ(child.Name, name + " child");
  EXPECT_EQ(child.ParentPid, parent.Pid());
  uid_t owner = 99999;
  ASSERT_TRUE(GetProcessOwner(child.Pid, owner));
  EXPECT_EQ(owner, geteuid());

  EXPECT_TRUE(FindProcessesByName(name + "x").empty());
  // "mv" is a prefix of the name, so an exact search must not find it.
  EXPECT_TRUE(FindProcessesByName(name.substr(0, 2)).empty()) << "exact match is not a prefix match";

  // A process that is not our child can be held, terminated and waited for.
  TProcessHandle other = OpenProcess(child.Pid);
  ASSERT_TRUE(other);
  EXPECT_FALSE(other.IsChild());
  EXPECT_TRUE(other.IsRunning());
  EXPECT_TRUE(other.Terminate(2000));
  EXPECT_EQ(other.Wait(0), wrEnded);
  // Not our child, so only the end is known, not how it ended.
  EXPECT_FALSE(other.Status().Known);

  EXPECT_TRUE(TerminateProcessById(parent.Pid(), 2000));
  // The handle still sees its child end and reaps it.
  EXPECT_EQ(parent.Wait(1000), wrEnded);
  EXPECT_TRUE(FindProcessesByName(name, true).empty());
}

TEST_F(ProcessTest, ChildrenAreReaped) {
  auto isGone = [](pid_t pid) { return !fs::exists("/proc/" + std::to_string(pid)); };
  // Field 3 is the state letter; 'Z' marks an ended process its parent has not reaped.
  auto isZombie = [](pid_t pid) { return StatField(pid, 3) == 'Z'; };

  // Dropped after it ended: the destructor reaps.
  pid_t ended = 0;
  {
    TProcessHandle process;
    ASSERT_TRUE(StartProcess(Shell("exit 0"), process));
    ended = process.Pid();
    // Waiting for the zombie ensures the destructor sees a child that has already ended.
    ASSERT_TRUE(WaitUntil([&] { return isZombie(ended); }));
  }
  EXPECT_TRUE(isGone(ended));

  // Dropped while running: reaped once it has ended.
  pid_t running = 0;
  {
    TProcessHandle process;
    // sleep 0.3 outlives the handle's scope, so the child is dropped while running.
    ASSERT_TRUE(StartProcess(Shell("exec sleep 0.3"), process));
    running = process.Pid();
  }
  ASSERT_TRUE(WaitUntil([&] { return isZombie(running) || isGone(running); }));
  // The explicit reap removes the remembered child once it is a zombie.
  ReapDetachedChildren();
  EXPECT_TRUE(isGone(running));

  // 0 and -1 are never single processes, and a reaped pid no longer exists, so each lookup by pid
  // fails.
  EXPECT_FALSE(ProcessExists(0));
  EXPECT_FALSE(ProcessExists(-1));
  EXPECT_FALSE(ProcessExists(running));
  EXPECT_FALSE(OpenProcess(running));
  uid_t owner;
  EXPECT_FALSE(GetProcessOwner(running, owner));
}

TEST_F(ProcessTest, NewProcessGroup) {
  for (bool own : {false, true}) {
    TProcessStartInfo info = Shell("exec sleep 30");
    info.NewProcessGroup = own;
    TProcessHandle process;
    ASSERT_TRUE(StartProcess(info, process));
    // Field 5 is the process group: the child's own pid with NewProcessGroup, otherwise the test's
    // group.
    long group = StatField(process.Pid(), 5);
    if (own)
      EXPECT_EQ(group, process.Pid());
    else
      EXPECT_EQ(group, getpgrp());
    process.Terminate();
  }
}

TEST_F(ProcessTest, RunAsAnotherUser) {
  if (geteuid() != 0) GTEST_SKIP() << "changing the user needs root";
  uid_t nobody = 0;
  gid_t nogroup = 0;
  ASSERT_TRUE(LookupUserId("nobody", nobody, &nogroup));
  std::string log = FDir + "/id.txt";
  TProcessStartInfo info = Shell("id -u; id -g; id -G; echo \"$HOME\"; echo \"$USER\"");
  info.RunAsUser = "nobody";
  info.Hidden = true;
  // The log is opened before the user switch, so nobody can write it even without rights to the
  // temporary folder.
  info.LogFile = log;  // opened by us, written by the child
  TProcessHandle process;
  ASSERT_TRUE(StartProcess(info, process)) << GetLastError();
  ASSERT_EQ(process.Wait(10000), wrEnded);
  EXPECT_EQ(process.Status().ExitCode, 0);
  // id -G is expected to list only nobody's primary group.
  std::string expectedGroups = std::to_string(nogroup);
  EXPECT_EQ(ReadFile(log), std::to_string(nobody) + "\n" + std::to_string(nogroup) + "\n" + expectedGroups + "\n" +
                               GetHomeFolderOfUser("nobody") + "\nnobody\n");

  info.RunAsUser = "no-such-user-mv";
  // An unknown user fails before anything starts, with ERROR_NONE_MAPPED.
  EXPECT_FALSE(StartProcess(info, process));
  EXPECT_EQ(GetLastError(), ERROR_NONE_MAPPED);

  // The child's own failure (here: a folder it may not enter) comes back as the result.
  std::string closed = FDir + "/closed";
  fs::create_directory(closed);
  // Mode 0700 shuts nobody out, so the child's folder change fails after the switch and returns as
  // ERROR_ACCESS_DENIED.
  chmod(closed.c_str(), 0700);
  info.RunAsUser = "nobody";
  info.WorkingFolder = closed;
  EXPECT_FALSE(StartProcess(info, process));
  EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
}

TEST(ProcessCommandLine, SplitsLikeAShell) {
  struct TCase {
    const char* line;
    std::vector<std::string> args;
  };
  // Quotes join runs inside one word, "" alone gives an empty argument, an unclosed quote runs to
  // the end, and a backslash before a blank does not join the words.
  const TCase cases[] = {
      {"", {}},
      {"   ", {}},
      {"-d -x  --local", {"-d", "-x", "--local"}},
      {"\t-p 783\t", {"-p", "783"}},
      {"--siteconfigpath=\"C:\\Program Files\\SA\\etc\" -l", {"--siteconfigpath=C:\\Program Files\\SA\\etc", "-l"}},
      {"\"\" x", {"", "x"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"a\\\"b", {"a\"b"}},
      {"\"unclosed quote", {"unclosed quote"}},
      {"c:\\dir\\ sub", {"c:\\dir\\", "sub"}},
  };
  for (const TCase& c : cases) EXPECT_EQ(SplitCommandLine(c.line), c.args) << c.line;
}

TEST(ProcessDescriptions, ExitStatusAndWorkingFolder) {
  struct TCase {
    const char* script;
    const char* description;
  };
  const TCase cases[] = {{"exit 0", " exited with status 0"},
                         {"exit 3", " exited with status 3"},
                         {"kill -9 $$", " killed by signal 9 (SIGKILL)"},
                         {"kill -TERM $$", " killed by signal 15 (SIGTERM)"}};
  for (const TCase& c : cases) {
    TProcessHandle process;
    ASSERT_TRUE(StartProcess(Shell(c.script), process));
    const pid_t pid = process.Pid();
    ASSERT_EQ(process.Wait(10000), wrEnded);
    EXPECT_EQ(DescribeExit(pid, process.Status()), "pid " + std::to_string(pid) + c.description) << c.script;
  }
  // A default TExitStatus has Known false, so only "ended" is said.
  EXPECT_EQ(DescribeExit(42, TExitStatus{}), "pid 42 ended");
  // The monitor's waitpid word gives the same description.
  EXPECT_EQ(DescribeExit(7, ExitStatusFromWait(3 << 8)), "pid 7 exited with status 3");
  EXPECT_EQ(DescribeExit(7, ExitStatusFromWait(SIGKILL)), "pid 7 killed by signal 9 (SIGKILL)");

  TProcessStartInfo info = Shell("sleep 30");
  info.WorkingFolder = "/usr";
  TProcessHandle sleeper;
  ASSERT_TRUE(StartProcess(info, sleeper));
  EXPECT_EQ(GetProcessWorkingFolder(sleeper.Pid()), "/usr");
  EXPECT_EQ(GetProcessWorkingFolder(getpid()), fs::current_path().string());
  sleeper.Terminate(0);
  // After Terminate(0) kills and reaps the sleeper, its /proc entry is gone, so the folder reads
  // as empty.
  EXPECT_EQ(GetProcessWorkingFolder(sleeper.Pid()), "");
  EXPECT_EQ(GetProcessWorkingFolder(0), "");
}

TEST(ProcessDescriptors, InheritedDescriptorsReachTheProgramAndReleaseHandsItOver) {
  for (bool sameNumber : {false, true}) {
    int pipeFds[2];
    // Opened close-on-exec, so the write end reaches the program only through
    // InheritedDescriptors.
    ASSERT_EQ(pipe2(pipeFds, O_CLOEXEC), 0);
    // The write end at its own number, or moved to 5 in the child.
    const int target = sameNumber ? pipeFds[1] : 5;
    TProcessStartInfo info = Shell("echo through >&" + std::to_string(target));
    info.InheritedDescriptors = {{pipeFds[1], target}};
    TProcessHandle process;
    ASSERT_TRUE(StartProcess(info, process)) << GetLastError();
    // Closing our write end lets read see end of file once the child's copy closes, instead of
    // blocking.
    close(pipeFds[1]);
    char buffer[64] = {};
    const ssize_t got = read(pipeFds[0], buffer, sizeof buffer - 1);
    close(pipeFds[0]);
    EXPECT_EQ(std::string(buffer, got > 0 ? static_cast<size_t>(got) : 0), "through\n") << sameNumber;
    // Released: the handle is empty and the caller reaps the child itself.
    const pid_t pid = process.Release();
    EXPECT_FALSE(process);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_EQ(DescribeExit(pid, ExitStatusFromWait(status)), "pid " + std::to_string(pid) + " exited with status 0");
  }
}

TEST(ProcessRunAs, OwnUserNeedsNoSwitch) {
  // Naming the caller's own user is allowed without root: nothing to switch.
  TProcessStartInfo info = Shell("test \"$USER\" = \"$(id -un)\"");
  info.RunAsUser = GetUserName();
  TProcessHandle process;
  ASSERT_TRUE(StartProcess(info, process)) << GetLastError();
  ASSERT_EQ(process.Wait(10000), wrEnded);
  EXPECT_EQ(process.Status().ExitCode, 0);
}
