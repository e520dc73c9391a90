// Settings of the supervisor service: defaults, install switches and the daemon's parameters.
#include "DaemonwardOptions.h"

#include <filesystem>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "EventLog.h"
#include "ZemUtils.h"

namespace {

constexpr std::string_view kDefaultParameters =
    "--allow-tell --syslog=\"spamdLog.txt\" --max-spare=2 --max-children=10";

// "(^|\s)(%s)($|\s)" and its relatives with one option name filled in.
std::string OptionPattern(std::string_view format, std::string_view option) {
  std::string pattern(format);
  pattern.replace(pattern.find("%s"), 2, option);
  return pattern;
}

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

TDaemonwardOptions::TDaemonwardOptions()
    : spamdParameters(kDefaultParameters),
      RelZEMAutoWitelistPath("etc/spamassassin/ZEMAutoWL.cf"),
      FRegPath("Software\\ZEM Software\\" + GetApplicationTitle()) {}

namespace {

void ReadText(const platform::TRegKey& key, const char* name, std::string& value) {
  std::string text;
  const long result = key.QueryString(name, text);
  if (result == platform::ERROR_FILE_NOT_FOUND) return;
  if (result != platform::ERROR_SUCCESS)
    throw std::runtime_error(std::string("Invalid data type for '") + name + "'");
  value = text;
}

void ReadNumber(const platform::TRegKey& key, const char* name, int32_t& value) {
  std::string text = std::to_string(value);
  ReadText(key, name, text);
  try {
    size_t used = 0;
    const long number = std::stol(text, &used);
    if (used == text.size() && number >= INT32_MIN && number <= INT32_MAX) value = static_cast<int32_t>(number);
  } catch (const std::exception&) {
    // not a number: the current value stays
  }
}

void ReadBoolean(const platform::TRegKey& key, const char* name, bool& value) {
  int32_t number = value ? 1 : 0;
  ReadNumber(key, name, number);
  value = number != 0;
}

}  // namespace

void TDaemonwardOptions::ReadOptions() {
  if (FRegPath.empty()) throw std::runtime_error("TZemGlobalOptions.RegPath may not be empty.");
  platform::TRegKey key;
  platform::TRegKey::Create(FRootKey, FRegPath, platform::KEY_ALL_ACCESS, key);
  if (!key.IsOpen() &&
      platform::TRegKey::Open(FRootKey, FRegPath, platform::KEY_READ, key) != platform::ERROR_SUCCESS)
    return;
  ReadText(key, "spamdParameters", spamdParameters);
  ReadBoolean(key, "DebugMode", DebugMode);
  ReadText(key, "UserProfilePath", UserProfilePath);
  ReadBoolean(key, "AutoRestartService", AutoRestartService);
  ReadNumber(key, "LocalCFRestartCheckInterval", LocalCFRestartCheckInterval);
  ReadNumber(key, "ZEMAutoWitelistRestartCheckInterval", ZEMAutoWitelistRestartCheckInterval);
  ReadNumber(key, "LocalServiceUserPrefsCheckInterval", LocalServiceUserPrefsCheckInterval);
  ReadText(key, "RelZEMAutoWitelistPath", RelZEMAutoWitelistPath);
  ReadBoolean(key, "DeleteLogOnServiceStart", DeleteLogOnServiceStart);
}

void TDaemonwardOptions::WriteValues() {
  if (FRegPath.empty()) throw std::runtime_error("TZemGlobalOptions.RegPath may not be empty.");
  platform::TRegKey key;
  long result = platform::TRegKey::Create(FRootKey, FRegPath, platform::KEY_ALL_ACCESS, key);
  auto put = [&](const char* name, const std::string& text) {
    if (result == platform::ERROR_SUCCESS) result = key.SetString(name, text);
    if (result != platform::ERROR_SUCCESS)
      throw std::system_error(static_cast<int>(result), std::system_category(),
                              std::string("Failed to set data for '") + name + "'");
  };
  put("ClassName", "TDaemonwardOptions");
  put("Tag", "0");
  put("spamdParameters", spamdParameters);
  put("DebugMode", DebugMode ? "1" : "0");
  put("UserProfilePath", UserProfilePath);
  put("AutoRestartService", AutoRestartService ? "1" : "0");
  put("LocalCFRestartCheckInterval", std::to_string(LocalCFRestartCheckInterval));
  put("ZEMAutoWitelistRestartCheckInterval", std::to_string(ZEMAutoWitelistRestartCheckInterval));
  put("LocalServiceUserPrefsCheckInterval", std::to_string(LocalServiceUserPrefsCheckInterval));
  put("RelZEMAutoWitelistPath", RelZEMAutoWitelistPath);
  put("DeleteLogOnServiceStart", DeleteLogOnServiceStart ? "1" : "0");
}

void TDaemonwardOptions::WriteOptions() {
  try {
    WriteValues();
  } catch (const std::system_error&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200 + std::rand() % 800));
    WriteValues();
  }
}

