// Special folders, user, language, clock, module paths and call stacks on Linux.
#include "System.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <execinfo.h>
#include <grp.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>

#include "AsciiText.h"

namespace platform {

namespace {

// Returns an empty string both when the variable is unset and when it is set but empty, so callers
// treat the two cases alike.
std::string EnvOrEmpty(const char* name) {
  const char* value = std::getenv(name);
  return value ? std::string(value) : std::string();
}

// Removes every trailing slash but keeps a lone "/", so the root stays a valid path; for example,
// "/home/u//" becomes "/home/u".
std::string StripTrailingSlashes(std::string path) {
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  return path;
}

// getpw*_r with a buffer that grows until the entry fits.
template <typename Lookup>
bool WithPasswd(Lookup lookup, passwd& entry, std::unique_ptr<char[]>& buffer) {
  // The buffer starts at the size sysconf suggests, or 4096 if it suggests none, and doubles on
  // each ERANGE for up to eight tries, so 4096 reaches 524288 on the last one. The buffer is
  // handed back to the caller because the string fields of entry point into it, so the caller must
  // keep it alive while reading entry.
  long suggested = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 4096;
  for (int attempt = 0; attempt < 8; ++attempt, size *= 2) {
    buffer = std::make_unique<char[]>(size);
    passwd* result = nullptr;
    int rc = lookup(&entry, buffer.get(), size, &result);
    if (rc == ERANGE) continue;
    // Any other error gives false. A zero code with a null result means no such entry exists, and
    // that also gives false.
    return rc == 0 && result != nullptr;
  }
  return false;
}

bool PasswdByUid(uid_t uid, passwd& entry, std::unique_ptr<char[]>& buffer) {
  return WithPasswd([uid](passwd* e, char* b, size_t s, passwd** r) { return getpwuid_r(uid, e, b, s, r); },
                    entry, buffer);
}

bool PasswdByName(const std::string& name, passwd& entry, std::unique_ptr<char[]>& buffer) {
  return WithPasswd(
      [&name](passwd* e, char* b, size_t s, passwd** r) { return getpwnam_r(name.c_str(), e, b, s, r); }, entry,
      buffer);
}

// The value of XDG_DESKTOP_DIR in the user-dirs file: "$HOME/Desktop" or an
// absolute path, in double quotes.
std::string DesktopFromUserDirsFile(const std::string& home) {
  // XDG_CONFIG_HOME replaces the default ~/.config location of user-dirs.dirs. If the file is
  // missing, no lines are read and the result is empty.
  std::string config = EnvOrEmpty("XDG_CONFIG_HOME");
  if (config.empty()) config = home + "/.config";
  std::ifstream in(config + "/user-dirs.dirs");
  std::string line;
  while (std::getline(in, line)) {
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == '#') continue;
    // The first uncommented XDG_DESKTOP_DIR line decides the result. If its value is unusable, the
    // function returns empty instead of reading on.
    if (line.compare(start, 16, "XDG_DESKTOP_DIR=") != 0) continue;
    std::string value = line.substr(start + 16);
    if (value.size() >= 2 && value.front() == '"' && value.back() == '"') value = value.substr(1, value.size() - 2);
    // With home "/home/u", "$HOME/Desktop" becomes "/home/u/Desktop". A value that is still not
    // absolute after this gives empty, so the caller falls back to its default.
    if (value.rfind("$HOME", 0) == 0) value = home + value.substr(5);
    if (value.empty() || value.front() != '/') return {};
    return StripTrailingSlashes(value);
  }
  return {};
}

}  // namespace

std::string GetUserProfileFolder() {
  std::string home = EnvOrEmpty("HOME");
  // HOME takes precedence over the password database, and the database lookup uses the effective
  // uid.
  if (!home.empty()) return StripTrailingSlashes(home);
  passwd entry{};
  std::unique_ptr<char[]> buffer;
  if (PasswdByUid(geteuid(), entry, buffer) && entry.pw_dir) return StripTrailingSlashes(entry.pw_dir);
  return {};
}

std::string GetDesktopFolder() {
  // The desktop folder is chosen in this order: the XDG_DESKTOP_DIR variable, then the user-dirs
  // file, then home plus "/Desktop". If there is no home folder, nothing is returned.
  std::string desktop = EnvOrEmpty("XDG_DESKTOP_DIR");
  if (!desktop.empty()) return StripTrailingSlashes(desktop);
  std::string home = GetUserProfileFolder();
  if (home.empty()) return {};
  desktop = DesktopFromUserDirsFile(home);
  if (!desktop.empty()) return desktop;
  return home + "/Desktop";
}

std::string GetRoamingAppDataFolder() {
  std::string config = EnvOrEmpty("XDG_CONFIG_HOME");
  if (!config.empty()) return StripTrailingSlashes(config);
  std::string home = GetUserProfileFolder();
  return home.empty() ? std::string() : home + "/.config";
}

