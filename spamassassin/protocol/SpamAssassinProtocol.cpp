// The spamd protocol client: request building, the TCP exchange, reply parsing.
#include "SpamAssassinProtocol.h"

#include <charconv>
#include <chrono>
#include <cmath>

#include "AsciiText.h"
#include "ZemUtils.h"

namespace {

constexpr std::string_view kCrLf = "\r\n";

// Every byte at or below 32 counts as blank: space, tab, CR, LF and the other control bytes. The
// cast to unsigned char keeps bytes of 128 and above from reading as negative and so passing as
// blank.
bool IsBlankChar(char c) { return static_cast<unsigned char>(c) <= 32; }

// Strips those blank bytes from both ends without copying. An input made only of blanks gives an
// empty view.
std::string_view TrimControl(std::string_view s) {
  while (!s.empty() && IsBlankChar(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlankChar(s.back())) s.remove_suffix(1);
  return s;
}

// Any CR or LF in a user name or an extra header line would end that header early or add a forged
// one, so callers refuse such text before anything is sent.
bool HasLineBreak(std::string_view s) { return s.find_first_of("\r\n") != std::string_view::npos; }

// Length of the line break starting at text[i] (CR LF, lone CR or LF), or 0.
std::size_t BreakAt(std::string_view text, std::size_t i) {
  // Callers keep i below text.size(); no bounds check is made here.
  if (text[i] == '\n') return 1;
  // A CR that is the last byte counts as a lone CR of length 1. In "a\r\nb", i = 1 gives 2.
  if (text[i] == '\r') return (i + 1 < text.size() && text[i + 1] == '\n') ? 2 : 1;
  return 0;
}

// Splits at CR LF, lone CR or LF; keeps empty lines; text after the last
// break, when there is any, is the last line.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  // Traces: "a\r\n\nb" gives "a", "", "b". "a\n" gives only "a", with no empty line after it.
  // Empty text gives no lines at all.
  for (std::size_t i = 0; i < text.size();) {
    if (std::size_t b = BreakAt(text, i)) {
      lines.emplace_back(text.substr(start, i - start));
      i += b;
      start = i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.emplace_back(text.substr(start));
  return lines;
}

// Splits at single blanks, keeping empty fields between adjacent blanks.
std::vector<std::string_view> SplitAtEachBlank(std::string_view line) {
  // Unlike SplitWords, adjacent blanks yield empty fields. "SPAMD/1.1  0" gives "SPAMD/1.1", "",
  // "0", so the code then fails to parse. An empty line gives one empty field.
  std::vector<std::string_view> fields;
  std::size_t start = 0;
  for (;;) {
    std::size_t blank = line.find(' ', start);
    fields.push_back(line.substr(start, blank == std::string_view::npos ? std::string_view::npos : blank - start));
    if (blank == std::string_view::npos) return fields;
    start = blank + 1;
  }
}

// Splits at runs of blanks, ignoring blanks at both ends.
std::vector<std::string_view> SplitWords(std::string_view line) {
  // Only the space character separates words, not tab. " Spam: True ; 15.0 / 5.0 " gives six
  // words.
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    std::size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  return words;
}

// A decimal number with "." as separator, independent of the locale. False
// unless the whole field converts to a finite number ("nan", "inf", "1e999"
// and "15,0" do not).
bool ScoreField(std::string_view field, double& value) {
  if (field.empty()) return false;
  const char* end = field.data() + field.size();
  // from_chars for double ignores the locale and rejects a leading '+' or blank. "1e999" fails
  // with result_out_of_range. "nan" and "inf" convert, so isfinite is what turns them away.
  auto [ptr, ec] = std::from_chars(field.data(), end, value);
  return ec == std::errc() && ptr == end && std::isfinite(value);
}

// The value of header line `line` when its name is `name` (without regard
// to case), trimmed; false for another header.
bool HeaderValue(std::string_view line, std::string_view name, std::string_view& value) {
  // The name ends at the first colon and is compared without case. "content-length: 42" matches
  // "Content-length" with value "42". A line without a colon never matches.
  std::size_t colon = line.find(':');
  if (colon == std::string_view::npos || !ascii::EqualsNoCase(line.substr(0, colon), name)) return false;
  value = TrimControl(line.substr(colon + 1));
  return true;
}

// The order is always local, then remote. An empty set gives "", and Tell then leaves out that
// header.
std::string LocationText(const std::set<TTellLocations>& locations) {
  std::string text;
  if (locations.contains(locLocal)) text = "local";
  if (locations.contains(locRemote)) {
    if (!text.empty()) text += ", ";
    text += "remote";
  }
  return text;
}

}  // namespace

// At most 200 input bytes are shown, followed by "..." when there were more. Printable ASCII
// passes through. Every other byte, and the backslash itself, becomes \xHH, so a literal "\x41" in
// the output can only stand for one escaped byte. For example, CR becomes "\x0D" and a backslash
// becomes "\x5C".
std::string PrintablePeerText(std::string_view bytes) {
  constexpr std::size_t kLimit = 200;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string text;
  for (std::size_t i = 0; i < bytes.size() && i < kLimit; ++i) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (c >= 32 && c < 127 && c != '\\') {
      text += static_cast<char>(c);
    } else {
      text += "\\x";
      text += kHex[c >> 4];
      text += kHex[c & 15];
    }
  }
  if (bytes.size() > kLimit) text += "...";
  return text;
}

const char* SpamAssassinCommandText(TSpamAssassinCommand command) {
  switch (command) {
    case TSpamAssassinCommand::Check: return "CHECK";
    case TSpamAssassinCommand::Ping: return "PING";
    case TSpamAssassinCommand::Process: return "PROCESS";
    case TSpamAssassinCommand::Report: return "REPORT";
    case TSpamAssassinCommand::ReportIfSpam: return "REPORT_IFSPAM";
    case TSpamAssassinCommand::Skip: return "SKIP";
    case TSpamAssassinCommand::Symbols: return "SYMBOLS";
    case TSpamAssassinCommand::Tell: return "TELL";
  }
  // Only reached for a value outside the enumerators; the request line then starts with " SPAMC/".
  return "";
}

// Builds the whole wire text once. The request line comes first, then an optional User header,
// then the extra headers in their given order, then Content-Length, an empty line and the body. A
// Ping with no user and an empty body gives "PING SPAMC/<version>\r\nContent-Length: 0\r\n\r\n". A
// line break in a header throws before any connection is made.
TRequestPacket::TRequestPacket(TSpamAssassinProtocolBase* protocol, const std::vector<std::string>* extraHeaders,
                               TSpamAssassinCommand command, std::string_view body)
    : Command(command), Body(body) {
  Protocol = protocol;
  std::string text;
  text.reserve(body.size() + 256);
  text += SpamAssassinCommandText(command);
  text += " SPAMC/";
  text += SpamcProtocolVersion;
  text += kCrLf;
  // The User header is left out when there is no protocol object or its User is empty.
  if (protocol != nullptr && !protocol->User.empty()) {
    if (HasLineBreak(protocol->User)) throw TSpamAssassinException("user name for spamd contains a line break");
    text += "User: " + protocol->User;
    text += kCrLf;
  }
  if (extraHeaders != nullptr) {
    for (const std::string& line : *extraHeaders) {
      if (HasLineBreak(line)) throw TSpamAssassinException("request header line for spamd contains a line break");
      text += line;
      text += kCrLf;
    }
  }
  // The length counts bytes, and nothing follows the body: spamd reads up to
  // the half-close, so any trailing bytes would become part of the message.
  text += "Content-Length: " + std::to_string(body.size());
  text += kCrLf;
  text += kCrLf;
  text += body;
  Text = std::move(text);
}

TResponsePacket::TResponsePacket(TSpamAssassinProtocolBase* protocol, std::string reply) {
  Protocol = protocol;
  Text = std::move(reply);
  // With an empty reply every parsed field keeps its default; SendPacket never passes one.
  if (Text.empty()) return;
  const std::string_view text = Text;

  Lines = SplitLines(text);
  // The status line is copied because the vector's first element is removed on the next line.
  const std::string status = Lines.front();
  Lines.erase(Lines.begin());

  std::vector<std::string_view> fields = SplitAtEachBlank(status);
  if (fields.size() < 2) {
    throw TSpamAssassinException("malformed status line from spamd: '" + PrintablePeerText(status) + "'");
  }
  std::string version(fields[0]);
  // Removes every "SPAMD/" occurrence, so "SPAMD/1.5" gives Version "1.5".
  for (std::size_t p; (p = version.find("SPAMD/")) != std::string::npos;) version.erase(p, 6);
  Version = version;
  const char* end = fields[1].data() + fields[1].size();
  // Code must fill the whole second field as a decimal integer: "0" passes, while "0x" or "EX_OK"
  // throws.
  auto [ptr, ec] = std::from_chars(fields[1].data(), end, Code);
  if (fields[1].empty() || ec != std::errc() || ptr != end) {
    throw TSpamAssassinException("malformed status line from spamd: '" + PrintablePeerText(status) + "'");
  }
  // Each remaining field is added after a blank, so "SPAMD/1.1 0 EX_OK" gives Message " EX_OK"
  // with a leading space.
  for (std::size_t i = 2; i < fields.size(); ++i) {
    Message += ' ';
    Message += fields[i];
  }

  // HeaderLines takes every line after the status line, the body included. Those lines are
  // rejoined, trimmed of control bytes at both ends and split again, so leading and trailing empty
  // lines drop out.
  std::string joined;
  for (std::size_t i = 0; i < Lines.size(); ++i) {
    if (i > 0) joined += kCrLf;
    joined += Lines[i];
  }
  HeaderLines = SplitLines(TrimControl(joined));

  // The body: everything after the first empty line that follows the status
  // line, byte for byte.
  std::size_t i = 0;
  // The first break ends the status line. After that, a break met while the current line is still
  // empty marks the empty separator line. For "SPAMD/1.1 0 EX_OK\r\nSpam: x\r\n\r\nabc", Body is
  // "abc". Without an empty line, Body stays empty.
  bool lineEmpty = true;
  bool inStatus = true;
  while (i < text.size()) {
    if (std::size_t b = BreakAt(text, i)) {
      if (!inStatus && lineEmpty) {
        Body.assign(text.substr(i + b));
        return;
      }
      inStatus = false;
      lineEmpty = true;
      i += b;
    } else {
      lineEmpty = false;
      ++i;
    }
  }
}

// Each action sets all three fields; tellLearnHam, for example, gives ham, Set local and Remove
// remote. An unknown action is only logged and leaves the previous values in place.
void TSpamAssassinTellArgs::SetTellAction(int action) {
  switch (action) {
    case tellForget:
      MessageClass = mcSpam;
      SetLocations = {};
      RemoveLocations = {locLocal};
      break;
    case tellLearnSpam:
      MessageClass = mcSpam;
      SetLocations = {locLocal};
      RemoveLocations = {};
      break;
    case tellReport:
      MessageClass = mcSpam;
      SetLocations = {locLocal, locRemote};
      RemoveLocations = {};
      break;
    case tellRevoke:
    case tellLearnHam:
      MessageClass = mcHam;
      SetLocations = {locLocal};
      RemoveLocations = {locRemote};
      break;
    default:
      WriteDebugLog("Unknown TellAction '" + std::to_string(action) + "'.");
      break;
  }
}

// Opens one connection per request, with Timeout in milliseconds as both the connect and the read
// limit. It writes the whole text, half-closes the sending side, then collects at most
// MaxReplySize bytes until the peer closes.
std::unique_ptr<TResponsePacket> TSpamAssassinProtocol::SendPacket(const TRequestPacket& request) {
  platform::TcpClient client;
  client.Host = Host;
  client.Port = Port;
  client.ConnectTimeout = std::chrono::milliseconds(Timeout);
  client.ReadTimeout = std::chrono::milliseconds(Timeout);
  client.Cancellation = Cancellation;
  client.Connect();
  client.Write(request.Text);
  client.ShutdownSend();
  std::string reply = client.ReadUntilClose(MaxReplySize);
  client.Close();
  // Every reply starts with a status line: nothing at all is a connection
  // the daemon closed (a child that died, a daemon shutting down), not an
  // answer, and it is retried like the other transport faults.
  if (reply.empty()) {
    throw platform::TcpConnectionClosed("connection closed by " + Host + ":" + std::to_string(Port) +
                                        " without a reply");
  }
  // Parsing the status line can still throw TSpamAssassinException here.
  return std::make_unique<TResponsePacket>(this, std::move(reply));
}

std::unique_ptr<TResponsePacket> TSpamAssassinProtocol::SendCommand(TSpamAssassinCommand command,
                                                                    std::string_view body,
                                                                    const std::vector<std::string>* extraHeaders) {
  TRequestPacket request(this, extraHeaders, command, body);
  return SendPacket(request);
}

// Any non-zero code throws with the escaped message and the code, for example " EX_USAGE (64)".
void TSpamAssassinProtocol::CheckResponse(const TResponsePacket& response) {
  if (response.Code != 0) {
    throw TSpamAssassinException(PrintablePeerText(response.Message) + " (" + std::to_string(response.Code) + ")");
  }
}

// The first line must be exactly six words, as in "Spam: True ; 15.0 / 5.0". "Spam:" and
// true/false are compared without case, and both numbers must be finite. Result is written only
// after every check passes. Body lines start at index 2, which skips the Spam line and the line
// after it.
void TSpamAssassinProtocol::ParseCheckResult(const std::vector<std::string>& lines, std::vector<std::string>* body,
                                             TSpamAssassinCheckResult& result) {
  if (lines.empty()) return;
  const std::vector<std::string_view> fields = SplitWords(lines[0]);
  auto malformed = [&] {
    return TSpamAssassinException("malformed Spam header from spamd: '" + PrintablePeerText(lines[0]) + "'");
  };
  if (fields.size() != 6 || !ascii::EqualsNoCase(fields[0], "Spam:") || fields[2] != ";" || fields[4] != "/") {
    throw malformed();
  }
  const bool isSpam = ascii::EqualsNoCase(fields[1], "true");
  if (!isSpam && !ascii::EqualsNoCase(fields[1], "false")) throw malformed();
  double score = 0.0, threshold = 0.0;
  if (!ScoreField(fields[3], score) || !ScoreField(fields[5], threshold)) throw malformed();
  result.IsSpam = isSpam;
  result.Score = score;
  result.Threshold = threshold;
  if (body != nullptr) {
    for (std::size_t i = 2; i < lines.size(); ++i) body->push_back(lines[i]);
  }
}

std::unique_ptr<TSpamAssassinProcessResult> TSpamAssassinProtocol::Process(const TSpamAssassinProcessArgs& args) {
  std::unique_ptr<TResponsePacket> response = SendCommand(TSpamAssassinCommand::Process, args.Message, nullptr);
  return ProcessResultOf(*response);
}

// Takes a non-const reference because the body is moved out of the response, which leaves
// response.Body empty.
std::unique_ptr<TSpamAssassinProcessResult> TSpamAssassinProtocol::ProcessResultOf(TResponsePacket& response) {
  CheckResponse(response);

  // The reply's headers: the lines after the status line up to the first
  // empty line. The verdict and the length are looked up by name.
  std::string spamLine;
  std::string_view lengthText;
  bool spamSeen = false, lengthSeen = false;
  // Lines already exclude the status line; the scan stops at the first empty line, and any header
  // other than these two is ignored.
  for (const std::string& line : response.Lines) {
    if (line.empty()) break;
    std::string_view value;
    if (HeaderValue(line, "Spam", value)) {
      if (spamSeen) throw TSpamAssassinException("reply from spamd has two Spam headers");
      spamSeen = true;
      spamLine = line;
    } else if (HeaderValue(line, "Content-length", value)) {
      if (lengthSeen) throw TSpamAssassinException("reply from spamd has two Content-length headers");
      lengthSeen = true;
      lengthText = value;
    }
  }
  if (!spamSeen) throw TSpamAssassinException("reply from spamd has no Spam header: no verdict");
  // A truncated reply must not pass for a checked message: the announced
  // length is compared with the body's raw bytes, line ends untouched.
  if (!lengthSeen) throw TSpamAssassinException("reply from spamd has no Content-length header");
  std::size_t announced = 0;
  // The length must be a whole unsigned decimal, so "-1" or "12a" throws.
  auto [ptr, ec] = std::from_chars(lengthText.data(), lengthText.data() + lengthText.size(), announced);
  if (lengthText.empty() || ec != std::errc() || ptr != lengthText.data() + lengthText.size()) {
    throw TSpamAssassinException("malformed Content-length header from spamd: '" + PrintablePeerText(lengthText) +
                                 "'");
  }
  // The body's raw byte count must match the announced length exactly; 1200 announced against 800
  // received throws.
  if (announced != response.Body.size()) {
    throw TSpamAssassinException("incomplete reply from spamd: " + std::to_string(announced) +
                                 " bytes announced, " + std::to_string(response.Body.size()) + " received");
  }

  auto result = std::make_unique<TSpamAssassinProcessResult>();
  // Only the Spam line is checked; the result's verdict fields come from it.
  ParseCheckResult({spamLine}, nullptr, *result);
  result->Message = std::move(response.Body);
  return result;
}

// Message-class is always sent, while Set and Remove are sent only when their sets are not empty.
std::unique_ptr<TSpamAssassinTellResult> TSpamAssassinProtocol::Tell(const TSpamAssassinTellArgs& args) {
  std::vector<std::string> headers;
  headers.push_back(std::string("Message-class: ") + (args.MessageClass == mcHam ? "ham" : "spam"));
  if (std::string set = LocationText(args.SetLocations); !set.empty()) headers.push_back("Set: " + set);
  if (std::string remove = LocationText(args.RemoveLocations); !remove.empty()) headers.push_back("Remove: " + remove);

  std::unique_ptr<TResponsePacket> response = SendCommand(TSpamAssassinCommand::Tell, args.Message, &headers);
  return TellResultOf(*response);
}

// Searches every line after the status line, the body included, for the case-sensitive substrings
// "DidSet" and "DidRemove".
std::unique_ptr<TSpamAssassinTellResult> TSpamAssassinProtocol::TellResultOf(const TResponsePacket& response) {
  CheckResponse(response);
  std::string text;
  for (const std::string& line : response.HeaderLines) {
    text += line;
    text += kCrLf;
  }
  auto result = std::make_unique<TSpamAssassinTellResult>();
  result->DidSet = text.find("DidSet") != std::string::npos;
  result->DidRemove = text.find("DidRemove") != std::string::npos;
  return result;
}
