// Tests of the ClamAV engine and pool with the real libclamav and a tiny signature database.
#include "ZemClamAV.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include "AntivirusTestSupport.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using testsupport::ReadFileText;
using testsupport::WriteFileText;

namespace {

const std::string kVirusName = "Mailvane.Test.EICAR";
const std::string kReported = kVirusName + ".UNOFFICIAL";

size_t CountOf(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

void SetWriteTime(const std::string& path, system_clock::time_point when) {
  fs::last_write_time(path, fs::file_time_type::clock::now() +
                                std::chrono::duration_cast<fs::file_time_type::duration>(when - system_clock::now()));
}

// Every test gets its own home with the machine root, registry and event
// log inside, plus its own debug output and temporary folder; the library
// search starts afresh. The home puts back every variable changed through
// Root.Env(), PATH and TMPDIR included.
class ClamAVTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A file of its own, apart from the home's diagnostic log.
    Root.Env().Set("MAILVANE_DEBUGOUTPUT_FILE", DebugOut());
    fs::create_directories(Root.File("tmp"));
    Root.Env().Set("TMPDIR", Root.File("tmp"));
    fs::create_directories(Root.File("db"));
    WriteEicarSignatures(Root.File("db"), kVirusName);
    SetClamAVProgramFolder("");
    SetClamAVLibraryName("libclamav.so.12");
    FOldPath = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  }
  void TearDown() override {
    SetClamAVProgramFolder("");
    SetClamAVLibraryName("libclamav.so.12");
  }
  std::string Events() { return Root.File("events.log"); }
  std::string DebugOut() { return Root.File("debug-output.log"); }
  std::string Db() { return Root.File("db"); }
  // Puts the freshclam stand-in first on the PATH.
  std::string UseFreshclamStandIn() {
    fs::create_directories(Root.File("fake"));
    WriteFreshclamStandIn(Root.File("fake"));
    Root.Env().Set("PATH", Root.File("fake") + ":" + FOldPath);
    return Root.File("fake");
  }
  bool TempFolderIsEmpty() { return fs::is_empty(Root.File("tmp")); }

  testsupport::TTempHome Root{"clamav"};
  std::string FOldPath;
};

TEST_F(ClamAVTest, EngineLoadsScansClonesAndUnloads) {
  auto engine = std::make_shared<TZemClamAV>(Db(), false);
  TClamBool ok = clamFALSE, flag = clamFALSE;
  ASSERT_EQ(engine->Load(ok), com::S_OK) << engine->LastErrorText();
  EXPECT_EQ(ok, clamTRUE);
  EXPECT_EQ(engine->IsLoaded(flag), com::S_OK);
  EXPECT_EQ(flag, clamTRUE);
  EXPECT_GE(engine->SignatureCount(), 1u);
  // The library came from the system; the program folder follows it.
  EXPECT_TRUE(fs::exists(ClamAVProgramFolder() + "libclamav.so.12")) << ClamAVProgramFolder();

  const std::string eicar = Root.File("eicar.com"), clean = Root.File("clean.txt");
  WriteFileText(eicar, kTestEicar);
  WriteFileText(clean, "just some text\n");
  std::string message;
  TClamBool infected = clamFALSE;
  ASSERT_EQ(engine->ScanFileEx(eicar, clamTRUE, message, infected), com::S_OK);
  EXPECT_EQ(infected, clamTRUE);
  EXPECT_EQ(message, kReported);
  ASSERT_EQ(engine->ScanFileEx(clean, clamTRUE, message, infected), com::S_OK);
  EXPECT_EQ(infected, clamFALSE);
  EXPECT_EQ(message, "");
  // A file that is not there counts as removed by other antivirus software.
  ASSERT_EQ(engine->ScanFileEx(Root.File("gone.txt"), clamTRUE, message, infected), com::S_OK);
  EXPECT_EQ(infected, clamTRUE);
  EXPECT_THAT(message, StartsWith("The test file was delete before ClamAV could scan it."));
  ASSERT_EQ(engine->ScanFile(eicar, infected), com::S_OK);
  EXPECT_EQ(infected, clamTRUE);
  ASSERT_EQ(engine->TestEicar("", infected), com::S_OK);
  EXPECT_EQ(infected, clamTRUE);
  EXPECT_TRUE(TempFolderIsEmpty());

  std::shared_ptr<IClamAVEngine> copy;
  ASSERT_EQ(engine->Clone(copy), com::S_OK);
  ASSERT_TRUE(copy);
  ASSERT_EQ(engine->Unload(), com::S_OK);
  EXPECT_EQ(engine->IsLoaded(flag), com::S_OK);
  EXPECT_EQ(flag, clamFALSE);
  // The copy holds its own reference to the compiled engine.
  ASSERT_EQ(copy->ScanFile(eicar, infected), com::S_OK);
  EXPECT_EQ(infected, clamTRUE);
  // Without an engine every scan answers the failure code; the text stays inside.
  EXPECT_EQ(engine->ScanFileEx(eicar, clamTRUE, message, infected), com::E_UNEXPECTED);
  EXPECT_THAT(engine->LastErrorText(), HasSubstr("no ClamAV engine"));
  std::shared_ptr<IClamAVEngine> none;
  EXPECT_EQ(engine->Clone(none), com::S_OK);
  EXPECT_FALSE(none);
}

