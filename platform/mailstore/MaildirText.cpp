// Header sections, Maildir file names and Maildir++ folder names, without a MIME parser.
#include "MailStorePrivate.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <ctime>
#include <random>
#include <sys/time.h>
#include <unistd.h>

#include "AsciiText.h"
#include "Unicode.h"

namespace platform::mailstore_detail {

namespace {

// Field-name characters are the visible ASCII bytes 33 to 126 except the colon, so a space, tab,
// control byte or 8-bit byte ends a name.
bool IsFieldNameChar(char c) {
  return c > 32 && c < 127 && c != ':';
}

// Length of a header field name at the start of a line, 0 when the line is not a field.
size_t FieldNameLength(std::string_view line) {
  // The name is scanned first, then blanks are skipped up to a required colon; the answer is the
  // name length without those blanks, e.g. "Subject : x" gives 7, while "Subject x" gives 0
  // because a non-blank comes before any colon.
  size_t i = 0;
  while (i < line.size() && IsFieldNameChar(line[i])) ++i;
  // A line starting with a blank or a colon (i == 0) is not a field, and neither is a line that
  // holds only a name with nothing after it.
  if (i == 0 || i >= line.size()) return 0;
  // Some writers put blanks before the colon ("Subject : x"); accept them.
  size_t j = i;
  while (j < line.size() && (line[j] == ' ' || line[j] == '\t')) ++j;
  return j < line.size() && line[j] == ':' ? i : 0;
}

// Only one trailing CR is removed, so CR LF and bare LF lines compare the same.
std::string_view StripCr(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

}  // namespace

// Every line before the end of the header section must be a field or a continuation of one. The
// walk stops at the first blank line (HeaderEnd at that line, BodyStart after it), at the first
// line that is not a field (both offsets there, so the line stays in the body), or at the end of
// the text. For example, "A: 1\r\n\r\nbody" gives HeaderEnd 6, BodyStart 8 and Crlf true.
THeaderSplit SplitHeader(std::string_view message) {
  THeaderSplit split;
  size_t pos = 0;
  bool first = true;
  while (pos < message.size()) {
    size_t nl = message.find('\n', pos);
    size_t next = nl == std::string_view::npos ? message.size() : nl + 1;
    std::string_view line = StripCr(message.substr(pos, (nl == std::string_view::npos ? message.size() : nl) - pos));
    // The line-end style comes from the first line alone; a first line without any LF counts as
    // not CR LF.
    if (first) split.Crlf = nl != std::string_view::npos && nl > 0 && message[nl - 1] == '\r';
    // A line holding only CR also counts as blank, because StripCr removed it.
    if (line.empty()) {
      // The blank line that ends the header section.
      split.HeaderEnd = pos;
      split.BodyStart = next;
      return split;
    }
    bool continuation = line[0] == ' ' || line[0] == '\t';
    // A continuation line has no field to continue when it comes first, so text starting with " x"
    // gets HeaderEnd 0 and is all body.
    if ((continuation && first) || (!continuation && FieldNameLength(line) == 0)) {
      // Not a header line: the header section ends here, without a blank line.
      split.HeaderEnd = pos;
      split.BodyStart = pos;
      return split;
    }
    first = false;
    pos = next;
  }
  // No blank line and every line a header line: the whole text is header and the body is empty.
  split.HeaderEnd = message.size();
  split.BodyStart = message.size();
  return split;
}

// Only [0, HeaderEnd) is cut into lines; HeaderEnd sits just after a line end or at the end of the
// text, so no empty line is added at the end.
std::vector<std::string> HeaderLines(std::string_view message) {
  THeaderSplit split = SplitHeader(message);
  std::vector<std::string> lines;
  std::string_view head = message.substr(0, split.HeaderEnd);
  size_t pos = 0;
  while (pos < head.size()) {
    size_t nl = head.find('\n', pos);
    size_t end = nl == std::string_view::npos ? head.size() : nl;
    lines.emplace_back(StripCr(head.substr(pos, end - pos)));
    pos = end + 1;
  }
  return lines;
}

// Each line gets CR LF whatever the message used; there is no blank line at the end, and the
// result is empty when the message has no header section.
std::string HeaderBlockCrlf(std::string_view message) {
  std::string block;
  for (const std::string& line : HeaderLines(message)) {
    block += line;
    block += "\r\n";
  }
  return block;
}

// The block is split the same way as in HeaderLines, then each line is checked in order; the first
// bad line throws with its 1-based number, so no partly checked result comes back.
std::vector<std::string> ParseHeaderBlock(std::string_view block) {
  std::vector<std::string> lines;
  size_t pos = 0;
  while (pos < block.size()) {
    size_t nl = block.find('\n', pos);
    size_t end = nl == std::string_view::npos ? block.size() : nl;
    lines.emplace_back(StripCr(block.substr(pos, end - pos)));
    pos = end + 1;
  }
  // Trailing empty lines are the block's own end, not a line of it.
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    if (line.empty()) throw EMailStoreError("header block refused: empty line " + std::to_string(i + 1));
    if (line.find('\r') != std::string::npos || line.find('\0') != std::string::npos)
      throw EMailStoreError("header block refused: stray CR or NUL in line " + std::to_string(i + 1));
    bool continuation = line[0] == ' ' || line[0] == '\t';
    if (continuation && i == 0) throw EMailStoreError("header block refused: starts with a continuation line");
    if (!continuation && FieldNameLength(line) == 0)
      throw EMailStoreError("header block refused: line " + std::to_string(i + 1) + " is not a header field");
  }
  return lines;
}

// Each given line is written with the chosen line end, then always one blank line, then the old
// body from BodyStart; the old header section and its blank line are dropped. With no lines, the
// result starts with the blank line.
std::string ReplaceHeaderLines(std::string_view message, const std::vector<std::string>& lines) {
  THeaderSplit split = SplitHeader(message);
  bool crlf = split.Crlf;
  // There is no header section, so the line-end style comes from the message's first line.
  if (split.HeaderEnd == 0) {
    // No header section: follow the body's line ends.
    size_t nl = message.find('\n');
    crlf = nl != std::string_view::npos && nl > 0 && message[nl - 1] == '\r';
  }
  const char* eol = crlf ? "\r\n" : "\n";
  std::string out;
  out.reserve(message.size() + 256);
  for (const std::string& line : lines) {
    out += line;
    out += eol;
  }
  // This blank line separates the new header from the body and is written even when the body is
  // empty.
  out += eol;
  out.append(message.substr(split.BodyStart));
  return out;
}

// The value is the text after the colon with its continuation lines appended as they stand, then
// leading blanks trimmed (trailing blanks stay). For example, "Subject: a" followed by "\tb" gives
// "a\tb".
std::optional<std::string> FindField(const std::vector<std::string>& lines, std::string_view name) {
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t len = FieldNameLength(lines[i]);
    if (len == 0 || !ascii::EqualsNoCase(std::string_view(lines[i]).substr(0, len), name)) continue;
    // This finds the colon after the name, because a name cannot contain a colon.
    std::string value = lines[i].substr(lines[i].find(':') + 1);
    for (size_t j = i + 1; j < lines.size() && (lines[j][0] == ' ' || lines[j][0] == '\t'); ++j)
      value += lines[j];
    size_t start = value.find_first_not_of(" \t");
    return start == std::string::npos ? std::string() : value.substr(start);
  }
  return std::nullopt;
}

