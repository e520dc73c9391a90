// Tests of the installed-antivirus check against an inotify resident-scanner stand-in.
#include "AntiVirus.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "AntivirusTestSupport.h"
#include "TestSupport.h"
#include "ZemUtils.h"

namespace fs = std::filesystem;
using std::chrono::steady_clock;

namespace {

double SecondsSince(steady_clock::time_point start) {
  return std::chrono::duration<double>(steady_clock::now() - start).count();
}

bool FolderIsEmpty(const std::string& folder) { return fs::is_empty(folder); }

using testsupport::ReadFileText;

TEST(InstalledAntivirus, EicarTestDataIsTheStandardString) {
  EXPECT_EQ(EicarTestData.size(), 68u);
  EXPECT_EQ(EicarTestData, kTestEicar);
}

// What the resident scanner does to the file decides the verdict; the check
// leaves nothing behind either way.
TEST(InstalledAntivirus, ScannerActionsDecideTheVerdict) {
  struct TCase {
    const char* Label;
    TScannerAction Action;
    bool Detected;
    double MaxSeconds;
  } cases[] = {// A detection ends the check before its 5 s wait is over; the
               // bounds leave room for a busy machine, not a second wait.
               {"deletes at once", saDelete, true, 4.5},
               {"cleans (shortens) the file", saShorten, true, 4.5},
               {"lets it be", saLeave, false, 15.0}};
  for (const TCase& c : cases) {
    TTestFolder folder("installed");
    TResidentScannerStandIn scanner(folder.Path(), c.Action);
    const auto start = steady_clock::now();
    EXPECT_EQ(CheckWithInstalledAntivirus(kTestEicar, folder.Path()), c.Detected) << c.Label;
    const double seconds = SecondsSince(start);
    EXPECT_LT(seconds, c.MaxSeconds) << c.Label;
    if (!c.Detected) {
      EXPECT_GE(seconds, 4.9) << c.Label << ": waits the whole 5 s";
    }
    EXPECT_GE(scanner.Hits(), 1) << c.Label << ": the scanner saw the file";
    EXPECT_TRUE(FolderIsEmpty(folder.Path())) << c.Label;
  }
}

TEST(InstalledAntivirus, HarmlessTextInTheTemporaryFolderIsNotDetected) {
  TTestFolder temp("installed-tmp");
  testsupport::TEnvGuard env;
  env.Set("TMPDIR", temp.Path());
  TResidentScannerStandIn scanner(temp.Path(), saDelete);
  const auto start = steady_clock::now();
  EXPECT_FALSE(CheckWithInstalledAntivirus("Subject: hello\r\n\r\nNothing to see.\r\n", ""));
  EXPECT_GE(SecondsSince(start), 4.9);
  EXPECT_EQ(scanner.Hits(), 0);
  EXPECT_TRUE(FolderIsEmpty(temp.Path()));
}

TEST(InstalledAntivirus, MissingFolderIsCreated) {
  TTestFolder folder("installed-new");
  const std::string nested = folder.File("a/b/c");
  fs::create_directories(folder.File("a"));
  TResidentScannerStandIn scanner(folder.File("a"), saLeave);
  // The scanner watches "a" only; the check's own folder is created below it.
  EXPECT_FALSE(CheckWithInstalledAntivirus("short text", nested));
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(FolderIsEmpty(nested));
}

// A file that cannot be written is "not checked", never "detected": the
// default virus action would otherwise delete every message.
TEST(InstalledAntivirus, UnwritableFolderIsNotCheckedNotDetected) {
  testsupport::TTempHome folder("installed-blocked");
  const std::string events = folder.File("events.log");  // the home's event log
  std::ofstream(folder.File("plainfile")) << "x";
  // A folder path that runs through a plain file can never be created.
  EXPECT_FALSE(CheckWithInstalledAntivirus(kTestEicar, folder.File("plainfile/sub")));
  EXPECT_FALSE(CheckWithInstalledAntivirus(kTestEicar, folder.File("plainfile/sub")));
  const std::string logged = ReadFileText(events);
  // Reported once per process, however many messages fail.
  const size_t first = logged.find("not checked by the installed antivirus");
  ASSERT_NE(first, std::string::npos) << logged;
  EXPECT_EQ(logged.find("not checked by the installed antivirus", first + 1), std::string::npos) << logged;
}

TEST(InstalledAntivirus, WatchTestFileSetsTimesBackAndStopsOnChange) {
  TTestFolder folder("watch");
  const std::string file = folder.File("watched.tmp");
  std::ofstream(file) << "content";
  // A writer that changes the file after 300 ms ends the watch early.
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::ofstream(file, std::ios::app) << " more";
  });
  const auto start = steady_clock::now();
  WatchTestFile(file, 5000);
  const double seconds = SecondsSince(start);
  writer.join();
  EXPECT_GE(seconds, 0.25);
  EXPECT_LT(seconds, 2.0);

  // Untouched, the times stay two days back and the watch lasts the wait.
  const std::string still = folder.File("still.tmp");
  std::ofstream(still) << "content";
  const auto start2 = steady_clock::now();
  WatchTestFile(still, 400);
  EXPECT_GE(SecondsSince(start2), 0.39);
  TFileTime written = 0;
  ASSERT_TRUE(GetFileTimeOf(still, written, ftLastWrite));
  const TFileTime twoDaysAgo = DateTimeToUtcFileTime(std::chrono::system_clock::now() - std::chrono::hours(48));
  EXPECT_EQ(CompareFileTimes(written, twoDaysAgo), 0);

  // A missing file ends the watch at once and raises nothing.
  const auto start3 = steady_clock::now();
  WatchTestFile(folder.File("missing.tmp"), 5000);
  EXPECT_LT(SecondsSince(start3), 0.5);
}

TEST(InstalledAntivirus, SeveralThreadsUseTheirOwnFiles) {
  TTestFolder folder("installed-threads");
  TResidentScannerStandIn scanner(folder.Path(), saDelete);
  bool results[4] = {};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i)
    threads.emplace_back([&, i] {
      results[i] = CheckWithInstalledAntivirus(i % 2 == 0 ? std::string(kTestEicar) : std::string("harmless"),
                                               folder.Path());
    });
  for (auto& t : threads) t.join();
  EXPECT_TRUE(results[0]);
  EXPECT_FALSE(results[1]);
  EXPECT_TRUE(results[2]);
  EXPECT_FALSE(results[3]);
  EXPECT_TRUE(FolderIsEmpty(folder.Path()));
}

}  // namespace
