// The diagnostic log, the command-line switch test, the application title and
// the version marker that every binary linking the toolbox carries.
#include "ZemUtils.h"

#include <cxxabi.h>
#include <locale.h>
#include <time.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <typeinfo>
#include <vector>

#include "AsciiText.h"
#include "EventLog.h"
#include "System.h"
#include "ZemUtilsPrivate.h"
#include "ZemVersion.h"

// Version marker read back by GetFileVersionString: it is found in the binary
// file itself, so it survives stripping and needs no resource section.
[[gnu::used]] static const char kFileVersionMarker[] = "MAILVANE-FILEVERSION=" MAILVANE_FILE_VERSION;
[[gnu::used]] static const char kProductVersionMarker[] = "MAILVANE-PRODUCTVERSION=" MAILVANE_PRODUCT_VERSION;

namespace {

std::mutex& LogLock() {
  static std::mutex lock;
  return lock;
}

// The file that holds this code: the add-in library inside the mail client,
// the program elsewhere.
std::string ThisModuleFile() {
  static const char kAnchor = 0;
  return platform::GetModuleFileOfAddress(&kAnchor);
}

// Local date and time in the user's short date and long time formats.
std::string LocalDateTimeText() {
  time_t now = time(nullptr);
  struct tm local {};
  localtime_r(&now, &local);
  char buffer[128];
  size_t length = 0;
  locale_t userLocale = newlocale(LC_TIME_MASK, "", static_cast<locale_t>(0));
  if (userLocale != static_cast<locale_t>(0)) {
    length = strftime_l(buffer, sizeof buffer, "%x %X", &local, userLocale);
    freelocale(userLocale);
  } else {
    length = strftime(buffer, sizeof buffer, "%x %X", &local);
  }
  return std::string(buffer, length);
}

std::string ClassNameOf(const std::exception& exception) {
  const char* mangled = typeid(exception).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  return status == 0 && demangled ? std::string(demangled.get()) : std::string(mangled);
}

}  // namespace

std::atomic<bool> DebugLogEnabled{FindCmdLineSwitch("DEBUGLOG")};

bool FindCmdLineSwitch(std::string_view name) {
  auto arguments = platform::GetProcessArguments();
  for (size_t i = 1; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument.size() < 2 || (argument[0] != '-' && argument[0] != '/')) continue;
    if (ascii::EqualsNoCase(std::string_view(argument).substr(1), name)) return true;
  }
  return false;
}

std::string GetApplicationTitle() {
  std::string name = std::filesystem::path(platform::GetExecutablePath()).filename().string();
  name = name.substr(0, name.find('.'));
  for (size_t i = 1; i < name.size(); ++i)
    name[i] = ascii::ToLower(name[i]);
  return name;
}

std::string DebugLogFileName() {
  static const std::string fileName = [] {
    const char* overridePath = std::getenv("MAILVANE_DEBUGLOG_FILE");
    if (overridePath != nullptr && overridePath[0] != '\0') return std::string(overridePath);
    std::string moduleName = std::filesystem::path(ThisModuleFile()).filename().string();
    // The marker above is this module's file version, so it is used directly
    // rather than read back from the file.
    std::string name = moduleName + "-V" + MAILVANE_FILE_VERSION + "-DebugLogFile.txt";
    std::string desktop = platform::GetDesktopFolder();
    return desktop.empty() ? name : desktop + "/" + name;
  }();
  return fileName;
}

void WriteDebugLog(std::string_view message, const std::exception* exception) noexcept {
  if (!DebugLogEnabled.load(std::memory_order_relaxed)) return;
  try {
    std::lock_guard<std::mutex> guard(LogLock());
    std::string entry = LocalDateTimeText();
    entry += ' ';
    entry += message;
    entry += "\r\n";
    if (exception != nullptr) {
      entry += "\r\n";
      entry += ClassNameOf(*exception);
      entry += ':';
      entry += exception->what();
      entry += "\r\n";
      entry += platform::GetCallStackText();
      entry += "\r\n";
    }
    zemutils_detail::AppendUtf16Text(DebugLogFileName(), entry);
  } catch (...) {
    // The log must never disturb the operation that writes to it.
  }
}

void DebugOutput(std::string_view text) noexcept { platform::WriteDebugOutput(text); }

extern "C" __attribute__((visibility("default"))) bool SetEveryoneRWEDAccessToFileOrFolderAndSubobjectsEXP(
    const char* path) {
  if (path == nullptr) {
    platform::SetLastError(platform::ERROR_INVALID_PARAMETER);
    return false;
  }
  try {
    return SetEveryoneRWEDAccessToFileOrFolderAndSubobjects(path);
  } catch (...) {
    return false;
  }
}