// EICAR as a file, inside a base64 MIME attachment and inside a zip is found
// with the engine's own name; clean mail, an empty message and other
// archives are clean. The temporary files are gone afterwards.
TEST_F(ClamAVTest, ScanTextFindsEicarWhereverItHides) {
  const std::string zip = MakeStoredZip("eicar.com", kTestEicar);
  struct TCase {
    const char* Label;
    std::string Text;
    bool Infected;
  } cases[] = {
      {"plain file", std::string(kTestEicar), true},
      {"base64 attachment", MakeMailWithAttachment(kTestEicar, "eicar.com"), true},
      {"zip archive", zip, true},
      {"zip inside a mail", MakeMailWithAttachment(zip, "invoice.zip"), true},
      {"clean mail", MakeCleanMail(), false},
      {"clean zip in a mail", MakeMailWithAttachment(MakeStoredZip("notes.txt", "meeting at noon"), "notes.zip"),
       false},
      {"empty message", "", false},
  };
  TZemClamAVPool pool(Db(), false);
  for (const TCase& c : cases) {
    std::string message = "stale";
    EXPECT_EQ(ClamScanText(pool, c.Text, message), c.Infected) << c.Label;
    EXPECT_EQ(message, c.Infected ? kReported : "") << c.Label;
    EXPECT_FALSE(IsClamErrorText(message)) << c.Label;
  }
  EXPECT_EQ(pool.Count(), 1);
  EXPECT_EQ(pool.LastError(), "");
  EXPECT_TRUE(TempFolderIsEmpty());
}

TEST_F(ClamAVTest, EngineLimitsApplyToLargeMessages) {
  TZemClamAVPool pool(Db(), false);
  std::string message;
  // 5 MB: below the 10 MiB file limit, the attachment is found.
  std::string filler(5 * 1024 * 1024, 'a');
  for (size_t i = 76; i < filler.size(); i += 78) filler[i] = '\n';
  const std::string medium = MakeMailWithAttachment(kTestEicar, "eicar.com", "big") + filler;
  EXPECT_TRUE(ClamScanText(pool, medium, message));
  EXPECT_EQ(message, kReported);
  // 50 MB: above the 10 MiB file limit, so libclamav skips it: clean, no
  // error, no crash. (libclamav 1.x's own default limit, 100 MB, would find
  // the EICAR string at its start.)
  std::string huge = std::string(kTestEicar) + std::string(50 * 1024 * 1024, 'x');
  const auto start = steady_clock::now();
  EXPECT_FALSE(ClamScanText(pool, huge, message));
  EXPECT_EQ(message, "");
  EXPECT_LT(std::chrono::duration<double>(steady_clock::now() - start).count(), 60.0);
  EXPECT_TRUE(TempFolderIsEmpty());
}

