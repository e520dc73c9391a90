// Tests of mailvane-check against a real spamd and the fake daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "SpamdTestDaemon.h"

namespace fs = std::filesystem;

namespace {

struct TRun {
  int exitCode;
  std::string out;  // standard output
  std::string err;  // standard error
};

std::string SourceDir() {
  const char* source = std::getenv("MAILVANE_SOURCE_DIR");
  return source != nullptr ? source : MAILVANE_SOURCE_DIR_DEFAULT;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

class SpamCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The folder name carries the process id, so test processes running at once never share the
    // out and err files; TearDown removes the folder with everything a test put in it.
    FDir = fs::temp_directory_path() / ("mailvane-check-test-" + std::to_string(::getpid()));
    fs::create_directories(FDir);
  }
  void TearDown() override { fs::remove_all(FDir); }

  // Runs a shell command line with stdout and stderr captured to files.
  TRun Shell(const std::string& command) {
    const fs::path out = FDir / "out", err = FDir / "err";
    // Every call writes to the same two files and overwrites the last run's output, so a result is
    // only good through the TRun returned here. The single quotes keep the paths whole when the
    // temporary folder has spaces.
    std::string line = command + " >'" + out.string() + "' 2>'" + err.string() + "'";
    int status = std::system(line.c_str());
    // WEXITSTATUS is only valid for a normal exit, so a run ended by a signal gives -1, a code
    // that no test expects.
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadFile(out), ReadFile(err)};
  }
  TRun Check(const std::string& args, int port = -1) {
    if (port < 0) port = SharedSpamdTestDaemon().Port();
    return Shell(std::string(MAILVANE_CHECK_PROGRAM) + " -d 127.0.0.1 -p " + std::to_string(port) +
                 " -u mailvane " + args);
  }

  fs::path FDir;
};

