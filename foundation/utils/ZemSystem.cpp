// Event log, processes, one-shot registry access, error texts, user facts
// and access-right grants of the toolbox.
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <mutex>

#include "EventLog.h"
#include "Process.h"
#include "Registry.h"
#include "Security.h"
#include "System.h"
#include "ZemUtils.h"

// ---------------------------------------------------------------------------
// Event log

namespace {
// Set once registration has been attempted, so ReportEventLog does not register again.
std::atomic<bool> gEventMessageFileRegistered{false};
}

void RegisterEventMessageFile(std::string_view source) noexcept {
  // The flag is set before the attempt, so a failed registration is not retried either.
  gEventMessageFileRegistered = true;
  try {
    // WriteRegistryString splits the path at its last backslash, so EventMessageFile becomes the
    // value name and the source's key is the key written.
    std::string name = source.empty() ? GetApplicationTitle() : std::string(source);
    WriteRegistryString("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\" + name + "\\EventMessageFile",
                        GetModuleFilePath(), platform::HKEY_LOCAL_MACHINE);
  } catch (...) {
    // Only a convenience for event viewers; the entry is written anyway.
  }
}

void ReportEventLog(std::string_view text, uint16_t type, uint32_t eventId, std::string_view source) noexcept {
  try {
    // The source is chosen once, by the first report of the process.
    static const std::string registeredSource = [&] {
      std::string name = source.empty() ? GetApplicationTitle() : std::string(source);
      // This step is skipped when RegisterEventMessageFile was already called explicitly.
      if (!gEventMessageFileRegistered) RegisterEventMessageFile(name);
      return name;
    }();
    // Failures of this write, like those of the setup above, end in the empty catch below, which
    // keeps the function noexcept.
    platform::WriteEventLogEntry(registeredSource, type, eventId, text);
  } catch (...) {
  }
}

// ---------------------------------------------------------------------------
// Processes

bool StartProcess(const std::string& application, const std::string& parameters,
                  platform::TProcessHandle& process, bool hidden, const std::string& workingFolder) {
  platform::TProcessStartInfo info;
  // Parameters are split the same way in both modes; without an application, the first piece
  // becomes the program.
  std::vector<std::string> arguments = platform::SplitCommandLine(parameters);
  if (!application.empty()) {
    info.Program = application;
    info.Arguments = std::move(arguments);
  } else {
    if (arguments.empty()) {
      // An empty command line leaves nothing to run, so the call fails with
      // ERROR_INVALID_PARAMETER.
      platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
      return false;
    }
    info.Program = arguments.front();
    info.Arguments.assign(arguments.begin() + 1, arguments.end());
  }
  info.WorkingFolder = workingFolder;
  // The token is replaced by a real folder, the parent of the application path. For example,
  // "/opt/app/bin/tool" gives "/opt/app/bin".
  if (workingFolder == kAppFolderToken) {
    if (!application.empty()) {
      info.WorkingFolder = std::filesystem::path(application).parent_path().string();
    } else {
      // With the error_code overload, current_path does not throw; on failure it yields an empty
      // path.
      std::error_code error;
      info.WorkingFolder = std::filesystem::current_path(error).string();
    }
  }
  info.Hidden = hidden;
  return platform::StartProcess(info, process);
}

bool ExecuteShell(const std::string& target) {
  platform::TProcessStartInfo info;
  info.Program = "xdg-open";
  info.Arguments = {target};
  platform::TProcessHandle process;
  if (!platform::StartProcess(info, process)) return false;
  process.Close();  // reaped in the background once the opener is done
  return true;
}

// ---------------------------------------------------------------------------
// One-shot registry access

namespace {

void SplitValuePath(std::string_view path, std::string_view& key, std::string_view& value) {
  // Splits at the last backslash: "Software\App\Value" gives key "Software\App" and value "Value".
  // Without a backslash, the key is empty and the whole path is the value.
  size_t slash = path.rfind('\\');
  key = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
  value = slash == std::string_view::npos ? path : path.substr(slash + 1);
}

uint32_t ViewFlags(platform::TRootKey root) {
  // Only HKEY_CLASSES_ROOT is opened in the 64-bit view; other roots pass no view flag.
  return root == platform::HKEY_CLASSES_ROOT ? platform::KEY_WOW64_64KEY : 0;
}

}  // namespace

