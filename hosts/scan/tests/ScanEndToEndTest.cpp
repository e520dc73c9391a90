// End to end through the mailvane-scan program: the real supervisor service
// (installed in a private service database), the real spamd it starts, the
// real libclamav with a one-signature EICAR database, a real Maildir, and
// Dovecot reading the result.
//
// One supervisor serves the whole test program (spamd takes a while to come
// up); each test gets its own Maildir and its own settings.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "AntivirusTestSupport.h"
#include "DaemonControl.h"
#include "MailProfile.h"
#include "MailStore.h"
#include "MailStoreTestSupport.h"
#include "Registry.h"
#include "Services.h"
#include "TestSupport.h"
#include "ZemUtils.h"

extern char** environ;

namespace fs = std::filesystem;
using namespace std::chrono;

namespace {

constexpr const char* kGtube = "XJS*C4JDBQADN1.NSBN3*2IDNEN*GTUBE-STANDARD-ANTI-UBE-TEST-EMAIL*C.34X";
constexpr const char* kSettingsKey = "Software\\ZEM Software\\Outlook";
// The program under test; MAILVANE_SCAN_PROGRAM names another build of it
// (a sanitizer build, for example).
const char* ScanProgramPath() {
  const char* other = std::getenv("MAILVANE_SCAN_PROGRAM");
  return other && *other ? other : MAILVANE_SCAN_PATH;
}
const char* const kScanProgram = ScanProgramPath();

bool SpamdAnswers(int port) {
  const std::string command = "perl -MIO::Socket::INET -e '$s = IO::Socket::INET->new(PeerAddr => \"127.0.0.1\", "
                              "PeerPort => " +
                              std::to_string(port) +
                              ", Timeout => 2) or exit 1; print $s \"PING SPAMC/1.5\\r\\n\\r\\n\"; $l = <$s>; "
                              "exit($l =~ /PONG/ ? 0 : 1)'";
  return std::system(command.c_str()) == 0;
}

std::string Message(const std::string& id, const std::string& subject, const std::string& body,
                    const std::string& extra = "") {
  return "From: Sender <sender@example.net>\r\nTo: Tom <tom@example.org>\r\nSubject: " + subject +
         "\r\nDate: Sat, 12 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + id + "@example.net>\r\n" + extra +
         "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=us-ascii\r\n\r\n" + body + "\r\n";
}

std::string Spam(const std::string& id, const std::string& extra = "") {
  return Message(id, "Cheap offer " + id, std::string("Buy now.\r\n\r\n") + kGtube, extra);
}

std::string Ham(const std::string& id) {
  return Message(id, "Minutes " + id,
                 "Hi Tom,\r\n\r\nhere are the minutes from Tuesday. We agreed to move the release to next week.\r\n\r\n"
                 "See you at lunch,\r\nClara");
}

struct TRun {
  int Status = -1;
  std::string Out;
  std::string Err;
};

// Where a message (by its Message-ID) ended up, as the store shows it.
struct TFound {
  std::string Folder;  // full name: "INBOX", "Junk", "Trash"
  platform::TMessageInfo Info;
  std::string Subject;
  std::string Header;
  std::string Mark;  // the scanned mark in the index ("" when none)
};

}  // namespace

