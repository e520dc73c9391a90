// mailvane-scan: the headless host of the add-in's scanning: filters the user's Maildir with the user's settings.
//
// It plays the Outlook-style host without a window: the Outlook adapter
// (TOLUtils) over the user's mail profile, the user's settings under the
// host's key, the headless dispatcher as the host's thread, and the add-in's
// scanning half (TPluginScanner) on top. Like the add-in it first asks for
// the supervisor service (CheckForService) and scans only when Daemonward
// runs. Modes: scan one folder and end ("Scan Active Folder"), run the
// start-up scan and end, or watch the Inbox and check each new mail until
// Ctrl-C (NewMailArrived). Progress goes to standard error; Ctrl-C cancels
// like "Cancel Scan".
#include <fcntl.h>
#include <netdb.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "DaemonControl.h"
#include "Dispatcher.h"
#include "MailProfile.h"
#include "OptionsControll.h"
#include "Outlook.h"
#include "OutlookUtils.h"
#include "PluginScanner.h"
#include "Redemption.h"
#include "CountingAdapter.h"
#include "Registry.h"
#include "ZemUtils.h"

namespace {

// The title of the host program whose settings this program shares (the
// add-in's settings key is "Software\ZEM Software\" + the host's title).
constexpr const char* kHostTitle = "Outlook";
constexpr const char* kProgram = "mailvane-scan";

// Exit statuses (sysexits.h numbers).
enum : int {
  kExitDone = 0,
  kExitUsage = 64,
  kExitNoMaildir = 66,
  kExitSoftware = 70,
  kExitUnavailable = 69,
  kExitConfig = 78,
  kExitCancelled = 130,
};

enum class TMode { None, Folder, Startup, Watch };

struct TArgs {
  TMode Mode = TMode::None;
  std::string Folder;
  std::string Maildir;
  std::string ClamAVDB;
  bool Quiet = false;
  bool Stats = false;
  int StopAfter = 0;  // --watch: end after this many mails (0: until Ctrl-C)
};

std::string SettingsKey(const std::string& profileName) {
  std::string key = std::string("HKEY_CURRENT_USER\\Software\\ZEM Software\\") + kHostTitle;
  if (!profileName.empty()) key += "-" + profileName;
  return key;
}

void Usage(std::ostream& out) {
  out << "Usage: " << kProgram << " [--maildir DIR] [--clamav-db DIR] (--folder NAME | --startup | --watch)\n"
      << "\n"
         "Checks mail of the user's Maildir for spam (SpamAssassin's spamd, run by the\n"
         "supervisor service DaemonwardControl) and viruses (ClamAV), and handles it as\n"
         "the user's settings say: by default spam is tagged in the subject and marked\n"
         "read where it is; with MarkSpam off it moves to the spam folder.\n"
         "\n"
         "  --folder NAME    scan the unread, unscanned mail of one folder (\"INBOX\",\n"
         "                   \"Junk\", \"Parent.Child\") and end when done\n"
         "  --startup        run the start-up scan of the Inbox and its subfolders (only\n"
         "                   for an Exchange mailbox, address type EX, with DoOlInitScan)\n"
         "  --watch          check each new mail of the Inbox as it arrives, until Ctrl-C\n"
         "  --maildir DIR    the Maildir for this run (default: the mail profile's; the\n"
         "                   first run makes the profile with it)\n"
         "  --clamav-db DIR  ClamAV signatures from DIR for this run (not saved)\n"
         "  --quiet          no progress lines, only errors and the summary\n"
         "  --stop-after N   with --watch: end after N new mails were checked\n"
         "  --stats          add the program's processor time to the summary\n"
         "\n"
         "Settings: "
      << SettingsKey("") << "\n"
      << "  (with \"-\" and the profile name appended for a profile other than the\n"
         "  default \"Outlook\"), shared with the add-in in the mail client; the mail\n"
         "  profile: HKEY_CURRENT_USER\\"
      << outlook::kProfilesKey
      << "\\<profile>.\n"
         "Ctrl-C cancels the scan like \"Cancel Scan\". Exit status: 0 done, 64 wrong\n"
         "arguments, 66 Maildir or folder unusable, 69 supervisor service or spamd not\n"
         "available, 78 settings unusable, 130 cancelled.\n";
}

bool TextToInt(const std::string& text, int& value) {
  if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  value = std::stoi(text);
  return true;
}

// Parses the arguments; answers the exit status to end with, or -1 to go on.
int ParseArgs(int argc, char** argv, TArgs& args) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string& target) {
      if (i + 1 >= argc) return false;
      target = argv[++i];
      return true;
    };
    auto setMode = [&](TMode mode) {
      if (args.Mode != TMode::None && args.Mode != mode) return false;
      args.Mode = mode;
      return true;
    };
    bool ok = true;
    if (a == "--help" || a == "-h") {
      Usage(std::cout);
      return kExitDone;
    } else if (a == "--folder") {
      ok = setMode(TMode::Folder) && value(args.Folder) && !args.Folder.empty();
    } else if (a == "--startup") {
      ok = setMode(TMode::Startup);
    } else if (a == "--watch") {
      ok = setMode(TMode::Watch);
    } else if (a == "--maildir") {
      ok = value(args.Maildir) && !args.Maildir.empty();
    } else if (a == "--clamav-db") {
      ok = value(args.ClamAVDB) && !args.ClamAVDB.empty();
    } else if (a == "--quiet") {
      args.Quiet = true;
    } else if (a == "--stats") {
      args.Stats = true;
    } else if (a == "--stop-after") {
      std::string n;
      ok = value(n) && TextToInt(n, args.StopAfter) && args.StopAfter > 0;
    } else {
      ok = false;
    }
    if (!ok) {
      std::cerr << kProgram << ": wrong argument \"" << a << "\"\n";
      Usage(std::cerr);
      return kExitUsage;
    }
  }
  if (args.Mode == TMode::None) {
    std::cerr << kProgram << ": say what to do: --folder NAME, --startup or --watch\n";
    Usage(std::cerr);
    return kExitUsage;
  }
  return -1;
}