std::string GetMachineRoot() {
  std::string root = EnvOrEmpty("MAILVANE_MACHINE_ROOT");
  while (!root.empty() && root.back() == '/') root.pop_back();
  return root;
}

std::string GetCommonAppDataFolder() { return GetMachineRoot() + "/var/lib/mailvane"; }

std::string GetCommonProgramFilesFolder() { return GetMachineRoot() + "/opt/mailvane"; }

// An unknown kind gives an empty string.
std::string GetSpecialFolder(int kind) {
  switch (kind) {
    case CSIDL_DESKTOP: return GetDesktopFolder();
    case CSIDL_APPDATA: return GetRoamingAppDataFolder();
    case CSIDL_COMMON_APPDATA: return GetCommonAppDataFolder();
    case CSIDL_PROGRAM_FILES_COMMON: return GetCommonProgramFilesFolder();
    case CSIDL_PROFILE: return GetUserProfileFolder();
    default: return {};
  }
}

std::string GetTempFolder() {
  std::string temp = EnvOrEmpty("TMPDIR");
  // An unset or empty TMPDIR gives /tmp.
  if (temp.empty()) return "/tmp";
  return StripTrailingSlashes(temp);
}

uint32_t GetCurrentThreadId() noexcept { return static_cast<uint32_t>(syscall(SYS_gettid)); }

uint64_t GetTickCount64() noexcept {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The result is milliseconds from an unspecified monotonic start, so changes to the wall clock
  // do not affect it; for example, 5 s and 250000000 ns give 5250.
  return static_cast<uint64_t>(now.tv_sec) * 1000u + static_cast<uint64_t>(now.tv_nsec) / 1000000u;
}

// Truncating to 32 bits makes this value wrap after 2^32 ms, which is about 49.7 days.
uint32_t GetTickCount() noexcept { return static_cast<uint32_t>(GetTickCount64()); }

namespace {

void FillAccount(const passwd& entry, TUserAccount& account) {
  // A null name or home directory field becomes an empty string.
  account.Name = entry.pw_name ? entry.pw_name : "";
  account.Uid = entry.pw_uid;
  account.Gid = entry.pw_gid;
  account.Home = entry.pw_dir ? entry.pw_dir : "";
}

}  // namespace

bool LookupAccount(std::string_view userName, TUserAccount& account) {
  // An empty name is rejected before any lookup is made.
  if (userName.empty()) return false;
  passwd entry{};
  std::unique_ptr<char[]> buffer;
  if (!PasswdByName(std::string(userName), entry, buffer)) return false;
  FillAccount(entry, account);
  return true;
}

bool LookupAccountByUid(uid_t uid, TUserAccount& account) {
  passwd entry{};
  std::unique_ptr<char[]> buffer;
  if (!PasswdByUid(uid, entry, buffer)) return false;
  FillAccount(entry, account);
  return true;
}

uid_t GetCurrentUserId() noexcept { return geteuid(); }

bool IsSuperUser() noexcept { return geteuid() == 0; }

std::string GetUserNameOfUid(uid_t uid) {
  TUserAccount account;
  return LookupAccountByUid(uid, account) ? account.Name : std::string();
}

std::string GetUserName() { return GetUserNameOfUid(geteuid()); }

std::string GetHomeFolderOfUser(std::string_view userName) {
  TUserAccount account;
  return LookupAccount(userName, account) ? account.Home : std::string();
}

bool LookupUserId(std::string_view userName, uid_t& uid, gid_t* primaryGid) {
  TUserAccount account;
  if (!LookupAccount(userName, account)) return false;
  uid = account.Uid;
  if (primaryGid) *primaryGid = account.Gid;
  return true;
}

bool LookupGroupId(std::string_view groupName, gid_t& gid) {
  if (groupName.empty()) return false;
  std::string name(groupName);
  long suggested = sysconf(_SC_GETGR_R_SIZE_MAX);
  size_t size = suggested > 0 ? static_cast<size_t>(suggested) : 4096;
  // Uses the same growth as WithPasswd but allows ten tries. The buffer can stay local because
  // only gr_gid, a plain number, is kept.
  for (int attempt = 0; attempt < 10; ++attempt, size *= 2) {
    auto buffer = std::make_unique<char[]>(size);
    group entry{};
    group* result = nullptr;
    int rc = getgrnam_r(name.c_str(), &entry, buffer.get(), size, &result);
    if (rc == ERANGE) continue;
    if (rc != 0 || result == nullptr) return false;
    gid = entry.gr_gid;
    return true;
  }
  return false;
}

std::string GetUserLanguageCode() {
  std::string locale;
  // The first non-empty variable among LC_ALL, LC_MESSAGES and LANG wins, which is the POSIX
  // precedence for message language.
  for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    locale = EnvOrEmpty(name);
    if (!locale.empty()) break;
  }
  // The language code is the part before any territory, codeset or modifier, so "de_DE.UTF-8"
  // gives "de". "C", "POSIX" or no locale at all gives "en".
  size_t end = locale.find_first_of("_.@");
  std::string language = ascii::LowerCase(locale.substr(0, end));
  if (language.empty() || language == "c" || language == "posix") return "en";
  return language;
}