// A broken database or library never blocks mail: not infected, and the
// error is visible: the pool's LastError, DebugOutput for every scan, one
// event-log entry per pool. The next scan tries again.
TEST_F(ClamAVTest, BrokenEnginePassesMailButSaysSo) {
  struct TCase {
    const char* Label;
    std::function<void(const std::string&)> Prepare;  // gets the database folder
    std::string ExpectedError;
  } cases[] = {
      {"empty folder", [](const std::string& db) { fs::remove(db + "/mailvane-test.ndb"); }, "clam_loaddbdir("},
      {"corrupt signature file",
       [](const std::string& db) { WriteFileText(db + "/broken.ndb", "this is not:a signature\n\x01\x02"); },
       "clam_loaddbdir("},
      {"unreadable signature file (a dangling link)",
       [](const std::string& db) {
         fs::remove(db + "/mailvane-test.ndb");
         fs::create_symlink(db + "/nowhere.ndb", db + "/mailvane-test.ndb");
       },
       "clam_loaddbdir("},
      {"missing folder", [](const std::string& db) { fs::remove_all(db); }, "clam_loaddbdir("},
      {"missing library", [](const std::string&) { SetClamAVLibraryName("libclamav-mailvane-missing.so.12"); },
       "libclamav-mailvane-missing.so.12 not found. It's not located in "},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.Label);
    const std::string db = Root.File("broken-" + std::to_string(&c - cases));
    fs::create_directories(db);
    WriteEicarSignatures(db, kVirusName);
    c.Prepare(db);
    fs::remove(Events());
    fs::remove(DebugOut());
    TZemClamAVPool pool(db, false);
    std::string message;
    EXPECT_FALSE(ClamScanText(pool, kTestEicar, message));
    EXPECT_FALSE(ClamScanText(pool, kTestEicar, message));
    EXPECT_EQ(message, "");
    EXPECT_THAT(pool.LastError(), HasSubstr(c.ExpectedError));
    EXPECT_EQ(pool.Count(), 0);
    const std::string events = ReadFileText(Events());
    EXPECT_EQ(CountOf(events, "The ClamAV engine could not be loaded"), 1u) << events;
    EXPECT_EQ(CountOf(ReadFileText(DebugOut()), c.ExpectedError), 2u) << ReadFileText(DebugOut());
    EXPECT_TRUE(TempFolderIsEmpty());
    SetClamAVLibraryName("libclamav.so.12");
  }
  if (::geteuid() != 0) {
    const std::string db = Root.File("unreadable");
    fs::create_directories(db);
    WriteEicarSignatures(db, kVirusName);
    ::chmod((db + "/mailvane-test.ndb").c_str(), 0);
    TZemClamAVPool pool(db, false);
    std::string message;
    EXPECT_FALSE(ClamScanText(pool, kTestEicar, message));
    EXPECT_THAT(pool.LastError(), HasSubstr("clam_loaddbdir("));
  }
}

// The loader's failure paths, with a folder of our own that holds something
// named like the library.
TEST_F(ClamAVTest, LoaderNamesWhatWentWrong) {
  const std::string folder = Root.File("program");
  fs::create_directories(folder);
  SetClamAVProgramFolder(folder);
  WriteFileText(folder + "/libclamav.so.12", "not a library at all\n");
  try {
    LoadClamLibrary();
    FAIL() << "a text file was loaded as a library";
  } catch (const std::exception& error) {
    EXPECT_THAT(error.what(), StartsWith("Could not load libclamav.so.12 from " + folder + "/: "));
  }
  fs::remove(folder + "/libclamav.so.12");
  fs::copy_file(FAKE_CLAM_LIBRARY, folder + "/libclamav.so.12");
  try {
    LoadClamLibrary();
    FAIL() << "a library without the entry points was accepted";
  } catch (const std::exception& error) {
    EXPECT_STREQ(error.what(), "Could not load functions from libclamav.so.12");
  }
  // Failed loads leave the program folder as it was.
  EXPECT_EQ(ClamAVProgramFolder(), folder + "/");
  // Without anything in our folders the system's library is taken.
  fs::remove(folder + "/libclamav.so.12");
  auto library = LoadClamLibrary();
  EXPECT_TRUE(library);
  EXPECT_NE(ClamAVProgramFolder(), folder + "/");
}

TEST_F(ClamAVTest, FoldersFollowTheMachineRoot) {
  EXPECT_EQ(ClamAVDatabaseFolder(), Root.File("machine") + "/var/lib/mailvane/ZEM Software/ClamAV/");
  EXPECT_EQ(ClamAVProgramFolder(), Root.File("machine") + "/opt/mailvane/ZEM Software/ClamAV/");
}