// Only the first matching field is replaced and later fields of the same name stay; the value is
// written as given, and a new field goes at the end.
void SetField(std::vector<std::string>& lines, std::string_view name, std::string_view value) {
  std::string field = std::string(name) + ": " + std::string(value);
  for (size_t i = 0; i < lines.size(); ++i) {
    size_t len = FieldNameLength(lines[i]);
    if (len == 0 || !ascii::EqualsNoCase(std::string_view(lines[i]).substr(0, len), name)) continue;
    size_t j = i + 1;
    while (j < lines.size() && (lines[j][0] == ' ' || lines[j][0] == '\t')) ++j;
    // The continuation lines i+1 to j-1 are erased before line i is overwritten, so index i still
    // points at the field.
    lines.erase(lines.begin() + static_cast<long>(i) + 1, lines.begin() + static_cast<long>(j));
    lines[i] = field;
    return;
  }
  lines.push_back(field);
}

// --- Maildir file names -------------------------------------------------------

TMaildirName ParseMaildirName(std::string_view fileName) {
  // The base is the text before the first colon; the flags count only when the info after it
  // starts with "2,". For example, "123.host:2,SRa" gives Base "123.host", Flags "RSa" and HasInfo
  // true. Other info leaves Flags empty and HasInfo false but is still cut from Base.
  TMaildirName name;
  size_t colon = fileName.find(':');
  if (colon == std::string_view::npos) {
    name.Base = fileName;
    return name;
  }
  name.Base = fileName.substr(0, colon);
  std::string_view info = fileName.substr(colon + 1);
  if (info.size() >= 2 && info.substr(0, 2) == "2,") {
    name.HasInfo = true;
    for (char c : info.substr(2))
      if (c >= 'A' && c <= 'Z' && name.Flags.find(c) == std::string::npos) name.Flags += c;
    std::sort(name.Flags.begin(), name.Flags.end());
    // Lower-case letters are Dovecot's keywords: keep them after the flags.
    for (char c : info.substr(2))
      if (c >= 'a' && c <= 'z' && name.Flags.find(c) == std::string::npos) name.Flags += c;
  }
  return name;
}

