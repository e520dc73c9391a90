// Tests of the spam test against a real spamd and, for faults, the fake daemon.
#include "ZEMSpamTest.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <sstream>
#include <string>
#include <vector>

#include "SpamdTestDaemon.h"

namespace {

// The MAILVANE_SOURCE_DIR environment variable wins over the built-in default, so the tests can
// run from any build folder; the result is always "<source>/demo/<name>".
std::string DemoFile(const std::string& name) {
  const char* source = std::getenv("MAILVANE_SOURCE_DIR");
  return std::string(source != nullptr ? source : MAILVANE_SOURCE_DIR_DEFAULT) + "/demo/" + name;
}

// Read in binary mode so CR, LF and 8-bit bytes reach Process exactly as they are stored. A file
// that cannot be opened only records a failed expectation and yields empty text, so the calling
// test carries on.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  EXPECT_TRUE(in) << "cannot open " << path;
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs the reference client on `path` against the shared daemon.
std::string RunSpamc(const std::string& args, const std::string& path) {
  // Uses the same shared daemon and the same user "mailvane" as RealTest, so spamc and
  // TZEMSpamTest are scored with the same preferences. The command is run through the shell, with
  // the message fed on standard input.
  const TSpamdTestDaemon& daemon = SharedSpamdTestDaemon();
  std::string command = "spamc -d " + daemon.Host() + " -p " + std::to_string(daemon.Port()) +
                        " -u mailvane " + args + " < '" + path + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  EXPECT_NE(pipe, nullptr);
  std::string out;
  char buffer[4096];
  // Collects all of spamc's standard output until fread returns 0, which happens at end of file or
  // on error.
  for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) out.append(buffer, n);
  ::pclose(pipe);
  return out;
}

// The 60000 ms time-out covers slow scans by the real daemon. The user name matches spamc's "-u
// mailvane" in RunSpamc.
TZEMSpamTest RealTest() {
  TSpamdTestDaemon& daemon = SharedSpamdTestDaemon();
  TZEMSpamTest test(daemon.Host(), daemon.Port(), 60000);
  test.SetUser("mailvane");
  return test;
}

// A PROCESS reply of the fake daemon for `score` whose message carries the
// daemon's verdict header.
std::string FakeProcessReply(const std::string& score, bool daemonSpam) {
  // The score text appears both in the verdict header of the body and in the "Spam:" line, so that
  // a bad score such as "abc" is in every place the reply carries one.
  std::string body = std::string("X-Spam-Status: ") + (daemonSpam ? "Yes" : "No") + ", score=" + score +
                     " required=5.0 tests=NONE\r\nSubject: s\r\n\r\ntext\r\n";
  // Content-length is computed from the body, so the framing stays right for score texts of any
  // length, such as "7.5" or "1e999".
  return "SPAMD/1.1 0 EX_OK\r\nContent-length: " + std::to_string(body.size()) + "\r\nSpam: " + (daemonSpam ? "True" : "False") +
         " ; " + score + " / 5.0\r\n\r\n" + body;
}

// --- the real daemon ------------------------------------------------------

TEST(RealSpamd, GtubeIsSpamAboveAThousandPointsWithUnfoldedReport) {
  TZEMSpamTest test = RealTest();
  // With no threshold rewrite, the "X-Spam-Status: Yes" checked below is the daemon's own verdict.
  test.Process(ReadFile(DemoFile("gtube.eml")), false);
  // Score10 is ten times the score, so 10000 means at least 1000 points.
  EXPECT_GE(test.Score10(), 10000.0);
  EXPECT_NE(test.ProcessedText().find("X-Spam-Status: Yes"), std::string::npos);
  const std::string report = test.GetReport();
  EXPECT_NE(report.find("GTUBE"), std::string::npos) << report;
  // GetHeaderValue trims each folded line and joins the lines with one blank, so no CR, LF, tab or
  // doubled blank may be left in the report.
  EXPECT_EQ(report.find_first_of("\r\n\t"), std::string::npos) << report;
  EXPECT_EQ(report.find("  "), std::string::npos) << report;
}

