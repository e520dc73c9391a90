// The spamd protocol client: PROCESS and TELL requests to SpamAssassin's daemon.
//
// Every request is one TCP exchange: connect, write the request, half-close,
// read the whole reply until the daemon closes, parse it into a status line,
// header lines and the body. Message text is bytes from end to end: the
// request's Content-Length is the byte count of the body, and the rewritten
// message of a PROCESS reply is handed back exactly as the daemon sent it.
// Transport failures surface unchanged as the TCP client's four error kinds
// (platform::TcpConnectTimeout, TcpReadTimeout, TcpSocketError,
// TcpConnectionClosed) so that callers can retry or give up by kind; a reply
// larger than MaxReplySize raises platform::TcpReplyTooLarge; a connection
// that the daemon closes without sending any reply raises
// platform::TcpConnectionClosed (retryable like the other transport errors);
// anything the daemon reports or sends malformed raises
// TSpamAssassinException. A reply that cannot be read completely never
// yields a verdict. Bytes from the daemon quoted in an error text are made
// printable first (see PrintablePeerText).
//
// One object is used by one thread at a time; it holds no connection between
// calls, so any number of objects may talk to the same daemon in parallel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "TcpClient.h"

// The protocol's command words, in the daemon's order; only PROCESS and TELL
// are sent by this system.
enum class TSpamAssassinCommand { Check, Ping, Process, Report, ReportIfSpam, Skip, Symbols, Tell };

// The word sent on the wire for `command`, for example "PROCESS".
const char* SpamAssassinCommandText(TSpamAssassinCommand command);

// The client version sent in every request line.
inline constexpr const char* SpamcProtocolVersion = "1.3";

// Default upper bound of a reply. The largest real reply is the checked
// message (the add-in checks at most 256 KB) wrapped with SpamAssassin's
// headers and report; 32 MiB leaves ample room even for a large message sent
// by the checker tool, while a peer that sends without end is cut off.
inline constexpr std::size_t SpamdDefaultMaxReplySize = 32u * 1024u * 1024u;

// `bytes` from the peer made safe for a log line or a terminal: printable
// ASCII stays, every other byte becomes \xHH, and text beyond 200 bytes is
// cut off with "...".
std::string PrintablePeerText(std::string_view bytes);

// A protocol error: an error status from the daemon, or a reply that cannot
// be parsed. Carries a message text only.
class TSpamAssassinException : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class TSpamAssassinProtocolBase;

struct TPacketBase {
  // The protocol object the packet belongs to; not owned.
  TSpamAssassinProtocolBase* Protocol = nullptr;
  // Request: the complete text for the wire. Response: the reply bytes as received.
  std::string Text;
};

struct TRequestPacket : TPacketBase {
  // Builds Text at once: request line, "User" line when the protocol's User is
  // not empty, the extra header lines in order, "Content-Length" (the body's
  // byte count), an empty line and the body, with nothing after it. Throws
  // TSpamAssassinException when the user name or an extra header line holds a
  // line break, which would otherwise inject headers into the request.
  TRequestPacket(TSpamAssassinProtocolBase* protocol, const std::vector<std::string>* extraHeaders,
                 TSpamAssassinCommand command, std::string_view body);

  TSpamAssassinCommand Command;
  std::string Body;
};

struct TResponsePacket : TPacketBase {
  // Parses `reply` at once. An empty reply parses to code 0 with no lines.
  // Throws TSpamAssassinException when the status line has fewer than two
  // fields or its code is not an integer.
  TResponsePacket(TSpamAssassinProtocolBase* protocol, std::string reply);

  std::string Version;   // "1.1" for a status line starting SPAMD/1.1
  std::int32_t Code = 0;  // 0 is the daemon's EX_OK
  std::string Message;   // the status text after the code, with its leading blank
  // The lines after the status line, split at CR LF, lone CR or LF.
  std::vector<std::string> Lines;
  // The same lines with white space trimmed off both ends of the whole block:
  // header lines, then an empty line and the body lines when there is a body.
  std::vector<std::string> HeaderLines;
  // The bytes after the empty line that ends the reply headers, unchanged;
  // empty when the reply has no such line.
  std::string Body;
};

enum TTellLocations { locLocal, locRemote };
enum TMessageClass { mcSpam, mcHam };
enum TTellAction { tellForget = 0, tellLearnSpam = 1, tellReport = 2, tellRevoke = 3, tellLearnHam = 4 };

struct TSpamAssassinCheckArgs {
  // The full MIME text of the message (headers, empty line, body), as bytes.
  std::string Message;
};

