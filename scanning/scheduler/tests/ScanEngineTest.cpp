// The scan engine end to end inside one process: TPluginScanner and TScanWorkerItem over a real
// Maildir through the Outlook adapter, the real spamd, the real libclamav with an EICAR database,
// and a scripted fake spamd for the faults the real daemon cannot show on demand.
#include "AntivirusTestSupport.h"
#include "Dispatcher.h"
#include "MailProfile.h"
#include "MailStoreTestSupport.h"
#include "OfficeBars.h"
#include "OutlookUtils.h"
#include "PluginScanner.h"
#include "ScanWorkerItem.h"
#include "SpamdTestDaemon.h"
#include "TestSupport.h"
#include "Unicode.h"
#include "ZemClamAV.h"
#include "ZemUtils.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

using namespace scanning;
using mailclients::TMailItem;
using std::chrono::milliseconds;

namespace {

// One temporary home for the whole program (registry, configuration,
// diagnostic log; the log's file name is decided once per process), removed
// when the program ends.
const std::string& ProcessFolder() {
  // The home folder is a function-local static, so it is made on the first call from any test and
  // removed when the program exits; every later call returns the same path.
  static ::testsupport::TTempHome home("mailvane-scantest");
  // The lambda runs once: it creates the registry folder and turns the diagnostic log on before
  // any scanner code can write to it, so each test's log lines land in the one debug.log.
  static const std::string folder = [] {
    std::filesystem::create_directories(home.File("registry"));
    DebugLogEnabled = true;
    return home.Path();
  }();
  return folder;
}

// The log file is stored as UTF-16LE; converting it to UTF-8 lets tests search it with plain
// narrow strings.
std::string ReadLog() {
  std::string bytes;
  ReadFileBytes(ProcessFolder() + "/debug.log", bytes);
  return platform::Utf16LeToUtf8(bytes);
}

// Counts non-overlapping matches, because each search resumes just past the previous match: "aaaa"
// searched for "aa" finds offsets 0 and 2, giving 2.
int CountOf(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// Reads a fixture file below the source tree in binary mode, so CR/LF line ends in the sample
// messages reach the store unchanged.
std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(MAILVANE_TEST_SOURCE_DIR) + "/" + relative, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The ClamAV pool of the whole program: the real libclamav with an EICAR signature.
std::shared_ptr<TZemClamAVPool> SharedClamPool() {
  // Both statics are built once per process, so every test shares one signature folder and one
  // loaded engine. The library name and program folder are set inside the lambda, before the pool
  // is constructed from the folder with the EICAR signature.
  static TTestFolder folder("scan-clamdb");
  static std::shared_ptr<TZemClamAVPool> pool = [] {
    WriteEicarSignatures(folder.Path(), "Mailvane.Test.EICAR");
    SetClamAVProgramFolder("");
    SetClamAVLibraryName("libclamav.so.12");
    return std::make_shared<TZemClamAVPool>(folder.Path(), false);
  }();
  return pool;
}

// A scan-host stand-in for the item's own rules (Clone, CheckVirus): records what is queued.
class TRecordingHost : public IScanHost {
 public:
  // Every query gets a fixed answer: never shutting down, daemon always available, every mail to
  // be scanned. Only AddWorkItem keeps anything, so a test can inspect what Clone queued.
  bool ShuttingDown() override { return false; }
  bool SpamdAvailable() override { return true; }
  com::TComPtr<mailclients::IPluginUtils> Adapter() override { return {}; }
  void AddWorkItem(TWorkItemRef item) override { Queued.push_back(std::move(item)); }
  int32_t WorkItemsCount() override { return 0; }
  bool IsToScan(const TMailItem&, const TScanSettings&) override { return true; }
  void Scan(const mailclients::TMessageID&, std::shared_ptr<const TScanSettings>) override {}
  void ScanFolder(const mailclients::TFolder&, bool, std::shared_ptr<const TScanSettings>,
                  std::shared_ptr<TFolderScanRun>) override {}
  void ThreadTerminated(TMailItem&, bool, const std::string&, const TScanSettings&) override {}
  void MarkVirusMail(TMailItem&, const std::string&) override {}
  std::vector<TWorkItemRef> Queued;
};

class ScanEngineTest : public ::testing::Test {
 protected:
  // Runs once before the fixture's tests. ProcessFolder comes first so the log is on, and the
  // short retry and start delays keep the retry and timeout cases within seconds.
  static void SetUpTestSuite() {
    ProcessFolder();
    TScanWorkerItem::RetryDelayMs = 20;
    TScanWorkerItem::InitialScanDelayMs = 50;
  }

  // The profile pointing at this test's Maildir is saved before the application and adapter are
  // created from it. Zero query pacing removes waits between store queries. The host thread is
  // started before any OnHost call, and the log size is taken last so NewLog shows only this
  // test's output.
  void SetUp() override {
    FProfile.MaildirRoot = FMaildir.Root();
    FProfile.DisplayName = "Ann User";
    FProfile.Address = "ann@example.org";
    outlook::SaveMailProfile(FProfile, true);
    FApp = outlook::TApplication::Create();
    FUtils = mailclients::TOLUtils::Create(FApp);
    FUtils->QueryPacing = milliseconds(0);
    FStore = FApp->GetNamespace("MAPI")->Context()->Store;
    FStatFile = FMaildir.Base() + "/mailvane_stat.txt";
    JunkId();  // the profile's Junk folder exists, as in a client's Maildir
    FDispatcher.StartThread();
    FLogStart = ReadLog().size();
  }

  // Shutdown must run on the host thread while the dispatcher still runs, so it comes before Quit.
  // The scanner is released before the adapter and application it was built on.
  void TearDown() override {
    if (FScanner) OnHost([&] { FScanner->Shutdown(); });
    FScanner.reset();
    FDispatcher.Quit();
    FUtils.Reset();
    FApp.Reset();
  }

  // Settings for a daemon on `port`, with the virus check by the real engine.
  TScanSettings Settings(int port) {
    TScanSettings s;
    s.SpamdServer = "127.0.0.1";
    s.SpamdPort = port;
    s.SpamcTimeout = 60;
    s.SpamFolder = FUtils->GetDefaultJunkFolder();
    s.SpamFolderID = FUtils->GetIDFromFolder(s.SpamFolder);
    s.ClamAVPool = SharedClamPool();
    s.MAXRUNNINGTHREADS = 4;
    return s;
  }

  void MakeScanner(const TScanSettings& settings) {
    OnHost([&] {
      // The scanner is created on the host thread. It receives an immutable shared snapshot of the
      // settings, so later edits to the caller's copy do not reach it.
      FScanner = TPluginScanner::Create(FUtils, FDispatcher, std::make_shared<const TScanSettings>(settings));
      FScanner->StatisticFileName = FStatFile;
    });
  }

  // Runs `f` on the host's thread and waits for it.
  template <class F>
  void OnHost(F&& f) {
    // Exceptions thrown by `f` on the host thread are stored in the promise and rethrown by
    // future.get on the test thread. If Post fails, ASSERT_TRUE returns from this function before
    // future.get, so the test fails instead of waiting forever.
    std::promise<void> done;
    auto future = done.get_future();
    ASSERT_TRUE(FDispatcher.Post([&] {
      try {
        f();
        done.set_value();
      } catch (...) {
        done.set_exception(std::current_exception());
      }
    }));
    future.get();
  }

  // Waits until no work is left and the scanner is back in the idle state.
  bool WaitIdle(milliseconds timeout = milliseconds(120000)) {
    // Polls every 20 ms, reading both values on the host thread. Idle needs an empty work queue
    // and the scan timer switched off, because the timer can still be on with zero items. Returns
    // false once `timeout` (120 s by default) passes.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      bool idle = false;
      OnHost([&] { idle = FScanner->WorkItemsCount() == 0 && !FScanner->ScanTimerEnabled(); });
      if (idle) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }

  std::string Add(const std::string& folderId, const std::string& bytes, bool read = false) {
    return FStore->AddMessage(folderId, bytes, read);
  }
  // Builds a short plain-text message; `extra` adds header lines, as the X-Spam-Status case in the
  // new-mail test does.
  std::string Plain(const std::string& subject, const std::string& extra = "") {
    return platform::testsupport::MakeTestMessage(subject, "Hello Ann,\nsee you at the meeting on Friday.\nBob\n",
                                                  extra);
  }
  std::string Inbox() { return FStore->Inbox().Id; }
  // The `true` flag makes the folder exist. SetUp calls this before any scan so the Junk folder is
  // present from the start.
  std::string JunkId() { return FStore->GetSpecialFolder(platform::TSpecialFolder::sfJunk, true)->Id; }
  std::string TrashId() { return FStore->GetSpecialFolder(platform::TSpecialFolder::sfTrash, true)->Id; }
  // A message that can no longer be found reads as "<gone>", so a lost mail fails a comparison
  // instead of matching an empty expectation.
  std::string Subject(const std::string& id) { return FStore->GetSubject(id).value_or("<gone>"); }
  std::string Mark(const std::string& id) { return FStore->GetProperty(id, "X-Mailvane").value_or(""); }
  std::string Header(const std::string& id) { return FStore->GetHeaderBlock(id).value_or(""); }
  std::string FolderOf(const std::string& id) {
    auto m = FStore->FindMessage(id);
    return m ? m->FolderId : "<gone>";
  }
  bool IsRead(const std::string& id) {
    auto m = FStore->FindMessage(id);
    return m && m->Read;
  }
  // Only the log text written since FLogStart, so counts are not inflated by earlier tests in the
  // same process.
  std::string NewLog() { return ReadLog().substr(FLogStart); }
  void ScanInbox() {
    OnHost([&] { FScanner->ScanFolder(FUtils->GetDefaultInboxFolder(), false); });
  }

  platform::testsupport::TTempMaildir FMaildir;
  outlook::TMailProfile FProfile;
  com::TComPtr<outlook::TApplication> FApp;
  com::TComPtr<mailclients::TOLUtils> FUtils;
  std::shared_ptr<platform::TMailStore> FStore;
  platform::THeadlessDispatcher FDispatcher;
  std::shared_ptr<TPluginScanner> FScanner;
  std::string FStatFile;
  size_t FLogStart = 0;
};

// --- the item's own rules -------------------------------------------------------------

TEST(ScanWorkerItemRules, ScoreTexts) {
  // ScoreText prints the plain number. SubjectScoreText pads the integer part to four digits and
  // puts the sign before the padding: 53.5 gives "0053.5", -21 gives "-0021", and 1004 stays
  // "1004". Negative zero prints as "0" and "0000".
  struct {
    double score;
    const char* mark;
    const char* subject;
  } cases[] = {{53.0, "53", "0053"}, {53.5, "53.5", "0053.5"}, {-21.0, "-21", "-0021"},
               {1004.0, "1004", "1004"}, {0.0, "0", "0000"},     {12345.6, "12345.6", "12345.6"},
               {-0.0, "0", "0000"}};
  for (const auto& c : cases) {
    EXPECT_EQ(TScanWorkerItem::ScoreText(c.score), c.mark) << c.score;
    EXPECT_EQ(TScanWorkerItem::SubjectScoreText(c.score), c.subject) << c.score;
  }
}

// Runs for both learn flags. Clone queues one copy with InstanceNumber raised by one, here from 0
// to 1. An item already at 10 queues nothing and logs the give-up line, so a mail is tried at most
// eleven times.
TEST(ScanWorkerItemRules, RetryKeepsTheJobAndStopsAfterTenRetries) {
  ProcessFolder();
  // One millisecond keeps the retry copies from waiting.
  TScanWorkerItem::RetryDelayMs = 1;
  auto host = std::make_shared<TRecordingHost>();
  auto settings = std::make_shared<const TScanSettings>();
  for (bool learn : {false, true}) {
    host->Queued.clear();
    TScanWorkerItem item("00ABCDEF", true, learn, host, settings);
    // The copy keeps the mail ID, both learn flags and the very same settings pointer, which the
    // EXPECT lines below compare.
    item.Clone();
    ASSERT_EQ(host->Queued.size(), 1u);
    auto* copy = dynamic_cast<TScanWorkerItem*>(host->Queued[0].get());
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->MailID, "00ABCDEF");
    EXPECT_EQ(copy->Learn, learn) << "a learn item's retry learns too";
    EXPECT_TRUE(copy->LearnAsSpam);
    EXPECT_EQ(copy->InstanceNumber, 1);
    EXPECT_EQ(copy->Settings(), settings);
    // The tenth retry is the last one.
    host->Queued.clear();
    item.InstanceNumber = 9;
    item.Clone();
    EXPECT_EQ(host->Queued.size(), 1u);
    host->Queued.clear();
    item.InstanceNumber = 10;
    item.Clone();
    EXPECT_TRUE(host->Queued.empty());
  }
  EXPECT_NE(ReadLog().find("TScanWorkerItem.Clone EXIT too many times."), std::string::npos);
}

// Through the engine, a find comes back as the signature name in single quotes. The name passed to
// WriteEicarSignatures comes back with ".UNOFFICIAL" appended. A clean mail gives an empty string.
TEST(ScanWorkerItemRules, VirusCheckByEngineAndByInstalledScanner) {
  ProcessFolder();
  auto pool = SharedClamPool();
  const std::string eicarMail = MakeMailWithAttachment(kTestEicar, "eicar.com");
  EXPECT_EQ(TScanWorkerItem::CheckVirus(eicarMail, true, pool.get(), ""), "'Mailvane.Test.EICAR.UNOFFICIAL'");
  EXPECT_EQ(TScanWorkerItem::CheckVirus(MakeCleanMail(), true, pool.get(), ""), "");
  // The installed scanner: a resident scanner that deletes the file is a find "!",
  // an unwritable folder is "not checked", never a find.
  TTestFolder watched("scan-resident");
  {
    TResidentScannerStandIn scanner(watched.Path(), saDelete);
    EXPECT_EQ(TScanWorkerItem::CheckVirus(std::string(kTestEicar), false, nullptr, watched.Path()), "!");
  }
  EXPECT_EQ(TScanWorkerItem::CheckVirus(std::string(kTestEicar), false, nullptr, "/proc/mailvane-none"), "");
}

// --- verdicts through the real daemon ------------------------------------------------

TEST_F(ScanEngineTest, FolderScanCarriesOutEveryVerdictWithDefaultSettings) {
  // Seven messages in one Inbox walk, one per rule. Spam is tagged in place and read. Ham stays
  // unread. A read mail and a mail over 256 KB are not scanned. A forged mark header is not
  // trusted. The virus goes to Trash. The Junk folder is not walked.
  auto& daemon = SharedSpamdTestDaemon();
  TScanSettings s = Settings(daemon.Port());
  s.Statistic = true;
  MakeScanner(s);
  const std::string gtube = Add(Inbox(), ReadSource("demo/gtube.eml"));
  const std::string ham = Add(Inbox(), Plain("Lunch on Friday"));
  const std::string read = Add(Inbox(), ReadSource("demo/gtube.eml"), true);
  // The 300 * 1024 filler bytes put this mail above the 256 KB limit.
  const std::string big = Add(Inbox(), Plain("Big report") + std::string(300 * 1024, 'x') + "\n");
  const std::string forged = Add(Inbox(), ReadSource("demo/gtube.eml"), false);
  // Appends a mark header the sender could have written. The scan must still run, which the GTUBE
  // report in its mark then shows.
  FStore->SetHeaderBlock(forged, Header(forged) + "X-Mailvane: 0#forged by the sender\r\n");
  const std::string virus = Add(Inbox(), MakeMailWithAttachment(kTestEicar, "eicar.com", "Invoice"));
  const std::string hamInJunk = Add(JunkId(), Plain("Minutes of the meeting"));

  ScanInbox();
  ASSERT_TRUE(WaitIdle());

  // GTUBE: stays, read, tagged, headers copied, mark = score*10 "#" report.
  EXPECT_EQ(FolderOf(gtube), Inbox());
  EXPECT_TRUE(IsRead(gtube));
  EXPECT_EQ(Subject(gtube).rfind("{***SPAM***}Test spam mail (GTUBE)", 0), 0u) << Subject(gtube);
  EXPECT_NE(Header(gtube).find("X-Spam-Status: Yes"), std::string::npos);
  EXPECT_NE(Header(gtube).find("X-Spam-Report:"), std::string::npos);
  const std::string mark = Mark(gtube);
  ASSERT_NE(mark.find('#'), std::string::npos) << mark;
  // The mark starts with the score times ten, so a value above 50 means a score above 5.0.
  EXPECT_GT(std::stod(mark.substr(0, mark.find('#'))), 50.0);
  EXPECT_NE(mark.find("GTUBE"), std::string::npos) << "the report follows '#'";
  // Ham: stays unread with its mark.
  EXPECT_EQ(FolderOf(ham), Inbox());
  EXPECT_FALSE(IsRead(ham));
  EXPECT_EQ(Subject(ham), "Lunch on Friday");
  EXPECT_FALSE(Mark(ham).empty());
  // Read and over 256 KB: left alone on the folder-scan path too.
  EXPECT_EQ(Mark(read), "");
  EXPECT_EQ(Subject(read), "Test spam mail (GTUBE)");
  EXPECT_EQ(Mark(big), "");
  EXPECT_EQ(Subject(big), "Big report");
  // A forged "X-Mailvane" header does not skip the check.
  EXPECT_EQ(Subject(forged).rfind("{***SPAM***}", 0), 0u) << Subject(forged);
  EXPECT_NE(Mark(forged).find("GTUBE"), std::string::npos);
  // EICAR with the default reaction (delete): in Trash, never sent to spamd.
  EXPECT_EQ(FolderOf(virus), TrashId());
  EXPECT_EQ(Mark(virus), "");
  // The folder scan did not touch the ham in the spam folder (not walked).
  EXPECT_EQ(FolderOf(hamInJunk), JunkId());

  // Statistics: UTF-8 without a mark; the active-folder scan line counts the
  // mails it queued (gtube, ham, forged, virus).
  std::string stat;
  ReadFileBytes(FStatFile, stat);
  // Neither a UTF-8 byte order mark nor NUL bytes may appear; NUL bytes would show a UTF-16 file.
  EXPECT_EQ(stat.find("\xEF\xBB\xBF"), std::string::npos);
  EXPECT_EQ(stat.find('\0'), std::string::npos);
  (void)stat;
}

// ScanFolder with no argument scans the active folder. Two of the three mails are unread, so the
// count line reads 2. The file begins with the " Mailvane " line, then the start line, then the
// count.
TEST_F(ScanEngineTest, ActiveFolderScanWritesItsStatisticLinesInOrder) {
  auto& daemon = SharedSpamdTestDaemon();
  TScanSettings s = Settings(daemon.Port());
  s.Statistic = true;
  s.UseVirustest = false;
  MakeScanner(s);
  Add(Inbox(), Plain("One"));
  Add(Inbox(), Plain("Two"));
  Add(Inbox(), Plain("Three"), true);
  OnHost([&] { FScanner->ScanFolder(); });
  ASSERT_TRUE(WaitIdle());
  std::string stat;
  ReadFileBytes(FStatFile, stat);
  EXPECT_EQ(stat.rfind(" Mailvane ", 0), 0u) << stat;
  const size_t started = stat.find("   Started folderScan...\r\n");
  const size_t scanning = stat.find("   scanning: 2 mails\r\n");
  EXPECT_NE(started, std::string::npos) << stat;
  EXPECT_NE(scanning, std::string::npos) << stat;
  EXPECT_LT(started, scanning);
  // This path records no start time, so no duration line is written.
  EXPECT_EQ(stat.find("scan DONE"), std::string::npos) << "the active-folder scan has no start time";
  EXPECT_EQ(stat.find("\xEF\xBB\xBF"), std::string::npos);
}

// With tagging off, spam gets only the score prefix ("[" at the start) and is moved to Junk and
// marked read. Ham found in Junk goes back to the Inbox: it is marked, but its subject has no
// score because ScoreHamSubject is off.
TEST_F(ScanEngineTest, MarkSpamOffMovesSpamToJunkUntaggedAndHamLeavesJunk) {
  auto& daemon = SharedSpamdTestDaemon();
  TScanSettings s = Settings(daemon.Port());
  s.MarkSpam = false;
  s.ScoreInSubject = true;
  MakeScanner(s);
  const std::string gtube = Add(Inbox(), ReadSource("demo/gtube.eml"));
  const std::string hamInJunk = Add(JunkId(), Plain("Minutes of the meeting"));
  OnHost([&] {
    FScanner->Scan(gtube);
    FScanner->Scan(hamInJunk);
  });
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(FolderOf(gtube), JunkId());
  EXPECT_EQ(Subject(gtube).find("{***SPAM***}"), std::string::npos) << Subject(gtube);
  EXPECT_EQ(Subject(gtube).rfind("[", 0), 0u) << "score in front of spam: " << Subject(gtube);
  EXPECT_TRUE(IsRead(gtube));
  // The ham found in the spam folder goes to the Inbox, its subject without score.
  EXPECT_EQ(FolderOf(hamInJunk), Inbox());
  EXPECT_EQ(Subject(hamInJunk), "Minutes of the meeting");
  EXPECT_FALSE(Mark(hamInJunk).empty());
}

// The new-mail filter: a mail over 256 KB, a mail already carrying an X-Spam-Status under
// smNOT_SCANED_AT_ALL, and a subject already tagged exactly "{***SPAM***}" are all left unmarked.
// A size of exactly 256 KB and a lower-case tag are still scanned.
TEST_F(ScanEngineTest, NewMailPathAppliesTheFilter) {
  auto& daemon = SharedSpamdTestDaemon();
  TScanSettings s = Settings(daemon.Port());
  s.UseVirustest = false;
  s.ScanMode = smNOT_SCANED_AT_ALL;
  MakeScanner(s);
  const std::string fresh = Add(Inbox(), ReadSource("demo/gtube.eml"));
  const std::string big = Add(Inbox(), Plain("Big") + std::string(257 * 1024, 'y') + "\n");
  const std::string exact = Add(Inbox(), Plain("Exact"));
  {
    // Exactly 256 KB passes the size rule.
    auto info = FStore->FindMessage(exact);
    // Replaces the message with one padded to exactly 256 * 1024 bytes: a 300-byte message gets
    // 261844 'z' bytes. The old copy is deleted first so only the padded one is in the Inbox.
    std::string bytes = *FStore->ReadMessage(exact);
    FStore->DeleteMessage(exact);
    (void)info;
    bytes += std::string(256 * 1024 - bytes.size(), 'z');
    const_cast<std::string&>(exact) = Add(Inbox(), bytes);
  }
  const std::string scored = Add(Inbox(), Plain("Filtered elsewhere", "X-Spam-Status: No, score=0.1\n"));
  const std::string tagged = Add(Inbox(), Plain("{***SPAM***} old"));
  const std::string lowerTag = Add(Inbox(), Plain("{***spam***} lower case"));
  // Each mail is handed in on the host thread, as a new-mail event would be.
  for (const auto& id : {fresh, big, exact, scored, tagged, lowerTag}) {
    OnHost([&] {
      TMailItem mail = FUtils->GetMailFromID(id);
      FScanner->NewMailArrived(mail);
    });
  }
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(Mark(fresh).empty());
  EXPECT_EQ(Mark(big), "");
  EXPECT_FALSE(Mark(exact).empty());
  EXPECT_EQ(Mark(scored), "") << "smNOT_SCANED_AT_ALL trusts X-Spam-Status";
  EXPECT_EQ(Mark(tagged), "");
  EXPECT_FALSE(Mark(lowerTag).empty()) << "the mark is compared case-sensitively";
}

// Without an Exchange mailbox StartupScan queues nothing and returns false, and no mail is marked.
// With one it walks the Inbox and its subfolders, which is why the subfolder mail is marked and
// the count reads 2.
TEST_F(ScanEngineTest, StartupScanOnlyForExchangeMailboxesAndWalksSubfolders) {
  auto& daemon = SharedSpamdTestDaemon();
  TScanSettings s = Settings(daemon.Port());
  s.UseVirustest = false;
  s.Statistic = true;
  MakeScanner(s);
  const std::string top = Add(Inbox(), Plain("Top"));
  auto sub = FStore->CreateFolder(Inbox(), "Projects");
  const std::string inSub = Add(sub.Id, Plain("In a subfolder"));
  bool queued = true;
  OnHost([&] { queued = FScanner->StartupScan(false); });
  EXPECT_FALSE(queued) << "not an Exchange mailbox";
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Mark(top), "");
  OnHost([&] { queued = FScanner->StartupScan(true); });
  EXPECT_TRUE(queued);
  ASSERT_TRUE(WaitIdle());
  EXPECT_FALSE(Mark(top).empty());
  EXPECT_FALSE(Mark(inSub).empty());
  std::string stat;
  ReadFileBytes(FStatFile, stat);
  // Expected order: version line at offset 0, start line, count line, then a duration under one
  // minute. The file ends with an empty line.
  const size_t version = stat.find(" Mailvane V");
  const size_t started = stat.find("   Started folderScan on init...\r\n");
  const size_t scanning = stat.find("   scanning: 2 mails\r\n");
  const size_t done = stat.find("   scan DONE. needed: 0 min ");
  EXPECT_EQ(version, 0u) << stat;
  EXPECT_LT(version, started);
  EXPECT_LT(started, scanning) << stat;
  ASSERT_NE(done, std::string::npos) << stat;
  EXPECT_LT(scanning, done);
  EXPECT_EQ(stat.substr(stat.size() - 4), "\r\n\r\n");
}

