// Tests of the system queries: folders, language, clock, user, module paths, call stacks.
#include "System.h"

#include <dlfcn.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "TestSupport.h"

namespace fs = std::filesystem;
using namespace platform;

namespace {

using testsupport::TEnvGuard;

// Runs a shell command through popen and returns all of its standard output. If popen fails, the
// result is an empty string, and the comparison against it then only matches an empty value.
std::string RunCommand(const char* command) {
  std::string out;
  FILE* pipe = popen(command, "r");
  char buffer[256];
  while (pipe && fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pipe) pclose(pipe);
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace

// HOME points into a private temp tree, and the XDG and machine-root variables are cleared. Every
// default below is therefore built from that HOME, or from the root "/".
TEST(SystemFolders, FollowEnvironmentAndUserDirsFile) {
  testsupport::TTempFolder temp("mv-system");
  TEnvGuard env;
  std::string home = temp.Path() + "/home";
  env.Set("HOME", home.c_str());
  env.Set("XDG_CONFIG_HOME", nullptr);
  env.Set("XDG_DESKTOP_DIR", nullptr);
  env.Set("MAILVANE_MACHINE_ROOT", nullptr);

  EXPECT_EQ(GetSpecialFolder(CSIDL_PROFILE), home);
  EXPECT_EQ(GetSpecialFolder(CSIDL_APPDATA), home + "/.config");
  EXPECT_EQ(GetSpecialFolder(CSIDL_DESKTOP), home + "/Desktop");
  EXPECT_EQ(GetSpecialFolder(CSIDL_COMMON_APPDATA), "/var/lib/mailvane");
  EXPECT_EQ(GetSpecialFolder(CSIDL_PROGRAM_FILES_COMMON), "/opt/mailvane");
  // A kind number the code does not know gives an empty string, not a default folder.
  EXPECT_EQ(GetSpecialFolder(12345), "");

  // The user-dirs file names the desktop relative to $HOME.
  fs::create_directories(home + "/.config");
  // The desktop line uses "$HOME", which must be expanded against the HOME set above. The download
  // line before it must be skipped.
  std::ofstream(home + "/.config/user-dirs.dirs") << "# comment\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n"
                                                     "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
  EXPECT_EQ(GetDesktopFolder(), home + "/Schreibtisch");

  // The trailing slash checks that returned paths drop it: temp + "/cfg/" comes back as temp +
  // "/cfg".
  std::string config = temp.Path() + "/cfg/";
  env.Set("XDG_CONFIG_HOME", config.c_str());
  EXPECT_EQ(GetRoamingAppDataFolder(), temp.Path() + "/cfg");
  EXPECT_EQ(GetDesktopFolder(), home + "/Desktop") << "user-dirs file is read from XDG_CONFIG_HOME";
  // A set XDG_DESKTOP_DIR takes precedence over both the user-dirs file and the ~/Desktop default.
  env.Set("XDG_DESKTOP_DIR", "/elsewhere/desk");
  EXPECT_EQ(GetDesktopFolder(), "/elsewhere/desk");

  // The machine root also ends in a slash; the prefix must be joined to "/var/lib/..." without
  // doubling it.
  env.Set("MAILVANE_MACHINE_ROOT", (temp.Path() + "/root/").c_str());
  EXPECT_EQ(GetCommonAppDataFolder(), temp.Path() + "/root/var/lib/mailvane");
  EXPECT_EQ(GetCommonProgramFilesFolder(), temp.Path() + "/root/opt/mailvane");

  env.Set("HOME", nullptr);
  EXPECT_EQ(GetUserProfileFolder(), GetHomeFolderOfUser(GetUserName())) << "falls back to the password entry";
}

// An unset TMPDIR and an empty one both fall back to /tmp. A set value loses its trailing slash.
TEST(SystemFolders, TempFolder) {
  TEnvGuard env;
  env.Set("TMPDIR", nullptr);
  EXPECT_EQ(GetTempFolder(), "/tmp");
  env.Set("TMPDIR", "");
  EXPECT_EQ(GetTempFolder(), "/tmp");
  env.Set("TMPDIR", "/var/tmp/x/");
  EXPECT_EQ(GetTempFolder(), "/var/tmp/x");
}

// Each case sets all three variables, and the first non-empty one decides. The empty LC_ALL case
// lets the German LC_MESSAGES win. "dea_XX" must not count as German, so a value that only begins
// with "de" is not enough.
TEST(SystemLanguage, FirstSetVariableDecides) {
  struct TCase {
    const char* lcAll;
    const char* lcMessages;
    const char* lang;
    bool german;
  };
  const TCase cases[] = {
      {nullptr, nullptr, "de_DE.UTF-8", true},
      {nullptr, nullptr, "de", true},
      {nullptr, nullptr, "de_AT@euro", true},
      {nullptr, nullptr, "en_US.UTF-8", false},
      {nullptr, "de_CH.UTF-8", "en_US.UTF-8", true},
      {"en_GB.UTF-8", "de_DE.UTF-8", "de_DE.UTF-8", false},
      {"", "de_DE.UTF-8", "en_US", true},
      {nullptr, nullptr, "C", false},
      {nullptr, nullptr, nullptr, false},
      {nullptr, nullptr, "dea_XX", false},
  };
  TEnvGuard env;
  for (const TCase& c : cases) {
    env.Set("LC_ALL", c.lcAll);
    env.Set("LC_MESSAGES", c.lcMessages);
    env.Set("LANG", c.lang);
    // Labels any failure with the case's variables, showing "-" for an unset one.
    SCOPED_TRACE(std::string("LC_ALL=") + (c.lcAll ? c.lcAll : "-") + " LC_MESSAGES=" +
                 (c.lcMessages ? c.lcMessages : "-") + " LANG=" + (c.lang ? c.lang : "-"));
    EXPECT_EQ(IsGermanLocale(), c.german);
    EXPECT_EQ(GetUserDefaultLanguageId(), c.german ? LANG_GERMAN : LANG_ENGLISH);
  }
}

// The 50 ms sleep is checked with 5 ms of slack below and a wide upper bound for slow machines.
TEST(SystemClock, TickCountAdvancesAndThreadIdsDiffer) {
  uint64_t before = GetTickCount64();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  uint64_t after = GetTickCount64();
  EXPECT_GE(after - before, 45u);
  EXPECT_LT(after - before, 5000u);

  EXPECT_EQ(GetCurrentThreadId(), static_cast<uint32_t>(getpid())) << "the main thread's id is the pid";
  uint32_t other = 0;
  // The other thread's id is compared after the join. It still differs because the main thread is
  // alive and keeps its own id.
  std::thread([&other] { other = GetCurrentThreadId(); }).join();
  EXPECT_NE(other, 0u);
  EXPECT_NE(other, GetCurrentThreadId());
}

// Expected values come from the id and getent commands, so the test follows whatever account runs
// it. Root is expected to have uid 0 and gid 0.
TEST(SystemUsers, NamesAndIds) {
  EXPECT_EQ(GetUserName(), RunCommand("id -un"));
  EXPECT_EQ(GetUserNameOfUid(0), "root");
  EXPECT_EQ(GetHomeFolderOfUser("root"), RunCommand("getent passwd root | cut -d: -f6"));
  EXPECT_EQ(GetHomeFolderOfUser("no-such-user-mv"), "");

  // The out values are preset to 4242 so that the failing lookup can show they stay untouched.
  uid_t uid = 4242;
  gid_t gid = 4242;
  ASSERT_TRUE(LookupUserId("root", uid, &gid));
  EXPECT_EQ(uid, 0u);
  EXPECT_EQ(gid, 0u);
  uid = 4242;
  EXPECT_FALSE(LookupUserId("no-such-user-mv", uid));
  EXPECT_EQ(uid, 4242u) << "untouched on failure";
  ASSERT_TRUE(LookupGroupId("root", gid));
  EXPECT_EQ(gid, 0u);
  EXPECT_FALSE(LookupGroupId("no-such-group-mv", gid));
}

// The nobody account serves as an existing account. Its uid, gid and home are compared to the id
// and getent output, then looked up again by uid.
TEST(SystemUsers, OneAccountLookupByNameAndUid) {
  TUserAccount account;
  ASSERT_TRUE(LookupAccount("nobody", account));
  EXPECT_EQ(account.Name, "nobody");
  EXPECT_EQ(std::to_string(account.Uid), RunCommand("id -u nobody"));
  EXPECT_EQ(std::to_string(account.Gid), RunCommand("id -g nobody"));
  EXPECT_EQ(account.Home, RunCommand("getent passwd nobody | cut -d: -f6"));
  TUserAccount byUid;
  ASSERT_TRUE(LookupAccountByUid(account.Uid, byUid));
  EXPECT_EQ(byUid.Name, "nobody");
  EXPECT_EQ(byUid.Home, account.Home);

  // Both an unknown name and an empty name must fail and leave the preset Name as it was.
  TUserAccount untouched;
  untouched.Name = "kept";
  EXPECT_FALSE(LookupAccount("no-such-user-mv", untouched));
  EXPECT_FALSE(LookupAccount("", untouched));
  EXPECT_EQ(untouched.Name, "kept");
  EXPECT_EQ(std::to_string(GetCurrentUserId()), RunCommand("id -u"));
  EXPECT_EQ(IsSuperUser(), RunCommand("id -u") == "0");
}

// Expects the test binary to be named platform_system_test. A function in this file must map to
// the executable itself, and a libc symbol found through dlsym must map to a file whose name
// contains "libc".
TEST(SystemModules, FileOfAddressAndCommandLine) {
  std::string exe = GetExecutablePath();
  EXPECT_EQ(fs::path(exe).filename(), "platform_system_test");
  EXPECT_EQ(GetModuleFileOfAddress(reinterpret_cast<const void*>(&RunCommand)), exe);

  void* libcFunction = dlsym(RTLD_DEFAULT, "gnu_get_libc_version");
  ASSERT_NE(libcFunction, nullptr);
  std::string libc = GetModuleFileOfAddress(libcFunction);
  EXPECT_NE(libc.find("libc"), std::string::npos) << libc;
  EXPECT_EQ(GetModuleFileOfAddress(nullptr), "");

  std::vector<std::string> args = GetProcessArguments();
  ASSERT_FALSE(args.empty());
  EXPECT_EQ(fs::path(args[0]).filename(), "platform_system_test");
  // rfind(args[0], 0) equals 0 only when the command line starts with argv[0].
  EXPECT_EQ(GetProcessCommandLine().rfind(args[0], 0), 0u);
}

// Exported (not in an anonymous namespace) so that its name is visible to the stack walk.
[[gnu::noinline]] std::string CallStackProbeFunction(int skip);
// The noinline attribute and the empty asm keep the probe as a real frame, so frame 0 of the
// call-stack text is this function.
[[gnu::noinline]] std::string CallStackProbeFunction(int skip) {
  std::string text = GetCallStackText(skip);
  asm volatile("" ::: "memory");  // keeps this frame from being a tail call
  return text;
}

// With a skip of 0, the first line names the probe. With a skip of 1, the probe's frame is
// dropped, so its name must be missing from the first line.
TEST(SystemCallStack, NamesTheCallers) {
  std::string text = CallStackProbeFunction(0);
  size_t firstLineEnd = text.find("\r\n");
  ASSERT_NE(firstLineEnd, std::string::npos);
  EXPECT_NE(text.substr(0, firstLineEnd).find("CallStackProbeFunction"), std::string::npos) << text;
  // rfind("#0 ", 0) succeeds only when the text starts with the frame-0 marker.
  EXPECT_EQ(text.rfind("#0 ", 0), 0u);
  EXPECT_NE(text.find("#1 "), std::string::npos);

  std::string skipped = CallStackProbeFunction(1);
  EXPECT_EQ(skipped.substr(0, skipped.find("\r\n")).find("CallStackProbeFunction"), std::string::npos) << skipped;
}
