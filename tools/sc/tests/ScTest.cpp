// Tests of mailvane-sc: a real service created, started, controlled and removed through the tool.
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Services.h"
#include "TestSupport.h"

using namespace platform;
namespace fs = std::filesystem;

namespace {

// Exit stays -1 when the pipe cannot be made or the child does not exit normally, so it never
// equals an expected 0 or 1.
struct TResult {
  int Exit = -1;
  std::string Out;
};

// Runs the tool with `args` (no shell) and collects its standard output.
TResult Sc(const std::vector<std::string>& args) {
  // On pipe failure the default result (Exit -1, empty output) comes back and nothing is run.
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) return {};
  // In the child, standard output is moved onto the pipe's write end and both original descriptors
  // are closed, so fd 1 is the child's only write end.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(pipeFds[1], 1);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    // execv needs argv[0], then the arguments, then a null terminator; the strings of `args` stay
    // alive until execv replaces the process.
    std::vector<char*> argv = {const_cast<char*>(SC_PATH)};
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(SC_PATH, argv.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  TResult r;
  // The parent closed its write end just before, so read returns 0 once the child's fd 1 is
  // closed.
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0) r.Out.append(buffer, n);
  ::close(pipeFds[0]);
  // waitpid comes after the pipe is drained, so a child writing more than the pipe holds is not
  // left blocked.
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Only a normal exit gives a code; death by a signal gives -1.
  r.Exit = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The tool and the service run inside a temporary home: its registry, its
// service run folder and its event log.
class ScTest : public ::testing::Test {
 protected:
  // Stops the service whatever state it is in (the result is ignored), then waits up to 150 × 20
  // ms = 3 s for its socket file to go; if it never goes, the test ends without failing.
  void TearDown() override {
    Sc({"stop", "ScSvc"});
    for (int i = 0; i < 150 && fs::exists(FRoot + "/run/scsvc.sock"); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // FHome is declared before FRoot, and members are initialised in declaration order, so FRoot can
  // read its path.
  testsupport::TTempHome FHome{"mvsc"};
  const std::string FRoot = FHome.Path();
};

// Polls `query` until the output shows the state.
bool WaitForState(const char* stateText) {
  // At most 250 polls, 20 ms apart, for about 5 s plus the time of each query; the state is
  // matched as a substring of the whole output.
  for (int i = 0; i < 250; ++i) {
    if (Sc({"query", "ScSvc"}).Out.find(stateText) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The steps run in order, and each depends on the state left by the ones before it: the service
// must exist before it is configured and run before it is paused.
TEST_F(ScTest, ManagesAServiceFromCreateToDelete) {
  // The path is quoted, and qc must echo this exact string, quotes included.
  const std::string bin = std::string("\"") + TEST_SERVICE_PATH + "\" --name ScSvc";
  struct {
    std::vector<std::string> args;
    int exit;
    std::vector<std::string> expect;  // substrings of the output
    const char* waitFor;              // state to wait for afterwards, or null
  } steps[] = {
      {{"query", "ScSvc"}, 1, {"[SC] OpenService FAILED 1060:", "does not exist"}, nullptr},
      {{"create", "ScSvc", "binPath=", bin, "start=", "demand", "DisplayName=", "Sc test service"},
       0, {"[SC] CreateService SUCCESS"}, nullptr},
      {{"create", "ScSvc", "binPath=", bin}, 1, {"FAILED 1073:"}, nullptr},
      {{"qc", "ScSvc"}, 0,
       {"START_TYPE         : 3   DEMAND_START", "BINARY_PATH_NAME   : " + bin,
        "DISPLAY_NAME       : Sc test service", "SERVICE_START_NAME : LocalSystem"}, nullptr},
      {{"description", "ScSvc", "Filters", "spam"}, 0, {"[SC] ChangeServiceConfig2 SUCCESS"}, nullptr},
      {{"failure", "ScSvc", "reset=", "86400", "actions=", "restart/10000/none/0"}, 0,
       {"[SC] ChangeServiceConfig2 SUCCESS"}, nullptr},
      {{"qfailure", "ScSvc"}, 0,
       {"RESET_PERIOD (in seconds)    : 86400", "RESTART -- Delay = 10000 milliseconds.",
        "NONE -- Delay = 0 milliseconds."}, nullptr},
      {{"failure", "ScSvc", "actions=", "explode/5"}, 1, {}, nullptr},
      {{"stop", "ScSvc"}, 1, {"[SC] ControlService FAILED 1062:"}, nullptr},
      {{"start", "ScSvc"}, 0, {"SERVICE_NAME: ScSvc"}, "RUNNING"},
      {{"start", "ScSvc"}, 1, {"[SC] StartService FAILED 1056:"}, nullptr},
      {{"query", "ScSvc"}, 0, {"STATE              : 4   RUNNING", "(STOPPABLE, PAUSABLE"}, nullptr},
      {{"pause", "ScSvc"}, 0, {"PAUSE_PENDING"}, "PAUSED"},
      {{"continue", "ScSvc"}, 0, {"CONTINUE_PENDING"}, "RUNNING"},
      {{"stop", "ScSvc"}, 0, {"STOP_PENDING"}, "STOPPED"},
      {{"\\\\otherhost", "query", "ScSvc"}, 1, {"[SC] OpenSCManager FAILED 1722:"}, nullptr},
      {{"\\\\localhost", "query", "ScSvc"}, 0, {"STATE              : 1   STOPPED"}, nullptr},
      {{"delete", "ScSvc"}, 0, {"[SC] DeleteService SUCCESS"}, nullptr},
      {{"qc", "ScSvc"}, 1, {"FAILED 1060:"}, nullptr},
      {{"frobnicate"}, 1, {}, nullptr},
  };
  for (const auto& step : steps) {
    std::string label;
    for (const auto& a : step.args) label += a + " ";
    TResult r = Sc(step.args);
    // EXPECT rather than ASSERT, so a failing step still lets the later steps run and report.
    EXPECT_EQ(r.Exit, step.exit) << label << "\n" << r.Out;
    for (const auto& want : step.expect) {
      EXPECT_NE(r.Out.find(want), std::string::npos) << label << "wants: " << want << "\n" << r.Out;
    }
    // The waiting starts only after the step's output was checked, which shows the pending state;
    // the final state is then read through query.
    if (step.waitFor) {
      EXPECT_TRUE(WaitForState(step.waitFor)) << label;
    }
  }
}

// The words after the name are joined with single spaces into one description, read back through
// the service API rather than the tool's output; /bin/true is never started.
TEST_F(ScTest, DescriptionIsStoredForTheService) {
  ASSERT_EQ(Sc({"create", "ScSvc", "binPath=", "/bin/true"}).Exit, 0);
  ASSERT_EQ(Sc({"description", "ScSvc", "Keeps", "spamd", "running"}).Exit, 0);
  TSCManager manager;
  TServiceHandle h;
  ASSERT_EQ(OpenSCManager("", SC_MANAGER_CONNECT, manager), ERROR_SUCCESS);
  ASSERT_EQ(OpenService(manager, "ScSvc", SERVICE_QUERY_CONFIG, h), ERROR_SUCCESS);
  TServiceConfig config;
  ASSERT_EQ(QueryServiceConfig(h, config), ERROR_SUCCESS);
  EXPECT_EQ(config.Description, "Keeps spamd running");
  EXPECT_EQ(config.BinaryPathName, "/bin/true");
}

}  // namespace