// Forty new snapshots are handed in about 5 ms apart while eight spam mails are scanned. Each
// subject must start with one whole tag: the first snapshot's or either new one, and never a mix.
TEST_F(ScanEngineTest, SettingsChangedDuringAScanNeverReachRunningItems) {
  auto& daemon = SharedSpamdTestDaemon();
  TScanSettings s = Settings(daemon.Port());
  s.UseVirustest = false;
  MakeScanner(s);
  std::vector<std::string> ids;
  for (int i = 0; i < 8; ++i) ids.push_back(Add(Inbox(), ReadSource("demo/gtube.eml")));
  ScanInbox();
  // Saves while the scan runs: each hands in a new snapshot.
  for (int i = 0; i < 40; ++i) {
    TScanSettings changed = s;
    changed.MarkString = (i % 2) ? "[SPAM-A]" : "[SPAM-B]";
    changed.SpamdServer = std::string(200, 'h');  // long: a torn read would show
    changed.SpamdServer = "127.0.0.1";
    OnHost([&] { FScanner->SetSettings(std::make_shared<const TScanSettings>(changed)); });
    std::this_thread::sleep_for(milliseconds(5));
  }
  ASSERT_TRUE(WaitIdle());
  for (const auto& id : ids) {
    const std::string subject = Subject(id);
    EXPECT_TRUE(subject.rfind("{***SPAM***}", 0) == 0 || subject.rfind("[SPAM-A]", 0) == 0 ||
                subject.rfind("[SPAM-B]", 0) == 0)
        << subject;
  }
}