struct TSpamAssassinProcessArgs : TSpamAssassinCheckArgs {};

struct TSpamAssassinTellArgs : TSpamAssassinCheckArgs {
  // Sets MessageClass, SetLocations and RemoveLocations for `action`. A value
  // outside tellForget..tellLearnHam leaves the record unchanged and writes
  // "Unknown TellAction '<n>'." to the diagnostic log.
  void SetTellAction(int action);

  std::set<TTellLocations> SetLocations;
  std::set<TTellLocations> RemoveLocations;
  TMessageClass MessageClass = mcSpam;
};

struct TSpamAssassinTellResult {
  bool DidRemove = false;
  bool DidSet = false;
};

struct TSpamAssassinCheckResult {
  double Score = 0.0;
  double Threshold = 0.0;
  bool IsSpam = false;
};

struct TSpamAssassinProcessResult : TSpamAssassinCheckResult {
  // The message as rewritten by the daemon, byte for byte.
  std::string Message;
};

// The connection settings.
class TSpamAssassinProtocolBase {
 public:
  TSpamAssassinProtocolBase(std::string host, int port, int timeoutMs)
      : Host(std::move(host)), Port(port), Timeout(timeoutMs) {}
  virtual ~TSpamAssassinProtocolBase() = default;

  std::string Host;
  int Port;
  // Sent in a "User" header; empty leaves the header out.
  std::string User;
  // Connect time-out, and the bound of each whole request/reply, in ms.
  int Timeout;
  // Largest reply accepted, in bytes.
  std::size_t MaxReplySize = SpamdDefaultMaxReplySize;
  // Optional: lets another thread end an exchange at once (a scan that is
  // cancelled or shut down); the exchange then throws TcpSocketError
  // (ECANCELED).
  std::shared_ptr<platform::TcpCancellation> Cancellation;
};

class TSpamAssassinProtocol : public TSpamAssassinProtocolBase {
 public:
  // Opens no connection; each command opens and closes its own.
  TSpamAssassinProtocol(std::string host, int port, int timeoutMs)
      : TSpamAssassinProtocolBase(std::move(host), port, timeoutMs) {}

  // Checks a message and returns the daemon's verdict, score, required score
  // and the rewritten message. Throws a TCP client error (TcpConnectionClosed
  // when the daemon closed without a reply), TSpamAssassinException for an
  // error status or a malformed reply: no "Spam" header, a verdict that is
  // neither True nor False, a score or threshold that is not a finite number,
  // no Content-length, or a body (the raw bytes after the empty line) shorter
  // or longer than that Content-length.
  std::unique_ptr<TSpamAssassinProcessResult> Process(const TSpamAssassinProcessArgs& args);

  // Teaches the Bayes filter. DidSet / DidRemove tell what the daemon did (a
  // message already learned answers neither). Throws like Process.
  std::unique_ptr<TSpamAssassinTellResult> Tell(const TSpamAssassinTellArgs& args);

  // One request: build it, exchange it, return the parsed reply.
  std::unique_ptr<TResponsePacket> SendCommand(TSpamAssassinCommand command, std::string_view body,
                                               const std::vector<std::string>* extraHeaders);
  // One TCP exchange with connect, write, half-close and read until close.
  std::unique_ptr<TResponsePacket> SendPacket(const TRequestPacket& request);
  // Throws TSpamAssassinException "<Message> (<Code>)" when Code is not 0.
  static void CheckResponse(const TResponsePacket& response);
  // The result of a PROCESS reply already received: what Process returns
  // for it, with the same errors (an empty reply never gets here: SendPacket
  // raises TcpConnectionClosed for it). Takes the reply's body.
  // Process uses it; it also lets the reply parser be tested without a
  // daemon.
  static std::unique_ptr<TSpamAssassinProcessResult> ProcessResultOf(TResponsePacket& response);
  // The result of a TELL reply already received: what Tell returns for it,
  // with the same errors.
  static std::unique_ptr<TSpamAssassinTellResult> TellResultOf(const TResponsePacket& response);
  // Fills `result` from the daemon's "Spam: <True|False> ; <score> /
  // <threshold>" line, lines[0]; appends lines 3 and later (1-based) to
  // `body` when it is given. Nothing happens for an empty list. Throws
  // TSpamAssassinException, leaving `result` unchanged, when the line has
  // another form: other than six fields, a verdict other than true or false
  // (any case), or a score or threshold that is not a finite decimal number
  // with "." as separator (what cannot be read is never taken as a verdict).
  static void ParseCheckResult(const std::vector<std::string>& lines, std::vector<std::string>* body,
                               TSpamAssassinCheckResult& result);
};