TEST_F(SpamCheckTest, DemoFolderGivesVerdictsAndSpamExitCode) {
  // Exit 1 means at least one message is spam. Each line is path, TAB, verdict, TAB, score. The
  // score is ten times spamd's, so GTUBE's 1000 points print as 10000.
  TRun r = Check("-j 2 '" + SourceDir() + "/demo'");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.out.find("demo/gtube.eml\tspam\t10000"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("demo/ham.eml\tham\t"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("demo/nonascii-8bit.eml\tham\t"), std::string::npos) << r.out;

  // -r adds a "report: " line to the verdict, and a lone ham message exits 0.
  TRun ham = Check("-r '" + SourceDir() + "/demo/ham.eml'");
  EXPECT_EQ(ham.exitCode, 0) << ham.err;
  EXPECT_NE(ham.out.find("\treport: "), std::string::npos) << ham.out;
}

TEST_F(SpamCheckTest, EightBitMessageMatchesSpamc) {
  const std::string file = SourceDir() + "/demo/nonascii-8bit.eml";
  const int port = SharedSpamdTestDaemon().Port();
  // The -R output must match spamc's byte for byte on the 8-bit message, which shows its bytes
  // reach spamd unchanged.
  TRun mine = Check("-R '" + file + "'");
  TRun spamc = Shell("spamc -d 127.0.0.1 -p " + std::to_string(port) + " -u mailvane < '" + file + "'");
  ASSERT_EQ(mine.exitCode, 0) << mine.err;
  EXPECT_EQ(mine.out, spamc.out);
  TRun spamcScore = Shell("spamc -c -d 127.0.0.1 -p " + std::to_string(port) + " -u mailvane < '" + file + "'");
  // spamc -c prints "score/threshold". strtod stops at the slash, so "2.5/5.0" gives 2.5, and ten
  // times that, 25, must equal the last TAB field of the verdict line that -R writes to stderr.
  const double score10 = 10.0 * std::strtod(spamcScore.out.c_str(), nullptr);
  const std::size_t field = mine.err.rfind('\t');
  ASSERT_NE(field, std::string::npos) << mine.err;
  EXPECT_NE(mine.err.find("\tham\t"), std::string::npos) << mine.err;
  EXPECT_DOUBLE_EQ(std::strtod(mine.err.c_str() + field + 1, nullptr), score10) << mine.err << " vs " << spamcScore.out;
}

TEST_F(SpamCheckTest, MaildirChecksCurAndNew) {
  // Only cur and new hold delivered mail, so the copy in tmp must not be checked. Flag suffixes
  // such as ":2,S" stay in the printed path.
  for (const char* sub : {"cur", "new", "tmp"}) fs::create_directories(FDir / "box" / sub);
  fs::copy_file(SourceDir() + "/demo/gtube.eml", FDir / "box" / "new" / "1.host");
  fs::copy_file(SourceDir() + "/demo/ham.eml", FDir / "box" / "cur" / "2.host:2,S");
  fs::copy_file(SourceDir() + "/demo/ham.eml", FDir / "box" / "tmp" / "3.host");
  TRun r = Check("'" + (FDir / "box").string() + "'");
  EXPECT_EQ(r.exitCode, 1) << r.err;
  EXPECT_NE(r.out.find("new/1.host\tspam"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("cur/2.host:2,S\tham"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("tmp/3.host"), std::string::npos) << r.out;
}

TEST_F(SpamCheckTest, ErrorsAreClearAndSetTheExitCode) {
  {
    TRun r = Check("'" + (FDir / "missing.eml").string() + "'");
    EXPECT_EQ(r.exitCode, 66);
    EXPECT_NE(r.err.find("cannot open " + (FDir / "missing.eml").string()), std::string::npos) << r.err;
  }
  {
    // A free port has no listener, so the connection fails with 69 rather than a timeout.
    TRun r = Check("'" + SourceDir() + "/demo/ham.eml'", FindFreeLoopbackPort());
    EXPECT_EQ(r.exitCode, 69);
    EXPECT_NE(r.err.find("cannot be reached"), std::string::npos) << r.err;
  }
  {
    TFakeSpamd stalled(TFakeSpamdAction::Stall);
    // The stalling fake never answers, so -t 1 must end the wait with 75 after one second.
    TRun r = Check("-t 1 '" + SourceDir() + "/demo/ham.eml'", stalled.Port());
    EXPECT_EQ(r.exitCode, 75);
    EXPECT_NE(r.err.find("gave no answer"), std::string::npos) << r.err;
  }
  {
    TFakeSpamd bad(TFakeSpamdAction::Reply, "SPAMD/1.0 76 Bad header line\r\n");
    TRun r = Check("'" + SourceDir() + "/demo/ham.eml'", bad.Port());
    // spamd's own error code, 76 here, becomes the exit status, and its text is shown with the
    // code in parentheses.
    EXPECT_EQ(r.exitCode, 76);
    EXPECT_NE(r.err.find("Bad header line (76)"), std::string::npos) << r.err;
  }
  {
    TRun r = Check("-j 0 x");
    EXPECT_EQ(r.exitCode, 64);
  }
}

// Replies that cannot be read never come out as a verdict: no line on
// standard output, the protocol error's exit status.
TEST_F(SpamCheckTest, UnreadableRepliesGiveNoVerdict) {
  const std::string body = "Subject: s\r\n\r\ntext\r\n";
  // Each reply is well formed, with a Content-length that matches the body, and differs only in
  // its Spam line.
  auto reply = [&](const std::string& spamLine) {
    return "SPAMD/1.1 0 EX_OK\r\nContent-length: " + std::to_string(body.size()) + "\r\n" + spamLine + "\r\n\r\n" +
           body;
  };
  // The first reply has no Spam header at all. The rest carry a score that is not a finite number
  // or uses a decimal comma, or put the verdict under another header name.
  const std::vector<std::string> replies = {
      "SPAMD/1.1 0 EX_OK",
      reply("Spam: True ; abc / 5.0"),
      reply("Spam: True ; nan / 5.0"),
      reply("Spam: False ; 1e999 / 5.0"),
      reply("Spam: True ; 15,0 / 5.0"),
      reply("Spam: False ; -inf / 5.0"),
      reply("X-Not-Spam: True ; 1.0 / 5.0"),
  };
  for (const std::string& r : replies) {
    SCOPED_TRACE(r);
    TFakeSpamd fake(TFakeSpamdAction::Reply, r);
    TRun run = Check("'" + SourceDir() + "/demo/ham.eml'", fake.Port());
    EXPECT_EQ(run.exitCode, 76) << run.err;
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find("spamd"), std::string::npos) << run.err;
  }
}

TEST_F(SpamCheckTest, TimeOutOutsideItsRangeIsAUsageError) {
  // The values just above 86400, zero, a negative number, text and 2147483648 (one above the
  // largest 32-bit int) must all be refused before any connection, so stdout stays empty.
  for (const char* value : {"3000000", "86401", "0", "-5", "abc", "2147483648"}) {
    SCOPED_TRACE(value);
    TRun r = Check(std::string("-t ") + value + " '" + SourceDir() + "/demo/ham.eml'");
    EXPECT_EQ(r.exitCode, 64) << r.err;
    EXPECT_NE(r.err.find("-t takes 1 to 86400 seconds"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // 86400 itself is accepted, which pins the upper bound as inclusive.
  TRun r = Check("-t 86400 '" + SourceDir() + "/demo/ham.eml'");
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

// Only regular files are read: a FIFO or a device named as a path is refused
// at once (it once blocked, or read until memory ran out), inside a folder it
// is skipped, and a message above 16 MiB is refused before it is read.
TEST_F(SpamCheckTest, OnlyRegularFilesOfBoundedSizeAreRead) {
  // The fake stalls on purpose. A message sent to it would hang the run, and its empty request
  // list at the end shows nothing was sent.
  TFakeSpamd fake(TFakeSpamdAction::Stall);
  const std::string fifo = (FDir / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string big = (FDir / "big.eml").string();
  fs::copy_file(SourceDir() + "/demo/ham.eml", big);
  // One byte over 16 MiB gives 16777217 bytes, the figure the error text must show. The file is
  // sparse, so it costs no disk space.
  fs::resize_file(big, 16u * 1024 * 1024 + 1);
  struct Case {
    std::string path;
    const char* text;
  };
  const std::vector<Case> cases = {
      {fifo, "a FIFO"},
      {"/dev/zero", "a character device"},
      {big, "16777217 bytes is above the limit of 16777216 bytes"},
  };
  // Bounds for a program that would block or read without end.
#if defined(__SANITIZE_ADDRESS__)
  // AddressSanitizer reserves more address space than any ulimit -v allows;
  // it bounds the memory itself.
  const std::string limits = "ASAN_OPTIONS=\"$ASAN_OPTIONS:hard_rss_limit_mb=1000\" timeout 30 ";
#elif defined(__SANITIZE_THREAD__)
  // ThreadSanitizer maps its shadow memory at fixed addresses, which no
  // ulimit -v allows either; it bounds the memory itself.
  const std::string limits = "TSAN_OPTIONS=\"$TSAN_OPTIONS:hard_rss_limit_mb=1000\" timeout 30 ";
#else
  // ulimit -v counts in KiB, so this caps the program near 1 GB of address space, and timeout 30
  // ends a run that would block. Either way the test fails instead of hanging.
  const std::string limits = "ulimit -v 1000000; timeout 30 ";
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    TRun r = Shell(limits + MAILVANE_CHECK_PROGRAM + " -p " + std::to_string(fake.Port()) + " -t 5 '" + c.path + "'");
    EXPECT_EQ(r.exitCode, 66) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  EXPECT_TRUE(fake.Requests().empty()) << "nothing is sent for a refused message";

  // In a folder the FIFO is skipped and the message beside it checked.
  fs::create_directories(FDir / "folder");
  // The FIFO has no writer, so opening it would block until the 30-second timeout. The run can
  // only pass if the FIFO is skipped without being opened.
  ASSERT_EQ(::mkfifo((FDir / "folder" / "0-fifo").c_str(), 0600), 0);
  fs::copy_file(SourceDir() + "/demo/ham.eml", FDir / "folder" / "1.eml");
  TRun r = Shell(limits + MAILVANE_CHECK_PROGRAM + " -d 127.0.0.1 -p " + std::to_string(SharedSpamdTestDaemon().Port()) +
                 " '" + (FDir / "folder").string() + "'");
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_NE(r.out.find("1.eml\tham\t"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("fifo"), std::string::npos) << r.out;
}

// Each failure is named for what happened, and bytes from spamd reach the
// terminal with their control characters escaped.
TEST_F(SpamCheckTest, ErrorTextsSayWhatHappened) {
  const std::string ham = "'" + SourceDir() + "/demo/ham.eml'";
  struct Case {
    const char* label;
    TFakeSpamdAction action;
    std::string reply;
    int exitCode;
    const char* text;
  };
  const std::vector<Case> cases = {
      {"closed without a reply", TFakeSpamdAction::Reply, "", 69, "closed the connection without a reply"},
      {"endless reply", TFakeSpamdAction::Endless, "", 76, "sent a reply over the size limit"},
      {"control characters", TFakeSpamdAction::Reply, "SPAMD/1.0 76 Bad\x1B]0;owned\x07 line\r\n", 76,
       "Bad\\x1B]0;owned\\x07 line (76)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TFakeSpamd fake(c.action, c.reply);
    TRun r = Check(ham, fake.Port());
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
    // The two generic texts must not stand in for the real cause.
    EXPECT_EQ(r.err.find("gave no answer"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("cannot be reached"), std::string::npos) << r.err;
    // No raw ESC or BEL may reach stderr, only their \x escapes.
    EXPECT_EQ(r.err.find_first_of("\x1B\x07"), std::string::npos) << r.err;
  }
  {
    SCOPED_TRACE("report with control characters");
    const std::string body = "X-Spam-Report: a\x1B[31mred\x9B\r\nSubject: s\r\n\r\ntext\r\n";
    TFakeSpamd fake(TFakeSpamdAction::Reply, "SPAMD/1.1 0 EX_OK\r\nContent-length: " + std::to_string(body.size()) +
                                                 "\r\nSpam: False ; 1.0 / 5.0\r\n\r\n" + body);
    TRun r = Check("-r " + ham, fake.Port());
    EXPECT_EQ(r.exitCode, 0) << r.err;
    // In the report, ESC is written as \x1B while the byte 0x9B comes through raw.
    EXPECT_NE(r.out.find("\treport: a\\x1B[31mred\x9B\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find('\x1B'), std::string::npos) << r.out;
  }
}

TEST_F(SpamCheckTest, UnreadableFolderIsReported) {
  fs::create_directories(FDir / "locked");
  fs::copy_file(SourceDir() + "/demo/ham.eml", FDir / "locked" / "1");
  // With no permissions the folder cannot be listed. Its parent gets group and other execute so
  // that uid 65534 can still reach the path.
  fs::permissions(FDir / "locked", fs::perms::none);
  fs::permissions(FDir, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  std::string prefix;
  // Root ignores folder permissions, so only an unprivileged run can meet the error.
  if (::geteuid() == 0) {
    // Root reads every folder; run the checker as nobody instead.
    if (std::system("command -v setpriv >/dev/null") != 0) GTEST_SKIP() << "setpriv missing";
    prefix = "setpriv --reuid=65534 --regid=65534 --clear-groups ";
  }
  // Port 1 is never used: the folder error comes before any message is checked.
  TRun r = Shell(prefix + MAILVANE_CHECK_PROGRAM + " -p 1 '" + (FDir / "locked").string() + "'");
  // Permissions are restored at once, before any check that could stop the test, so TearDown can
  // delete the folder.
  fs::permissions(FDir / "locked", fs::perms::owner_all);
  EXPECT_EQ(r.exitCode, 66) << r.err;
  EXPECT_NE(r.err.find("cannot read folder " + (FDir / "locked").string()), std::string::npos) << r.err;
}

}  // namespace
