// Tests of the add-in's service control and user_prefs copy, against the service stand-in with a real service program.
#include "DaemonControl.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include <gtest/gtest.h>

#include "Registry.h"
#include "Services.h"
#include "TestSupport.h"
#include "ZemUtils.h"

namespace fs = std::filesystem;

namespace {

using testsupport::ReadFileText;
using testsupport::WriteFileText;

const char* kProfileValue = "SOFTWARE\\ZEM Software\\daemonward\\UserProfilePath";

// A private home per test, with the registry, machine root and service run
// folder inside it.
class DaemonControlTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(FDir + "/registry"); }
  void TearDown() override {
    platform::TSCManager manager;
    platform::TServiceHandle service;
    if (platform::OpenSCManager("", platform::SC_MANAGER_ALL_ACCESS, manager) == platform::ERROR_SUCCESS &&
        platform::OpenService(manager, kDaemonwardServiceName, platform::SERVICE_ALL_ACCESS, service) ==
            platform::ERROR_SUCCESS) {
      platform::TServiceStatus status;
      platform::ControlService(service, platform::SERVICE_CONTROL_STOP, status);
      platform::WaitForServiceState(service, platform::SERVICE_STOPPED, 10000);
    }
  }

  // Installs the test service program as DaemonwardControl, from `program`
  // (default: the test service where the build put it).
  platform::TServiceHandle Install(const std::string& program = TEST_SERVICE_PATH) {
    platform::TSCManager manager;
    EXPECT_EQ(platform::OpenSCManager("", platform::SC_MANAGER_ALL_ACCESS, manager), platform::ERROR_SUCCESS);
    platform::TServiceCreateInfo info;
    info.Name = std::string(kDaemonwardServiceName);
    info.BinaryPathName = "\"" + program + "\" --name DaemonwardControl --log \"" + FDir + "/service.log\"";
    platform::TServiceHandle service;
    EXPECT_EQ(platform::CreateService(manager, info, service), platform::ERROR_SUCCESS);
    return service;
  }

  uint32_t State() { return QueryServiceState("", kDaemonwardServiceName); }

  testsupport::TTempHome FHome{"mailvane-daemonctl"};
  const std::string FDir = FHome.Path();
};

}  // namespace

TEST_F(DaemonControlTest, MissingServiceShowsTheErrorNamingTheProduct) {
  EXPECT_EQ(State(), 0u);
  platform::TRecordingUserInterface ui;
  EXPECT_FALSE(CheckForService("localhost", true, " Mailvane ", &ui));
  ASSERT_EQ(ui.Messages().size(), 1u);
  EXPECT_EQ(ui.Messages()[0].Text, "Error: SpamAssassin service not available.\r\nPlease reinstall  Mailvane ");
  EXPECT_EQ(ui.Messages()[0].Flags, platform::MB_OK | platform::MB_ICONERROR);

  EXPECT_FALSE(CheckForService("localhost", false, " Mailvane ", &ui));
  EXPECT_EQ(ui.Messages().size(), 1u) << "no message unless asked for";
}

TEST_F(DaemonControlTest, CheckForServiceInEveryState) {
  auto service = Install();
  platform::TRecordingUserInterface ui;

  // Stopped: a start request is sent and accepted; the answer comes at once.
  EXPECT_EQ(State(), platform::SERVICE_STOPPED);
  EXPECT_TRUE(CheckForService("localhost", true, " Mailvane ", &ui));
  EXPECT_NE(State(), platform::SERVICE_STOPPED);
  ASSERT_EQ(platform::WaitForServiceState(service, platform::SERVICE_RUNNING, 10000), platform::ERROR_SUCCESS);

  // Running: true, and nothing is sent (a second start would be refused).
  EXPECT_TRUE(CheckForService("", true, " Mailvane ", &ui));
  EXPECT_EQ(State(), platform::SERVICE_RUNNING);

  // Paused: the start request is refused, so the answer is false.
  platform::TServiceStatus status;
  ASSERT_EQ(platform::ControlService(service, platform::SERVICE_CONTROL_PAUSE, status), platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::WaitForServiceState(service, platform::SERVICE_PAUSED, 10000), platform::ERROR_SUCCESS);
  EXPECT_FALSE(CheckForService("localhost", true, " Mailvane ", &ui));
  EXPECT_EQ(State(), platform::SERVICE_PAUSED);
  EXPECT_TRUE(ui.Messages().empty());

  // Stop on request.
  ASSERT_EQ(platform::ControlService(service, platform::SERVICE_CONTROL_CONTINUE, status), platform::ERROR_SUCCESS);
  ASSERT_EQ(platform::WaitForServiceState(service, platform::SERVICE_RUNNING, 10000), platform::ERROR_SUCCESS);
  EXPECT_TRUE(StopDaemonService("localhost"));
  EXPECT_EQ(platform::WaitForServiceState(service, platform::SERVICE_STOPPED, 10000), platform::ERROR_SUCCESS);
  EXPECT_FALSE(StopDaemonService("localhost")) << "a stopped service cannot take a stop";
}

TEST_F(DaemonControlTest, OtherMachinesAreAddressedAndNotAvailable) {
  Install();
  platform::TRecordingUserInterface ui;
  EXPECT_EQ(QueryServiceState("mailhost", kDaemonwardServiceName), 0u);
  EXPECT_FALSE(CheckForService("mailhost", true, " Mailvane ", &ui));
  EXPECT_EQ(ui.Messages().size(), 1u);
  EXPECT_FALSE(StartServiceByName("mailhost", kDaemonwardServiceName));
  EXPECT_FALSE(StopDaemonService("mailhost"));
  EXPECT_EQ(GetServiceBinaryPath(kDaemonwardServiceName, "mailhost"), "");
  EXPECT_EQ(State(), platform::SERVICE_STOPPED) << "the local service was not touched";
}