// Empty when `dir` is a Maildir this user can read and change; else why not.
std::string CheckMaildir(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0)
    return "the Maildir " + dir + " cannot be used: " + std::strerror(errno);
  if (!S_ISDIR(st.st_mode)) return "the Maildir " + dir + " is not a folder";
  if (access(dir.c_str(), R_OK | W_OK | X_OK) != 0)
    return "the Maildir " + dir + " cannot be read and changed: " + std::strerror(errno);
  for (const char* sub : {"cur", "new", "tmp"}) {
    const std::string path = dir + "/" + sub;
    if (stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return dir + " is not a Maildir (it has no " + sub + " folder)";
    if (access(path.c_str(), R_OK | W_OK | X_OK) != 0)
      return "the Maildir folder " + path + " cannot be read and changed: " + std::strerror(errno);
  }
  return {};
}

// True when spamd on host:port answers a PING within a few seconds.
bool SpamdAnswers(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return false;
  bool answered = false;
  for (addrinfo* a = found; a && !answered; a = a->ai_next) {
    const int fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    timeval timeout{3, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) {
      const char request[] = "PING SPAMC/1.5\r\n\r\n";
      if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof request - 1)) {
        char reply[128] = {};
        const ssize_t n = recv(fd, reply, sizeof reply - 1, 0);
        answered = n > 0 && std::strstr(reply, "PONG") != nullptr;
      }
    }
    close(fd);
  }
  freeaddrinfo(found);
  return answered;
}