TEST(RealSpamd, PlainShortMessageIsHam) {
  TZEMSpamTest test = RealTest();
  // The threshold rewrite is on with the default Threshold of 5.0.
  test.Process(ReadFile(DemoFile("ham.eml")), true);
  EXPECT_LT(test.Score10(), 50.0);
  EXPECT_NE(test.ProcessedText().find("X-Spam-Status: No"), std::string::npos);
  // "required=5 " shows the rewrite: ShortestDecimal turns 5.0 into "5", and the blank that
  // follows it comes from the daemon's text.
  EXPECT_NE(test.ProcessedText().find("required=5 "), std::string::npos);
  EXPECT_NE(test.ProcessedText().find("Minutes of Tuesday's meeting"), std::string::npos);
}

TEST(RealSpamd, EightBitMessageGetsTheSameScoreAndTextAsSpamc) {
  const std::string path = DemoFile("nonascii-8bit.eml");
  TZEMSpamTest test = RealTest();
  test.Process(ReadFile(path), false);
  ASSERT_FALSE(test.ProcessedText().empty());
  const std::string reference = RunSpamc("", path);
  // The whole rewritten message must match spamc's output byte for byte.
  EXPECT_EQ(test.ProcessedText(), reference);
  EXPECT_NE(test.ProcessedText().find("sch\xC3\xB6ne Gr\xC3\xBC\xC3\x9F" "e"), std::string::npos);
  // spamc -c prints "score/threshold".
  const std::string check = RunSpamc("-c", path);
  // strtod reads the leading score of "score/threshold" and stops at the '/'. The global locale is
  // still the default here, so a point is read as the decimal separator.
  EXPECT_DOUBLE_EQ(test.Score10(), 10.0 * std::strtod(check.c_str(), nullptr)) << check;
}

TEST(RealSpamd, LatinOneBytesAreSentAndReturnedUnchanged) {
  // The message uses bare LF line endings and single 8-bit bytes, and both must come back
  // unchanged.
  const std::string message =
      "From: a@example.org\nTo: b@example.org\nSubject: caf\xE9\nContent-Type: text/plain; charset=iso-8859-1\n"
      "Content-Transfer-Encoding: 8bit\n\nUn caf\xE9 cr\xE8me, s'il vous pla\xEEt.\n";
  TZEMSpamTest test = RealTest();
  test.Process(message, false);
  EXPECT_NE(test.ProcessedText().find("Un caf\xE9 cr\xE8me, s'il vous pla\xEEt.\n"), std::string::npos);
  EXPECT_NE(test.ProcessedText().find("Subject: caf\xE9\n"), std::string::npos);
}

TEST(RealSpamd, LearnAnswersAsTheDaemonDoes) {
  TZEMSpamTest test = RealTest();
  // The process id makes the Subject and Message-ID unique on each run, so the first Learn meets a
  // message the Bayes database has not seen yet.
  const std::string spam =
      "From: win@lottery.example\nTo: you@example.org\nSubject: You won " + std::to_string(::getpid()) +
      "\nMessage-ID: <learn-spam-" + std::to_string(::getpid()) + "@lottery.example>\n\nClaim your prize now.\n";
  EXPECT_TRUE(test.Learn(spam, true));
  // The second TELL of the same text returns false, because Learn returns DidSet and this time the
  // daemon reports nothing newly set.
  EXPECT_FALSE(test.Learn(spam, true)) << "the daemon learns a message only once";
  const std::string ham = "From: a@example.org\nTo: b@example.org\nSubject: Lunch " + std::to_string(::getpid()) +
                          "\nMessage-ID: <learn-ham-" + std::to_string(::getpid()) +
                          "@example.org>\n\nShall we meet at noon?\n";
  EXPECT_TRUE(test.Learn(ham, false));
}

