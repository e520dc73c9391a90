// Settings of the supervisor service Daemonward: daemon parameters, check intervals, debug switch.
//
// TDaemonwardOptions is a registry-backed settings object kept under
// HKEY_LOCAL_MACHINE\Software\ZEM Software\<application title> (the service
// program's title is "daemonward", the test window uses its own). The service
// reads it at every daemon start and writes it back right after, which is how
// the daemon profile folder ("UserProfilePath") reaches the add-in. Besides
// the nine stored values it holds the service account's name and password
// from the install switches (never stored), and it interprets the daemon's
// parameters: TELL must be allowed, the daemon's own log file is found and
// deleted, and on Linux the per-user preference folder and the daemon's
// account are added so that the copied user_prefs applies to every request.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "ZemGlobalOptions.h"

// Stored by the options base (TZemGlobalOptions): every value REG_SZ
// (numbers as decimal text, Booleans "1"/"0"), plus "ClassName" =
// "TDaemonwardOptions" and "Tag" = "0". ReadOptions and WriteOptions are the
// base's: missing values keep the current value, a value of the wrong type
// makes ReadOptions raise, a failed write is repeated once and then raised.
class TDaemonwardOptions : public TZemGlobalOptions {
  ZEM_CLASS(TDaemonwardOptions)
 public:
  // Root key HKEY_LOCAL_MACHINE, the base's RegPath ("Software\ZEM Software\"
  // followed by the application title) and the defaults; does not read the
  // registry.
  explicit TDaemonwardOptions(TZemComponent* owner = nullptr);

  // Stored values, in their stored order.
  std::string spamdParameters;
  bool DebugMode = false;
  std::string UserProfilePath;
  bool AutoRestartService = true;
  int32_t LocalCFRestartCheckInterval = 3600;
  int32_t ZEMAutoWitelistRestartCheckInterval = 600;
  int32_t LocalServiceUserPrefsCheckInterval = 10;
  std::string RelZEMAutoWitelistPath;
  bool DeleteLogOnServiceStart = true;

  // Not stored: the service account from the install switches.
  std::string UserName;
  std::string Password;

  // Takes the service account from arguments "/user=<name>" and
  // "/pass=<password>" (switch names in any case, values exactly as typed,
  // a later switch overriding an earlier one). Arguments without these
  // prefixes are ignored; a missing switch leaves the value untouched.
  void ParseAccountSwitches(const std::vector<std::string>& arguments);

  // Makes sure the daemon accepts TELL (appends " --allow-tell" unless "-l"
  // or "--allow-tell" is present) and switches DeleteLogOnServiceStart off in
  // memory when the parameters hold no "--max-spare". Nothing is written.
  void NormaliseParameters();

  // Linux only: spamd applies a fixed user_prefs to every request only with
  // "-x --virtual-config-dir=<folder>", and that needs "-u <account>". Adds
  // both unless the parameters already name a virtual config folder or an
  // account ("-u", "--username"). `profileFolder` is the daemon profile
  // folder, `daemonAccount` the account spamd should run as (may be empty
  // when the parameters already hold one). In memory only.
  void AddDaemonProfileParameters(std::string_view profileFolder, std::string_view daemonAccount);

  // The daemon's log file as the parameters name it: the value of "--syslog"
  // (or of "-s"), after "=" or a blank, up to the next white space, with all
  // double quotes removed. Empty when the parameters name no log file.
  std::string DaemonLogFileName() const;

  // Deletes the daemon's log file: the name of DaemonLogFileName as it stands
  // (relative to the current folder), else the same name below
  // `spamAssassinFolder`. A failed delete is written to the event log; an
  // empty name or a missing file does nothing.
  void DeleteDaemonLog(std::string_view spamAssassinFolder);
};
