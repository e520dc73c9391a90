// REGEDIT files: parsing into memory, applying in one batch per hive, and the notation of one value.
#include "RegFile.h"

#include <cstdio>

namespace platform {

namespace {

// Must equal the first non-blank line exactly. Only a trailing CR is removed before the
// comparison, so leading or trailing blanks on the header line make the file rfNotRegistryScript.
const char* kHeader = "Windows Registry Editor Version 5.00";
const char* kHeader4 = "REGEDIT4";

// Uppercases ASCII letters only. Root names are compared in this form, so "hkcu" and "HKCU" match.
std::string Upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimLeft(std::string_view text) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view TrimRight(std::string_view text) {
  while (!text.empty() && IsBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Any character that is not a hexadecimal digit gives -1, and every caller treats that as a parse
// failure.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// 1 to 8 hexadecimal digits and nothing else.
bool ParseHex32(std::string_view text, uint32_t& value) {
  // More than 8 digits could overflow 32 bits, so they are refused. Leading zeros count toward the
  // 8, so "000000001" fails.
  if (text.empty() || text.size() > 8) return false;
  uint32_t result = 0;
  for (char c : text) {
    int digit = HexDigit(c);
    if (digit < 0) return false;
    // Each digit shifts in 4 bits: "1f" gives 1, then 1 << 4 | 15 = 31.
    result = result << 4 | static_cast<uint32_t>(digit);
  }
  value = result;
  return true;
}

// A quoted, backslash-escaped string starting at text[pos] == '"'; pos ends
// after the closing quote.
bool ParseQuoted(std::string_view text, size_t& pos, std::string& out) {
  if (pos >= text.size() || text[pos] != '"') return false;
  out.clear();
  for (++pos; pos < text.size(); ++pos) {
    char c = text[pos];
    // A backslash escapes whatever follows it, not only \" and \\. A backslash as the last
    // character is kept as text, and the loop then ends without finding a closing quote.
    if (c == '\\' && pos + 1 < text.size()) {
      out += text[++pos];
    } else if (c == '"') {
      ++pos;
      return true;
    } else {
      out += c;
    }
  }
  // No closing quote was found, and pos is left at text.size().
  return false;
}

// "01,02,ff": two hexadecimal digits per byte, blanks ignored, a comma at
// the very end allowed; "" is no bytes.
bool ParseHexList(std::string_view text, std::vector<uint8_t>& out) {
  // Blanks are removed first, so "01, 02" reads as "01,02". Blanks inside a byte are also joined,
  // so "0 1" reads as "01".
  std::string cleaned;
  for (char c : text)
    if (!IsBlank(c)) cleaned += c;
  out.clear();
  size_t pos = 0;
  while (pos < cleaned.size()) {
    size_t comma = cleaned.find(',', pos);
    size_t end = comma == std::string::npos ? cleaned.size() : comma;
    // Each piece must be exactly two digits, so "1,02" fails on "1" and ",," fails on its empty
    // piece. A trailing comma moves pos to the end, which ends the loop with success.
    if (end - pos != 2) return false;
    int hi = HexDigit(cleaned[pos]), lo = HexDigit(cleaned[pos + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<uint8_t>(hi * 16 + lo));
    if (comma == std::string::npos) break;
    pos = comma + 1;
  }
  return true;
}

// Empty text gives no lines, and a final "\n" adds no empty last line. Only a CR directly before
// the line end is dropped.
std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return lines;
}

// The data of a value line (after "="): fills type and bytes, or the value's
// deletion. False when it cannot be read.
bool ParseData(std::string_view data, TRegFileChange& change) {
  // The caller has already trimmed blanks, so "-" must be the whole data.
  if (data == "-") {
    change.Op = TRegFileOp::rfDeleteValue;
    return true;
  }
  change.Op = TRegFileOp::rfSetValue;
  if (!data.empty() && data[0] == '"') {
    std::string value;
    size_t at = 0;
    // at != data.size() refuses anything after the closing quote, such as "\"b\" x".
    if (!ParseQuoted(data, at, value) || at != data.size()) return false;
    change.Type = REG_SZ;
    change.Data = Utf8ToUtf16Le(value, true);
    return true;
  }
  if (data.substr(0, 6) == "dword:") {
    uint32_t n = 0;
    if (!ParseHex32(data.substr(6), n)) return false;
    change.Type = REG_DWORD;
    // Little-endian order: dword:0000000A becomes {10, 0, 0, 0}.
    change.Data = {static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                   static_cast<uint8_t>(n >> 24)};
    return true;
  }
  // Only the first colon is looked for. "hex:" leaves kind empty, giving REG_BINARY; "hex(7):"
  // gives kind "(7)" and type 7. "()" is too short, and "(-1)" fails ParseHex32.
  if (data.substr(0, 3) == "hex") {
    size_t colon = data.find(':');
    if (colon == std::string_view::npos) return false;
    std::string_view kind = data.substr(3, colon - 3);
    change.Type = REG_BINARY;
    if (!kind.empty()) {
      if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')') return false;
      if (!ParseHex32(kind.substr(1, kind.size() - 2), change.Type)) return false;
    }
    // An empty list after the colon, as in "hex(b):", gives no bytes and still succeeds.
    return ParseHexList(data.substr(colon + 1), change.Data);
  }
  return false;
}

std::string Escape(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// "hex(n):" data with lines wrapped the way regedit does (",\" at the end).
std::string HexData(const std::string& prefix, const std::vector<uint8_t>& data) {
  // column counts the characters on the current output line. A byte piece is 3 characters ("ab,")
  // or 2 for the last byte. Before a piece would take the line past 78, the code writes a
  // backslash, a newline and a two-space indent. Example with prefix "\"Blob\"=hex:" (11
  // characters): 22 pieces bring the column to 77, so the 23rd piece starts a new line.
  static const char* digits = "0123456789abcdef";
  std::string out = prefix;
  size_t column = prefix.size();
  for (size_t i = 0; i < data.size(); ++i) {
    std::string byte{digits[data[i] >> 4], digits[data[i] & 15]};
    if (i + 1 < data.size()) byte += ',';
    // i > 0 keeps the first byte on the prefix's line, even when the prefix alone is long.
    if (column + byte.size() > 78 && i > 0) {
      out += "\\\n  ";
      column = 2;
    }
    out += byte;
    column += byte.size();
  }
  return out;
}

}  // namespace

// With no backslash, the whole text is the root and the path is empty. A doubled or leading
// backslash in the path is kept as it is.
std::optional<TRegKeyName> ParseRegKeyName(std::string_view text) {
  size_t slash = text.find('\\');
  std::string root = Upper(text.substr(0, slash));
  std::string path(slash == std::string_view::npos ? std::string_view() : text.substr(slash + 1));
  while (!path.empty() && path.back() == '\\') path.pop_back();
  if (root == "HKCU" || root == "HKEY_CURRENT_USER") return TRegKeyName{HKEY_CURRENT_USER, path};
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") return TRegKeyName{HKEY_LOCAL_MACHINE, path};
  if (root == "HKCR" || root == "HKEY_CLASSES_ROOT") return TRegKeyName{HKEY_CLASSES_ROOT, path};
  return std::nullopt;
}

// Falls back to "?" for a root other than the three handled.
const char* LongRootName(TRootKey root) {
  switch (root) {
    case HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
    case HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
  }
  return "?";
}

// (HKEY_CURRENT_USER, "Software\\X") gives "HKEY_CURRENT_USER\\Software\\X".
std::string FullKeyName(TRootKey root, std::string_view path) {
  std::string name = LongRootName(root);
  if (!path.empty()) name += "\\" + std::string(path);
  return name;
}

// Conversion starts after the two mark bytes FF FE. UTF-16 text without the mark is returned byte
// for byte.
std::string DecodeRegFileText(std::string_view raw) {
  if (raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 0xFF && static_cast<uint8_t>(raw[1]) == 0xFE)
    return Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(raw.data()) + 2, raw.size() - 2, false);
  if (raw.substr(0, 3) == "\xEF\xBB\xBF") return std::string(raw.substr(3));
  return std::string(raw);
}

TRegFileParse ParseRegFile(std::string_view text) {
  TRegFileParse result;
  std::vector<std::string_view> lines = SplitLines(text);
  size_t first = 0;
  while (first < lines.size() && TrimLeft(lines[first]).empty()) ++first;
  if (first >= lines.size() || (lines[first] != kHeader && lines[first] != kHeader4)) {
    result.Status = TRegFileStatus::rfNotRegistryScript;
    return result;
  }
  // Records the 1-based line and empties Changes, so a failed parse never returns part of a file.
  // The lambda returns a copy of result.
  const auto bad = [&](size_t index) {
    result.Status = TRegFileStatus::rfInvalidLine;
    result.Line = static_cast<int>(index + 1);
    result.Changes.clear();
    return result;
  };

  bool haveKey = false;
  TRegKeyName key;
  for (size_t i = first + 1; i < lines.size(); ++i) {
    // Taken before continuation lines advance i, so an error in continued hex data reports the
    // line where the value starts.
    size_t lineIndex = i;
    std::string_view body = TrimLeft(lines[i]);
    if (body.empty() || body[0] == ';') continue;

    if (body[0] == '[') {
      // The last ']' closes the name, and anything after it is ignored. An empty name, as in "[-]"
      // or "[]", passes this check and is then refused by ParseRegKeyName.
      size_t close = body.rfind(']');
      bool remove = body.size() > 1 && body[1] == '-';
      size_t from = remove ? 2 : 1;
      if (close == std::string_view::npos || close < from) return bad(lineIndex);
      auto name = ParseRegKeyName(body.substr(from, close - from));
      if (!name) return bad(lineIndex);
      TRegFileChange change;
      change.Op = remove ? TRegFileOp::rfDeleteKey : TRegFileOp::rfCreateKey;
      change.Root = name->Root;
      change.Path = name->Path;
      change.Line = static_cast<int>(lineIndex + 1);
      result.Changes.push_back(std::move(change));
      // After a deletion, haveKey is false, so a value line that follows "[-...]" is refused until
      // the next key is created.
      haveKey = !remove;
      key = *name;
      continue;
    }

    if (!haveKey) return bad(lineIndex);
    TRegFileChange change;
    change.Root = key.Root;
    change.Path = key.Path;
    change.Line = static_cast<int>(lineIndex + 1);
    size_t pos = 0;
    // "@" is the default value and leaves Name empty. Otherwise ParseQuoted moves pos past the
    // quoted name.
    if (body[0] == '@') {
      pos = 1;
    } else if (!ParseQuoted(body, pos, change.Name)) {
      return bad(lineIndex);
    }
    // Blanks are allowed on either side of '=', as in "  \"N\" = dword:0000000A ".
    std::string_view rest = TrimLeft(body.substr(pos));
    if (rest.empty() || rest[0] != '=') return bad(lineIndex);
    // Trimming both ends lets the continuation test see a backslash even when it is followed by
    // blanks.
    std::string data(TrimRight(TrimLeft(rest.substr(1))));
    // Hexadecimal data goes on over the following lines while a line ends in
    // a backslash.
    if (data.compare(0, 3, "hex") == 0) {
      while (!data.empty() && data.back() == '\\' && i + 1 < lines.size()) {
        data.pop_back();
        data += TrimRight(TrimLeft(lines[++i]));
      }
    }
    if (!ParseData(data, change)) return bad(lineIndex);
    result.Changes.push_back(std::move(change));
  }
  return result;
}

long ApplyRegFile(const std::vector<TRegFileChange>& changes) {
  bool user = false, machine = false;
  // Any root other than HKEY_CURRENT_USER is counted as the machine hive. HKEY_CLASSES_ROOT
  // changes therefore go into the HKEY_LOCAL_MACHINE batch.
  for (const auto& change : changes) (change.Root == HKEY_CURRENT_USER ? user : machine) = true;
  // Always the user's hive first, so that two imports never wait on each
  // other in opposite order.
  TRegBatch userBatch, machineBatch;
  if (user) {
    long err = userBatch.Begin(HKEY_CURRENT_USER);
    if (err != ERROR_SUCCESS) return err;
  }
  if (machine) {
    long err = machineBatch.Begin(HKEY_LOCAL_MACHINE);
    // Returning here leaves userBatch begun but uncommitted; its destructor rolls it back.
    if (err != ERROR_SUCCESS) return err;
  }
  TRegKey current;
  // Points into changes, which stays alive for the whole call.
  const TRegFileChange* opened = nullptr;  // the change that opened `current`
  for (const auto& change : changes) {
    long err = ERROR_SUCCESS;
    switch (change.Op) {
      case TRegFileOp::rfDeleteKey:
        // The handle is dropped before the tree is deleted, so no later value is written through a
        // handle to the deleted key. The check before each value reopens a key when needed.
        current.Close();
        opened = nullptr;
        err = RegDeleteTree(change.Root, change.Path);
        if (err == ERROR_FILE_NOT_FOUND) err = ERROR_SUCCESS;
        break;
      case TRegFileOp::rfCreateKey:
        err = TRegKey::Create(change.Root, change.Path, KEY_ALL_ACCESS, current);
        opened = &change;
        break;
      case TRegFileOp::rfSetValue:
      case TRegFileOp::rfDeleteValue:
        // Opens the value's own key when no handle is open or the handle belongs to another key.
        // This happens, for example, when a list does not start with rfCreateKey.
        if (!current.IsOpen() || !opened || opened->Root != change.Root || opened->Path != change.Path) {
          err = TRegKey::Create(change.Root, change.Path, KEY_ALL_ACCESS, current);
          opened = &change;
        }
        if (err != ERROR_SUCCESS) break;
        if (change.Op == TRegFileOp::rfSetValue) {
          err = current.SetValue(change.Name, change.Type, change.Data.data(), change.Data.size());
        } else {
          err = current.DeleteValue(change.Name);
          if (err == ERROR_FILE_NOT_FOUND) err = ERROR_SUCCESS;
        }
        break;
    }
    // Both batches go out of scope uncommitted here, and each destructor rolls its batch back.
    if (err != ERROR_SUCCESS) return err;  // the batches roll back
  }
  // The key handle is released before the commits.
  current.Close();
  if (user) {
    // If this commit fails, machineBatch is still open and is rolled back by its destructor.
    long err = userBatch.Commit();
    if (err != ERROR_SUCCESS) return err;
  }
  if (machine) return machineBatch.Commit();
  return ERROR_SUCCESS;
}

std::string FormatRegValue(std::string_view name, uint32_t type, const std::vector<uint8_t>& data) {
  std::string head = name.empty() ? "@=" : "\"" + Escape(name) + "\"=";
  // UTF-16 needs whole 2-byte units, so odd or empty data goes out as hex(1): instead of text.
  if (type == REG_SZ && data.size() >= 2 && data.size() % 2 == 0) {
    // As text only when the text gives the same bytes back: a null at the
    // end and none before it, no line break, nothing that is no UTF-16.
    std::string text = Utf16LeToUtf8(data.data(), data.size(), true);
    // The three-argument string is needed so that the null is part of the search set. Data whose
    // text does not re-encode to the same bytes, such as a lone surrogate, falls through to
    // hex(1):.
    if (text.find_first_of(std::string("\r\n\0", 3)) == std::string::npos && Utf8ToUtf16Le(text, true) == data)
      return head + "\"" + Escape(text) + "\"";
  }
  if (type == REG_DWORD && data.size() == 4) {
    // data[3] is cast before the shift, because a promoted int shifted left by 24 could overflow
    // its sign bit.
    uint32_t n = data[0] | data[1] << 8 | data[2] << 16 | static_cast<uint32_t>(data[3]) << 24;
    char buffer[16];
    // Always 8 lowercase digits: 10 gives "0000000a".
    std::snprintf(buffer, sizeof buffer, "%08x", n);
    return head + "dword:" + buffer;
  }
  if (type == REG_BINARY) return HexData(head + "hex:", data);
  char kind[16];
  // The type is written in lowercase hexadecimal without leading zeros: 11 gives "hex(b):" and
  // REG_SZ gives "hex(1):".
  std::snprintf(kind, sizeof kind, "hex(%x):", type);
  return HexData(head + kind, data);
}

}  // namespace platform
