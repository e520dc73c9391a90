// Service control of the supervisor from the add-in, the daemon's version and the user_prefs copy.
#include "DaemonControl.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

#include "AsciiText.h"
#include "Process.h"
#include "Services.h"
#include "ZemUtils.h"

namespace fs = std::filesystem;

namespace {

// The comparison ignores case, so "LOCALHOST" or "LocalHost" also count as the local machine.
bool IsLocalhost(std::string_view server) { return ascii::EqualsNoCase(server, "localhost"); }

// Turns a server name into the machine argument for the service calls: an empty string for
// localhost, otherwise the name unchanged.
std::string MachineOf(std::string_view server) { return IsLocalhost(server) ? std::string() : std::string(server); }

}  // namespace

// Gives 0 when the manager, the service or its status cannot be opened or queried. CheckForService
// reads 0 as "service not available", so no real state may be 0.
uint32_t QueryServiceState(std::string_view machine, std::string_view serviceName) {
  platform::TSCManager manager;
  if (platform::OpenSCManager(machine,
                              platform::SC_MANAGER_CONNECT | platform::SC_MANAGER_ENUMERATE_SERVICE |
                                  platform::SC_MANAGER_QUERY_LOCK_STATUS,
                              manager) != platform::ERROR_SUCCESS)
    return 0;
  platform::TServiceHandle service;
  if (platform::OpenService(manager, serviceName, platform::GENERIC_READ | platform::SERVICE_INTERROGATE, service) !=
      platform::ERROR_SUCCESS)
    return 0;
  platform::TServiceStatus status;
  if (platform::QueryServiceStatus(service, status) != platform::ERROR_SUCCESS) return 0;
  return status.CurrentState;
}

// Both the manager and the service are opened with full access. The result only says whether the
// start request returned success.
bool StartServiceByName(std::string_view machine, std::string_view serviceName) {
  platform::TSCManager manager;
  if (platform::OpenSCManager(machine, platform::SC_MANAGER_ALL_ACCESS, manager) != platform::ERROR_SUCCESS) return false;
  platform::TServiceHandle service;
  if (platform::OpenService(manager, serviceName, platform::SERVICE_ALL_ACCESS, service) != platform::ERROR_SUCCESS)
    return false;
  return platform::StartService(service) == platform::ERROR_SUCCESS;
}

// True means the stop control was accepted. The status filled in by ControlService is dropped.
bool StopServiceByName(std::string_view machine, std::string_view serviceName) {
  platform::TSCManager manager;
  if (platform::OpenSCManager(machine, platform::SC_MANAGER_ALL_ACCESS, manager) != platform::ERROR_SUCCESS) return false;
  platform::TServiceHandle service;
  if (platform::OpenService(manager, serviceName, platform::SERVICE_ALL_ACCESS, service) != platform::ERROR_SUCCESS)
    return false;
  platform::TServiceStatus status;
  return platform::ControlService(service, platform::SERVICE_CONTROL_STOP, status) == platform::ERROR_SUCCESS;
}

// showError matters only when the state query fails. Any state other than start pending, running
// or continue pending falls to the default case. For example, a stopped service gets a start
// request, and the return value is that request's result.
bool CheckForService(std::string_view server, bool showError, std::string_view productTitle,
                     platform::IUserInterface* ui) {
  const std::string title = productTitle.empty() ? GetApplicationTitle() : std::string(productTitle);
  const std::string machine = MachineOf(server);
  const uint32_t state = QueryServiceState(machine, kDaemonwardServiceName);
  WriteDebugLog("CheckForService state of " + std::string(kDaemonwardServiceName) + ": " + std::to_string(state));
  switch (state) {
    case 0:
      if (showError) {
        // With no interface passed in, the message goes to the current user interface.
        platform::IUserInterface& target = ui ? *ui : platform::CurrentUserInterface();
        target.MessageBox("Error: SpamAssassin service not available.\r\nPlease reinstall " + title, title,
                          platform::MB_OK | platform::MB_ICONERROR);
      }
      return false;
    case platform::SERVICE_START_PENDING:
    case platform::SERVICE_RUNNING:
    case platform::SERVICE_CONTINUE_PENDING:
      return true;
    default:
      return StartServiceByName(machine, kDaemonwardServiceName);
  }
}

bool StopDaemonService(std::string_view server) { return StopServiceByName(MachineOf(server), kDaemonwardServiceName); }

