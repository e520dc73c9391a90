// Settings of the supervisor service: defaults, install switches and the daemon's parameters.
#include "DaemonwardOptions.h"

#include <filesystem>
#include <stdexcept>

#include "ZemUtils.h"

namespace {

// The default holds both "--allow-tell" and "--max-spare=2", so NormaliseParameters leaves it as
// it is and keeps DeleteLogOnServiceStart on.
constexpr std::string_view kDefaultParameters =
    "--allow-tell --syslog=\"spamdLog.txt\" --max-spare=2 --max-children=10";

// "(^|\s)(%s)($|\s)" and its relatives with one option name filled in.
std::string OptionPattern(std::string_view format, std::string_view option) {
  std::string pattern(format);
  // Replaces only the first "%s"; every format here has exactly one. The option is inserted
  // unescaped, and each option used holds only letters and '-', which a regex outside brackets
  // matches literally.
  pattern.replace(pattern.find("%s"), 2, option);
  return pattern;
}

// Lowers only `text`, so `prefix` must already be lower case. Example: "/USER=x" against "/user="
// gives true.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i];
    if (a >= 'A' && a <= 'Z') a = static_cast<char>(a - 'A' + 'a');
    if (a != prefix[i]) return false;
  }
  return true;
}

// A value for the daemon's command line: quoted when it holds white space or
// quotes would be needed to keep it one argument.
std::string QuoteArgument(std::string_view value) {
  // A value without blank, tab or double quote comes back unchanged. Otherwise it is wrapped in
  // quotes with a backslash before each inner quote: `a "b"` becomes `"a \"b\""`.
  if (value.find_first_of(" \t\"") == std::string_view::npos) return std::string(value);
  std::string quoted = "\"";
  for (char c : value) {
    if (c == '"') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

}  // namespace

TDaemonwardOptions::TDaemonwardOptions(TZemComponent* owner)
    : TZemGlobalOptions(owner),
      spamdParameters(kDefaultParameters),
      RelZEMAutoWitelistPath("etc/spamassassin/ZEMAutoWL.cf") {
  // The defaults and root key are set here; nothing is read until ReadOptions.
  SetRootKey(platform::HKEY_LOCAL_MACHINE);
}

const TPropertyTable& TDaemonwardOptions::PropertyTable() {
  using P = TProps<TDaemonwardOptions>;
  // Built once, on the first call. The base's properties come first, then the nine stored values
  // in their stored order.
  static const TPropertyTable table = InheritProperties(
      TZemGlobalOptions::PropertyTable(),
      {
          P::String("spamdParameters", &TDaemonwardOptions::spamdParameters),
          P::Boolean("DebugMode", &TDaemonwardOptions::DebugMode),
          P::WideString("UserProfilePath", &TDaemonwardOptions::UserProfilePath),
          P::Boolean("AutoRestartService", &TDaemonwardOptions::AutoRestartService),
          P::Integer("LocalCFRestartCheckInterval", &TDaemonwardOptions::LocalCFRestartCheckInterval),
          P::Integer("ZEMAutoWitelistRestartCheckInterval", &TDaemonwardOptions::ZEMAutoWitelistRestartCheckInterval),
          P::Integer("LocalServiceUserPrefsCheckInterval", &TDaemonwardOptions::LocalServiceUserPrefsCheckInterval),
          P::WideString("RelZEMAutoWitelistPath", &TDaemonwardOptions::RelZEMAutoWitelistPath),
          P::Boolean("DeleteLogOnServiceStart", &TDaemonwardOptions::DeleteLogOnServiceStart),
      });
  return table;
}

void TDaemonwardOptions::ParseAccountSwitches(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    // substr(6) skips the switch, since both "/user=" and "/pass=" are six characters. Any later
    // '=' stays in the value.
    if (StartsWithNoCase(argument, "/user="))
      UserName = argument.substr(6);
    else if (StartsWithNoCase(argument, "/pass="))
      Password = argument.substr(6);
  }
}