// --- failures -------------------------------------------------------------

TEST(SpamTestFaults, TimeOutsAreSwallowedAndKeepEarlierResults) {
  TFakeSpamd good(TFakeSpamdAction::Reply, FakeProcessReply("7.5", true));
  TFakeSpamd stalled(TFakeSpamdAction::Stall);
  TBlackHoleListener hole;

  // The stalled fake reads the request and never replies, so the 300 ms wait ends in a time-out,
  // which Process swallows.
  TZEMSpamTest fresh("127.0.0.1", stalled.Port(), 300);
  bool answered = true;
  EXPECT_NO_THROW(answered = fresh.Process("m", true));
  EXPECT_FALSE(answered);
  // A fresh object still holds its initial values, 0.0 and empty text.
  EXPECT_DOUBLE_EQ(fresh.Score10(), 0.0);
  EXPECT_TRUE(fresh.ProcessedText().empty());

  TZEMSpamTest used("127.0.0.1", good.Port(), 300);
  used.Process("m", false);
  // 75.0 is 10 × 7.5, taken from the good fake's reply.
  ASSERT_DOUBLE_EQ(used.Score10(), 75.0);
  const std::string earlier = used.ProcessedText();
  // The stalled fake never replies and the black hole never completes a connection, so between
  // them they give the two time-out kinds that Process swallows. The test passes only if neither
  // one throws.
  for (int port : {stalled.Port(), hole.Port()}) {
    // Protocol() returns a reference, so changing Port here redirects the next request of the same
    // object.
    used.Protocol().Port = port;
    EXPECT_NO_THROW(used.Process("m", true));
    EXPECT_DOUBLE_EQ(used.Score10(), 75.0);
    EXPECT_EQ(used.ProcessedText(), earlier);
  }
}

TEST(SpamTestFaults, OtherErrorsReachTheCaller) {
  // Status code 76 in the status line is turned into a TSpamAssassinException.
  TFakeSpamd bad(TFakeSpamdAction::Reply, "SPAMD/1.0 76 Bad header line\r\n");
  TZEMSpamTest protocolError("127.0.0.1", bad.Port(), 2000);
  EXPECT_THROW(protocolError.Process("m", true), TSpamAssassinException);
  // Nobody listens on the free port, so the connection is refused and TcpSocketError comes
  // through.
  TZEMSpamTest refused("127.0.0.1", FindFreeLoopbackPort(), 2000);
  EXPECT_THROW(refused.Process("m", true), platform::TcpSocketError);
  // The fake sends the status line and then closes with RST, and the reset reaches the caller as
  // TcpSocketError.
  TFakeSpamd reset(TFakeSpamdAction::ResetMidReply, "SPAMD/1.1 0 EX_OK\r\n");
  TZEMSpamTest resetTest("127.0.0.1", reset.Port(), 2000);
  EXPECT_THROW(resetTest.Process("m", true), platform::TcpSocketError);
}