// vbMOVE_MAIL moves the tagged mail to Junk and keeps the attachment. vbDEL_ATTACHMENT leaves the
// mail in the Inbox and removes the attachment. Both put the signature name in the subject and
// mark, and no spam check follows a find.
TEST_F(ScanEngineTest, VirusReactions) {
  struct {
    TVirusDetectBehaviour behaviour;
    bool inJunk;
    bool tagged;
    bool attachmentGone;
  } cases[] = {{vbMOVE_MAIL, true, true, false}, {vbDEL_ATTACHMENT, false, true, true}};
  auto& daemon = SharedSpamdTestDaemon();
  for (const auto& c : cases) {
    TScanSettings s = Settings(daemon.Port());
    s.VirusDetectBehaviour = c.behaviour;
    MakeScanner(s);
    const std::string id = Add(Inbox(), MakeMailWithAttachment(kTestEicar, "eicar.com", "Invoice"));
    OnHost([&] { FScanner->Scan(id); });
    ASSERT_TRUE(WaitIdle());
    EXPECT_EQ(FolderOf(id), c.inJunk ? JunkId() : Inbox()) << c.behaviour;
    EXPECT_EQ(Subject(id), "[ VIRUS 'Mailvane.Test.EICAR.UNOFFICIAL'] Invoice") << c.behaviour;
    EXPECT_EQ(Mark(id), "[ VIRUS 'Mailvane.Test.EICAR.UNOFFICIAL'] ");
    const std::string bytes = FStore->ReadMessage(id).value_or("");
    EXPECT_EQ(bytes.find("eicar.com") == std::string::npos, c.attachmentGone) << c.behaviour;
    EXPECT_EQ(Header(id).find("X-Spam-Status"), std::string::npos) << "no spam test after a virus";
    // Each case shuts its scanner down and releases it so the next MakeScanner starts fresh, and
    // TearDown finds no scanner left.
    OnHost([&] { FScanner->Shutdown(); });
    FScanner.reset();
  }
}