void TDaemonwardOptions::NormaliseParameters() {
  // The option must stand alone as a word, so "-lx" does not count as "-l".
  constexpr std::string_view kWord = R"((^|\s)(%s)($|\s))";
  if (!RegExIsMatch(OptionPattern(kWord, "-l"), spamdParameters) &&
      !RegExIsMatch(OptionPattern(kWord, "--allow-tell"), spamdParameters))
    spamdParameters += " --allow-tell";
  // "--max-spare" must be followed by "=" or a blank: "--max-spare-x=1" does not count. This step
  // only ever switches the flag off.
  if (!RegExIsMatch(OptionPattern(R"((^|\s)(%s)(=|\s))", "--max-spare"), spamdParameters))
    DeleteLogOnServiceStart = false;
}

void TDaemonwardOptions::AddDaemonProfileParameters(std::string_view profileFolder,
                                                    std::string_view daemonAccount) {
  constexpr std::string_view kOption = R"((^|\s)(%s)($|\s|=))";
  // A given virtual config folder means nothing at all is added, not even "-u" or "-x".
  if (RegExIsMatch(OptionPattern(kOption, "--virtual-config-dir"), spamdParameters)) return;
  if (profileFolder.empty()) return;
  std::string folder(profileFolder);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const bool hasAccount = RegExIsMatch(OptionPattern(kOption, "-u"), spamdParameters) ||
                          RegExIsMatch(OptionPattern(kOption, "--username"), spamdParameters);
  if (!hasAccount) {
    // spamd refuses a virtual config folder without an account to run as.
    if (daemonAccount.empty()) return;
    // Returning before this line also adds no "-x", so the parameters stay unchanged.
    spamdParameters += " -u " + QuoteArgument(daemonAccount);
  }
  if (!RegExIsMatch(OptionPattern(kOption, "-x"), spamdParameters) &&
      !RegExIsMatch(OptionPattern(kOption, "--nouser-config"), spamdParameters))
    spamdParameters += " -x";
  spamdParameters += " --virtual-config-dir=" + QuoteArgument(folder);
}

std::string TDaemonwardOptions::DaemonLogFileName() const {
  constexpr std::string_view kLog = R"((^|\s)%s(=|\s)(.+)($|\s))";
  // Group 3 of the pattern is the value. Example: "--syslog spamd.log --max-spare=2" gives
  // "spamd.log".
  std::string name = RegExGetMatch(OptionPattern(kLog, "--syslog"), spamdParameters, 3, false);
  // "-s" is tried only when "--syslog" yields nothing.
  if (name.empty()) name = RegExGetMatch(OptionPattern(kLog, "-s"), spamdParameters, 3, false);
  std::erase(name, '"');
  return name;
}

void TDaemonwardOptions::DeleteDaemonLog(std::string_view spamAssassinFolder) {
  const std::string name = DaemonLogFileName();
  if (name.empty()) return;
  std::string target;
  try {
    std::error_code ec;
    // The error_code overload does not throw. The name is first checked as it stands, relative to
    // the current folder.
    if (std::filesystem::is_regular_file(name, ec)) {
      target = name;
    } else {
      std::string inFolder(spamAssassinFolder);
      // A separator is added only when the folder lacks one, so "/x/sa/" plus "spamdLog.txt" gives
      // "/x/sa/spamdLog.txt".
      if (!inFolder.empty() && inFolder.back() != '/') inFolder += '/';
      inFolder += name;
      if (std::filesystem::is_regular_file(inFolder, ec)) target = inFolder;
    }
    if (target.empty()) return;
    // remove is called without an error_code, so a failure throws and ends up in the catch below.
    std::filesystem::remove(target);
  } catch (const std::exception& error) {
    ReportEventLog("Could not delete log file (" + name + "): " + error.what(), EVENTLOG_ERROR_TYPE, 0);
  }
}
