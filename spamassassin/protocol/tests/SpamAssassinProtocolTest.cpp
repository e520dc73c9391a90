// Tests of the spamd protocol client: request text, reply parsing, transport faults.
#include "SpamAssassinProtocol.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "SpamdTestDaemon.h"

namespace {

// A PROCESS reply whose Content-length of 25 matches its body exactly: "Subject: x" (10) plus CR
// LF (2), an empty line (2), "body line" (9) and CR LF (2). Several tests reuse it as the standard
// good reply.
const std::string kProcessReply =
    "SPAMD/1.1 0 EX_OK\r\nContent-length: 25\r\nSpam: True ; 15.2 / 5.0\r\n\r\n"
    "Subject: x\r\n\r\nbody line\r\n";

// Only builds the request text and never connects, so port 1 is never used. The packet points at
// the local protocol object, so only its Text leaves the function.
std::string RequestFor(const std::vector<std::string>* headers, const std::string& user,
                       TSpamAssassinCommand command, const std::string& body) {
  TSpamAssassinProtocol protocol("127.0.0.1", 1, 1000);
  protocol.User = user;
  return TRequestPacket(&protocol, headers, command, body).Text;
}

// With no headers and an empty User, the request line is followed directly by Content-Length. The
// second case shows the order: User, then the extra headers as given, then Content-Length last.
TEST(RequestPacket, BuildsWireTextWithUserLineOnlyWhenSet) {
  EXPECT_EQ(RequestFor(nullptr, "", TSpamAssassinCommand::Process, "ab"),
            "PROCESS SPAMC/1.3\r\nContent-Length: 2\r\n\r\nab");
  std::vector<std::string> headers = {"Message-class: spam", "Set: local"};
  EXPECT_EQ(RequestFor(&headers, "u", TSpamAssassinCommand::Tell, "m"),
            "TELL SPAMC/1.3\r\nUser: u\r\nMessage-class: spam\r\nSet: local\r\nContent-Length: 1\r\n\r\nm");
}

TEST(RequestPacket, ContentLengthCountsBytesOfEightBitText) {
  // "Grüße" in UTF-8 is 7 bytes; spamd must read exactly what was sent.
  const std::string body = "Gr\xC3\xBC\xC3\x9F" "e";
  EXPECT_EQ(RequestFor(nullptr, "", TSpamAssassinCommand::Process, body),
            "PROCESS SPAMC/1.3\r\nContent-Length: 7\r\n\r\n" + body);
  // A single byte above 0x7F must also count as one byte, so this four-byte body gives a length of
  // 4.
  const std::string latin1 = "caf\xE9";
  EXPECT_NE(RequestFor(nullptr, "", TSpamAssassinCommand::Process, latin1).find("Content-Length: 4\r\n"),
            std::string::npos);
}

TEST(RequestPacket, RefusesLineBreaksThatWouldInjectHeaders) {
  // The throw happens while the packet is built, so nothing is ever sent with the injected "Set"
  // line.
  EXPECT_THROW(RequestFor(nullptr, "u\r\nSet: local", TSpamAssassinCommand::Process, "m"), TSpamAssassinException);
  std::vector<std::string> headers = {"Message-class: spam\nRemove: local"};
  EXPECT_THROW(RequestFor(&headers, "", TSpamAssassinCommand::Tell, "m"), TSpamAssassinException);
}

// Each case has CR LF, LF or CR as its line end. All three must give the same fields, so a
// daemon's line-end style never changes the verdict.
TEST(ResponsePacket, LineEndsOfEveryKindParseAlike) {
  struct Case {
    const char* label;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"CR LF", "SPAMD/1.1 0 EX_OK\r\nSpam: False ; 1.0 / 5.0\r\n\r\nA: b\r\n"},
      {"bare LF", "SPAMD/1.1 0 EX_OK\nSpam: False ; 1.0 / 5.0\n\nA: b\n"},
      {"bare CR", "SPAMD/1.1 0 EX_OK\rSpam: False ; 1.0 / 5.0\r\rA: b\r"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TResponsePacket r(nullptr, c.reply);
    EXPECT_EQ(r.Version, "1.1");
    EXPECT_EQ(r.Code, 0);
    // Message keeps the blank that separates it from the code.
    EXPECT_EQ(r.Message, " EX_OK");
    // The empty line between headers and body stays. The trailing line end does not give a final
    // empty entry because the whole block is trimmed.
    EXPECT_EQ(r.HeaderLines, (std::vector<std::string>{"Spam: False ; 1.0 / 5.0", "", "A: b"}));
    // Only the first four bytes are compared, because the body keeps its own line end, and that
    // differs from case to case.
    EXPECT_EQ(r.Body.substr(0, 4), "A: b");
  }
}

// An empty reply is not an error at this level. SendPacket is what turns it into
// TcpConnectionClosed.
TEST(ResponsePacket, EmptyReplyIsCodeZeroWithoutLines) {
  TResponsePacket r(nullptr, "");
  EXPECT_EQ(r.Code, 0);
  EXPECT_TRUE(r.Version.empty());
  EXPECT_TRUE(r.Message.empty());
  EXPECT_TRUE(r.HeaderLines.empty());
}

TEST(ResponsePacket, MalformedStatusLinesThrow) {
  // The cases are: one field only, a code that is a word, and a code with trailing letters. "7x"
  // shows that a numeric prefix is not enough.
  for (const char* reply : {"SPAMD/1.1\r\n", "SPAMD/1.1 zero EX_OK\r\n", "SPAMD/1.1 7x EX_OK\r\n"}) {
    SCOPED_TRACE(reply);
    EXPECT_THROW(TResponsePacket(nullptr, reply), TSpamAssassinException);
  }
}

TEST(ParseCheckResult, ReadsVerdictScoreAndThreshold) {
  struct Case {
    const char* line;
    bool spam;
    double score;
    double threshold;
  };
  const std::vector<Case> cases = {
      {"Spam: True ; 15.2 / 5.0", true, 15.2, 5.0},
      {"Spam: TRUE ; -1.5 / 6.5", true, -1.5, 6.5},
      {"Spam:   false  ;  0.0  /  5.0  ", false, 0.0, 5.0},
      {"spam: False ; 1e2 / 5", false, 100.0, 5.0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TSpamAssassinCheckResult result;
    std::vector<std::string> body;
    TSpamAssassinProtocol::ParseCheckResult({c.line, "", "one", "two"}, &body, result);
    EXPECT_EQ(result.IsSpam, c.spam);
    EXPECT_DOUBLE_EQ(result.Score, c.score);
    EXPECT_DOUBLE_EQ(result.Threshold, c.threshold);
    EXPECT_EQ(body, (std::vector<std::string>{"one", "two"}));
  }
}

// A line that cannot be read gives no verdict at all: it throws and leaves
// the result as it was, instead of a made-up score such as -32000.
TEST(ParseCheckResult, UnreadableLinesThrowAndLeaveTheResult) {
  // Each line fails one rule. Examples: a non-number, nan or an infinity, an overflow to infinity
  // (1e999), a comma separator, an unknown verdict, fewer or more than six fields, swapped
  // separators, a wrong header name, hex, or a leading plus sign.
  const std::vector<std::string> lines = {
      "Spam: True ; abc / 5.0",   "Spam: True ; nan / 5.0",    "Spam: True ; 1e999 / 5.0",
      "Spam: True ; 15,0 / 5.0",  "Spam: True ; -inf / 5.0",   "Spam: False ; 1.0 / inf",
      "Spam: True ; 4,9 / 5.0",   "Spam: Maybe ; 1.0 / 5.0",   "Spam: True ; 15.2 /",
      "Spam: True ; 1.0 / 5.0 x", "Spam: True / 1.0 ; 5.0",    "Content-length: 12",
      "X-Spam: True ; 1.0 / 5.0", "Spam: True ; 0x10 / 5.0",   "Spam: True ; +1.0 / 5.0",
  };
  for (const std::string& line : lines) {
    SCOPED_TRACE(line);
    TSpamAssassinCheckResult result;
    // The score is preset to a value no line holds. This shows the result stays untouched when the
    // parse throws partway.
    result.Score = 7.0;
    EXPECT_THROW(TSpamAssassinProtocol::ParseCheckResult({line}, nullptr, result), TSpamAssassinException);
    EXPECT_DOUBLE_EQ(result.Score, 7.0);
    EXPECT_FALSE(result.IsSpam);
  }
}

// The received reply is read by ProcessResultOf and TellResultOf, the same
// code Process and Tell run after the exchange (and the fuzz target feeds).
TEST(ReplyResults, ReadFromReceivedReplies) {
  TResponsePacket process(nullptr, kProcessReply);
  auto result = TSpamAssassinProtocol::ProcessResultOf(process);
  EXPECT_TRUE(result->IsSpam);
  EXPECT_DOUBLE_EQ(result->Score, 15.2);
  EXPECT_DOUBLE_EQ(result->Threshold, 5.0);
  EXPECT_EQ(result->Message, "Subject: x\r\n\r\nbody line\r\n");

  // Status 0 and a valid Content-length, but no Spam header. That is still a throw, never a clean
  // result.
  TResponsePacket noVerdict(nullptr, "SPAMD/1.1 0 EX_OK\r\nContent-length: 0\r\n\r\n");
  EXPECT_THROW(TSpamAssassinProtocol::ProcessResultOf(noVerdict), TSpamAssassinException);
  // A nonzero status code is rejected by both readers before any header is looked at.
  TResponsePacket failed(nullptr, "SPAMD/1.1 76 Bad header line\r\n");
  EXPECT_THROW(TSpamAssassinProtocol::ProcessResultOf(failed), TSpamAssassinException);
  EXPECT_THROW(TSpamAssassinProtocol::TellResultOf(failed), TSpamAssassinException);

  auto tell = TSpamAssassinProtocol::TellResultOf(
      TResponsePacket(nullptr, "SPAMD/1.1 0 EX_OK\r\nDidSet: local\r\n\r\n"));
  EXPECT_TRUE(tell->DidSet);
  EXPECT_FALSE(tell->DidRemove);
}

TEST(PeerText, ControlCharactersAndLongTextAreMadeSafe) {
  EXPECT_EQ(PrintablePeerText("Bad header line"), "Bad header line");
  // Control bytes, CR, LF, the backslash and each byte of a two-byte UTF-8 character each become
  // \xHH. Since the backslash is escaped too, every backslash in the output starts an escape.
  EXPECT_EQ(PrintablePeerText("a\x1B[2Jb\r\n\\\xC3\xBC"), "a\\x1B[2Jb\\x0D\\x0A\\x5C\\xC3\\xBC");
  // 300 bytes are cut to the first 200, followed by "...".
  EXPECT_EQ(PrintablePeerText(std::string(300, 'x')), std::string(200, 'x') + "...");
}

TEST(TellArgs, ActionsMapToClassAndLocations) {
  struct Case {
    int action;
    TMessageClass cls;
    std::set<TTellLocations> set, remove;
  };
  // Forget removes the local copy only. Report sets both locations. Revoke and learn-ham map
  // alike: ham class, set local, remove remote.
  const std::vector<Case> cases = {
      {tellForget, mcSpam, {}, {locLocal}},
      {tellLearnSpam, mcSpam, {locLocal}, {}},
      {tellReport, mcSpam, {locLocal, locRemote}, {}},
      {tellRevoke, mcHam, {locLocal}, {locRemote}},
      {tellLearnHam, mcHam, {locLocal}, {locRemote}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    TSpamAssassinTellArgs args;
    args.SetTellAction(c.action);
    EXPECT_EQ(args.MessageClass, c.cls);
    EXPECT_EQ(args.SetLocations, c.set);
    EXPECT_EQ(args.RemoveLocations, c.remove);
  }
  TSpamAssassinTellArgs args;
  args.SetTellAction(tellReport);
  // 9 lies outside tellForget..tellLearnHam, so the sets from tellReport must survive.
  args.SetTellAction(9);  // unknown: unchanged
  EXPECT_EQ(args.SetLocations, (std::set<TTellLocations>{locLocal, locRemote}));
}

// --- exchanges with the fake daemon -------------------------------------

TEST(ProtocolExchange, ProcessSendsOneHalfClosedRequestAndKeepsBodyBytes) {
  TFakeSpamd fake(TFakeSpamdAction::Reply, kProcessReply);
  TSpamAssassinProtocol protocol("127.0.0.1", fake.Port(), 5000);
  protocol.User = "anna";
  TSpamAssassinProcessArgs args;
  // LF-only text is sent unchanged. "Subject: x\n\nbody\n" is 10+1+1+4+1 = 17 bytes, the
  // Content-Length expected below.
  args.Message = "Subject: x\n\nbody\n";
  auto result = protocol.Process(args);
  EXPECT_TRUE(result->IsSpam);
  EXPECT_DOUBLE_EQ(result->Score, 15.2);
  EXPECT_DOUBLE_EQ(result->Threshold, 5.0);
  EXPECT_EQ(result->Message, "Subject: x\r\n\r\nbody line\r\n");
  // Exactly one recorded request shows that Process opens one exchange and sends one request in
  // it.
  ASSERT_EQ(fake.Requests().size(), 1u);
  EXPECT_EQ(fake.Requests()[0], "PROCESS SPAMC/1.3\r\nUser: anna\r\nContent-Length: 17\r\n\r\n" + args.Message);
}

TEST(ProtocolExchange, TellSendsClassAndLocationsAndReadsDidSet) {
  struct Case {
    int action;
    const char* headers;
    const char* reply;
    bool didSet, didRemove;
  };
  // Headers go out in a fixed order: Message-class, Set, Remove. Both locations share one "Set"
  // line, separated by ", ". The learn-ham reply has no empty line yet still yields DidSet.
  const std::vector<Case> cases = {
      {tellLearnSpam, "Message-class: spam\r\nSet: local\r\n", "SPAMD/1.1 0 EX_OK\r\nDidSet: local\r\n\r\n", true,
       false},
      {tellForget, "Message-class: spam\r\nRemove: local\r\n", "SPAMD/1.1 0 EX_OK\r\nDidRemove: local\r\n\r\n",
       false, true},
      {tellReport, "Message-class: spam\r\nSet: local, remote\r\n", "SPAMD/1.1 0 EX_OK\r\n\r\n", false, false},
      {tellLearnHam, "Message-class: ham\r\nSet: local\r\nRemove: remote\r\n", "SPAMD/1.1 0 EX_OK\r\nDidSet: local\r\n",
       true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    TFakeSpamd fake(TFakeSpamdAction::Reply, c.reply);
    TSpamAssassinProtocol protocol("127.0.0.1", fake.Port(), 5000);
    protocol.User = "u";
    TSpamAssassinTellArgs args;
    args.Message = "m";
    args.SetTellAction(c.action);
    auto result = protocol.Tell(args);
    EXPECT_EQ(result->DidSet, c.didSet);
    EXPECT_EQ(result->DidRemove, c.didRemove);
    ASSERT_EQ(fake.Requests().size(), 1u);
    EXPECT_EQ(fake.Requests()[0],
              std::string("TELL SPAMC/1.3\r\nUser: u\r\n") + c.headers + "Content-Length: 1\r\n\r\nm");
  }
}

TEST(ProtocolExchange, ErrorStatusRaisesWithMessageAndCode) {
  TFakeSpamd fake(TFakeSpamdAction::Reply, "SPAMD/1.0 76 Bad header line\r\n");
  TSpamAssassinProtocol protocol("127.0.0.1", fake.Port(), 5000);
  try {
    protocol.Process(TSpamAssassinProcessArgs{{"m"}});
    FAIL() << "no exception";
  } catch (const TSpamAssassinException& e) {
    // The text is the status Message with its leading blank, then the code in parentheses, as
    // CheckResponse builds it.
    EXPECT_STREQ(e.what(), " Bad header line (76)");
  }
}

TEST(ProtocolExchange, ReplyWithoutAnyContentIsAClosedConnection) {
  // The daemon reads the request, then closes without a word.
  TFakeSpamd fake(TFakeSpamdAction::Reply, "");
  TSpamAssassinProtocol protocol("127.0.0.1", fake.Port(), 5000);
  // An empty reply is a transport error, so callers can retry it. It is never
  // TSpamAssassinException, and both commands behave the same.
  EXPECT_THROW(protocol.Process(TSpamAssassinProcessArgs{{"m"}}), platform::TcpConnectionClosed);
  TSpamAssassinTellArgs tell;
  tell.Message = "m";
  EXPECT_THROW(protocol.Tell(tell), platform::TcpConnectionClosed);
}

// Replies that are not what they claim never pass for a clean result; the
// length is that of the body's raw bytes, whatever its line ends.
TEST(ProtocolExchange, ProcessRepliesAreReadOnlyWhenWhole) {
  struct Case {
    const char* label;
    std::string reply;
    bool ok;
    std::string message;  // when ok
  };
  const std::string spam = "Spam: True ; 15.2 / 5.0\r\n";
  // The cases that throw include: a body shorter or longer than Content-length, a second Spam
  // header, and a Spam line that sits only in the body. The cases that pass count raw body bytes:
  // "a\r\nb\r\n" is 6 and "a\rb\r" is 4.
  const std::vector<Case> cases = {
      {"status line only", "SPAMD/1.1 0 EX_OK", false, ""},
      {"status line and line end", "SPAMD/1.1 0 EX_OK\r\n", false, ""},
      {"no Spam header", "SPAMD/1.1 0 EX_OK\r\nContent-length: 3\r\n\r\nabc", false, ""},
      {"no Content-length", "SPAMD/1.1 0 EX_OK\r\n" + spam + "\r\nabc", false, ""},
      {"score abc", "SPAMD/1.1 0 EX_OK\r\nContent-length: 1\r\nSpam: True ; abc / 5.0\r\n\r\nx", false, ""},
      {"score nan", "SPAMD/1.1 0 EX_OK\r\nContent-length: 1\r\nSpam: False ; nan / 5.0\r\n\r\nx", false, ""},
      {"score 1e999", "SPAMD/1.1 0 EX_OK\r\nContent-length: 1\r\nSpam: True ; 1e999 / 5.0\r\n\r\nx", false, ""},
      {"score 15,0", "SPAMD/1.1 0 EX_OK\r\nContent-length: 1\r\nSpam: True ; 15,0 / 5.0\r\n\r\nx", false, ""},
      {"score -inf", "SPAMD/1.1 0 EX_OK\r\nContent-length: 1\r\nSpam: False ; -inf / 5.0\r\n\r\nx", false, ""},
      {"verdict neither", "SPAMD/1.1 0 EX_OK\r\nContent-length: 1\r\nSpam: Yes ; 1.0 / 5.0\r\n\r\nx", false, ""},
      {"two Spam headers",
       "SPAMD/1.1 0 EX_OK\r\nContent-length: 1\r\nSpam: False ; 1.0 / 5.0\r\n" + spam + "\r\nx", false, ""},
      {"Spam header in the body", "SPAMD/1.1 0 EX_OK\r\nContent-length: 25\r\n\r\n" + spam, false, ""},
      {"length counts CR LF as two bytes", "SPAMD/1.1 0 EX_OK\r\nContent-length: 4\r\n" + spam + "\r\na\r\nb\r\n",
       false, ""},
      {"negative length", "SPAMD/1.1 0 EX_OK\r\nContent-length: -1\r\n" + spam + "\r\n", false, ""},
      {"CR LF body", "SPAMD/1.1 0 EX_OK\r\nContent-length: 6\r\n" + spam + "\r\na\r\nb\r\n", true, "a\r\nb\r\n"},
      {"bare CR body", "SPAMD/1.1 0 EX_OK\rContent-length: 4\r" + spam.substr(0, spam.size() - 2) + "\r\ra\rb\r",
       true, "a\rb\r"},
      {"Spam first, other headers, any case",
       "SPAMD/1.1 0 EX_OK\r\nspam: true ; 15.2 / 5.0\r\nX-Other: 1\r\nCONTENT-LENGTH: 2\r\n\r\n\r\n", true, "\r\n"},
      {"empty message", "SPAMD/1.1 0 EX_OK\r\nContent-length: 0\r\n" + spam + "\r\n", true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    TFakeSpamd fake(TFakeSpamdAction::Reply, c.reply);
    TSpamAssassinProtocol protocol("127.0.0.1", fake.Port(), 5000);
    if (!c.ok) {
      EXPECT_THROW(protocol.Process(TSpamAssassinProcessArgs{{"m"}}), TSpamAssassinException);
      continue;
    }
    auto result = protocol.Process(TSpamAssassinProcessArgs{{"m"}});
    EXPECT_TRUE(result->IsSpam);
    EXPECT_DOUBLE_EQ(result->Score, 15.2);
    EXPECT_DOUBLE_EQ(result->Threshold, 5.0);
    EXPECT_EQ(result->Message, c.message);
  }
}

TEST(ProtocolExchange, PeerBytesInErrorTextsAreEscaped) {
  // The control bytes in the status text must come back as \xHH escapes in what().
  TFakeSpamd fake(TFakeSpamdAction::Reply, "SPAMD/1.0 76 Bad\x1B]0;owned\x07 line\r\n");
  TSpamAssassinProtocol protocol("127.0.0.1", fake.Port(), 5000);
  try {
    protocol.Process(TSpamAssassinProcessArgs{{"m"}});
    FAIL() << "no exception";
  } catch (const TSpamAssassinException& e) {
    EXPECT_STREQ(e.what(), " Bad\\x1B]0;owned\\x07 line (76)");
  }
  TFakeSpamd garbage(TFakeSpamdAction::Reply, "\x1B[2J\x01\r\n");
  // The same object can be pointed at another daemon between calls, because it holds no
  // connection.
  protocol.Port = garbage.Port();
  try {
    protocol.Process(TSpamAssassinProcessArgs{{"m"}});
    FAIL() << "no exception";
  } catch (const TSpamAssassinException& e) {
    // The exact text is not checked, only that no raw control byte survives into what().
    EXPECT_EQ(std::string(e.what()).find_first_of("\x1B\x01"), std::string::npos) << e.what();
  }
}

TEST(ProtocolExchange, TransportFaultsKeepTheirKinds) {
  {
    SCOPED_TRACE("stall");
    TFakeSpamd fake(TFakeSpamdAction::Stall);
    // The 300 ms bound on the exchange ends the wait for a reply that never comes.
    TSpamAssassinProtocol protocol("127.0.0.1", fake.Port(), 300);
    EXPECT_THROW(protocol.Process(TSpamAssassinProcessArgs{{"m"}}), platform::TcpReadTimeout);
  }
  {
    SCOPED_TRACE("refused");
    // Nothing listens on this port, so the refused connect surfaces as a socket error, not a
    // time-out.
    TSpamAssassinProtocol protocol("127.0.0.1", FindFreeLoopbackPort(), 1000);
    EXPECT_THROW(protocol.Process(TSpamAssassinProcessArgs{{"m"}}), platform::TcpSocketError);
  }
  {
    SCOPED_TRACE("reset mid-reply");
    // Reply bytes arrive and the header claims 9000 body bytes before the reset. The result must
    // be a transport error, not a verdict from a partial reply.
    TFakeSpamd fake(TFakeSpamdAction::ResetMidReply, "SPAMD/1.1 0 EX_OK\r\nContent-length: 9000\r\n");
    TSpamAssassinProtocol protocol("127.0.0.1", fake.Port(), 5000);
    EXPECT_THROW(protocol.Process(TSpamAssassinProcessArgs{{"m"}}), platform::TcpSocketError);
  }
  {
    SCOPED_TRACE("connect time-out");
    TBlackHoleListener hole;
    TSpamAssassinProtocol protocol("127.0.0.1", hole.Port(), 300);
    EXPECT_THROW(protocol.Process(TSpamAssassinProcessArgs{{"m"}}), platform::TcpConnectTimeout);
  }
  {
    SCOPED_TRACE("closed while the request is written");
    TFakeSpamd fake(TFakeSpamdAction::CloseAtOnce);
    TSpamAssassinProtocol protocol("127.0.0.1", fake.Port(), 5000);
    // Large enough that the write is still going when the close arrives.
    TSpamAssassinProcessArgs args{{std::string(8 * 1024 * 1024, 'a')}};
    try {
      protocol.Process(args);
      FAIL() << "no exception";
    } catch (const platform::TcpConnectionClosed&) {
    } catch (const platform::TcpSocketError& e) {
      // Either kind is accepted, because which one arrives depends on the order in which the
      // peer's packets are seen.
      EXPECT_EQ(e.errno_value(), ECONNRESET) << e.what();  // the peer's RST may overtake its FIN
    }
  }
}

TEST(ProtocolExchange, EndlessReplyIsCutOffAtTheLimit) {
  TFakeSpamd fake(TFakeSpamdAction::Endless);
  // The time-out is long, so reaching the reply size limit, not the clock, must end the exchange.
  TSpamAssassinProtocol protocol("127.0.0.1", fake.Port(), 30000);
  EXPECT_THROW(protocol.Process(TSpamAssassinProcessArgs{{"m"}}), platform::TcpReplyTooLarge);
}

TEST(ProtocolExchange, EveryThreadHasItsOwnExchange) {
  TFakeSpamd fake(TFakeSpamdAction::Reply, kProcessReply);
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  // 4 threads each make 5 calls, which gives 20. Each thread has its own protocol object, as one
  // object serves one thread at a time.
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      TSpamAssassinProtocol protocol("127.0.0.1", fake.Port(), 5000);
      for (int j = 0; j < 5; ++j) {
        try {
          // Exceptions are swallowed here, so any failed call shows up only as a count below 20.
          if (protocol.Process(TSpamAssassinProcessArgs{{"m"}})->Score == 15.2) ++ok;
        } catch (const std::exception&) {
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok, 20);
  EXPECT_EQ(fake.Requests().size(), 20u);
}

}  // namespace

// A cancelled exchange ends at once with ECANCELED, whether it waits for a
// stalled reply, a connection that is never accepted, or had not begun.
TEST(ProtocolExchange, CancellationEndsAnOpenExchangeAtOnce) {
  auto expectCancelled = [](TSpamAssassinProtocol& protocol) {
    try {
      protocol.Process(TSpamAssassinProcessArgs{{"m"}});
      ADD_FAILURE() << "no exception";
    } catch (const platform::TcpSocketError& e) {
      EXPECT_EQ(e.errno_value(), ECANCELED) << e.what();
    }
  };
  struct {
    const char* name;
    bool blackHole;
  } cases[] = {{"stalled reply", false}, {"connect never accepted", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TFakeSpamd stall(TFakeSpamdAction::Stall);
    TBlackHoleListener hole;
    // The 60 s bound is far beyond the 5 s check, so only the cancellation can end the exchange in
    // time.
    TSpamAssassinProtocol protocol("127.0.0.1", c.blackHole ? hole.Port() : stall.Port(), 60000);
    protocol.Cancellation = std::make_shared<platform::TcpCancellation>();
    // The lambda copies the shared token, so it stays alive for the canceller thread whatever
    // happens to the protocol.
    std::thread canceller([token = protocol.Cancellation] {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      token->Cancel();
    });
    const auto start = std::chrono::steady_clock::now();
    expectCancelled(protocol);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    canceller.join();
    // Once cancelled, the next exchange fails without connecting.
    expectCancelled(protocol);
  }
}