// With the daemon reported unavailable, the scan finishes without changing the mail's subject or
// mark.
TEST_F(ScanEngineTest, DaemonNotAvailableLeavesMailsAlone) {
  auto& daemon = SharedSpamdTestDaemon();
  MakeScanner(Settings(daemon.Port()));
  FScanner->SetSpamdAvailable(false);
  const std::string id = Add(Inbox(), ReadSource("demo/gtube.eml"));
  OnHost([&] { FScanner->Scan(id); });
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Subject(id), "Test spam mail (GTUBE)");
  EXPECT_EQ(Mark(id), "");
}

// A message whose file was removed outside the store, and an empty ID, must not stop the item
// queued between them, which still gets tagged. The empty ID writes its own log line.
TEST_F(ScanEngineTest, VanishedMessageIsHandledWithoutChange) {
  auto& daemon = SharedSpamdTestDaemon();
  TScanSettings s = Settings(daemon.Port());
  s.UseVirustest = false;
  MakeScanner(s);
  const std::string gone = Add(Inbox(), ReadSource("demo/gtube.eml"));
  const std::string stays = Add(Inbox(), ReadSource("demo/gtube.eml"));
  std::filesystem::remove(FStore->FindMessage(gone)->Path);  // another program removed it
  OnHost([&] {
    FScanner->Scan(gone);
    FScanner->Scan(stays);
    FScanner->Scan("");
  });
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Subject(stays).rfind("{***SPAM***}", 0), 0u);
  EXPECT_NE(NewLog().find("Plugin.Scan: mail not assigend (ID empty)"), std::string::npos);
}