std::string ReadRegistryString(std::string_view path, platform::TRootKey root) {
  std::string_view key, value;
  SplitValuePath(path, key, value);
  platform::TRegKey regKey;
  // A key that cannot be opened, like a value that cannot be read below, gives an empty string,
  // not an error.
  if (platform::TRegKey::Open(root, key, platform::KEY_READ | ViewFlags(root), regKey) != platform::ERROR_SUCCESS)
    return {};
  std::string text;
  if (regKey.QueryString(value, text) != platform::ERROR_SUCCESS) return {};
  return text;
}

bool WriteRegistryString(std::string_view path, std::string_view text, platform::TRootKey root) {
  std::string_view key, value;
  SplitValuePath(path, key, value);
  platform::TRegKey regKey;
  long rc = platform::TRegKey::Create(root, key, platform::KEY_ALL_ACCESS | ViewFlags(root), regKey);
  // SetString runs only when the key was obtained. rc then holds the code of whichever step
  // failed, and that code becomes the last error.
  if (rc == platform::ERROR_SUCCESS) rc = regKey.SetString(value, text, platform::REG_SZ);
  if (rc != platform::ERROR_SUCCESS) {
    platform::SetLastError(rc);
    return false;
  }
  return true;
}

bool WriteRegistryInteger(std::string_view path, long long number, platform::TRootKey root) {
  // Integers are stored as decimal text, so the value is REG_SZ, not a numeric type.
  return WriteRegistryString(path, std::to_string(number), root);
}

// ---------------------------------------------------------------------------
// Error texts, user facts

std::string SysErrorMessageText(long code) {
  if (code == platform::ERROR_INVALID_PARAMETER || code == platform::ERROR_NONE_MAPPED) return "Unknown";
  // A null text means the code has no message, and the fallback below then names the code in
  // decimal.
  if (const char* text = platform::WinErrorText(code)) return text;
  // What the message lookup reports about itself (ERROR_MR_MID_NOT_FOUND).
  return "No error message for error code " + std::to_string(code) +
         ": The system cannot find message text for message number 0x%1 in the message file for %2.";
}

std::string GetCurrentUserName() { return platform::GetUserName(); }

// The low 10 bits of a Windows language id are the primary language, so every German variant
// compares equal to LANG_GERMAN.
bool IsGermanUserLanguage() { return (platform::GetUserDefaultLanguageId() & 0x3FF) == platform::LANG_GERMAN; }

// ---------------------------------------------------------------------------
// Access rights

namespace {
std::string TrimBlanks(std::string_view path) { return TrimCharSet(path, " \t\r\n"); }
}  // namespace

bool SetEveryoneRWEDAccessToFileOrFolderAndSubobjects(std::string_view path) {
  // Blanks and line ends around the path are removed first; a path made only of blanks becomes
  // empty and is rejected.
  std::string trimmed = TrimBlanks(path);
  if (trimmed.empty()) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
  // Trailing slashes were stripped above while a lone "/" is kept, so "/srv/mail//" reaches the
  // grant as "/srv/mail".
  return platform::GrantSharedGroupAccessToTree(trimmed);
}

bool SetEveryoneRWEDAccessToFileOrFolder(std::string_view path) {
  std::string trimmed = TrimBlanks(path);
  if (trimmed.empty()) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  // Unlike the tree variant, this one passes trailing slashes on as they are.
  return platform::GrantSharedGroupAccess(trimmed);
}

std::string AccessGrantErrorText(long errorCode) {
  // Every code other than ERROR_NONE_MAPPED gets the ordinary system text.
  if (errorCode != platform::ERROR_NONE_MAPPED) return SysErrorMessageText(errorCode);
  // The group name is fetched once and used in all three places of the message.
  const std::string group = platform::GetSharedGroupName();
  return "the shared group \"" + group + "\" does not exist; create it with \"groupadd " + group +
         "\" and add the mail users and the daemon's account to it (\"usermod -a -G " + group +
         " <user>\"), or name another group in MAILVANE_SHARED_GROUP";
}