// Waits up to `limit` for spamd to answer (a service just started needs a while).
bool WaitForSpamd(const std::string& host, int port, std::chrono::seconds limit) {
  const auto start = std::chrono::steady_clock::now();
  while (!SpamdAnswers(host, port)) {
    if (std::chrono::steady_clock::now() - start > limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return true;
}

// Ctrl-C and SIGTERM arrive here and reach the host's thread through a pipe.
int gSignalPipe[2] = {-1, -1};
void OnSignal(int) {
  const int saved = errno;
  const char c = 1;
  [[maybe_unused]] ssize_t n = write(gSignalPipe[1], &c, 1);
  errno = saved;
}

class TProgress {
 public:
  explicit TProgress(bool quiet) : FQuiet(quiet) {}
  // Prints the counters when they changed (at most twice a second) or when forced.
  void Show(const hosts::TScanCounts& c, bool force) {
    const auto now = std::chrono::steady_clock::now();
    const std::string line = Text(c);
    if (line == FLast && !force) return;
    if (!force && now - FShown < std::chrono::milliseconds(500)) return;
    if (!FQuiet || force) std::cerr << kProgram << ": " << line << std::endl;
    FLast = line;
    FShown = now;
  }
  static std::string Text(const hosts::TScanCounts& c) {
    std::ostringstream s;
    s << c.Queued << " queued, " << c.Done << " done, " << c.Spam << " spam, " << c.Viruses << " viruses";
    return s.str();
  }

 private:
  bool FQuiet;
  std::string FLast;
  std::chrono::steady_clock::time_point FShown{};
};

int Fail(int status, const std::string& message) {
  std::cerr << kProgram << ": " << message << std::endl;
  return status;
}

// The folder of that full name ("INBOX", "Junk", "Parent.Child"); null when
// the Maildir has none.
com::TComPtr<outlook::TMAPIFolder> FindFolder(const com::TComPtr<outlook::TApplication>& app,
                                              const std::string& fullName) {
  auto inbox = app->GetNamespace("MAPI")->GetDefaultFolder(outlook::olFolderInbox);
  if (fullName == "INBOX" || fullName == "Inbox") return inbox;
  const auto& context = inbox->Context();
  auto info = context->Store->FindFolderByName(fullName);
  if (!info) return {};
  return com::MakeComObject<outlook::TMAPIFolder>(context, *info);
}

int Run(const TArgs& args) {
  const std::string profileName = outlook::DefaultProfileName();
  std::optional<outlook::TMailProfile> profile = outlook::LoadMailProfile(profileName);
  std::string maildir = args.Maildir;
  if (maildir.empty()) {
    if (!profile || profile->MaildirRoot.empty())
      return Fail(kExitConfig, "the mail profile \"" + profileName + "\" (HKEY_CURRENT_USER\\" +
                                   outlook::kProfilesKey + "\\" + profileName +
                                   ") names no Maildir; give one with --maildir DIR");
    maildir = profile->MaildirRoot;
  }
  if (const std::string why = CheckMaildir(maildir); !why.empty()) return Fail(kExitNoMaildir, why);

  // With --maildir the profile's Maildir changes for this process only; a
  // stored profile stays as it is. The first run stores the profile with it.
  if (!profile) {
    try {
      outlook::TMailProfile fresh;
      fresh.Name = profileName;
      fresh.MaildirRoot = maildir;
      outlook::SaveMailProfile(fresh, false);
    } catch (const std::exception& e) {
      return Fail(kExitConfig, std::string("cannot set up the mail profile: ") + e.what());
    }
  }
  if (!args.Maildir.empty()) outlook::UseMaildirThisProcess(profileName, maildir);

  // The host's thread is this thread; the adapter and everything of the
  // add-in live on it.
  platform::THeadlessDispatcher dispatcher;
  com::TComPtr<outlook::TApplication> app;
  com::TComPtr<mailclients::TOLUtils> utils;
  try {
    app = outlook::TApplication::Create(profileName);
    utils = mailclients::TOLUtils::Create(app);
  } catch (const std::exception& e) {
    return Fail(kExitNoMaildir, "cannot open the Maildir " + maildir + ": " + e.what());
  }

  const std::string key = SettingsKey(utils->GetProfileName());
  if (!args.ClamAVDB.empty()) {
    struct stat st {};
    if (stat(args.ClamAVDB.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return Fail(kExitConfig, "the ClamAV signature folder " + args.ClamAVDB + " does not exist");
  }
  std::unique_ptr<TOptionsControll> controller;
  try {
    controller = std::make_unique<TOptionsControll>(com::TComPtr<mailclients::IPluginUtils>(utils), kHostTitle);
  } catch (const std::exception& e) {
    return Fail(kExitConfig, "the settings under " + key + " cannot be used: " + e.what());
  }
  TOptionsData& options = controller->Data();
  // --clamav-db holds for this run only: the stored settings keep theirs.
  if (!args.ClamAVDB.empty()) options.UseClamAVFolderThisRun(args.ClamAVDB);
  if (!options.LoadError().empty())
    return Fail(kExitConfig, "the settings under " + key + " cannot be used: " + options.LoadError());

  // As the add-in does: scan only when the supervisor service runs.
  const bool serviceUp = CheckForService(options.SpamdServer, false, "Mailvane");
  if (!serviceUp)
    return Fail(kExitUnavailable, "the supervisor service " + std::string(kDaemonwardServiceName) +
                                      " is not available on \"" + options.SpamdServer +
                                      "\": install it with \"daemonward /install\" and start it "
                                      "(mailvane-sc start DaemonwardControl); nothing was scanned");

  // spamd may still be coming up when the service was just started.
  if (!WaitForSpamd(options.SpamdServer, options.SpamdPort, std::chrono::seconds(90)))
    return Fail(kExitUnavailable, "spamd does not answer on " + options.SpamdServer + " port " +
                                      std::to_string(options.SpamdPort) + " (is the service's spamd running?)");

  // The scanning sees the adapter through the counting decorator (progress lines).
  auto counting = com::MakeComObject<hosts::TCountingAdapter>(com::TComPtr<mailclients::IPluginUtils>(utils),
                                                              options.Threshold);
  auto scanner = scanning::TPluginScanner::Create(com::TComPtr<mailclients::IPluginUtils>(counting), dispatcher,
                                                  options.Snapshot());
  scanner->SetSpamdAvailable(serviceUp);

  if (pipe2(gSignalPipe, O_CLOEXEC | O_NONBLOCK) != 0) return Fail(kExitSoftware, "cannot make a pipe");
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGINT, &sa, nullptr);
  sigaction(SIGTERM, &sa, nullptr);

  TProgress progress(args.Quiet);
  bool cancelled = false;
  bool started = false;
  int status = kExitDone;
  auto finish = [&](int code) {
    status = code;
    dispatcher.Quit();
  };

  // The signal pipe and the progress are looked at by a pump of the host's thread.
  dispatcher.AddPump([&] {
    char c;
    if (read(gSignalPipe[0], &c, 1) == 1 && !cancelled) {
      cancelled = true;
      std::cerr << kProgram << ": cancelling ..." << std::endl;
      scanner->CancelScan();
      finish(args.Mode == TMode::Watch ? kExitDone : kExitCancelled);
      return;
    }
    const auto counters = counting->Counts();
    progress.Show(counters, false);
    if (args.StopAfter > 0 && counters.Done >= args.StopAfter) finish(kExitDone);
    // Every queued item has finished and the scan state is back to idle.
    if (args.Mode != TMode::Watch && started && scanner->WorkItemsCount() == 0 && !scanner->ScanTimerEnabled())
      finish(kExitDone);
  });

  switch (args.Mode) {
    case TMode::Folder: {
      auto folder = FindFolder(app, args.Folder);
      if (!folder) return Fail(kExitNoMaildir, "the Maildir " + maildir + " has no folder \"" + args.Folder + "\"");
      app->ActiveExplorer()->SetCurrentFolder(folder);
      dispatcher.Post([&] {
        std::cerr << kProgram << ": scanning folder \"" << args.Folder << "\" of " << maildir << std::endl;
        scanner->ScanFolder();
        started = true;
      });
      break;
    }
    case TMode::Startup:
      dispatcher.Post([&] {
        if (!scanner->StartupScan(utils->IsConnectedToExchangeServer())) {
          std::cerr << kProgram
                    << ": the start-up scan runs only for an Exchange mailbox (address type EX) with "
                       "DoOlInitScan set; nothing to do"
                    << std::endl;
          finish(kExitDone);
          return;
        }
        std::cerr << kProgram << ": start-up scan of the Inbox of " << maildir << " and its subfolders" << std::endl;
        started = true;
      });
      break;
    case TMode::Watch:
      utils->SetOnNewMail([&](const com::TComPtr<com::IUnknown>&, mailclients::TMailItem& mail) {
        if (scanner->IsToScan(mail)) counting->CountQueued();
        scanner->NewMailArrived(mail);
      });
      try {
        utils->MAPIUtils()->StartNewMailWatch([&](std::function<void()> call) { dispatcher.Post(std::move(call)); });
      } catch (const std::exception& e) {
        return Fail(kExitNoMaildir, "cannot watch the Inbox of " + maildir + ": " + e.what());
      }
      std::cerr << kProgram << ": watching the Inbox of " << maildir << " for new mail; Ctrl-C stops" << std::endl;
      break;
    case TMode::None:
      break;
  }

  dispatcher.Run();
  if (args.Mode == TMode::Watch) utils->MAPIUtils()->Cleanup();
  scanner->Shutdown();
  const auto counts = counting->Counts();
  progress.Show(counts, true);
  if (counts.Queued > counts.Done && !cancelled)
    std::cerr << kProgram << ": " << counts.Queued - counts.Done
              << " queued mail(s) left unchanged (over 256 KB, gone meanwhile, or no answer from spamd; "
                 "the diagnostic log says which)"
              << std::endl;
  if (args.Stats) {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
                       (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    char text[64];
    std::snprintf(text, sizeof text, "CPU %.3f s", cpu);
    std::cerr << kProgram << ": " << text << std::endl;
  }
  if (status == kExitCancelled) std::cerr << kProgram << ": cancelled" << std::endl;
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  TArgs args;
  if (const int status = ParseArgs(argc, argv, args); status >= 0) return status;
  try {
    return Run(args);
  } catch (const std::exception& e) {
    return Fail(kExitSoftware, e.what());
  }
}