// The letters are ordered as in ParseMaildirName, upper case sorted and then lower case in given
// order, e.g. "x" with "SRSa" gives "x:2,RSa"; ":2," is written even when flags is empty.
std::string MakeMaildirName(std::string_view base, std::string_view flags) {
  std::string upper, lower;
  for (char c : flags) {
    if (c >= 'A' && c <= 'Z' && upper.find(c) == std::string::npos) upper += c;
    if (c >= 'a' && c <= 'z' && lower.find(c) == std::string::npos) lower += c;
  }
  std::sort(upper.begin(), upper.end());
  return std::string(base) + ":2," + upper + lower;
}

// The name joins seconds, microseconds, the process id, a per-process counter, a random value
// drawn once per process and the host name, e.g. "1700000000.M000042P123Q1R0a1b2c3d.host". The
// counter separates names made within the same microsecond by one process, and the random value
// differs between processes.
std::string NewUniqueBase() {
  // The counter is atomic, so concurrent callers each get their own Q number.
  static std::atomic<unsigned long> counter{0};
  static const unsigned random = std::random_device{}();
  timeval tv{};
  gettimeofday(&tv, nullptr);
  char host[256] = "localhost";
  gethostname(host, sizeof host - 1);
  // The last byte is forced to NUL because a truncated host name need not be terminated.
  host[sizeof host - 1] = '\0';
  std::string safeHost;
  for (const char* p = host; *p; ++p) {
    // The Maildir convention escapes "/" and ":" in the host part.
    if (*p == '/') safeHost += "\\057";
    else if (*p == ':') safeHost += "\\072";
    else safeHost += *p;
  }
  char buf[160];
  std::snprintf(buf, sizeof buf, "%lld.M%06ldP%dQ%luR%08x", static_cast<long long>(tv.tv_sec),
                static_cast<long>(tv.tv_usec), static_cast<int>(getpid()), ++counter, random);
  return std::string(buf) + "." + safeHost;
}

// --- Maildir++ folder names ---------------------------------------------------

std::string DirNameForFolder(std::string_view fullName) {
  // INBOX alone maps to "", the Maildir root; any other name gets "." before each level, and each
  // level is in modified UTF-7. For example, "Work.Café" gives ".Work.Caf&AOk-" and "inbox.x"
  // gives ".INBOX.x".
  if (ascii::EqualsNoCase(fullName, "INBOX")) return "";
  std::string dir;
  size_t pos = 0;
  for (;;) {
    size_t dot = fullName.find('.', pos);
    std::string_view level = fullName.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    // The first level "inbox" in any case is INBOX.
    if (pos == 0 && ascii::EqualsNoCase(level, "INBOX")) level = "INBOX";
    dir += ".";
    dir += EncodeMailboxName(level);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return dir;
}

std::string FolderNameForDir(std::string_view dirName) {
  // This reverses DirNameForFolder: the first character is dropped as the leading dot without
  // being checked, and a level that is not valid modified UTF-7 is kept as its raw text, e.g.
  // ".Work.Caf&AOk-" gives "Work.Café".
  if (dirName.empty()) return "INBOX";
  std::string name;
  std::string_view rest = dirName.substr(1);
  size_t pos = 0;
  for (;;) {
    size_t dot = rest.find('.', pos);
    std::string_view level = rest.substr(pos, dot == std::string_view::npos ? std::string_view::npos : dot - pos);
    std::optional<std::string> decoded = DecodeMailboxName(level);
    // The separator goes before every level except the first; pos > 0 covers an empty first level.
    if (!name.empty() || pos > 0) name += ".";
    name += decoded ? *decoded : std::string(level);
    if (dot == std::string_view::npos) break;
    pos = dot + 1;
  }
  return name;
}

}  // namespace platform::mailstore_detail

