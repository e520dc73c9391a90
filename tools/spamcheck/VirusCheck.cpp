// mailvane-check's virus mode: ClamAV through the engine pool, or the installed antivirus.
//
// With ClamAV the signatures come from --clamav-db DIR (a folder kept current
// by other software, such as Debian's /var/lib/clamav: never updated here) or
// from the machine-wide folder, which is brought up to date with freshclam
// when its signatures are older than 20 hours. --update-signatures runs that
// update now and prints freshclam's summary. The installed-antivirus mode
// writes each message into a file in --av-folder DIR (default the temporary
// folder) and waits up to 5 s for the machine's resident scanner to react.
#include "VirusCheck.h"

#include <algorithm>
#include <filesystem>
#include <iostream>

#include "AntiVirus.h"
#include "MessageFiles.h"
#include "ZemClamAV.h"
#include "ZemUtils.h"

namespace fs = std::filesystem;

namespace {

constexpr int kExUsage = 64, kExNoInput = 66, kExUnavailable = 69, kExTempFail = 75;

void VirusUsage() {
  std::cerr << "usage: mailvane-check --virus[=clamav|installed] [--clamav-db DIR] [--av-folder DIR] PATH...\n"
               "       mailvane-check --update-signatures [--clamav-db DIR]\n"
               "  --virus             check each message for viruses (default: with ClamAV)\n"
               "  --virus=installed   let the installed antivirus software judge (waits up to 5 s each)\n"
               "  --clamav-db DIR     ClamAV signature folder kept current by other software\n"
               "                      (default: the machine-wide folder, updated when due)\n"
               "  --av-folder DIR     folder for the installed antivirus check's files\n"
               "  --update-signatures update the machine-wide signatures (or DIR's) now\n";
}

}  // namespace

bool IsVirusCheckCommand(const std::vector<std::string>& args) {
  for (const std::string& a : args) {
    if (a == "--") return false;
    if (a == "--virus" || a.rfind("--virus=", 0) == 0 || a == "--update-signatures") return true;
  }
  return false;
}

int RunVirusCheck(const std::vector<std::string>& args) {
  std::string engine = "clamav", database, avFolder;
  bool update = false, scan = false;
  std::vector<std::string> paths;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--virus") {
      scan = true;
    } else if (a.rfind("--virus=", 0) == 0) {
      scan = true;
      engine = a.substr(8);
      if (engine != "clamav" && engine != "installed") {
        std::cerr << "mailvane-check: unknown virus engine: " << engine << "\n";
        VirusUsage();
        return kExUsage;
      }
    } else if (a == "--update-signatures") {
      update = true;
    } else if ((a == "--clamav-db" || a == "--av-folder") && i + 1 < args.size()) {
      (a == "--clamav-db" ? database : avFolder) = args[++i];
    } else if (a == "-h" || a == "--help") {
      VirusUsage();
      return 0;
    } else if (a == "--") {
      paths.insert(paths.end(), args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "mailvane-check: bad option or value in virus mode: " << a << "\n";
      VirusUsage();
      return kExUsage;
    } else {
      paths.push_back(a);
    }
  }
  if (scan == update || (scan && paths.empty()) || (update && !paths.empty())) {
    VirusUsage();
    return kExUsage;
  }

  if (update) {
    TZemClamAVPool pool(database, true);
    std::string message;
    const bool ok = pool.UpdateSignatures(message);
    std::cout << message;
    if (!message.empty() && message.back() != '\n') std::cout << "\n";
    if (!ok) std::cerr << "mailvane-check: the signature update of " << pool.DatabaseFolder() << " failed\n";
    return ok ? 0 : kExTempFail;
  }

  int exitCode = 0;
  auto fail = [&](int code, const std::string& text) {
    std::cerr << "mailvane-check: " << text << "\n";
    if (exitCode == 0) exitCode = code;
  };
  std::vector<std::string> messages;
  for (const std::string& path : paths) {
    std::string error;
    if (!CollectMessageFiles(path, messages, error)) fail(kExNoInput, error);
  }
  // The pool runs its own updates only on the machine-wide folder.
  TZemClamAVPool pool(database, database.empty());
  bool anyInfected = false;
  for (const std::string& file : messages) {
    std::string text;
    std::string readError;
    if (!ReadMessageFile(file, text, readError)) {
      fail(kExNoInput, readError);
      continue;
    }
    std::string verdict = "clean";
    if (engine == "installed") {
      if (CheckWithInstalledAntivirus(text, avFolder)) verdict = "infected (removed or cleaned by the installed antivirus)";
    } else {
      std::string message;
      const bool infected = ClamScanText(pool, text, message);
      if (!pool.LastError().empty() && pool.Count() == 0) {
        fail(kExUnavailable, "ClamAV cannot check " + file + ": " + pool.LastError());
        continue;
      }
      if (infected) {
        verdict = message;
      } else if (message.rfind("-ERR:#", 0) == 0) {
        // The installed antivirus removed the file before ClamAV saw it.
        verdict = "!";
      } else if (IsClamErrorText(message)) {
        fail(kExTempFail, "ClamAV failed on " + file + ": " + message);
        continue;
      }
    }
    if (verdict != "clean") anyInfected = true;
    std::cout << file << "\t" << verdict << "\n";
  }
  std::cout.flush();
  if (exitCode != 0) return exitCode;
  return anyInfected ? 1 : 0;
}
