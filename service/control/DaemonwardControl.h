// The supervisor of SpamAssassin's daemon: starts, watches, restarts and stops spamd.
//
// TDaemonwardControl is the service "DaemonwardControl". At start it adopts a
// running daemon of its own or starts spamd (next to the program, in its
// "SpamAssassin" subfolder, else from PATH) at below-normal priority with the
// parameters of TDaemonwardOptions, publishes the daemon profile folder in the
// registry for the add-in, and imports pre-trained Bayes files into it. Its
// watch loop restarts the daemon when it ends and when local.cf, the
// auto-whitelist file or the profile's user_prefs change. A daemon that was
// serving is started again at once; one that dies before it served (killed
// or crashed during its start-up, or ending by itself soon after its start)
// or cannot be started is paced by TRestartThrottle, 1 s doubling to 60 s.
// Stop and pause terminate the daemons that belong to the service: the one
// it holds, and those running under the daemon's account from the service's
// SpamAssassin folder; other users' daemons are never touched.
//
// The service name, the published profile folder and the Bayes import are
// the contract shared with the add-in (foundation/daemonprofile).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

#include "DaemonProfile.h"
#include "DaemonwardOptions.h"
#include "Process.h"
#include "RestartThrottle.h"
#include "ServiceApplication.h"

// The daemon profile folder for spamd running as `account`, with a trailing
// '/': the account's home followed by ".spamassassin/". The service's own
// account (or an empty name) takes the service's home ($HOME); another
// account, which a root service hands to spamd with "-u", takes the home of
// its password entry, below the machine root (MAILVANE_MACHINE_ROOT) when one
// is set, like the stand-ins' other machine-wide folders. Accounts without a
// home ("/", "/nonexistent") use the machine's application-data folder
// "ZEM Software/daemonward/".
std::string GetDaemonAccountProfilePath(std::string_view account);

class TDaemonwardControl : public platform::TService {
 public:
  // Runs ServiceCreate, as the framework does once.
  TDaemonwardControl();
  ~TDaemonwardControl() override;

  // Framework handlers.
  void ServiceCreate() override;
  // Takes the account from the install switches "/user=" and "/pass=" of the
  // command line; the password is handed to the framework, which never
  // stores it, and is never logged.
  void ServiceBeforeInstall() override;
  // Sets the failure actions (reset 86400 s, restart after 10000 ms); when
  // they cannot be set an event-log entry names the error.
  void ServiceAfterInstall() override;
  // Starts or adopts the daemon; started is true exactly when a daemon is held.
  void ServiceStart(bool& started) override;
  // The watch loop; returns when the service thread is terminated or the
  // state leaves start-pending/running.
  void ServiceExecute() override;
  void ServiceStop(bool& stopped) override;
  void ServicePause(bool& paused) override;
  void ServiceContinue(bool& continued) override;
  // The same account switches for a given argument list.
  void ParseInstallArguments(const std::vector<std::string>& arguments);

  void StartDaemon();
  void TerminateDaemon();
  void RestartDaemon();
  // Restarts the daemon when `interval` seconds have passed since checkTime
  // and the file was written after checkTime; checkTime then becomes now.
  void CheckFile(const std::string& path, std::chrono::system_clock::time_point& checkTime,
                 int32_t intervalSeconds);
  // True when the file's last write is later than `since`; false for a
  // missing file.
  bool CheckFileForModified(const std::string& path, std::chrono::system_clock::time_point since);
  // Appends "<date>   <text>" to the service log when DebugMode is on; never raises.
  void WriteServiceLog(std::string_view text) noexcept;

  TDaemonwardOptions& Options() { return *FOptions; }
  // Keeps the settings under `key` (below HKEY_LOCAL_MACHINE) instead of
  // the application title's key, now and after every ServiceCreate. The
  // service program uses kDaemonProfileKey, where the add-in reads
  // "UserProfilePath"; the test window keeps its own title's key.
  void SetOptionsKey(std::string key);
  const std::string& SpamAssassinFolder() const { return FSpamAssassinFolder; }
  void SetSpamAssassinFolder(std::string folder);
  // The daemon held now (0 when none).
  pid_t DaemonPid() const { return FDaemon.Pid(); }
  // The account spamd runs as: "-u"/"--username" of the parameters, else
  // (as root) the installed service account, else "debian-spamd" or
  // "nobody"; not root: the current user.
  std::string DaemonAccount() const;
  // The daemon profile folder this service publishes (see
  // GetDaemonAccountProfilePath for DaemonAccount()).
  std::string DaemonProfilePath() const;
  // The running daemons of this service (parents only, "spamd child"
  // processes are left out), by pid.
  std::vector<pid_t> FindOwnDaemons() const;

 private:
  bool Terminated();
  void ProcessRequests();
  bool SetServiceDescription(std::string_view description);
  bool SetFailureActions();
  void LogEvent(std::string_view text) noexcept;
  void TerminateHeld() noexcept;
  // Ends the children left by a daemon that is gone; answers how many there
  // were (a daemon that had children had started serving).
  int KillLeftoverChildren() noexcept;
  // True when the held daemon has started serving: its first child is up.
  bool DaemonIsServing() const;
  void ScheduleRetry();
  std::string ServiceLogFileName() const;
  void ResolveSpamAssassinFolder();
  std::string DaemonProgramPath();

  std::unique_ptr<TDaemonwardOptions> FOptions;
  std::string FOptionsKey;
  platform::TProcessHandle FDaemon;
  std::string FSpamAssassinFolder;
  bool FFolderResolved = false;
  std::chrono::system_clock::time_point FAutoWhitelistCheckTime;
  std::chrono::system_clock::time_point FLocalCFCheckTime;
  std::chrono::system_clock::time_point FUserPrefsCheckTime;
  // Pacing of daemons that die before they serve (or cannot be started):
  // the next attempt is not made before FNextStartAttempt; the delay doubles
  // from 1 s up to 60 s and is cleared by a daemon that served for a while.
  std::chrono::steady_clock::time_point FDaemonStarted;
  bool FDaemonReady = false;
  std::chrono::steady_clock::time_point FNextStartAttempt;
  platform::TRestartThrottle FStartThrottle;
};
