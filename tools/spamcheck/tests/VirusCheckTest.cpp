// Tests of mailvane-check's virus mode: the real program, the real libclamav, a tiny signature database.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "AntivirusTestSupport.h"
#include "TestSupport.h"

namespace fs = std::filesystem;
using ::testing::HasSubstr;

namespace {

struct TRun {
  int ExitCode;
  std::string Out, Err;
};

class VirusCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The signature folder gets one EICAR signature under a known name, so a detection prints a
    // predictable virus name.
    fs::create_directories(Root.File("db"));
    WriteEicarSignatures(Root.File("db"), "Mailvane.Test.EICAR");
    fs::create_directories(Root.File("Maildir/cur"));
    fs::create_directories(Root.File("Maildir/new"));
    fs::create_directories(Root.File("Maildir/tmp"));
    // The Maildir holds EICAR as an attachment in cur, a clean message in new, and EICAR inside a
    // stored zip, so archive unpacking is exercised too.
    testsupport::WriteFileText(Root.File("Maildir/cur/1.host:2,S"), MakeMailWithAttachment(kTestEicar, "eicar.com"));
    testsupport::WriteFileText(Root.File("Maildir/new/2.host"), MakeCleanMail());
    testsupport::WriteFileText(Root.File("Maildir/new/3.host"),
              MakeMailWithAttachment(MakeStoredZip("eicar.com", kTestEicar), "archive.zip"));
  }
  TRun Run(const std::string& arguments, const std::string& environment = "") {
    const std::string out = Root.File("out"), err = Root.File("err");
    // The environment sends the machine root, event log and registry into the test folder, so
    // nothing outside it is read or written. The extra environment, such as a PATH, comes just
    // before the program.
    std::string line = "env MAILVANE_MACHINE_ROOT='" + Root.File("machine") + "' MAILVANE_EVENTLOG_FILE='" +
                       Root.File("events") + "' MAILVANE_REGISTRY_DIR='" + Root.File("registry") + "' " +
                       environment + " " + MAILVANE_CHECK_PROGRAM + " " + arguments + " >'" + out + "' 2>'" + err +
                       "'";
    int status = std::system(line.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, testsupport::ReadFileText(out), testsupport::ReadFileText(err)};
  }
  TTestFolder Root{"viruscheck"};
};

TEST_F(VirusCheckTest, FindsEicarInAttachmentsOfAMaildir) {
  TRun r = Run("--virus --clamav-db '" + Root.File("db") + "' '" + Root.File("Maildir") + "'");
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  // Results come in path order, cur before new. ClamAV adds ".UNOFFICIAL" to names from databases
  // that are not official, and 3.host shows the zip was opened.
  EXPECT_EQ(r.Out, Root.File("Maildir/cur/1.host:2,S") + "\tMailvane.Test.EICAR.UNOFFICIAL\n" +
                       Root.File("Maildir/new/2.host") + "\tclean\n" + Root.File("Maildir/new/3.host") +
                       "\tMailvane.Test.EICAR.UNOFFICIAL\n");
  // --virus=clamav behaves like plain --virus, and a lone clean message exits 0.
  TRun clean = Run("--virus=clamav --clamav-db '" + Root.File("db") + "' '" + Root.File("Maildir/new/2.host") + "'");
  EXPECT_EQ(clean.ExitCode, 0) << clean.Err;
  EXPECT_EQ(clean.Out, Root.File("Maildir/new/2.host") + "\tclean\n");
}