TEST_F(DaemonControlTest, BinaryPathAndDaemonVersion) {
  EXPECT_EQ(GetServiceBinaryPath(kDaemonwardServiceName, ""), "");
  EXPECT_EQ(GetSpamdVersion(""), "");

  // The service program in a folder with a blank, as installations have.
  const std::string folder = FDir + "/Program Files/Daemonward";
  fs::create_directories(folder);
  const std::string program = folder + "/daemonward";
  fs::copy_file(TEST_SERVICE_PATH, program);
  Install(program);
  EXPECT_EQ(GetServiceBinaryPath(kDaemonwardServiceName, ""), program);

  // No spamd beside it: the daemon on the PATH, as Debian installs it.
  FILE* pipe = popen("spamd --version", "r");
  ASSERT_NE(pipe, nullptr);
  char line[256] = {};
  ASSERT_NE(fgets(line, sizeof line, pipe), nullptr);
  pclose(pipe);
  const std::string installed = RegExGetMatch("version\\s+([\\d.]+)", line, 1);
  ASSERT_FALSE(installed.empty()) << line;
  EXPECT_EQ(GetSpamdVersion(""), installed);

  // A spamd in the SpamAssassin subfolder, then one beside the program, wins.
  struct {
    std::string Path;
    std::string Version;
  } cases[] = {{folder + "/SpamAssassin/spamd", "3.4.6"}, {folder + "/spamd", "9.8.7"}};
  for (const auto& c : cases) {
    WriteFileText(c.Path, "#!/bin/sh\necho \"SpamAssassin Server version " + c.Version + "\"\n");
    ::chmod(c.Path.c_str(), 0755);
    EXPECT_EQ(GetSpamdVersion(""), c.Version) << c.Path;
  }
}

TEST_F(DaemonControlTest, NoPublishedProfileCopiesNothing) {
  const std::string source = FDir + "/home/.spamassassin/user_prefs";
  WriteFileText(source, "required_score 5\n");
  const fs::path before = fs::current_path();
  fs::current_path(FDir);
  EXPECT_FALSE(ReplaceSpamDLocalCF(source));
  EXPECT_FALSE(fs::exists(FDir + "/user_prefs")) << "nothing may land in the current folder";
  fs::current_path(before);
}

TEST_F(DaemonControlTest, CopyKeepsTheFirstFileOnceAndFollowsEveryChange) {
  const std::string profile = FDir + "/daemon-profile/.spamassassin/";
  ASSERT_TRUE(WriteRegistryString(kProfileValue, profile, platform::HKEY_LOCAL_MACHINE));
  const std::string target = profile + "user_prefs";
  const std::string backup = target + ".org";
  WriteFileText(target, "# the daemon's own file\n");
  const std::string source = FDir + "/home/.spamassassin/user_prefs";

  // Each step: what the user's file holds; the daemon's copy must follow it,
  // even when the size and the time stay the same (threshold 5 -> 6 within a second).
  for (const char* text : {"required_score 5\n", "required_score 6\n", "required_score 6\nwhitelist_from a@b.c\n",
                           "required_score 7\n"}) {
    WriteFileText(source, text);
    ASSERT_TRUE(ReplaceSpamDLocalCF(source)) << text;
    EXPECT_EQ(ReadFileText(target), text);
    EXPECT_EQ(ReadFileText(backup), "# the daemon's own file\n");
  }
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::others_read, fs::perms::others_read)
      << "the daemon's account must be able to read it";

  // A missing source leaves the daemon's copy alone.
  fs::remove(source);
  EXPECT_FALSE(ReplaceSpamDLocalCF(source));
  EXPECT_EQ(ReadFileText(target), "required_score 7\n");
}

TEST_F(DaemonControlTest, ProfileWithoutFileGetsTheCopyAndNoBackup) {
  const std::string profile = FDir + "/daemon-profile/.spamassassin";  // published without a trailing slash
  fs::create_directories(profile);
  ASSERT_TRUE(WriteRegistryString(kProfileValue, profile, platform::HKEY_LOCAL_MACHINE));
  const std::string source = FDir + "/home/.spamassassin/user_prefs";
  WriteFileText(source, "required_score 5\n");
  ASSERT_TRUE(ReplaceSpamDLocalCF(source));
  EXPECT_EQ(ReadFileText(profile + "/user_prefs"), "required_score 5\n");
  EXPECT_FALSE(fs::exists(profile + "/user_prefs.org"));
  // The next call finds no backup but a copy of ours: that becomes the backup once.
  WriteFileText(source, "required_score 6\n");
  ASSERT_TRUE(ReplaceSpamDLocalCF(source));
  EXPECT_EQ(ReadFileText(profile + "/user_prefs"), "required_score 6\n");
  EXPECT_EQ(ReadFileText(profile + "/user_prefs.org"), "required_score 5\n");
}

TEST_F(DaemonControlTest, ProfileThatIsTheUsersOwnFolderIsLeftAlone) {
  const std::string profile = FDir + "/.spamassassin/";
  ASSERT_TRUE(WriteRegistryString(kProfileValue, profile, platform::HKEY_LOCAL_MACHINE));
  WriteFileText(profile + "user_prefs", "required_score 5\n");
  EXPECT_TRUE(ReplaceSpamDLocalCF(profile + "user_prefs"));
  EXPECT_EQ(ReadFileText(profile + "user_prefs"), "required_score 5\n");
  EXPECT_FALSE(fs::exists(profile + "user_prefs.org"));
}