// A reply that cannot be read, or none at all, is an error, never a result:
// the earlier verdict and text stay, and a closed connection keeps the kind
// that the scan retries.
TEST(SpamTestFaults, UnreadableRepliesAreErrorsNotVerdicts) {
  // First a good result is stored, so the test can check that no later failure touches it.
  TFakeSpamd good(TFakeSpamdAction::Reply, FakeProcessReply("7.5", true));
  TZEMSpamTest test("127.0.0.1", good.Port(), 5000);
  ASSERT_TRUE(test.Process("m", true));
  ASSERT_DOUBLE_EQ(test.Score10(), 75.0);
  const std::string earlier = test.ProcessedText();
  // Each score text makes the reply unreadable. FProtocol.Process throws before FScore10 and
  // FProcessedText are assigned, so the 75.0 and the earlier text stay.
  for (const char* score : {"abc", "nan", "1e999", "15,0", "-inf"}) {
    SCOPED_TRACE(score);
    TFakeSpamd bad(TFakeSpamdAction::Reply, FakeProcessReply(score, true));
    test.Protocol().Port = bad.Port();
    EXPECT_THROW(test.Process("m", true), TSpamAssassinException);
    EXPECT_DOUBLE_EQ(test.Score10(), 75.0);
    EXPECT_EQ(test.ProcessedText(), earlier);
  }
  {
    // A status line with no CRLF and no headers is a protocol error, not an empty verdict.
    TFakeSpamd statusOnly(TFakeSpamdAction::Reply, "SPAMD/1.1 0 EX_OK");
    test.Protocol().Port = statusOnly.Port();
    EXPECT_THROW(test.Process("m", true), TSpamAssassinException);
  }
  {
    // A reply with no bytes at all throws TcpConnectionClosed, the kind of error that the scan
    // retries.
    TFakeSpamd silent(TFakeSpamdAction::Reply, "");
    test.Protocol().Port = silent.Port();
    EXPECT_THROW(test.Process("m", true), platform::TcpConnectionClosed);
  }
  EXPECT_DOUBLE_EQ(test.Score10(), 75.0);
  EXPECT_EQ(test.ProcessedText(), earlier);
}

TEST(SpamTestFaults, LearnAnswersFalseOnEveryError) {
  // Learn catches every std::exception. The three ports give a refused connection, an error status
  // and a stall that runs past 300 ms, and each of them answers false.
  TFakeSpamd bad(TFakeSpamdAction::Reply, "SPAMD/1.0 69 Service unavailable\r\n");
  TFakeSpamd stalled(TFakeSpamdAction::Stall);
  for (int port : {FindFreeLoopbackPort(), bad.Port(), stalled.Port()}) {
    TZEMSpamTest test("127.0.0.1", port, 300);
    EXPECT_FALSE(test.Learn("m", true)) << port;
  }
}

TEST(SpamTestFaults, EmptyServerMeansLocalhost) {
  TFakeSpamd fake(TFakeSpamdAction::Reply, FakeProcessReply("1.0", false));
  TZEMSpamTest test("", fake.Port(), 5000);
  // The constructor swaps the empty server for "localhost" before the protocol object is built.
  EXPECT_EQ(test.Protocol().Host, "localhost");
  test.Process("m", false);
  EXPECT_DOUBLE_EQ(test.Score10(), 10.0);
  // Exactly one request reached the fake, which shows that "localhost" resolved to the loopback
  // listener.
  EXPECT_EQ(fake.Requests().size(), 1u);
}

// --- the verdict rewrite ----------------------------------------------------

TEST(VerdictRewrite, FollowsOwnThresholdStrictlyAbove) {
  // A score equal to the threshold is ham, as the scan treats it.
  struct Case {
    // Each case pairs a daemon verdict with the opposite expected status, so a passing case proves
    // that the rewrite overrode the daemon.
    const char* score;
    bool daemonSpam;
    double threshold;
    const char* status;
  };
  // The comparison is Score10 > Threshold × 10. For "5.0" that is 50 > 50, which is false, so the
  // status is No. For "7.0" against 6.5 it is 70 > 65, so the status is Yes.
  const std::vector<Case> cases = {
      {"4.9", true, 5.0, "X-Spam-Status: No,"},
      {"5.0", true, 5.0, "X-Spam-Status: No,"},
      {"5.1", false, 5.0, "X-Spam-Status: Yes,"},
      {"7.0", false, 6.5, "X-Spam-Status: Yes,"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.score);
    TFakeSpamd fake(TFakeSpamdAction::Reply, FakeProcessReply(c.score, c.daemonSpam));
    TZEMSpamTest test("127.0.0.1", fake.Port(), 5000);
    test.Threshold = c.threshold;
    test.Process("m", true);
    // Position 0 means the rewritten status header is still the first line of the message.
    EXPECT_EQ(test.ProcessedText().find(c.status), 0u) << test.ProcessedText();
  }
}