// A temporary file that vanished after it was written in full: the
// installed antivirus took it. "-ERR:#" and not infected.
TEST_F(ClamAVTest, VanishedTempFileGivesHashErrorText) {
  TZemClamAVPool pool(Db(), false);
  std::string message;
  ASSERT_TRUE(ClamScanText(pool, kTestEicar, message));  // engine built
  TResidentScannerStandIn scanner(Root.File("tmp"), saDelete);
  // Keep the engine busy, so the scanner acts before ClamAV looks.
  TPooledObjectRef busy = pool.AcquireObject(1000);
  ASSERT_TRUE(busy);
  std::thread release([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(800));
    busy->Unlock();
  });
  EXPECT_FALSE(ClamScanText(pool, kTestEicar, message));
  release.join();
  EXPECT_THAT(message, StartsWith("-ERR:# The attached file '" + Root.File("tmp") + "/zem_"));
  EXPECT_THAT(message, HasSubstr("' could not be found by ClamAV.\r\nYour installed antivirus may have deleted or moved it."));
  EXPECT_EQ(message[5], '#');
  EXPECT_TRUE(IsClamErrorText(message));
  EXPECT_GE(scanner.Hits(), 1);
}

// A message that could not be written is not checked, never infected.
TEST_F(ClamAVTest, UnwritableTempFolderMeansNotCheckedNeverInfected) {
  TZemClamAVPool pool(Db(), false);
  Root.Env().Set("TMPDIR", Root.File("no/such/folder"));
  std::string message;
  EXPECT_FALSE(ClamScanText(pool, kTestEicar, message));
  EXPECT_THAT(message, StartsWith("-ERR: not checked, "));
  EXPECT_NE(message[5], '#');
  EXPECT_FALSE(ClamScanText(pool, kTestEicar, message));
  const std::string events = ReadFileText(Events());
  EXPECT_EQ(CountOf(events, "Messages are not checked by ClamAV"), 1u) << events;
}

TEST_F(ClamAVTest, PoolWaitsForTheEngineAndTimesOutAsNotInfected) {
  TZemClamAVPool pool(Db(), false);
  TPooledObjectRef busy = pool.AcquireObject(1000);
  ASSERT_TRUE(busy);
  // A second acquisition waits; nothing else is built (one engine).
  const auto start = steady_clock::now();
  EXPECT_FALSE(pool.AcquireObject(600));
  EXPECT_GE(std::chrono::duration<double>(steady_clock::now() - start).count(), 0.55);
  EXPECT_EQ(pool.Count(), 1);
  busy->Unlock();
  // Scans from several threads share the one engine.
  std::vector<std::thread> threads;
  std::atomic<int> found{0};
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&] {
      std::string message;
      if (ClamScanText(pool, MakeMailWithAttachment(kTestEicar, "e.com"), message) && message == kReported) ++found;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(found.load(), 4);
  EXPECT_EQ(pool.Count(), 1);
}

TEST_F(ClamAVTest, SignatureDateLooksOnlyAtDailyFiles) {
  // Only an .ndb: date 0.
  EXPECT_EQ(GetSignatureDate(Db()), TZemDateTime{});
  const auto inc = system_clock::now() - std::chrono::hours(30);
  const auto cld = system_clock::now() - std::chrono::hours(20);
  const auto cvd = system_clock::now() - std::chrono::hours(10);
  fs::create_directories(Db() + "/daily.inc");
  SetWriteTime(Db() + "/daily.inc", inc);
  EXPECT_NEAR(std::chrono::duration<double>(GetSignatureDate(Db()) - inc).count(), 0, 2);
  WriteFileText(Db() + "/daily.cld", "x");
  SetWriteTime(Db() + "/daily.cld", cld);
  EXPECT_NEAR(std::chrono::duration<double>(GetSignatureDate(Db()) - cld).count(), 0, 2);
  WriteFileText(Db() + "/daily.cvd", "x");
  SetWriteTime(Db() + "/daily.cvd", cvd);
  EXPECT_NEAR(std::chrono::duration<double>(GetSignatureDate(Db() + "/") - cvd).count(), 0, 2);
}