bool IsGermanLocale() { return GetUserLanguageCode() == "de"; }

int GetUserDefaultLanguageId() { return IsGermanLocale() ? LANG_GERMAN : LANG_ENGLISH; }

std::string GetExecutablePath() {
  std::string path(4096, '\0');
  for (;;) {
    // readlink does not add a terminating null and truncates silently, so a result that fills the
    // whole buffer may be cut short. In that case the buffer doubles and the link is read again
    // until n is smaller than the buffer.
    ssize_t n = readlink("/proc/self/exe", path.data(), path.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < path.size()) {
      path.resize(static_cast<size_t>(n));
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// The file mapped at `address`, from /proc/self/maps; empty when none.
static std::string MappedFileOfAddress(const void* address) {
  std::ifstream maps("/proc/self/maps");
  const auto target = reinterpret_cast<uintptr_t>(address);
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long from = 0, to = 0;
    // Each maps line starts with a hex "start-end" pair, and the range is half-open. The file name
    // is everything from the first slash, so anonymous mappings and pseudo names such as [heap]
    // give an empty string.
    if (std::sscanf(line.c_str(), "%llx-%llx", &from, &to) != 2) continue;
    if (target < from || target >= to) continue;
    size_t slash = line.find('/');
    return slash == std::string::npos ? std::string() : line.substr(slash);
  }
  return {};
}

std::string GetModuleFileOfAddress(const void* address) {
  if (address == nullptr) return {};
  Dl_info info{};
  // The main program is reported by the name it was started with (maybe
  // relative or empty); the mapping names its real file.
  if (dladdr(address, &info) != 0 && info.dli_fname != nullptr && info.dli_fname[0] == '/') return info.dli_fname;
  return MappedFileOfAddress(address);
}

std::vector<std::string> GetProcessArguments() {
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  if (!in) return {};
  std::ostringstream content;
  content << in.rdbuf();
  std::string raw = content.str();
  std::vector<std::string> args;
  size_t start = 0;
  while (start < raw.size()) {
    size_t end = raw.find('\0', start);
    if (end == std::string::npos) end = raw.size();
    // Each NUL-terminated argument becomes one entry, and empty arguments are kept. The final NUL
    // ends the loop without adding an extra empty entry.
    args.emplace_back(raw, start, end - start);
    start = end + 1;
  }
  return args;
}

std::string GetProcessCommandLine() {
  std::string line;
  for (const std::string& arg : GetProcessArguments()) {
    if (!line.empty()) line += ' ';
    // An empty argument, or one that contains a space or tab, is wrapped in double quotes. All
    // other arguments are copied unchanged.
    if (arg.empty() || arg.find_first_of(" \t") != std::string::npos)
      line += '"' + arg + '"';
    else
      line += arg;
  }
  return line;
}

std::string GetCallStackText(int skipFrames) {
  constexpr int kMaxFrames = 64;
  void* frames[kMaxFrames];
  int count = backtrace(frames, kMaxFrames);
  std::string text;
  // Leave out this function's own frame and any frame of a sanitizer's
  // backtrace wrapper above it: frame 0 is the first one after ours.
  int own = 0;
  // Only the first four frames are searched, and the last match among them is used.
  for (int i = 0; i < count && i < 4; ++i) {
    Dl_info info{};
    if (dladdr(frames[i], &info) != 0 && info.dli_sname && std::strstr(info.dli_sname, "GetCallStackText")) own = i;
  }
  // A negative skipFrames counts as zero. For example, with own at 0 and skipFrames at 2, the
  // output starts at frame 3, which is printed as #0.
  int first = own + 1 + (skipFrames > 0 ? skipFrames : 0);
  for (int i = first; i < count; ++i) {
    Dl_info info{};
    std::string line = "#" + std::to_string(i - first) + " ";
    if (dladdr(frames[i], &info) != 0) {
      line += GetModuleFileOfAddress(frames[i]);
      line += '(';
      if (info.dli_sname) {
        int status = -1;
        // The demangled buffer is released with free. If demangling fails, the raw symbol name is
        // printed; free on a null pointer does nothing.
        char* demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
        line += (status == 0 && demangled) ? demangled : info.dli_sname;
        std::free(demangled);
        char offset[32];
        // The offset is measured from the symbol start; for example, a frame at 0x1234 in a symbol
        // starting at 0x1200 gives "+0x34".
        std::snprintf(offset, sizeof offset, "+0x%zx",
                      static_cast<size_t>(static_cast<char*>(frames[i]) - static_cast<char*>(info.dli_saddr)));
        line += offset;
      }
      line += ')';
    } else {
      line += "?";
    }
    char address[32];
    std::snprintf(address, sizeof address, " [%p]", frames[i]);
    line += address;
    // Each frame line ends in CRLF.
    text += line + "\r\n";
  }
  return text;
}

}  // namespace platform