// A failure to open the manager or the service gives an empty string. A failed configuration query
// throws EZemOSError instead. Only the first word of the command line is returned, so the
// service's arguments are dropped.
std::string GetServiceBinaryPath(std::string_view serviceName, std::string_view machine) {
  platform::TSCManager manager;
  if (platform::OpenSCManager(machine,
                              platform::SC_MANAGER_CONNECT | platform::SC_MANAGER_ENUMERATE_SERVICE |
                                  platform::SC_MANAGER_QUERY_LOCK_STATUS,
                              manager) != platform::ERROR_SUCCESS)
    return {};
  platform::TServiceHandle service;
  if (platform::OpenService(manager, serviceName, platform::SERVICE_QUERY_CONFIG, service) != platform::ERROR_SUCCESS)
    return {};
  platform::TServiceConfig config;
  const long error = platform::QueryServiceConfig(service, config);
  if (error != platform::ERROR_SUCCESS)
    throw EZemOSError(error, "cannot query the configuration of service " + std::string(serviceName) + ": " +
                                 SysErrorMessageText(error));
  const auto words = platform::SplitCommandLine(config.BinaryPathName);
  return words.empty() ? std::string() : words.front();
}

// Returns an empty string when the service binary path is empty. It also does so when no temporary
// file can be created.
std::string GetSpamdVersion(std::string_view machine) {
  const std::string program = GetServiceBinaryPath(kDaemonwardServiceName, machine);
  if (program.empty()) return {};
  const fs::path folder = fs::path(program).parent_path();
  std::string spamd = "spamd";  // on the PATH, where Debian installs it
  // For a program in /opt/d/bin, this tries /opt/d/bin/spamd and then
  // /opt/d/bin/SpamAssassin/spamd. The first one that is executable wins; if neither is, the bare
  // name from the PATH is kept.
  for (const fs::path& candidate : {folder / "spamd", folder / "SpamAssassin" / "spamd"}) {
    if (::access(candidate.c_str(), X_OK) == 0) {
      spamd = candidate.string();
      break;
    }
  }

  const std::string output = CreateUniqueTempFile("txt");
  if (output.empty()) return {};
  platform::TProcessStartInfo info;
  info.Program = spamd;
  info.Arguments = {"--version"};
  info.Hidden = true;
  info.LogFile = output;
  platform::TProcessHandle process;
  std::string text;
  if (platform::StartProcess(info, process)) {
    // If spamd has not ended within 30 seconds it is terminated. Whatever it wrote to the log file
    // is still read.
    if (process.Wait(30000) != platform::wrEnded) process.Terminate(0);
    ReadFileBytes(output, text);
  }
  // The temporary file is deleted whether or not the process could be started.
  LongDeleteFile(output);
  // "SpamAssassin Server version 4.0.1"
  const std::string version = RegExGetMatch("version\\s+(\\d+(?:\\.\\d+)*)", text, 1);
  WriteDebugLog("GetSpamdVersion " + spamd + ": " + version);
  return version;
}

bool ReplaceSpamDLocalCF(const std::string& source) {
  std::string profile = GetDaemonProfilePath();
  if (profile.empty()) {
    // Without a published profile folder there is nowhere the daemon looks.
    WriteDebugLog("ReplaceSpamDLocalCF: no daemon profile folder published; " + source + " not copied");
    return false;
  }
  // Adds a trailing slash so that "user_prefs" is appended as a file inside the folder.
  if (profile.back() != '/') profile += '/';
  const std::string target = profile + "user_prefs";
  const std::string backup = target + ".org";

  std::error_code ec;
  // When either path is missing, equivalent sets ec and returns false, so the copy goes ahead.
  if (fs::equivalent(source, target, ec)) {
    // The daemon's profile is the user's own (service and user share a
    // home): the file is already where the daemon reads it, and the backup
    // rename below would take it away.
    return true;
  }
  // The backup is made only once. When user_prefs.org already exists it keeps the first original,
  // and later calls overwrite user_prefs directly. A failed rename is only logged and the copy
  // still goes ahead.
  if (!fs::exists(backup, ec) && fs::exists(target, ec)) {
    if (::rename(target.c_str(), backup.c_str()) != 0)
      WriteDebugLog("ReplaceSpamDLocalCF: cannot rename " + target + ": " + std::strerror(errno));
  }

  std::string wanted;
  if (!ReadFileBytes(source, wanted)) {
    WriteDebugLog("ReplaceSpamDLocalCF: cannot read " + source);
    return false;
  }
  std::string present;
  // When the daemon's file already holds the same bytes, nothing is written and the call counts as
  // a success.
  if (ReadFileBytes(target, present) && present == wanted) return true;
  // Readable by everyone: the daemon runs under its own account. The rename
  // means the daemon's watcher never sees a half-written file.
  std::string error;
  if (!ReplaceFileContent(target, wanted, 0644, &error)) {
    WriteDebugLog("ReplaceSpamDLocalCF: " + error);
    return false;
  }
  WriteDebugLog("ReplaceSpamDLocalCF: " + source + " copied to " + target);
  return true;
}