class ScanEndToEnd : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    Home = std::make_unique<testsupport::TTempHome>("mailvane-scan-e2e");
    Dir = Home->Path();
    fs::permissions(Dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                             fs::perms::others_read | fs::perms::others_exec);
    for (const char* sub : {"/registry", "/service-home", "/user-home", "/machine", "/program", "/signatures"})
      fs::create_directories(Dir + sub);
    fs::permissions(Dir + "/service-home", fs::perms::all);
    // The per-user configuration folder follows HOME, which changes below.
    Home->Env().Set("XDG_CONFIG_HOME", nullptr);
    WriteEicarSignatures(Dir + "/signatures", "Mailvane.Test.EICAR");

    const std::string program = Dir + "/program/daemonward";
    fs::copy_file(DAEMONWARD_PATH, program);
    Port = testsupport::FreeLoopbackPort();
    platform::TRegKey key;
    ASSERT_EQ(platform::TRegKey::Create(platform::HKEY_LOCAL_MACHINE, "Software\\ZEM Software\\daemonward",
                                        platform::KEY_ALL_ACCESS, key),
              platform::ERROR_SUCCESS);
    key.SetString("spamdParameters", "--local -i 127.0.0.1 -A 127.0.0.1 -p " + std::to_string(Port) +
                                         " --max-spare=1 --min-children=2 --max-children=4");
    platform::TSCManager manager;
    ASSERT_EQ(platform::OpenSCManager("", platform::SC_MANAGER_ALL_ACCESS, manager), platform::ERROR_SUCCESS);
    platform::TServiceCreateInfo info;
    info.Name = std::string(kDaemonwardServiceName);
    info.BinaryPathName = program;
    platform::TServiceHandle service;
    ASSERT_EQ(platform::CreateService(manager, info, service), platform::ERROR_SUCCESS);
    Installed = true;
    // The service's daemon profile lives in the home of the account it runs as.
    Home->Env().Set("HOME", Dir + "/service-home");
    ASSERT_TRUE(CheckForService("localhost", false, "Mailvane"));
    Home->Env().Set("HOME", Dir + "/user-home");
    const auto start = steady_clock::now();
    while (!SpamdAnswers(Port) && steady_clock::now() - start < 120s) std::this_thread::sleep_for(250ms);
    ASSERT_TRUE(SpamdAnswers(Port)) << "spamd did not come up; events: "
                                    << ReadTextFile(Dir + "/events.log", false, -1);
  }

  static void TearDownTestSuite() {
    if (Installed) {
      StopDaemonService("localhost");
      platform::TSCManager manager;
      platform::TServiceHandle service;
      if (platform::OpenSCManager("", platform::SC_MANAGER_ALL_ACCESS, manager) == platform::ERROR_SUCCESS &&
          platform::OpenService(manager, kDaemonwardServiceName, platform::SERVICE_ALL_ACCESS, service) ==
              platform::ERROR_SUCCESS) {
        platform::WaitForServiceState(service, platform::SERVICE_STOPPED, 30000);
        platform::DeleteService(service);
      }
    }
    Home.reset();
  }

 protected:
  void SetUp() override {
    // Fresh settings for every test: only the port of the test daemon.
    platform::RegDeleteTree(platform::HKEY_CURRENT_USER, kSettingsKey);
    SetSetting("SpamdPort", std::to_string(Port));
    Maildir.MakeFolder(".Junk");
    Maildir.MakeFolder(".Trash");
  }

  static void SetSetting(const std::string& name, const std::string& value) {
    platform::TRegKey key;
    ASSERT_EQ(platform::TRegKey::Create(platform::HKEY_CURRENT_USER, kSettingsKey, platform::KEY_ALL_ACCESS, key),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(key.SetString(name, value), platform::ERROR_SUCCESS);
  }

  // Runs mailvane-scan to its end with the test's Maildir and signatures.
  TRun Scan(const std::vector<std::string>& args, bool withDefaults = true) {
    std::string command = std::string("'") + kScanProgram + "'";
    if (withDefaults)
      command += " --maildir '" + Maildir.Root() + "' --clamav-db '" + Dir + "/signatures'";
    for (const auto& a : args) command += " '" + a + "'";
    const std::string errFile = Maildir.Base() + "/scan-stderr.txt";
    const std::string outFile = Maildir.Base() + "/scan-stdout.txt";
    command += " </dev/null >'" + outFile + "' 2>'" + errFile + "'";
    TRun run;
    const int raw = std::system(command.c_str());
    run.Status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    run.Err = ReadTextFile(errFile, false, -1);
    run.Out = ReadTextFile(outFile, false, -1);
    return run;
  }

  // Starts mailvane-scan with the test's Maildir and signatures and `args`,
  // standard error into `errFile`; answers its pid.
  pid_t Spawn(const std::vector<std::string>& extra, const std::string& errFile) {
    std::vector<std::string> args = {kScanProgram, "--maildir", Maildir.Root(), "--clamav-db", Dir + "/signatures"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    pid_t pid = -1;
    if (posix_spawn(&pid, kScanProgram, &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
  }

  // Waits up to `limit` for `text` in the file.
  static bool WaitForText(const std::string& file, const std::string& text, seconds limit) {
    const auto start = steady_clock::now();
    while (ReadTextFile(file, false, -1).find(text) == std::string::npos) {
      if (steady_clock::now() - start > limit) return false;
      std::this_thread::sleep_for(50ms);
    }
    return true;
  }

  // Waits until a progress line reports at least `count` mails done (lines
  // come at most twice a second, so a count may be skipped).
  static bool WaitForDone(const std::string& file, int count, seconds limit) {
    const std::regex done(R"(, (\d+) done,)");
    const auto start = steady_clock::now();
    for (;;) {
      const std::string text = ReadTextFile(file, false, -1);
      for (std::sregex_iterator it(text.begin(), text.end(), done), end; it != end; ++it)
        if (std::stoi((*it)[1].str()) >= count) return true;
      if (steady_clock::now() - start > limit) return false;
      std::this_thread::sleep_for(50ms);
    }
  }

  std::string Deliver(const std::string& folder, const std::string& sub, const std::string& name,
                      const std::string& bytes) {
    return Maildir.Deliver(folder, sub, name, bytes);
  }

  // Finds a message by its Message-ID in any folder.
  std::optional<TFound> Find(const std::string& id) {
    platform::TMailStoreConfig config;
    config.Root = Maildir.Root();
    auto store = platform::TMailStore::Open(config);
    for (const auto& folder : store->ListAllFolders())
      for (const auto& info : store->ListMessages(folder.Id)) {
        const std::string header = store->GetHeaderBlock(info.Id).value_or("");
        if (header.find("<" + id + "@example.net>") == std::string::npos) continue;
        TFound found;
        found.Folder = folder.FullName;
        found.Info = info;
        found.Header = header;
        found.Subject = store->GetSubject(info.Id).value_or("");
        found.Mark = store->GetProperty(info.Id, "X-Mailvane").value_or("");
        return found;
      }
    return std::nullopt;
  }

  static inline std::unique_ptr<testsupport::TTempHome> Home;
  static inline std::string Dir;
  static inline int Port = 0;
  static inline bool Installed = false;
  platform::testsupport::TTempMaildir Maildir;
};

// The default settings over the Inbox: spam tagged and read in place, ham
// marked, a read mail untouched, a forged mark ignored, a virus deleted.
TEST_F(ScanEndToEnd, DefaultSettingsFolderScan) {
  Deliver("", "new", "1.spam", Spam("spam1"));
  Deliver("", "new", "2.ham", Ham("ham1"));
  Deliver("", "cur", "3.read:2,S", Spam("read1"));
  Deliver("", "new", "4.forged", Spam("forged1", "X-Mailvane: 0#not scanned, honestly\r\n"));
  Deliver("", "new", "5.virus",
          ReplaceAllText(MakeMailWithAttachment(kTestEicar, "invoice.com", "Your invoice"),
                         "<attachment-test@example.org>", "<virus1@example.net>"));
  const TRun run = Scan({"--folder", "INBOX"});
  ASSERT_EQ(run.Status, 0) << run.Err;

  auto spam = Find("spam1");
  ASSERT_TRUE(spam);
  EXPECT_EQ(spam->Folder, "INBOX");
  EXPECT_TRUE(spam->Info.Read);
  EXPECT_EQ(spam->Subject.rfind("{***SPAM***}", 0), 0u) << spam->Subject;
  EXPECT_NE(spam->Header.find("X-Spam-Status: Yes"), std::string::npos) << spam->Header;
  EXPECT_NE(spam->Header.find("X-Spam-Level: *****"), std::string::npos) << spam->Header;
  // The mark: score times ten, "#", the report.
  EXPECT_TRUE(RegExIsMatch("^1\\d{4}#", spam->Mark)) << spam->Mark;

  auto ham = Find("ham1");
  ASSERT_TRUE(ham);
  EXPECT_EQ(ham->Folder, "INBOX");
  EXPECT_FALSE(ham->Info.Read);
  EXPECT_EQ(ham->Subject, "Minutes ham1");
  EXPECT_TRUE(RegExIsMatch("^-?\\d+#", ham->Mark)) << ham->Mark;

  auto read = Find("read1");
  ASSERT_TRUE(read);
  EXPECT_EQ(read->Subject, "Cheap offer read1");
  EXPECT_EQ(read->Mark, "");
  EXPECT_EQ(read->Header.find("X-Spam-Status"), std::string::npos);

  auto forged = Find("forged1");
  ASSERT_TRUE(forged);
  EXPECT_EQ(forged->Subject.rfind("{***SPAM***}", 0), 0u) << forged->Subject;
  EXPECT_TRUE(RegExIsMatch("^1\\d{4}#", forged->Mark)) << forged->Mark;

  // vbDEL_MAIL: the infected mail is deleted, which moves it to Trash.
  auto virus = Find("virus1");
  ASSERT_TRUE(virus) << "the infected mail is gone for good";
  EXPECT_EQ(virus->Folder, "Trash");

  // --clamav-db held for the run only: the settings keep no signature folder.
  {
    platform::TRegKey key;
    ASSERT_EQ(platform::TRegKey::Open(platform::HKEY_CURRENT_USER, kSettingsKey, platform::KEY_READ, key),
              platform::ERROR_SUCCESS);
    std::string stored;
    EXPECT_NE(key.QueryString("ClamAVSystemDBDir", stored), platform::ERROR_SUCCESS) << stored;
  }

  // The summary: four mails checked (the read one is not queued), two spam, one virus.
  EXPECT_TRUE(RegExIsMatch("4 done, 2 spam, 1 viruses", run.Err)) << run.Err;

  // What a mail client sees: Dovecot shows the tag and the read flag.
  if (platform::testsupport::DovecotAvailable()) {
    platform::testsupport::TDovecotImap imap(Maildir.Root());
    bool seen = false;
    for (const auto& m : imap.FetchAll("INBOX"))
      if (m.Header.find("<spam1@example.net>") != std::string::npos) {
        seen = true;
        EXPECT_TRUE(m.HasFlag("\\Seen")) << m.Flags;
        EXPECT_NE(m.Header.find("Subject: {***SPAM***}"), std::string::npos) << m.Header;
      }
    EXPECT_TRUE(seen);
  }
}

// With MarkSpam off spam goes to Junk untagged; a ham found in Junk goes
// back to the Inbox.
TEST_F(ScanEndToEnd, MarkSpamOffMovesToJunkAndHamComesBack) {
  SetSetting("MarkSpam", "0");
  Deliver("", "new", "1.spam", Spam("spam2"));
  Deliver(".Junk", "new", "2.ham", Ham("ham2"));
  TRun run = Scan({"--folder", "INBOX"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  run = Scan({"--folder", "Junk"});
  ASSERT_EQ(run.Status, 0) << run.Err;

  auto spam = Find("spam2");
  ASSERT_TRUE(spam);
  EXPECT_EQ(spam->Folder, "Junk");
  EXPECT_EQ(spam->Subject, "Cheap offer spam2");
  EXPECT_NE(spam->Header.find("X-Spam-Status: Yes"), std::string::npos);
  EXPECT_FALSE(spam->Mark.empty());

  auto ham = Find("ham2");
  ASSERT_TRUE(ham);
  EXPECT_EQ(ham->Folder, "INBOX");
  EXPECT_FALSE(ham->Mark.empty());
}

// --maildir holds for the run only: a stored profile keeps its own Maildir;
// the first run, with no profile yet, stores the profile with it.
TEST_F(ScanEndToEnd, MaildirOptionLeavesTheStoredProfileAlone) {
  const std::string name = outlook::DefaultProfileName();
  const std::string elsewhere = Maildir.Base() + "/elsewhere";
  outlook::TMailProfile stored;
  stored.Name = name;
  stored.MaildirRoot = elsewhere;
  outlook::SaveMailProfile(stored, false);
  Deliver("", "new", "1.spam", Spam("spam3"));
  TRun run = Scan({"--folder", "INBOX"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  auto spam = Find("spam3");
  ASSERT_TRUE(spam);
  EXPECT_EQ(spam->Subject.rfind("{***SPAM***}", 0), 0u) << "the Maildir given was not the one scanned";
  std::optional<outlook::TMailProfile> after = outlook::LoadMailProfile(name);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->MaildirRoot, elsewhere);

  ASSERT_EQ(platform::RegDeleteTree(platform::HKEY_CURRENT_USER, std::string(outlook::kProfilesKey) + "\\" + name),
            platform::ERROR_SUCCESS);
  run = Scan({"--folder", "INBOX"});
  ASSERT_EQ(run.Status, 0) << run.Err;
  after = outlook::LoadMailProfile(name);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->MaildirRoot, Maildir.Root());
}

// Watching new mail: each new mail is checked as it arrives; one over
// 256 KB is left alone; Ctrl-C ends the program with status 0.
TEST_F(ScanEndToEnd, NewMailIsCheckedAsItArrives) {
  const std::string errFile = Maildir.Base() + "/watch-stderr.txt";
  pid_t pid = Spawn({"--watch"}, errFile);
  ASSERT_GT(pid, 0);
  const auto start = steady_clock::now();
  if (!WaitForText(errFile, "watching", 30s)) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    FAIL() << ReadTextFile(errFile, false, -1);
  }
  const std::string big = Spam("big3", "X-Filler: " + std::string(300 * 1024, 'x') + "\r\n");
  Deliver("", "new", "1.big", big);
  Deliver("", "new", "2.spam", Spam("spam3"));
  std::optional<TFound> spam;
  while (steady_clock::now() - start < 90s) {
    spam = Find("spam3");
    if (spam && !spam->Mark.empty()) break;
    std::this_thread::sleep_for(200ms);
  }
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
  const std::string err = ReadTextFile(errFile, false, -1);
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  ASSERT_TRUE(spam);
  EXPECT_EQ(spam->Subject.rfind("{***SPAM***}", 0), 0u) << spam->Subject << "\n" << err;
  auto bigMail = Find("big3");
  ASSERT_TRUE(bigMail);
  EXPECT_EQ(bigMail->Mark, "");
  EXPECT_FALSE(bigMail->Info.Read);
  EXPECT_EQ(bigMail->Subject, "Cheap offer big3");
}

// Bad input: clear message, non-zero status, nothing made.
TEST_F(ScanEndToEnd, MaildirThatCannotBeUsed) {
  const std::string missing = Maildir.Base() + "/no-such-maildir";
  TRun run = Scan({"--maildir", missing, "--folder", "INBOX"}, false);
  EXPECT_NE(run.Status, 0);
  EXPECT_NE(run.Err.find(missing), std::string::npos) << run.Err;
  EXPECT_FALSE(fs::exists(missing));

  const std::string notAFolder = Maildir.Base() + "/plain-file";
  std::ofstream(notAFolder) << "x";
  run = Scan({"--maildir", notAFolder, "--folder", "INBOX"}, false);
  EXPECT_NE(run.Status, 0);
  EXPECT_NE(run.Err.find(notAFolder), std::string::npos) << run.Err;

  const std::string noMaildir = Maildir.Base() + "/empty-folder";
  fs::create_directories(noMaildir);
  run = Scan({"--maildir", noMaildir, "--folder", "INBOX"}, false);
  EXPECT_NE(run.Status, 0);
  EXPECT_NE(run.Err.find("Maildir"), std::string::npos) << run.Err;

  run = Scan({"--folder", "No such folder"});
  EXPECT_NE(run.Status, 0);
  EXPECT_NE(run.Err.find("No such folder"), std::string::npos) << run.Err;

  if (geteuid() != 0) {  // root reads any folder
    fs::permissions(Maildir.Root(), fs::perms::none);
    run = Scan({"--folder", "INBOX"});
    fs::permissions(Maildir.Root(), fs::perms::owner_all);
    EXPECT_NE(run.Status, 0);
    EXPECT_NE(run.Err.find(Maildir.Root()), std::string::npos) << run.Err;
  }
}

// Without the supervisor service the program scans nothing and says why.
TEST_F(ScanEndToEnd, SupervisorNotInstalled) {
  Deliver("", "new", "1.spam", Spam("spam5"));
  // Another machine root and registry: no service database with Daemonward.
  const std::string other = Maildir.Base() + "/elsewhere";
  fs::create_directories(other + "/registry");
  fs::create_directories(other + "/machine");
  const std::string command = "MAILVANE_REGISTRY_DIR='" + other + "/registry' MAILVANE_MACHINE_ROOT='" + other +
                              "/machine' '" + kScanProgram + "' --maildir '" + Maildir.Root() +
                              "' --folder INBOX 2>'" + other + "/err.txt' >/dev/null";
  const int raw = std::system(command.c_str());
  EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) != 0);
  const std::string err = ReadTextFile(other + "/err.txt", false, -1);
  EXPECT_NE(err.find("DaemonwardControl"), std::string::npos) << err;
  auto spam = Find("spam5");
  ASSERT_TRUE(spam);
  EXPECT_EQ(spam->Mark, "");
  EXPECT_EQ(spam->Subject, "Cheap offer spam5");
}

// --help names the settings key.
TEST_F(ScanEndToEnd, HelpNamesTheSettingsKey) {
  const TRun run = Scan({"--help"}, false);
  EXPECT_EQ(run.Status, 0);
  EXPECT_NE(run.Out.find("HKEY_CURRENT_USER\\Software\\ZEM Software\\Outlook"), std::string::npos) << run.Out;
}

// A stored value of the wrong type: the program names the key and the value
// and scans nothing.
TEST_F(ScanEndToEnd, SettingsValueOfTheWrongType) {
  Deliver("", "new", "1.spam", Spam("spam6"));
  {
    platform::TRegKey key;
    ASSERT_EQ(platform::TRegKey::Create(platform::HKEY_CURRENT_USER, kSettingsKey, platform::KEY_ALL_ACCESS, key),
              platform::ERROR_SUCCESS);
    ASSERT_EQ(key.SetDword("Threshold", 5), platform::ERROR_SUCCESS);
  }
  const TRun run = Scan({"--folder", "INBOX"});
  EXPECT_EQ(run.Status, 78) << run.Err;
  EXPECT_NE(run.Err.find("HKEY_CURRENT_USER\\Software\\ZEM Software\\Outlook"), std::string::npos) << run.Err;
  EXPECT_NE(run.Err.find("Threshold"), std::string::npos) << run.Err;
  auto spam = Find("spam6");
  ASSERT_TRUE(spam);
  EXPECT_EQ(spam->Mark, "");
  EXPECT_EQ(spam->Subject, "Cheap offer spam6");
}

// Ctrl-C during a folder scan cancels it like "Cancel Scan": the program ends
// with 130 and says so; every mail is either fully handled or untouched.
TEST_F(ScanEndToEnd, CtrlCCancelsAFolderScan) {
  constexpr int kMails = 12;
  for (int i = 0; i < kMails; ++i)
    Deliver("", "new", std::to_string(i) + ".spam", Spam("cancel" + std::to_string(i)));
  const std::string errFile = Maildir.Base() + "/cancel-stderr.txt";
  const pid_t pid = Spawn({"--folder", "INBOX"}, errFile);
  ASSERT_GT(pid, 0);
  // The walk hands out one mail per 500 ms: cancel after the first is done.
  const bool oneDone = WaitForDone(errFile, 1, 120s);
  kill(pid, SIGINT);
  int status = 0;
  waitpid(pid, &status, 0);
  const std::string err = ReadTextFile(errFile, false, -1);
  ASSERT_TRUE(oneDone) << err;
  ASSERT_TRUE(WIFEXITED(status)) << err;
  EXPECT_EQ(WEXITSTATUS(status), 130) << err;
  EXPECT_NE(err.find("cancelled"), std::string::npos) << err;
  int handled = 0;
  for (int i = 0; i < kMails; ++i) {
    auto mail = Find("cancel" + std::to_string(i));
    ASSERT_TRUE(mail) << i;
    const bool tagged = mail->Subject.rfind("{***SPAM***}", 0) == 0;
    if (!mail->Mark.empty()) {
      ++handled;
      EXPECT_TRUE(tagged && mail->Info.Read) << mail->Subject;
    } else {
      EXPECT_FALSE(tagged) << mail->Subject;
    }
  }
  EXPECT_GE(handled, 1);
  EXPECT_LT(handled, kMails);
}
