// Operating-system facts the toolbox needs: special folders, user, language, clock, module paths, call stacks.
//
// The stand-in for the shell's special folders and for the small system
// queries (thread id, tick count, user name, user language, module file
// names, the process command line, a call-stack text for log entries).
// Everything here is read-only with respect to the machine: nothing is
// created, nothing is changed. Paths are returned without a trailing slash.
//
// Special folders:
//   desktop              $XDG_DESKTOP_DIR, else the XDG_DESKTOP_DIR line of
//                        $XDG_CONFIG_HOME/user-dirs.dirs (~/.config/...),
//                        else ~/Desktop
//   roaming app data     $XDG_CONFIG_HOME, else ~/.config
//   all-users app data   <machine root>/var/lib/mailvane
//   common program files <machine root>/opt/mailvane
//   user profile         the home folder ($HOME, else the password entry)
// The machine root is the environment variable MAILVANE_MACHINE_ROOT (a
// folder; tests and local installs point it into a private tree); unset or
// empty means "/", so the defaults are /var/lib/mailvane and /opt/mailvane.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace platform {

// Kinds of special folders, numbered as the callers know them.
inline constexpr int CSIDL_DESKTOP = 3;
inline constexpr int CSIDL_APPDATA = 21;
inline constexpr int CSIDL_COMMON_APPDATA = 29;
inline constexpr int CSIDL_PROGRAM_FILES_COMMON = 36;
inline constexpr int CSIDL_PROFILE = 40;

// Primary language ids, numbered as Windows numbers them.
inline constexpr int LANG_GERMAN = 7;
inline constexpr int LANG_ENGLISH = 9;

// The folder of one kind above; empty for an unknown kind or when the
// home folder cannot be found. The folder need not exist.
std::string GetSpecialFolder(int kind);

std::string GetDesktopFolder();
std::string GetRoamingAppDataFolder();
std::string GetCommonAppDataFolder();
std::string GetCommonProgramFilesFolder();
// The machine root ("" for "/"), without a trailing slash.
std::string GetMachineRoot();
// The current user's home folder: $HOME when set and not empty, else the home
// of the effective uid's password entry; empty when neither exists.
std::string GetUserProfileFolder();

// $TMPDIR when set and not empty, else "/tmp"; no trailing slash.
std::string GetTempFolder();

// The kernel's id of the calling thread (gettid).
uint32_t GetCurrentThreadId() noexcept;
// Milliseconds since an arbitrary fixed point (monotonic clock); the 32-bit
// form wraps like the Windows tick count does.
uint64_t GetTickCount64() noexcept;
uint32_t GetTickCount() noexcept;

// One account of the password database.
struct TUserAccount {
  std::string Name;
  uid_t Uid = 0;
  gid_t Gid = 0;      // primary group
  std::string Home;   // as the entry gives it; may be "/" or "/nonexistent"
};

// The account of a login name, or of a uid. False when there is no such
// account (or the name is empty); `account` is then untouched. Every other
// lookup of users below goes through these two.
bool LookupAccount(std::string_view userName, TUserAccount& account);
bool LookupAccountByUid(uid_t uid, TUserAccount& account);

// The effective uid of this process, and whether it is the superuser (root),
// who may act for other accounts.
uid_t GetCurrentUserId() noexcept;
bool IsSuperUser() noexcept;

// The login name of the effective uid; empty when it has no password entry.
std::string GetUserName();
// The login name of `uid`; empty when unknown.
std::string GetUserNameOfUid(uid_t uid);
// Home folder of the named user; empty when there is no such user.
std::string GetHomeFolderOfUser(std::string_view userName);
// uid / primary gid of a named user, gid of a named group. False when the
// name is unknown (the out value is untouched).
bool LookupUserId(std::string_view userName, uid_t& uid, gid_t* primaryGid = nullptr);
bool LookupGroupId(std::string_view groupName, gid_t& gid);

// The language of the first of LC_ALL, LC_MESSAGES, LANG that is set and not
// empty ("de_DE.UTF-8" -> "de"); "C"/"POSIX"/nothing counts as English.
std::string GetUserLanguageCode();
bool IsGermanLocale();
// LANG_GERMAN when IsGermanLocale, else LANG_ENGLISH.
int GetUserDefaultLanguageId();

// Full file name of the shared object or program that contains `address`;
// empty when the address belongs to no loaded file.
std::string GetModuleFileOfAddress(const void* address);
// Full file name of the running program (/proc/self/exe); empty on failure.
std::string GetExecutablePath();
// The process's arguments as it was started (/proc/self/cmdline), argv[0]
// first; empty on failure.
std::vector<std::string> GetProcessArguments();
// The same arguments joined by blanks, each one holding a blank or being empty
// put in double quotes.
std::string GetProcessCommandLine();

// The calling thread's call stack, one frame per line ("#n module(function+off) [address]"),
// C++ names demangled where possible, lines ended by CR LF. `skipFrames`
// frames above the caller are left out (the caller's own frame is frame 0).
std::string GetCallStackText(int skipFrames = 0);

}  // namespace platform