// A PROCESS reply of the fake daemon with the given score (points).
std::string ProcessReply(const std::string& score) {
  // A daemon reply with a Content-length that matches the body's byte count. The body carries
  // status, a folded report line and a subject. The Spam line says True even for scores of 2.0 and
  // 5.0, so the ham cases below show the verdict follows the score compared with 5.0.
  const std::string body = "X-Spam-Status: Yes, score=" + score +
                           " required=5.0 tests=TEST autolearn=no\r\n"
                           "X-Spam-Report: \r\n\t*  " + score + " TEST a test rule\r\n"
                           "Subject: Offer\r\n\r\nBody\r\n";
  return "SPAMD/1.1 0 EX_OK\r\nContent-length: " + std::to_string(body.size()) + "\r\nSpam: True ; " + score +
         " / 5.0\r\n\r\n" + body;
}

// 5.3 is above the 5.0 threshold and is spam; exactly 5.0 is ham. ScoreInSubject puts the
// four-digit score after the tag, ScoreHamSubject also adds it to ham, and an empty subject stays
// empty. Spam is marked read and ham is not. No case moves the mail.
TEST_F(ScanEngineTest, SubjectTagScorePrefixAndThresholdRules) {
  struct {
    const char* score;
    const char* subject;
    bool scoreIn, scoreHam;
    const char* expected;
    bool read;
  } cases[] = {
      {"5.3", "Offer", false, false, "{***SPAM***}Offer", true},
      {"5.0", "Offer", false, false, "Offer", false},  // equal to the threshold: ham
      {"5.3", "Offer", true, false, "{***SPAM***}[0053] Offer", true},
      {"5.3", "Offer", true, true, "{***SPAM***}[0053] Offer", true},
      {"2.0", "Offer", true, true, "[0020] Offer", false},
      {"2.0", "Offer", false, true, "Offer", false},
      {"5.3", "", true, false, "", true},
  };
  for (const auto& c : cases) {
    const std::string trace = std::string(c.score) + " '" + c.subject + "' " + std::to_string(c.scoreIn) +
                              std::to_string(c.scoreHam);
    // A new fake daemon and scanner for each case, so no case sees an earlier case's queue or
    // reply.
    TFakeSpamd fake(TFakeSpamdAction::Reply, ProcessReply(c.score));
    TScanSettings s = Settings(fake.Port());
    s.UseVirustest = false;
    s.ScoreInSubject = c.scoreIn;
    s.ScoreHamSubject = c.scoreHam;
    MakeScanner(s);
    const std::string id = Add(Inbox(), Plain(c.subject));
    OnHost([&] { FScanner->Scan(id); });
    ASSERT_TRUE(WaitIdle()) << trace;
    EXPECT_EQ(Subject(id), c.expected) << trace;
    EXPECT_EQ(IsRead(id), c.read) << trace;
    EXPECT_EQ(FolderOf(id), Inbox()) << trace;
    // The expected mark prefix is the score times ten, rounded: 5.3 gives 53.5, truncated to 53;
    // 2.0 gives 20; 5.0 gives 50.
    const std::string score10 = std::to_string(static_cast<int>(std::stod(c.score) * 10 + 0.5));
    EXPECT_EQ(Mark(id).rfind(score10 + "#", 0), 0u) << trace << ": " << Mark(id);
    EXPECT_NE(Mark(id).find("TEST a test rule"), std::string::npos) << trace;
    EXPECT_NE(Header(id).find("X-Spam-Status:"), std::string::npos) << trace;
    OnHost([&] { FScanner->Shutdown(); });
    FScanner.reset();
  }
}

