// The supervisor of spamd: start or adopt, watch loop, restarts, termination, Bayes import, service log.
#include "DaemonwardControl.h"

#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "Registry.h"
#include "Security.h"
#include "System.h"
#include "ZemUtils.h"

namespace fs = std::filesystem;
using std::chrono::steady_clock;
using std::chrono::system_clock;

namespace {

constexpr std::string_view kDaemonName = "spamd";
constexpr std::string_view kDaemonChildName = "spamd child";
constexpr std::string_view kServiceLogName = "DaemonwardControlLog.txt";
// A daemon that exits by itself sooner than this after its start counts as a
// failed start and is paced; one that has served this long is a good run.
constexpr auto kEarlyExit = std::chrono::seconds(10);
// The watch loop's wait while the daemon has not started serving: short, so
// that a daemon is seen serving soon after it answers.
constexpr int64_t kStartUpWaitMs = 200;
// A daemon that has not started serving this long after its start has ended its
// start-up: it is not watched for serving any more and is restarted at once.
constexpr auto kStartUpLimit = std::chrono::seconds(60);

bool SameFolder(const std::string& a, const std::string& b) {
  std::error_code ec;
  return !a.empty() && !b.empty() && fs::equivalent(a, b, ec);
}

// Searches PATH for an executable file.
std::string FindInPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  std::string_view rest(path);
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = CombinePath(dir, name);
    if (LongFileExists(candidate) && access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return {};
}

std::string ShortDateText() {
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char text[64];
  const size_t length = std::strftime(text, sizeof text, "%x", &local);
  return std::string(text, length);
}

}  // namespace

// ---------------------------------------------------------------------------
// Daemon profile of the daemon account

std::string GetDaemonAccountProfilePath(std::string_view account) {
  if (account.empty() || account == platform::GetUserName()) return IncludeTrailingChar(GetUserProfilePath(), '/') + ".spamassassin/";
  const std::string home = platform::GetHomeFolderOfUser(account);
  // Accounts without a real home (nobody: /nonexistent) keep their profile
  // in the machine's application data.
  if (home.empty() || home == "/" || home == "/nonexistent")
    return GetAppDataFolder(CSIDL_COMMON_APPDATA, "daemonward", false) + ".spamassassin/";
  return IncludeTrailingChar(platform::GetMachineRoot() + home, '/') + ".spamassassin/";
}

// ---------------------------------------------------------------------------
// TDaemonwardControl

TDaemonwardControl::TDaemonwardControl() { ServiceCreate(); }

TDaemonwardControl::~TDaemonwardControl() = default;

void TDaemonwardControl::ServiceCreate() {
  Name = std::string(kDaemonwardServiceName);
  DisplayName = std::string(kDaemonwardServiceName);
  FOptions = std::make_unique<TDaemonwardOptions>();
  if (!FOptionsKey.empty()) FOptions->SetRegPath(FOptionsKey);
  FSpamAssassinFolder = GetModuleDirectory();
  FFolderResolved = false;
}

void TDaemonwardControl::SetOptionsKey(std::string key) {
  FOptionsKey = std::move(key);
  if (FOptions && !FOptionsKey.empty()) FOptions->SetRegPath(FOptionsKey);
}

void TDaemonwardControl::SetSpamAssassinFolder(std::string folder) {
  FSpamAssassinFolder = IncludeTrailingChar(folder, '/');
  FFolderResolved = false;
}

void TDaemonwardControl::ParseInstallArguments(const std::vector<std::string>& arguments) {
  FOptions->ParseAccountSwitches(arguments);
  ServiceStartName = FOptions->UserName;
  Password = FOptions->Password;
}

void TDaemonwardControl::ServiceBeforeInstall() {
  std::vector<std::string> arguments = platform::GetProcessArguments();
  if (!arguments.empty()) arguments.erase(arguments.begin());
  ParseInstallArguments(arguments);
}

void TDaemonwardControl::ServiceAfterInstall() {
  if (SetFailureActions()) return;
  const long error = platform::GetLastError();
  LogMessage("Setting service restart option got error:" + std::to_string(error) + "\r\n\"" +
             SysErrorMessageText(error) + "\"");
}