TEST(VerdictRewrite, RewritesRequiredEverywhereWithAPoint) {
  struct CommaPunct : std::numpunct<char> {
    char do_decimal_point() const override { return ','; }
  };
  // A global locale with a comma as the decimal point shows that to_chars ignores the locale, so
  // "6.5" keeps its point.
  const std::locale saved = std::locale::global(std::locale(std::locale::classic(), new CommaPunct));
  struct Case {
    double threshold;
    const char* required;
    const char* status;
  };
  for (const Case& c : std::vector<Case>{
           {5.0, "required=5 ", "Yes"}, {6.5, "required=6.5 ", "Yes"}, {12.0, "required=12 ", "No"}}) {
    SCOPED_TRACE(c.threshold);
    // Content-length 78 is the exact byte count of the body below, so any change to the body needs
    // a new count. The lowercase "yes" and the "required= 3.0" in the body test the case-blind,
    // whole-text regex and its \s*.
    TFakeSpamd fake(TFakeSpamdAction::Reply,
                    "SPAMD/1.1 0 EX_OK\r\nContent-length: 78\r\nSpam: True ; 9.0 / 5.0\r\n\r\n"
                    "X-Spam-Status: yes, score=9.0 required=5.0 tests=X\r\n\r\nsee required= 3.0 here\r\n");
    TZEMSpamTest test("127.0.0.1", fake.Port(), 5000);
    test.Threshold = c.threshold;
    test.Process("m", true);
    const std::string& text = test.ProcessedText();
    EXPECT_NE(text.find(std::string("X-Spam-Status: ") + c.status + ", score=9.0 " + c.required), std::string::npos) << text;
    EXPECT_NE(text.find(std::string("see ") + c.required + "here"), std::string::npos) << text;
  }
  // The locale is restored even when an EXPECT fails, because EXPECT does not leave the test.
  std::locale::global(saved);
}

TEST(VerdictRewrite, EmptyTextStaysEmpty) {
  // Port 1 is never contacted, because RewriteStatus and GetReport only work on the stored text.
  TZEMSpamTest test("127.0.0.1", 1, 1000);
  test.RewriteStatus(true, 5.0);
  EXPECT_TRUE(test.ProcessedText().empty());
  EXPECT_TRUE(test.GetReport().empty());
}

TEST(HeaderValue, UnfoldsAndMatchesNamesWithoutCase) {
  // The report value after its colon is blank. Trimming that gives "", and the joins then produce
  // "*  1.0 FIRST part *  2.0 SECOND part". The blanks inside each line are kept. The second
  // X-Spam-Report follows the empty line, so it counts as body.
  const std::string text =
      "Subject: s\r\nX-Spam-Report: \r\n\t*  1.0 FIRST part\r\n  *  2.0 SECOND part\r\nX-Other: o\r\n\r\n"
      "X-Spam-Report: in the body\r\n";
  struct Case {
    const char* name;
    const char* value;
  };
  for (const Case& c : std::vector<Case>{{"x-spam-report", "*  1.0 FIRST part *  2.0 SECOND part"},
                                         {"X-OTHER", "o"},
                                         {"Subject", "s"},
                                         {"X-Missing", ""}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(TZEMSpamTest::GetHeaderValue(text, c.name), c.value);
  }
  EXPECT_EQ(TZEMSpamTest::GetHeaderValue("A: 1\n\nB: 2\n", "B"), "") << "body lines are not headers";
  // A lone CR also ends a line, and " y" starts with a blank, so it is folded into B to give "x
  // y".
  EXPECT_EQ(TZEMSpamTest::GetHeaderValue("A: 1\rB: x\r y\r", "b"), "x y");
}

}  // namespace