namespace platform {

namespace {
// This is the base64 alphabet of IMAP's modified UTF-7, with ',' in place of '/'.
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Any character outside the 64 gives -1, and this includes '=', since modified UTF-7 uses no
// padding.
int Base64Value(char c) {
  const char* p = std::find(kBase64, kBase64 + 64, c);
  return p == kBase64 + 64 ? -1 : static_cast<int>(p - kBase64);
}

// Next code point of UTF-8 text; U+FFFD for a broken sequence.
char32_t NextCodePoint(std::string_view s, size_t& i) {
  unsigned char c = static_cast<unsigned char>(s[i++]);
  if (c < 0x80) return c;
  // The lead byte gives the number of continuation bytes; a stray continuation byte (0x80 to 0xBF)
  // gives -1.
  int extra = c >= 0xF0 ? 3 : c >= 0xE0 ? 2 : c >= 0xC0 ? 1 : -1;
  if (extra < 0) return 0xFFFD;
  // The mask keeps the payload bits of the lead byte: 0x1F for two-byte sequences, 0x0F for three
  // and 0x07 for four.
  char32_t cp = c & (0x3F >> extra);
  for (int k = 0; k < extra; ++k) {
    // On a broken sequence, i stays at the offending byte, so the next call reads that byte as a
    // new start.
    if (i >= s.size() || (static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) return 0xFFFD;
    cp = (cp << 6) | (static_cast<unsigned char>(s[i++]) & 0x3F);
  }
  return cp > 0x10FFFF ? 0xFFFD : cp;
}

}  // namespace

// Printable ASCII passes through, with '&' written as "&-"; each run of other code points is
// written as UTF-16 units in base64 between '&' and '-'. Broken UTF-8 is encoded as U+FFFD.
std::string EncodeMailboxName(std::string_view utf8) {
  std::string out;
  std::vector<char16_t> pending;
  auto flush = [&] {
    if (pending.empty()) return;
    out += '&';
    unsigned bits = 0, buffer = 0;
    for (char16_t u : pending) {
      buffer = (buffer << 16) | u;
      bits += 16;
      while (bits >= 6) {
        bits -= 6;
        out += kBase64[(buffer >> bits) & 0x3F];
      }
    }
    // The 2 or 4 bits left over are padded with zeros into one last character, so one unit (16
    // bits) takes 3 characters.
    if (bits > 0) out += kBase64[(buffer << (6 - bits)) & 0x3F];
    out += '-';
    pending.clear();
  };
  size_t i = 0;
  while (i < utf8.size()) {
    char32_t cp = NextCodePoint(utf8, i);
    if (cp >= 0x20 && cp <= 0x7E) {
      // The pending run is closed before any literal character, so the literal text is not
      // swallowed into the base64.
      flush();
      if (cp == '&') out += "&-";
      else out += static_cast<char>(cp);
    } else if (cp >= 0x10000) {
      cp -= 0x10000;
      pending.push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
      pending.push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      pending.push_back(static_cast<char16_t>(cp));
    }
  }
  flush();
  return out;
}

// The answer is std::nullopt unless the text is canonical: it must have printable bytes only, no
// unterminated '&', only alphabet characters inside a run, no empty run, no lone surrogate and no
// printable ASCII inside a run. The result is UTF-8.
std::optional<std::string> DecodeMailboxName(std::string_view mutf7) {
  std::string out;
  size_t i = 0;
  while (i < mutf7.size()) {
    char c = mutf7[i];
    if (c < 0x20 || c > 0x7E) return std::nullopt;
    if (c != '&') {
      out += c;
      ++i;
      continue;
    }
    size_t end = mutf7.find('-', i + 1);
    if (end == std::string_view::npos) return std::nullopt;
    // "&-" stands for a literal '&'.
    if (end == i + 1) {
      out += '&';
      i = end + 1;
      continue;
    }
    unsigned bits = 0, buffer = 0;
    std::vector<char16_t> units;
    for (size_t k = i + 1; k < end; ++k) {
      int v = Base64Value(mutf7[k]);
      if (v < 0) return std::nullopt;
      buffer = (buffer << 6) | static_cast<unsigned>(v);
      bits += 6;
      if (bits >= 16) {
        bits -= 16;
        // Each 16 bits make one UTF-16 unit; fewer than 16 bits left at the '-' are dropped.
        units.push_back(static_cast<char16_t>((buffer >> bits) & 0xFFFF));
      }
    }
    // A run of one or two base64 characters makes no unit and is refused.
    if (units.empty()) return std::nullopt;
    for (size_t k = 0; k < units.size(); ++k) {
      char32_t u = units[k];
      if (u >= 0xD800 && u < 0xDC00) {
        if (k + 1 >= units.size() || units[k + 1] < 0xDC00 || units[k + 1] > 0xDFFF) return std::nullopt;
        // For example, D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        u = 0x10000 + ((u - 0xD800) << 10) + (units[k + 1] - 0xDC00);
        ++k;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        return std::nullopt;
      }
      // Printable ASCII must not be base64-encoded.
      if (u >= 0x20 && u <= 0x7E) return std::nullopt;
      AppendUtf8(out, u);
    }
    i = end + 1;
  }
  return out;
}

}  // namespace platform