void TDaemonwardOptions::ParseAccountSwitches(const std::vector<std::string>& arguments) {
  for (const std::string& argument : arguments) {
    if (StartsWithNoCase(argument, "/user="))
      UserName = argument.substr(6);
    else if (StartsWithNoCase(argument, "/pass="))
      Password = argument.substr(6);
  }
}

void TDaemonwardOptions::NormaliseParameters() {
  constexpr std::string_view kWord = R"((^|\s)(%s)($|\s))";
  if (!RegExIsMatch(OptionPattern(kWord, "-l"), spamdParameters) &&
      !RegExIsMatch(OptionPattern(kWord, "--allow-tell"), spamdParameters))
    spamdParameters += " --allow-tell";
  if (!RegExIsMatch(OptionPattern(R"((^|\s)(%s)(=|\s))", "--max-spare"), spamdParameters))
    DeleteLogOnServiceStart = false;
}

void TDaemonwardOptions::AddDaemonProfileParameters(std::string_view profileFolder,
                                                    std::string_view daemonAccount) {
  constexpr std::string_view kOption = R"((^|\s)(%s)($|\s|=))";
  if (RegExIsMatch(OptionPattern(kOption, "--virtual-config-dir"), spamdParameters)) return;
  if (profileFolder.empty()) return;
  std::string folder(profileFolder);
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  const bool hasAccount = RegExIsMatch(OptionPattern(kOption, "-u"), spamdParameters) ||
                          RegExIsMatch(OptionPattern(kOption, "--username"), spamdParameters);
  if (!hasAccount) {
    // spamd refuses a virtual config folder without an account to run as.
    if (daemonAccount.empty()) return;
    spamdParameters += " -u " + QuoteArgument(daemonAccount);
  }
  if (!RegExIsMatch(OptionPattern(kOption, "-x"), spamdParameters) &&
      !RegExIsMatch(OptionPattern(kOption, "--nouser-config"), spamdParameters))
    spamdParameters += " -x";
  spamdParameters += " --virtual-config-dir=" + QuoteArgument(folder);
}

std::string TDaemonwardOptions::DaemonLogFileName() const {
  constexpr std::string_view kLog = R"((^|\s)%s(=|\s)(.+)($|\s))";
  std::string name = RegExGetMatch(OptionPattern(kLog, "--syslog"), spamdParameters, 3, false);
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
    if (std::filesystem::is_regular_file(name, ec)) {
      target = name;
    } else {
      std::string inFolder(spamAssassinFolder);
      if (!inFolder.empty() && inFolder.back() != '/') inFolder += '/';
      inFolder += name;
      if (std::filesystem::is_regular_file(inFolder, ec)) target = inFolder;
    }
    if (target.empty()) return;
    std::filesystem::remove(target);
  } catch (const std::exception& error) {
    platform::WriteEventLogEntry(GetApplicationTitle(), platform::EVENTLOG_ERROR_TYPE, 0,
                                 "Could not delete log file (" + name + "): " + error.what());
  }
}
