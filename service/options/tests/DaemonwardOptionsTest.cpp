// Tests of the supervisor's settings: stored values, install switches, daemon parameters, log deletion.
#include "DaemonwardOptions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>

#include "Registry.h"
#include "TestSupport.h"

namespace fs = std::filesystem;

namespace {

// The event log is sent to FFolder/events.txt. The deletion test uses that file to prove nothing
// was reported.
class DaemonwardOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    FFolder = FHome.Path();
    FHome.Env().Set("MAILVANE_EVENTLOG_FILE", FFolder + "/events.txt");
    fs::create_directories(FFolder + "/registry");
  }
  testsupport::TTempHome FHome{"dw-options"};
  std::string FFolder;
};

TEST_F(DaemonwardOptionsTest, WritesTheNineValuesUnderTheMachineKeyAndReadsThemBack) {
  TDaemonwardOptions options;
  // The path is set explicitly because the default path follows the application title, which
  // differs for a test binary.
  options.SetRegPath("Software\\ZEM Software\\daemonward");
  EXPECT_EQ(options.RootKey(), platform::HKEY_LOCAL_MACHINE);
  options.ReadOptions();  // fresh key: the defaults stay
  EXPECT_EQ(options.spamdParameters, "--allow-tell --syslog=\"spamdLog.txt\" --max-spare=2 --max-children=10");
  EXPECT_EQ(options.LocalServiceUserPrefsCheckInterval, 10);
  options.UserProfilePath = "/home/u/.spamassassin/";
  options.LocalServiceUserPrefsCheckInterval = 2;
  options.WriteOptions();

  platform::TRegKey key;
  // The key was written as "Software" and is opened as "SOFTWARE", so the registry matches key
  // names without regard to case.
  ASSERT_EQ(platform::TRegKey::Open(platform::HKEY_LOCAL_MACHINE, "SOFTWARE\\ZEM Software\\daemonward",
                                    platform::KEY_READ, key),
            platform::ERROR_SUCCESS);
  std::vector<std::string> names;
  key.EnumValueNames(names);
  for (const char* name : {"spamdParameters", "DebugMode", "UserProfilePath", "AutoRestartService",
                           "LocalCFRestartCheckInterval", "ZEMAutoWitelistRestartCheckInterval",
                           "LocalServiceUserPrefsCheckInterval", "RelZEMAutoWitelistPath",
                           "DeleteLogOnServiceStart", "ClassName", "Tag"})
    EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
  // Eleven values: the nine options plus the base's "ClassName" and "Tag".
  EXPECT_EQ(names.size(), 11u);
  std::string text;
  key.QueryString("DeleteLogOnServiceStart", text);
  EXPECT_EQ(text, "1");
  key.QueryString("LocalCFRestartCheckInterval", text);
  // Booleans are stored as "1"/"0" and numbers as decimal text.
  EXPECT_EQ(text, "3600");

  TDaemonwardOptions again;
  again.SetRegPath("Software\\ZEM Software\\daemonward");
  again.ReadOptions();
  EXPECT_EQ(again.UserProfilePath, "/home/u/.spamassassin/");
  EXPECT_EQ(again.LocalServiceUserPrefsCheckInterval, 2);
}

TEST_F(DaemonwardOptionsTest, HandEditedValuesFollowTheStoredForm) {
  platform::TRegKey key;
  ASSERT_EQ(platform::TRegKey::Create(platform::HKEY_LOCAL_MACHINE, "Software\\ZEM Software\\dw",
                                      platform::KEY_ALL_ACCESS, key),
            platform::ERROR_SUCCESS);
  key.SetString("DebugMode", "5");
  key.SetString("LocalCFRestartCheckInterval", "abc");
  TDaemonwardOptions options;
  options.SetRegPath("Software\\ZEM Software\\dw");
  options.ReadOptions();
  // A text value "5" reads as true, while unreadable number text "abc" keeps the default 3600.
  EXPECT_TRUE(options.DebugMode);
  EXPECT_EQ(options.LocalCFRestartCheckInterval, 3600);

  key.SetDword("ZEMAutoWitelistRestartCheckInterval", 5);
  // A DWORD where text is expected makes ReadOptions raise.
  EXPECT_THROW(options.ReadOptions(), std::runtime_error);
}

TEST(DaemonwardAccountSwitches, TakesTheValuesAsTyped) {
  struct Case {
    const char* label;
    std::vector<std::string> arguments;
    const char* user;
    const char* password;
  };
  const Case cases[] = {
      {"upper-case switches", {"/install", "/USER=.\\svcaccount", "/PASS=x"}, ".\\svcaccount", "x"},
      {"value keeps its case and '='", {"/user=Dom\\Bob", "/pass=a=B c"}, "Dom\\Bob", "a=B c"},
      {"later switch wins", {"/user=a", "/user=b"}, "b", ""},
      {"no switches", {"/install", "/silent"}, "", ""},
      {"prefix only", {"/username=x", "user=y"}, "", ""},
  };
  for (const Case& c : cases) {
    TDaemonwardOptions options;
    options.ParseAccountSwitches(c.arguments);
    EXPECT_EQ(options.UserName, c.user) << c.label;
    EXPECT_EQ(options.Password, c.password) << c.label;
  }
}