namespace {

// Opens this machine's record of the service; false with the last error set.
bool OpenOwnService(std::string_view name, uint32_t access, platform::TServiceHandle& service) {
  platform::TSCManager manager;
  long result = platform::OpenSCManager("", platform::SC_MANAGER_CONNECT, manager);
  if (result == platform::ERROR_SUCCESS) result = platform::OpenService(manager, name, access, service);
  platform::SetLastError(result);
  return result == platform::ERROR_SUCCESS;
}

}  // namespace

bool TDaemonwardControl::SetServiceDescription(std::string_view description) {
  platform::TServiceHandle service;
  return OpenOwnService(Name, platform::SERVICE_CHANGE_CONFIG, service) &&
         platform::ChangeServiceDescription(service, description) == platform::ERROR_SUCCESS;
}

bool TDaemonwardControl::SetFailureActions() {
  platform::TServiceHandle service;
  if (!OpenOwnService(Name, platform::SERVICE_CHANGE_CONFIG | platform::SERVICE_START, service)) return false;
  platform::TServiceFailureActions actions;
  actions.ResetPeriod = 86400;
  actions.Actions.push_back({platform::SC_ACTION_RESTART, 10000});
  return platform::ChangeServiceFailureActions(service, actions) == platform::ERROR_SUCCESS;
}

bool TDaemonwardControl::Terminated() { return ServiceThread() ? ServiceThread()->Terminated() : false; }

void TDaemonwardControl::ProcessRequests() {
  if (ServiceThread()) ServiceThread()->ProcessRequests(false);
}

void TDaemonwardControl::LogEvent(std::string_view text) noexcept {
  ReportEventLog(text, EVENTLOG_ERROR_TYPE, 0, GetApplicationTitle());
}