TEST_F(VirusCheckTest, ErrorsHaveTheirExitCodes) {
  // Above the 16 MiB limit (sparse, so cheap): refused before it is read.
  testsupport::WriteFileText(Root.File("big.eml"), "");
  // One byte over 16 MiB and sparse, so the size check is met without any data being written.
  fs::resize_file(Root.File("big.eml"), 16u * 1024u * 1024u + 1u);
  ASSERT_EQ(::mkfifo(Root.File("fifo").c_str(), 0600), 0);
  struct TCase {
    const char* Label;
    std::string Arguments;
    int ExitCode;
    std::string ErrorText;
  } cases[] = {
      {"missing file", "--virus --clamav-db '" + Root.File("db") + "' '" + Root.File("nothing.eml") + "'", 66,
       "cannot open"},
      {"empty signature folder", "--virus --clamav-db '" + Root.File("Maildir/tmp") + "' '" +
                                     Root.File("Maildir/new/2.host") + "'",
       69, "ClamAV cannot check"},
      {"message above the size limit", "--virus --clamav-db '" + Root.File("db") + "' '" + Root.File("big.eml") + "'",
       66, "is above the limit of 16777216 bytes"},
      {"FIFO named as a message", "--virus --clamav-db '" + Root.File("db") + "' '" + Root.File("fifo") + "'", 66,
       "a FIFO, not a regular file"},
      {"unknown engine", "--virus=other x", 64, "unknown virus engine"},
      {"no paths", "--virus", 64, "usage"},
      {"update with paths", "--update-signatures x", 64, "usage"},
  };
  for (const TCase& c : cases) {
    TRun r = Run(c.Arguments);
    EXPECT_EQ(r.ExitCode, c.ExitCode) << c.Label << ": " << r.Err;
    EXPECT_THAT(r.Err, HasSubstr(c.ErrorText)) << c.Label;
  }
}

// Inside a folder only regular files are messages: a FIFO there is skipped
// (reading it would wait for ever), as in the spam mode.
TEST_F(VirusCheckTest, FolderSkipsWhatIsNotARegularFile) {
  ASSERT_EQ(::mkfifo(Root.File("Maildir/new/4.fifo").c_str(), 0600), 0);
  TRun r = Run("--virus --clamav-db '" + Root.File("db") + "' '" + Root.File("Maildir/new") + "'");
  EXPECT_EQ(r.ExitCode, 1) << r.Err;
  EXPECT_EQ(r.Out, Root.File("Maildir/new/2.host") + "\tclean\n" + Root.File("Maildir/new/3.host") +
                       "\tMailvane.Test.EICAR.UNOFFICIAL\n");
}

TEST_F(VirusCheckTest, UpdateSignaturesPrintsTheSummary) {
  fs::create_directories(Root.File("fake"));
  WriteFreshclamStandIn(Root.File("fake"));
  // The fake folder goes first on PATH, so the update runs the program written there and not any
  // installed one.
  const std::string path = "PATH='" + Root.File("fake") + ":" + std::getenv("PATH") + "'";
  TRun ok = Run("--update-signatures", path);
  EXPECT_EQ(ok.ExitCode, 0) << ok.Err;
  EXPECT_THAT(ok.Out, HasSubstr("daily.cvd updated (version: 27001"));
  // A successful update also leaves mailvane-update.ndb in the ClamAV folder under the machine
  // root.
  EXPECT_TRUE(fs::exists(Root.File("machine") + "/var/lib/mailvane/ZEM Software/ClamAV/mailvane-update.ndb"));

  // The mode file switches the fake program to failure. The run must then exit 75, print the error
  // line and write an event-log entry.
  testsupport::WriteFileText(Root.File("fake/mode"), "fail\n");
  TRun failed = Run("--update-signatures", path);
  EXPECT_EQ(failed.ExitCode, 75);
  EXPECT_THAT(failed.Out, HasSubstr("ERROR: Update failed."));
  EXPECT_THAT(testsupport::ReadFileText(Root.File("events")), HasSubstr("Error on updating ClamAV virus-signature database: "));
}

TEST_F(VirusCheckTest, InstalledAntivirusMode) {
  fs::create_directories(Root.File("av"));
  TResidentScannerStandIn scanner(Root.File("av"), saDelete);
  TRun r = Run("--virus=installed --av-folder '" + Root.File("av") + "' '" + Root.File("Maildir/cur/1.host:2,S") +
               "'");
  // The base64 attachment hides the string from this simple scanner; the
  // plain EICAR file does not.
  testsupport::WriteFileText(Root.File("eicar.txt"), std::string(kTestEicar));
  TRun plain = Run("--virus=installed --av-folder '" + Root.File("av") + "' '" + Root.File("eicar.txt") + "'");
  EXPECT_EQ(plain.ExitCode, 1) << plain.Err;
  EXPECT_THAT(plain.Out, HasSubstr("eicar.txt\tinfected"));
  // The attachment message's run is checked last, but it ran first, before eicar.txt existed.
  EXPECT_EQ(r.ExitCode, 0) << r.Err;
  EXPECT_THAT(r.Out, HasSubstr("\tclean\n"));
}

}  // namespace