TEST(DaemonwardParameters, NormaliseAllowsTellAndWatchesMaxSpare) {
  struct Case {
    const char* parameters;
    const char* expected;
    bool deleteLog;
  };
  const Case cases[] = {
      {"-l --max-spare=3", "-l --max-spare=3", true},
      {"--max-children=5", "--max-children=5 --allow-tell", false},
      {"--ALLOW-TELL --max-spare 2", "--ALLOW-TELL --max-spare 2", true},
      {"-lx --max-spare=2", "-lx --max-spare=2 --allow-tell", true},
      {"--max-spare-x=1", "--max-spare-x=1 --allow-tell", false},
  };
  for (const Case& c : cases) {
    TDaemonwardOptions options;
    options.spamdParameters = c.parameters;
    options.NormaliseParameters();
    EXPECT_EQ(options.spamdParameters, c.expected) << c.parameters;
    EXPECT_EQ(options.DeleteLogOnServiceStart, c.deleteLog) << c.parameters;
  }
}

TEST(DaemonwardParameters, AddsTheProfileFolderAndAccountUnlessGiven) {
  struct Case {
    const char* parameters;
    const char* account;
    const char* expected;
  };
  const Case cases[] = {
      {"--allow-tell", "nobody", "--allow-tell -u nobody -x --virtual-config-dir=/p/.spamassassin"},
      {"-u bob --allow-tell", "nobody", "-u bob --allow-tell -x --virtual-config-dir=/p/.spamassassin"},
      {"--username=bob -x", "", "--username=bob -x --virtual-config-dir=/p/.spamassassin"},
      {"--virtual-config-dir=/q", "nobody", "--virtual-config-dir=/q"},
      {"--allow-tell", "", "--allow-tell"},
  };
  for (const Case& c : cases) {
    TDaemonwardOptions options;
    options.spamdParameters = c.parameters;
    // The trailing slash of the folder is dropped in every expected result.
    options.AddDaemonProfileParameters("/p/.spamassassin/", c.account);
    EXPECT_EQ(options.spamdParameters, c.expected) << c.parameters;
  }
  TDaemonwardOptions blanks;
  blanks.spamdParameters = "-u a";
  blanks.AddDaemonProfileParameters("/my home/.spamassassin/", "");
  // The blank in the folder makes QuoteArgument wrap it in quotes. The slash is stripped before
  // quoting.
  EXPECT_EQ(blanks.spamdParameters, "-u a -x --virtual-config-dir=\"/my home/.spamassassin\"");
}

TEST(DaemonwardParameters, FindsTheDaemonLogFile) {
  struct Case {
    const char* parameters;
    const char* file;
  };
  const Case cases[] = {
      {"--allow-tell --syslog=\"spamdLog.txt\" --max-spare=2", "spamdLog.txt"},
      {"--syslog spamd.log --max-spare=2", "spamd.log"},
      {"-s /var/log/x.log", "/var/log/x.log"},
      {"--syslog=\"my log.txt\" -l", "my"},
      {"--allow-tell", ""},
  };
  for (const Case& c : cases) {
    TDaemonwardOptions options;
    options.spamdParameters = c.parameters;
    EXPECT_EQ(options.DaemonLogFileName(), c.file) << c.parameters;
  }
}

TEST_F(DaemonwardOptionsTest, DeletesTheDaemonLogInTheSpamAssassinFolder) {
  const std::string folder = FFolder + "/sa/";
  fs::create_directories(folder);
  std::ofstream(folder + "spamdLog.txt") << "old run";
  std::ofstream(folder + "other.txt") << "keep";
  TDaemonwardOptions options;
  // The default parameters name "spamdLog.txt". It is not in the current folder, so it is found
  // inside `folder`, and "other.txt" must survive.
  options.DeleteDaemonLog(folder);
  EXPECT_FALSE(fs::exists(folder + "spamdLog.txt"));
  EXPECT_TRUE(fs::exists(folder + "other.txt"));

  options.spamdParameters = "--allow-tell";  // no log option: nothing to delete, nothing logged
  // Without a log option the name is empty and the method returns at once. The absent events.txt
  // shows nothing was written to the event log by either call.
  options.DeleteDaemonLog(folder);
  EXPECT_TRUE(fs::exists(folder + "other.txt"));
  EXPECT_FALSE(fs::exists(FFolder + "/events.txt"));
}

}  // namespace