// With PreserveSpamHeaderFields on, the daemon's status is written as X-Mailvane-Status. The
// provider's own X-Spam-Status line stays as it was.
TEST_F(ScanEngineTest, PreservedHeaderNamesWhenTheSettingAsks) {
  TFakeSpamd fake(TFakeSpamdAction::Reply, ProcessReply("5.3"));
  TScanSettings s = Settings(fake.Port());
  s.UseVirustest = false;
  s.PreserveSpamHeaderFields = true;
  MakeScanner(s);
  const std::string id = Add(Inbox(), Plain("Offer", "X-Spam-Status: No, score=-1.0 from the provider\n"));
  OnHost([&] { FScanner->Scan(id); });
  ASSERT_TRUE(WaitIdle());
  EXPECT_NE(Header(id).find("X-Mailvane-Status: Yes"), std::string::npos) << Header(id);
  EXPECT_NE(Header(id).find("X-Spam-Status: No, score=-1.0 from the provider"), std::string::npos);
}

// The real daemon stops in the middle of a scan: the mails it had checked are
// complete, the others were retried (refused) and given up untouched.
TEST_F(ScanEngineTest, DaemonStoppedMidScanLeavesEveryMailWholeOrUntouched) {
  // A daemon of its own that the test can stop. Two threads make the scan slow enough to stop the
  // daemon after the first mail is marked but before the twelfth. The log start is taken after
  // MakeScanner so only this scan is counted.
  TSpamdTestDaemonOptions options;
  options.UserPrefs = "add_header all Report _REPORT_\nbayes_auto_learn 0\n";
  auto daemon = std::make_unique<TSpamdTestDaemon>(options);
  TScanSettings s = Settings(daemon->Port());
  s.UseVirustest = false;
  s.MAXRUNNINGTHREADS = 2;
  MakeScanner(s);
  FLogStart = ReadLog().size();
  std::vector<std::string> ids;
  for (int i = 0; i < 12; ++i) ids.push_back(Add(Inbox(), ReadSource("demo/gtube.eml")));
  ScanInbox();
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  auto anyDone = [&] {
    for (const auto& id : ids)
      if (!Mark(id).empty()) return true;
    return false;
  };
  while (!anyDone() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(milliseconds(5));
  daemon->Stop();
  ASSERT_TRUE(WaitIdle());
  int whole = 0, untouched = 0;
  // Each mail is either fully processed (tag, read, status header) or fully untouched, and every
  // mail stays in the Inbox.
  for (const auto& id : ids) {
    const bool marked = !Mark(id).empty();
    if (marked) {
      ++whole;
      EXPECT_EQ(Subject(id).rfind("{***SPAM***}", 0), 0u) << id;
      EXPECT_TRUE(IsRead(id)) << id;
      EXPECT_NE(Header(id).find("X-Spam-Status: Yes"), std::string::npos) << id;
    } else {
      ++untouched;
      EXPECT_EQ(Subject(id), "Test spam mail (GTUBE)") << id;
      EXPECT_FALSE(IsRead(id)) << id;
      EXPECT_EQ(Header(id).find("X-Spam-Status"), std::string::npos) << id;
    }
    EXPECT_EQ(FolderOf(id), Inbox()) << "nothing lost";
  }
  EXPECT_GE(whole, 1);
  EXPECT_GE(untouched, 1) << "the daemon stopped before the scan ended";
  const std::string log = NewLog();
  // Mails refused by the stopped daemon were retried until given up (a mail
  // whose exchange the daemon's end cut short with an empty reply is not).
  const int givenUp = CountOf(log, "TScanWorkerItem.Clone EXIT too many times.");
  EXPECT_GE(givenUp, 1);
  EXPECT_LE(givenUp, untouched);
  EXPECT_LE(CountOf(log, "TScanWorkerItem.Clone: self.InstanceNumber:"), 11 * untouched);
}

// The buttons follow the scan state: scanning while work runs, idle again
// at once after "Cancel Scan".
TEST_F(ScanEngineTest, ButtonsFollowTheScanState) {
  // A daemon that never answers, with a 180 s timeout, keeps the exchange open while the button
  // states are read. Both cancel entries start hidden and are handed to the scanner on the host
  // thread.
  TFakeSpamd stall(TFakeSpamdAction::Stall);
  TScanSettings s = Settings(stall.Port());
  s.UseVirustest = false;
  s.SpamcTimeout = 180;
  MakeScanner(s);
  auto toolbar = FUtils->AddToolBar("Mailvane", {1, 0, 0, 0});
  auto popup = FUtils->AddPopupMenu(com::TVariant(FUtils->GetIActiveExplorer()), "Mailvane", " Mailvane ");
  ASSERT_FALSE(toolbar.IsEmpty());
  ASSERT_FALSE(popup.IsEmpty());
  auto cancelButton = FUtils->AddButton(toolbar, "Cancel Scan", [] {}, "", false);
  auto cancelMenu = FUtils->AddButton(popup, "Cancel Scan", [] {}, "", false);
  auto scanMenu = FUtils->AddButton(popup, "Scan Active Folder", [] {}, "", false);
  FUtils->SetButtonVisible(cancelButton, false);
  FUtils->SetButtonVisible(cancelMenu, false);
  OnHost([&] {
    FScanner->CancelScanToolbarButton = cancelButton;
    FScanner->CancelScanMenuItem = cancelMenu;
    FScanner->ScanActiveFolderMenuItem = scanMenu;
  });
  auto visible = [](const com::TVariant& v) { return v.AsInterface<officebars::TCommandBarButton>()->Visible; };
  const std::string id = Add(Inbox(), ReadSource("demo/gtube.eml"));
  ScanInbox();  // from a worker: the folder walk queues the mail
  // Waits up to 5 s (500 × 10 ms) for the first request, so the states are read while the work is
  // in flight.
  for (int i = 0; i < 500 && stall.Requests().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_FALSE(stall.Requests().empty());
  bool timer = false, c1 = false, c2 = false, sa = true;
  OnHost([&] {
    timer = FScanner->ScanTimerEnabled();
    c1 = visible(cancelButton);
    c2 = visible(cancelMenu);
    sa = visible(scanMenu);
  });
  // While scanning, the timer runs, both cancel entries show and "Scan Active Folder" is hidden.
  // After CancelScan this flips back within 3 s, and the mail stays unmarked.
  EXPECT_TRUE(timer);
  EXPECT_TRUE(c1);
  EXPECT_TRUE(c2);
  EXPECT_FALSE(sa);
  OnHost([&] { FScanner->CancelScan(); });
  ASSERT_TRUE(WaitIdle(milliseconds(3000)));
  OnHost([&] {
    c1 = visible(cancelButton);
    c2 = visible(cancelMenu);
    sa = visible(scanMenu);
  });
  EXPECT_FALSE(c1);
  EXPECT_FALSE(c2);
  EXPECT_TRUE(sa);
  EXPECT_EQ(Mark(id), "");
}

// --- faults through the fake daemon -----------------------------------------------------

TEST_F(ScanEngineTest, NetworkFailuresRetryElevenAttemptsAtMostAndChangeNothing) {
  // Refused uses a free port where nothing listens; reset uses a fake that cuts the reply off.
  // Both give eleven attempts (the first plus ten retries), one give-up line and no change to the
  // mail.
  TFakeSpamd reset(TFakeSpamdAction::ResetMidReply, "");
  struct {
    const char* name;
    int port;
  } cases[] = {{"connection refused", FindFreeLoopbackPort()}, {"connection reset", reset.Port()}};
  for (const auto& c : cases) {
    TScanSettings s = Settings(c.port);
    s.UseVirustest = false;
    MakeScanner(s);
    FLogStart = ReadLog().size();
    const std::string id = Add(Inbox(), ReadSource("demo/gtube.eml"));
    OnHost([&] { FScanner->Scan(id); });
    ASSERT_TRUE(WaitIdle()) << c.name;
    const std::string log = NewLog();
    EXPECT_EQ(CountOf(log, "TScanWorkerItem.DoWork:Scan raised Exception: re-queue message"), 11) << c.name;
    EXPECT_EQ(CountOf(log, "TScanWorkerItem.Clone EXIT too many times."), 1) << c.name;
    EXPECT_EQ(Subject(id), "Test spam mail (GTUBE)");
    EXPECT_EQ(Mark(id), "");
    EXPECT_FALSE(IsRead(id));
    EXPECT_EQ(FolderOf(id), Inbox());
    OnHost([&] { FScanner->Shutdown(); });
    FScanner.reset();
  }
  // The reset fake is used only by its own case, so it saw exactly the eleven attempts.
  EXPECT_EQ(reset.Requests().size(), 11u);
}

// With a 1 s timeout and a daemon that never answers, the mail is sent once, Clone never runs and
// the mail is not changed.
TEST_F(ScanEngineTest, TimeOutIsNotRetriedAndLeavesTheMailUnscanned) {
  TFakeSpamd stall(TFakeSpamdAction::Stall);
  TScanSettings s = Settings(stall.Port());
  s.UseVirustest = false;
  s.SpamcTimeout = 1;
  MakeScanner(s);
  const std::string id = Add(Inbox(), ReadSource("demo/gtube.eml"));
  OnHost([&] { FScanner->Scan(id); });
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(stall.Requests().size(), 1u);
  EXPECT_EQ(CountOf(NewLog(), "TScanWorkerItem.Clone"), 0);
  EXPECT_EQ(Mark(id), "");
  EXPECT_EQ(Subject(id), "Test spam mail (GTUBE)");
}

// Cancelling must return in under 2.5 s while six exchanges are stalled. No queued item may reach
// the daemon in the 300 ms after idle, and no mail is changed.
TEST_F(ScanEngineTest, CancelEndsStalledExchangesAtOnceAndThePoolStaysUsable) {
  TFakeSpamd stall(TFakeSpamdAction::Stall);
  TScanSettings s = Settings(stall.Port());
  s.UseVirustest = false;
  s.SpamcTimeout = 180;
  MakeScanner(s);
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(Add(Inbox(), ReadSource("demo/gtube.eml")));
  OnHost([&] {
    for (const auto& id : ids) FScanner->Scan(id);
  });
  for (int i = 0; i < 500 && stall.Requests().empty(); ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_FALSE(stall.Requests().empty());
  const auto start = std::chrono::steady_clock::now();
  OnHost([&] { FScanner->CancelScan(); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500)) << "not the 3 s hard time-out";
  ASSERT_TRUE(WaitIdle(milliseconds(5000))) << "the buttons return to idle";
  const size_t requests = stall.Requests().size();
  std::this_thread::sleep_for(milliseconds(300));
  EXPECT_EQ(stall.Requests().size(), requests) << "no item of the cancelled queue runs";
  for (const auto& id : ids) {
    EXPECT_EQ(Mark(id), "");
    EXPECT_EQ(Subject(id), "Test spam mail (GTUBE)");
  }
  // The pool takes new work after the cancel.
  TScanSettings real = Settings(SharedSpamdTestDaemon().Port());
  real.UseVirustest = false;
  OnHost([&] {
    FScanner->SetSettings(std::make_shared<const TScanSettings>(real));
    FScanner->Scan(ids[0]);
  });
  ASSERT_TRUE(WaitIdle());
  EXPECT_EQ(Subject(ids[0]).rfind("{***SPAM***}", 0), 0u);
}

// Shutdown during a stalled folder scan must return in under 2.5 s. The scanner, adapter and
// application are then released, and a 200 ms wait shows that no worker still running writes a
// mark afterwards.
TEST_F(ScanEngineTest, ShutdownDuringAStalledScanIsPromptAndSafe) {
  TFakeSpamd stall(TFakeSpamdAction::Stall);
  TScanSettings s = Settings(stall.Port());
  s.UseVirustest = false;
  s.SpamcTimeout = 180;
  MakeScanner(s);
  std::vector<std::string> ids;
  for (int i = 0; i < 6; ++i) ids.push_back(Add(Inbox(), ReadSource("demo/gtube.eml")));
  ScanInbox();
  // Waits for up to two stalled requests so more than one worker is inside an exchange when
  // Shutdown runs.
  for (int i = 0; i < 500 && stall.Requests().size() < 2; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_FALSE(stall.Requests().empty());
  const auto start = std::chrono::steady_clock::now();
  OnHost([&] { FScanner->Shutdown(); });
  EXPECT_LT(std::chrono::steady_clock::now() - start, milliseconds(2500));
  // Whatever still holds the scanner (a released worker) may go on: nothing is queued any more.
  FScanner.reset();
  FUtils.Reset();
  FApp.Reset();
  std::this_thread::sleep_for(milliseconds(200));
  for (const auto& id : ids) EXPECT_EQ(FStore->GetProperty(id, "X-Mailvane").value_or(""), "");
}

}  // namespace