std::string TDaemonwardControl::DaemonAccount() const {
  const std::string named = RegExGetMatch(R"re((^|\s)(-u\s+|--username(=|\s+))"?([^"\s]+))re",
                                          FOptions->spamdParameters, 4);
  if (!named.empty()) return named;
  if (!platform::IsSuperUser()) return platform::GetUserName();
  if (!ServiceStartName.empty()) {
    // ".\name" and "DOMAIN\name" name the local account "name".
    std::string name = ServiceStartName.substr(ServiceStartName.find_last_of('\\') + 1);
    uid_t uid = 0;
    if (platform::LookupUserId(name, uid) && uid != 0) return name;
  }
  uid_t uid = 0;
  if (platform::LookupUserId("debian-spamd", uid)) return "debian-spamd";
  return "nobody";
}

std::vector<pid_t> TDaemonwardControl::FindOwnDaemons() const {
  std::vector<pid_t> own;
  uid_t accountUid = static_cast<uid_t>(-1);
  const std::string account = DaemonAccount();
  if (!platform::LookupUserId(account, accountUid)) accountUid = static_cast<uid_t>(-1);
  const std::vector<platform::TProcessEntry> named = platform::FindProcessesByName(kDaemonName);
  for (const platform::TProcessEntry& entry : named) {
    // A freshly forked child still carries the daemon's name until it renames
    // itself "spamd child"; it is not a daemon of its own.
    if (std::any_of(named.begin(), named.end(),
                    [&](const platform::TProcessEntry& other) { return other.Pid == entry.ParentPid; }))
      continue;
    if (entry.Pid == FDaemon.Pid()) {
      own.push_back(entry.Pid);
      continue;
    }
    // The daemon's main process keeps the rights it was started with (the
    // service's); only its children switch to the daemon account.
    if (entry.Uid != accountUid && entry.Uid != platform::GetCurrentUserId()) continue;
    if (!SameFolder(platform::GetProcessWorkingFolder(entry.Pid), FSpamAssassinFolder)) continue;
    own.push_back(entry.Pid);
  }
  return own;
}

int TDaemonwardControl::KillLeftoverChildren() noexcept {
  // Children of a daemon that was killed outright wait for requests forever
  // and keep the port, so a new daemon could not bind it: they are ended
  // (they belong to no daemon any more), and waited for.
  int found = 0;
  try {
    for (int round = 0; round < 40; ++round) {
      std::vector<pid_t> liveDaemons;
      for (const platform::TProcessEntry& entry : platform::FindProcessesByName(kDaemonName))
        liveDaemons.push_back(entry.Pid);
      bool any = false;
      for (const platform::TProcessEntry& entry : platform::FindProcessesByName(kDaemonChildName)) {
        if (!SameFolder(platform::GetProcessWorkingFolder(entry.Pid), FSpamAssassinFolder)) continue;
        // A child whose parent still runs belongs to a live daemon.
        if (std::find(liveDaemons.begin(), liveDaemons.end(), entry.ParentPid) != liveDaemons.end()) continue;
        any = true;
        if (round == 0) ++found;
        platform::TerminateProcessById(entry.Pid, 0);
      }
      if (!any) return found;
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
  } catch (...) {
  }
  return found;
}

bool TDaemonwardControl::DaemonIsServing() const {
  // spamd loads its rules and binds its socket first, then forks the
  // children that answer; a child of its own means it has started serving.
  const pid_t pid = FDaemon.Pid();
  if (pid <= 0) return false;
  for (const platform::TProcessEntry& entry : platform::FindProcessesByName(kDaemonChildName))
    if (entry.ParentPid == pid) return true;
  return false;
}

void TDaemonwardControl::TerminateHeld() noexcept {
  try {
    const pid_t pid = FDaemon.Pid();
    if (!FDaemon) return;
    // The daemon's temporary folder belongs to the account the daemon ran
    // as; read before it ends, while /proc still knows it.
    uid_t owner = 0;
    const bool ownerKnown = platform::GetProcessOwner(pid, owner) || platform::LookupUserId(DaemonAccount(), owner);
    // spamd ends its children on SIGTERM; SIGKILL follows when it does not end.
    if (FDaemon.Terminate(3000)) WriteServiceLog(platform::DescribeExit(pid, FDaemon.Status()));
    FDaemon = platform::TProcessHandle();
    KillLeftoverChildren();
    // The name is predictable and the temporary folder shared: only a real
    // folder of the daemon's account is deleted, never a link or another
    // user's folder planted there.
    const std::string folder = GetTempDirectory() + "pdk-" + GetCurrentUserName() + "-" + std::to_string(pid);
    if (ownerKnown && !DeleteOwnedDirectoryTree(folder, owner, true)) {
      const long error = platform::GetLastError();
      if (error != platform::ERROR_FILE_NOT_FOUND && error != platform::ERROR_PATH_NOT_FOUND)
        WriteServiceLog("temporary folder " + folder + " not deleted: " +
                        (error == platform::ERROR_ACCESS_DENIED ? "not a folder of the daemon's account"
                                                                : SysErrorMessageText(error)));
    }
  } catch (...) {
  }
}

void TDaemonwardControl::TerminateDaemon() {
  TerminateHeld();
  for (int attempt = 0; attempt < 11; ++attempt) {
    const std::vector<pid_t> daemons = FindOwnDaemons();
    if (daemons.empty()) break;
    FDaemon = platform::OpenProcess(daemons.front());
    if (!FDaemon) break;
    TerminateHeld();
  }
  WriteServiceLog("spamd.exe terminated.");
}

void TDaemonwardControl::RestartDaemon() {
  WriteServiceLog("Restarting spamd service");
  try {
    TerminateDaemon();
  } catch (...) {
  }
  StartDaemon();
}

void TDaemonwardControl::ResolveSpamAssassinFolder() {
  // Decided once: the daemon next to the program, else in its "SpamAssassin"
  // subfolder. Debian installs spamd on the PATH; the subfolder then holds
  // the daemon's log and configuration files and is its working folder.
  if (FFolderResolved) return;
  FFolderResolved = true;
  if (LongFileExists(FSpamAssassinFolder + std::string(kDaemonName))) return;
  FSpamAssassinFolder += "SpamAssassin/";
}

std::string TDaemonwardControl::DaemonProgramPath() {
  ResolveSpamAssassinFolder();
  const std::string program = FSpamAssassinFolder + std::string(kDaemonName);
  if (LongFileExists(program)) return program;
  const std::string inPath = FindInPath(kDaemonName);
  if (inPath.empty()) return program;
  LongForceDirectories(FSpamAssassinFolder);
  return inPath;
}

std::string TDaemonwardControl::DaemonProfilePath() const { return GetDaemonAccountProfilePath(DaemonAccount()); }

void TDaemonwardControl::StartDaemon() {
  const auto now = system_clock::now();
  FAutoWhitelistCheckTime = FLocalCFCheckTime = FUserPrefsCheckTime = now;
  ResolveSpamAssassinFolder();

  FOptions->ReadOptions();
  const std::string profile = DaemonProfilePath();
  FOptions->UserProfilePath = profile;
  if (FOptions->DeleteLogOnServiceStart) FOptions->DeleteDaemonLog(FSpamAssassinFolder);

  const std::string description =
      IsGermanUserLanguage()
          ? "Dieser Windows System Dienst kontrolliert den SpamAssassin Deamon , welcher mit folgenden Parametern "
            "gestartet wurde:\r\n" + FOptions->spamdParameters
          : "This windows system service controlls the SpamAssassin deamon which was started with the following "
            "parameters:\r\n" + FOptions->spamdParameters;
  SetServiceDescription(description);

  FOptions->WriteOptions();
  WriteServiceLog("UserProfilePath: " + profile);
  try {
    ImportBayesFiles("");
  } catch (const std::exception& error) {
    WriteServiceLog(std::string("ImportBayesFiles: ") + error.what());
  }

  const std::vector<pid_t> running = FindOwnDaemons();
  if (!running.empty() && running.front() != FDaemon.Pid()) {
    FDaemon = platform::OpenProcess(running.front());
    if (FDaemon) {
      FDaemonStarted = steady_clock::now();
      FDaemonReady = false;
      WriteServiceLog("spamd.exe already running. Using that instance: " + std::to_string(FDaemon.Pid()));
      return;
    }
  }

  try {
    WriteServiceLog("options.RegPath:" + FOptions->RegPath());
    FOptions->NormaliseParameters();
    const std::string account = DaemonAccount();
    FOptions->AddDaemonProfileParameters(profile, account);
    const std::string program = DaemonProgramPath();
    WriteServiceLog("Exec:" + program + " " + FOptions->spamdParameters);

    // spamd's children read and write the profile as the daemon account.
    LongForceDirectories(profile);
    uid_t uid = 0;
    if (platform::IsSuperUser() && platform::LookupUserId(account, uid) && uid != 0 &&
        !platform::SetOwnerAccount(profile, account))
      WriteServiceLog("cannot give " + profile + " to " + account + ": " + SysErrorMessageText(platform::GetLastError()));

    FDaemon = platform::TProcessHandle();
    if (StartProcess(program, FOptions->spamdParameters, FDaemon, true, FSpamAssassinFolder)) {
      FDaemonStarted = steady_clock::now();
      FDaemonReady = false;
      platform::SetPriorityClass(FDaemon.Pid(), platform::BELOW_NORMAL_PRIORITY_CLASS);
    }
  } catch (const std::exception& error) {
    WriteServiceLog(error.what());
  }
  WriteServiceLog("spamd service");
}

void TDaemonwardControl::ScheduleRetry() {
  const platform::TRestartThrottle::TDelay delay = FStartThrottle.Failed();
  FNextStartAttempt = steady_clock::now() + delay;
  WriteServiceLog("spamd.exe did not start serving; next attempt in " + std::to_string(delay.count()) + " ms");
}

bool TDaemonwardControl::CheckFileForModified(const std::string& path, system_clock::time_point since) {
  WriteServiceLog("CheckFileForModified: " + path);
  TFileTime written = 0;
  if (!GetFileTimeOf(path, written, ftLastWrite)) return false;
  return FileTimeToLocalDateTime(written) > since;
}

void TDaemonwardControl::CheckFile(const std::string& path, system_clock::time_point& checkTime,
                                   int32_t intervalSeconds) {
  if (system_clock::now() <= checkTime + std::chrono::seconds(intervalSeconds)) return;
  if (CheckFileForModified(path, checkTime)) RestartDaemon();
  checkTime = system_clock::now();
}

void TDaemonwardControl::ServiceStart(bool& started) {
  try {
    StartDaemon();
    const std::string profile = GetDaemonProfilePath();
    if (!LongForceDirectories(profile) || !SetEveryoneRWEDAccessToFileOrFolder(profile))
      throw std::runtime_error("cannot give the mail users access to " + profile + ": " +
                               AccessGrantErrorText(platform::GetLastError()));
  } catch (const std::exception& error) {
    LogEvent(error.what());
  }
  started = static_cast<bool>(FDaemon);
}

void TDaemonwardControl::ServiceExecute() {
  try {
    // The loop outlives a pause: a paused service keeps its daemon down and
    // waits for continue or stop instead of ending its run.
    while (!Terminated() && Status() != platform::SERVICE_STOP_PENDING && Status() != platform::SERVICE_STOPPED) {
      ProcessRequests();
      if (Status() != platform::SERVICE_RUNNING) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        continue;
      }
      if (FDaemon) {
        if (FDaemon.Wait(FDaemonReady ? 1000 : kStartUpWaitMs) == platform::wrEnded &&
            Status() == platform::SERVICE_RUNNING) {
          LogEvent("spamd.exe has been terminated unexpected.");
          WriteServiceLog(platform::DescribeExit(FDaemon.Pid(), FDaemon.Status()));
          // A daemon that dies before it served, whether it crashed, failed
          // or was killed, would die again at once: its restart is paced. A
          // killed daemon leaves its children behind, which shows it served.
          const bool early = steady_clock::now() - FDaemonStarted < kEarlyExit;
          const bool exitedEarly = FDaemon.Status().Exited && early;
          FDaemon = platform::TProcessHandle();
          const bool served = KillLeftoverChildren() > 0 || FDaemonReady;
          if (!served || exitedEarly) {
            ScheduleRetry();
          } else {
            FStartThrottle.Reset();
            StartDaemon();
            if (!FDaemon) ScheduleRetry();
          }
        } else if (!FDaemonReady) {
          if (DaemonIsServing()) {
            FDaemonReady = true;
            WriteServiceLog("spamd.exe is serving");
          } else if (steady_clock::now() - FDaemonStarted > kStartUpLimit) {
            FDaemonReady = true;
          }
        } else if (FStartThrottle.Failures() != 0 && steady_clock::now() - FDaemonStarted > kEarlyExit) {
          FStartThrottle.Reset();
        }
      } else if (Status() == platform::SERVICE_RUNNING && steady_clock::now() >= FNextStartAttempt) {
        StartDaemon();
        if (!FDaemon) ScheduleRetry();
      } else {
        // No daemon: wait for the next attempt instead of spinning.
        const auto left = FNextStartAttempt - steady_clock::now();
        std::this_thread::sleep_for(
            std::clamp<steady_clock::duration>(left, std::chrono::milliseconds(10), std::chrono::seconds(1)));
      }
      CheckFile(FSpamAssassinFolder + FOptions->RelZEMAutoWitelistPath, FAutoWhitelistCheckTime,
                FOptions->ZEMAutoWitelistRestartCheckInterval);
      CheckFile(FSpamAssassinFolder + "etc/spamassassin/local.cf", FLocalCFCheckTime,
                FOptions->LocalCFRestartCheckInterval);
      CheckFile(IncludeTrailingChar(GetDaemonProfilePath(), '/') + "user_prefs", FUserPrefsCheckTime,
                FOptions->LocalServiceUserPrefsCheckInterval);
    }
  } catch (const std::exception& error) {
    LogEvent(error.what());
  }
}

void TDaemonwardControl::ServiceStop(bool& stopped) {
  SetStatus(platform::SERVICE_STOP_PENDING);
  TerminateDaemon();
  stopped = true;
}

void TDaemonwardControl::ServicePause(bool& paused) {
  TerminateDaemon();
  paused = true;
}

void TDaemonwardControl::ServiceContinue(bool& continued) {
  StartDaemon();
  continued = true;
}

std::string TDaemonwardControl::ServiceLogFileName() const {
  platform::TServiceHandle service;
  if (!OpenOwnService(kDaemonwardServiceName, platform::SERVICE_QUERY_CONFIG, service)) return {};
  platform::TServiceConfig config;
  if (platform::QueryServiceConfig(service, config) != platform::ERROR_SUCCESS) return {};
  const std::vector<std::string> command = platform::SplitCommandLine(config.BinaryPathName);
  if (command.empty()) return {};
  const auto slash = command.front().rfind('/');
  if (slash == std::string::npos) return {};
  return command.front().substr(0, slash + 1) + std::string(kServiceLogName);
}

void TDaemonwardControl::WriteServiceLog(std::string_view text) noexcept {
  try {
    if (!FOptions || !FOptions->DebugMode) return;
    const std::string line = ShortDateText() + "   " + std::string(text);
    std::cerr << line << '\n';
    const std::string file = ServiceLogFileName();
    if (file.empty()) return;
    WriteWideStringToFile(file, line + "\r\n", true);
  } catch (...) {
  }
}