// Debian's freshclam, for real, with no network: it starts, logs its errors
// and fails; the summary holds the ERROR lines once each; the event log hears
// of it; the engine is not rebuilt and LastUpdate does not move.
TEST_F(ClamAVTest, RealFreshclamFailsOfflineWithItsLogSummary) {
  TZemClamAVPool pool(Db(), true);
  std::string message;
  // Downloads go to a closed local port even on a machine with a network.
  const char* kProxies[] = {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY"};
  for (const char* name : kProxies) Root.Env().Set(name, "http://127.0.0.1:9");
  const auto start = steady_clock::now();
  EXPECT_FALSE(pool.UpdateSignatures(message));
  for (const char* name : kProxies) Root.Env().Set(name, nullptr);
  EXPECT_LT(std::chrono::duration<double>(steady_clock::now() - start).count(), 300.0);
  EXPECT_THAT(message, HasSubstr("ERROR:"));
  EXPECT_THAT(message, ::testing::Not(HasSubstr("WARNING")));
  EXPECT_EQ(CountOf(message, "ERROR: Update failed.\r\n"), 1u) << message;
  const std::string log = ReadFileText(Db() + "/UpdateLog.txt");
  EXPECT_THAT(log, HasSubstr("ERROR:"));
  EXPECT_THAT(ReadFileText(Events()), HasSubstr("Error on updating ClamAV virus-signature database: "));
  EXPECT_THAT(pool.LastError(), HasSubstr("ERROR:"));
  EXPECT_EQ(pool.LastUpdate(), TZemDateTime{});
  // The scan still works with the signatures at hand.
  std::string scanMessage;
  pool.SetLastUpdate(system_clock::now());
  EXPECT_TRUE(ClamScanText(pool, kTestEicar, scanMessage));
  EXPECT_TRUE(fs::is_empty(Root.File("tmp")));
}

// The 20-hour rule with the freshclam stand-in: 19 hours old is current,
// 21 hours old runs an update, and the engine is rebuilt with the new
// signatures (whose virus name differs).
TEST_F(ClamAVTest, UpdateRuleNineteenAndTwentyOneHours) {
  const std::string fake = UseFreshclamStandIn();
  fs::remove(Db() + "/mailvane-test.ndb");
  WriteEicarSignatures(Db(), "Mailvane.Before", "mailvane-update.ndb");
  // The date file: daily.inc (the stand-in's); a fake daily.cvd would be
  // loaded, and refused, by libclamav.
  fs::create_directories(Db() + "/daily.inc");
  SetWriteTime(Db() + "/daily.inc", system_clock::now() - std::chrono::hours(19));
  TZemClamAVPool pool(Db(), true);
  std::string message;
  EXPECT_TRUE(ClamScanText(pool, kTestEicar, message));
  EXPECT_EQ(message, "Mailvane.Before.UNOFFICIAL");
  EXPECT_FALSE(fs::exists(fake + "/runs.log"));
  EXPECT_NEAR(std::chrono::duration<double>(pool.LastUpdate() - (system_clock::now() - std::chrono::hours(19))).count(),
              0, 5);

  pool.SetLastUpdate(system_clock::now() - std::chrono::hours(21));
  EXPECT_TRUE(ClamScanText(pool, kTestEicar, message));
  EXPECT_EQ(message, "Mailvane.Updated.EICAR.UNOFFICIAL");
  EXPECT_EQ(CountOf(ReadFileText(fake + "/runs.log"), "start "), 1u);
  EXPECT_NEAR(std::chrono::duration<double>(pool.LastUpdate() - system_clock::now()).count(), 0, 5);
  EXPECT_THAT(ReadFileText(Db() + "/UpdateLog.txt"), HasSubstr("daily.cvd updated"));
  EXPECT_EQ(pool.LastError(), "");
  // freshclam got the folder, the log and a private configuration.
  const std::string runs = ReadFileText(fake + "/runs.log");
  EXPECT_THAT(runs, HasSubstr("--datadir=" + Db()));
  EXPECT_THAT(runs, HasSubstr("--config-file="));
  EXPECT_TRUE(fs::is_empty(Root.File("tmp"))) << "private configuration and log removed";
}

TEST_F(ClamAVTest, UpdateSummaryAndFailures) {
  const std::string fake = UseFreshclamStandIn();
  TZemClamAVPool pool(Db(), true);
  std::string message;
  EXPECT_TRUE(pool.UpdateSignatures(message));
  EXPECT_EQ(message,
            "daily.cvd updated (version: 27001, sigs: 1, f-level: 90, builder: mailvane)\r\n"
            "main.cvd database is up-to-date (version: 62, sigs: 1, f-level: 90, builder: mailvane)\r\n");

  WriteFileText(fake + "/mode", "fail\n");
  EXPECT_FALSE(pool.UpdateSignatures(message));
  EXPECT_EQ(message, "ERROR: Update failed for database: daily\r\nERROR: Update failed.\r\n");

  WriteFileText(fake + "/mode", "nolog\n");
  EXPECT_FALSE(pool.UpdateSignatures(message));
  EXPECT_EQ(message,
            "Error on updating ClamAV database, no logfile was created. \\r\\n (The clamd.conf file may be missing.)");
  EXPECT_EQ(CountOf(ReadFileText(Events()), "Error on updating ClamAV virus-signature database: "), 2u);

  // A failed update due by the 20-hour rule is not retried before every scan.
  fs::remove(fake + "/runs.log");
  WriteFileText(fake + "/mode", "fail\n");
  TZemClamAVPool offline(Db(), true);
  offline.SetLastUpdate(system_clock::now() - std::chrono::hours(30));
  EXPECT_FALSE(offline.UpdateSignaturesIfDue(message));
  EXPECT_FALSE(offline.UpdateSignaturesIfDue(message));
  EXPECT_EQ(message, "");
  EXPECT_EQ(CountOf(ReadFileText(fake + "/runs.log"), "start "), 1u);
  EXPECT_TRUE(ClamScanText(offline, kTestEicar, message));

  // A freshclam that cannot be started.
  Root.Env().Set("PATH", Root.File("nothing-here"));
  EXPECT_FALSE(pool.UpdateSignatures(message));
  EXPECT_THAT(message, StartsWith("Error on updating ClamAV database, the process for '"));
  EXPECT_THAT(message, HasSubstr("freshclam' could not be created."));
}

TEST_F(ClamAVTest, UpdatesAreSerialised) {
  const std::string fake = UseFreshclamStandIn();
  WriteFileText(fake + "/mode", "sleep 1\n");
  TZemClamAVPool first(Db(), true), second(Db(), true);
  std::string m1, m2;
  std::thread a([&] { first.UpdateSignatures(m1); });
  std::thread b([&] { second.UpdateSignatures(m2); });
  a.join();
  b.join();
  // start, end, start, end: never two runs at once.
  std::istringstream runs(ReadFileText(fake + "/runs.log"));
  std::vector<std::string> words;
  for (std::string line; std::getline(runs, line);) words.push_back(line.substr(0, line.find(' ')));
  EXPECT_EQ(words, (std::vector<std::string>{"start", "end", "start", "end"}));
}

// A missing database folder: the first load runs freshclam, which fills it.
TEST_F(ClamAVTest, MissingDatabaseFolderIsFilledByTheFirstLoad) {
  UseFreshclamStandIn();
  const std::string db = Root.File("newdb");
  TZemClamAVPool pool(db, true);
  pool.SetLastUpdate(system_clock::now());  // not due: only Load runs it
  std::string message;
  EXPECT_TRUE(ClamScanText(pool, kTestEicar, message));
  EXPECT_EQ(message, "Mailvane.Updated.EICAR.UNOFFICIAL");
  EXPECT_TRUE(fs::exists(db + "/UpdateLog.txt"));
}

// A folder kept current by other software (Debian's clamav-freshclam): the
// pool never runs freshclam, and rebuilds when the signature date changes.
TEST_F(ClamAVTest, SharedFolderRebuildsWhenItsSignaturesChange) {
  const std::string fake = UseFreshclamStandIn();
  fs::remove(Db() + "/mailvane-test.ndb");
  WriteEicarSignatures(Db(), "Mailvane.Before", "shared.ndb");
  fs::create_directories(Db() + "/daily.inc");
  SetWriteTime(Db() + "/daily.inc", system_clock::now() - std::chrono::hours(48));
  TZemClamAVPool pool(Db(), false);
  pool.SetLastUpdate(system_clock::now() - std::chrono::hours(48));
  std::string message;
  EXPECT_TRUE(ClamScanText(pool, kTestEicar, message));
  EXPECT_EQ(message, "Mailvane.Before.UNOFFICIAL");
  WriteEicarSignatures(Db(), "Mailvane.After", "shared.ndb");
  EXPECT_TRUE(ClamScanText(pool, kTestEicar, message));
  EXPECT_EQ(message, "Mailvane.Before.UNOFFICIAL") << "same signature date, same engine";
  SetWriteTime(Db() + "/daily.inc", system_clock::now());
  EXPECT_TRUE(ClamScanText(pool, kTestEicar, message));
  EXPECT_EQ(message, "Mailvane.After.UNOFFICIAL");
  EXPECT_FALSE(fs::exists(fake + "/runs.log"));
  EXPECT_FALSE(pool.UpdateSignatures(message));
  EXPECT_THAT(message, HasSubstr("kept current by other software"));
}

}  // namespace
