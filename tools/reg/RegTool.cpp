// mailvane-reg: query, change, export and import keys of the registry stand-in, like Windows' reg.
//
// Privileges: none of its own. It reads and writes the hive files with the
// caller's rights, so changing HKEY_LOCAL_MACHINE (and HKEY_CLASSES_ROOT,
// which lives there) needs root unless MAILVANE_REGISTRY_DIR points
// elsewhere.
//
//   mailvane-reg query KEY [/v NAME | /ve] [/s]
//   mailvane-reg add KEY [/v NAME | /ve] [/t TYPE] [/d DATA] [/f]
//   mailvane-reg delete KEY [/v NAME | /ve | /va] [/f]
//   mailvane-reg export KEY FILE [/y]
//   mailvane-reg import FILE
//
// Exit code 0 on success, 1 on failure (with a line "ERROR: ..." on stderr).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "Registry.h"

using namespace platform;

namespace {

const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.";
const char* kSuccess = "The operation completed successfully.";
const char* kHeader = "Windows Registry Editor Version 5.00";

struct TToolError {
  std::string Message;
};

[[noreturn]] void Fail(const std::string& message) { throw TToolError{message}; }

[[noreturn]] void InvalidSyntax() {
  Fail("ERROR: Invalid syntax.\nType \"mailvane-reg /?\" for usage.");
}

[[noreturn]] void FailCode(long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_KEY_DELETED: Fail(kNotFound);
    case ERROR_ACCESS_DENIED: Fail("ERROR: Access is denied.");
    default: Fail("ERROR: The registry operation failed (error " + std::to_string(code) + ").");
  }
}

void Check(long code) {
  if (code != ERROR_SUCCESS) FailCode(code);
}

std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

struct TKeyName {
  TRootKey Root;
  std::string Path;
};

const char* LongRootName(TRootKey root) {
  switch (root) {
    case HKEY_CURRENT_USER: return "HKEY_CURRENT_USER";
    case HKEY_LOCAL_MACHINE: return "HKEY_LOCAL_MACHINE";
    case HKEY_CLASSES_ROOT: return "HKEY_CLASSES_ROOT";
  }
  return "?";
}

std::string FullName(TRootKey root, const std::string& path) {
  return path.empty() ? LongRootName(root) : std::string(LongRootName(root)) + "\\" + path;
}

// "HKCU\Software\X" or "HKEY_CURRENT_USER\Software\X".
std::optional<TKeyName> ParseKeyName(const std::string& text) {
  size_t slash = text.find('\\');
  std::string root = Upper(text.substr(0, slash));
  std::string path = slash == std::string::npos ? std::string() : text.substr(slash + 1);
  while (!path.empty() && path.back() == '\\') path.pop_back();
  if (root == "HKCU" || root == "HKEY_CURRENT_USER") return TKeyName{HKEY_CURRENT_USER, path};
  if (root == "HKLM" || root == "HKEY_LOCAL_MACHINE") return TKeyName{HKEY_LOCAL_MACHINE, path};
  if (root == "HKCR" || root == "HKEY_CLASSES_ROOT") return TKeyName{HKEY_CLASSES_ROOT, path};
  return std::nullopt;
}

TKeyName KeyArgument(const std::string& text) {
  auto key = ParseKeyName(text);
  if (!key) Fail("ERROR: Invalid key name.\nType \"mailvane-reg /?\" for usage.");
  return *key;
}

const char* TypeName(uint32_t type) {
  switch (type) {
    case REG_NONE: return "REG_NONE";
    case REG_SZ: return "REG_SZ";
    case REG_EXPAND_SZ: return "REG_EXPAND_SZ";
    case REG_BINARY: return "REG_BINARY";
    case REG_DWORD: return "REG_DWORD";
  }
  return "REG_UNKNOWN";
}

std::string Hex(const std::vector<uint8_t>& data, const char* separator, bool upper) {
  static const char* lower = "0123456789abcdef";
  static const char* capital = "0123456789ABCDEF";
  const char* digits = upper ? capital : lower;
  std::string out;
  for (size_t i = 0; i < data.size(); ++i) {
    if (i > 0) out += separator;
    out += digits[data[i] >> 4];
    out += digits[data[i] & 15];
  }
  return out;
}

uint32_t Dword(const std::vector<uint8_t>& data) {
  uint32_t n = 0;
  for (size_t i = 0; i < 4 && i < data.size(); ++i) n |= static_cast<uint32_t>(data[i]) << (8 * i);
  return n;
}

// Options after the key: /v NAME, /ve, /va, /t TYPE, /d DATA, /s, /f, /y.
struct TSwitches {
  std::optional<std::string> ValueName;
  bool AllValues = false;
  std::optional<std::string> Type;
  std::optional<std::string> Data;
  bool Recurse = false;
  bool Force = false;
};

TSwitches ParseSwitches(const std::vector<std::string>& args, size_t from, const std::string& allowed) {
  TSwitches s;
  const auto allow = [&](const std::string& name) {
    if (allowed.find(" " + name + " ") == std::string::npos) InvalidSyntax();
  };
  for (size_t i = from; i < args.size(); ++i) {
    std::string sw = Upper(args[i]);
    if (sw.size() < 2 || (sw[0] != '/' && sw[0] != '-')) InvalidSyntax();
    sw = sw.substr(1);
    allow(sw);
    const auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) InvalidSyntax();
      return args[++i];
    };
    if (sw == "V") {
      if (s.ValueName) InvalidSyntax();
      s.ValueName = next();
    } else if (sw == "VE") {
      if (s.ValueName) InvalidSyntax();
      s.ValueName = "";
    } else if (sw == "VA") {
      s.AllValues = true;
    } else if (sw == "T") {
      s.Type = Upper(next());
    } else if (sw == "D") {
      s.Data = next();
    } else if (sw == "S") {
      s.Recurse = true;
    } else if (sw == "F" || sw == "Y") {
      s.Force = true;
    }
  }
  if (s.AllValues && s.ValueName) InvalidSyntax();
  return s;
}

// Asks on the terminal; true for an answer starting with y.
bool Confirm(const std::string& question) {
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  if (!std::getline(std::cin, answer)) return false;
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// ---------------------------------------------------------------------------
// query

void PrintValue(const TRegKey& key, const std::string& name) {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  Check(key.QueryValue(name, &type, &data));
  std::string shown;
  if (type == REG_SZ || type == REG_EXPAND_SZ) {
    shown = Utf16LeToUtf8(data.data(), data.size(), true);
  } else if (type == REG_DWORD && data.size() == 4) {
    std::ostringstream out;
    out << "0x" << std::hex << Dword(data);
    shown = out.str();
  } else {
    shown = Hex(data, "", true);
  }
  std::cout << "    " << (name.empty() ? "(Default)" : name) << "    " << TypeName(type) << "    " << shown << "\n";
}

void QueryKey(TRootKey root, const TRegKey& key, bool recurse) {
  std::cout << "\n" << FullName(root, key.Path()) << "\n";
  std::vector<std::string> names;
  Check(key.EnumValueNames(names));
  for (const auto& name : names) PrintValue(key, name);
  std::vector<std::string> subkeys;
  Check(key.EnumSubKeyNames(subkeys));
  if (!recurse) {
    if (!subkeys.empty()) std::cout << "\n";
    for (const auto& sub : subkeys) std::cout << FullName(root, key.Path() + (key.Path().empty() ? "" : "\\") + sub) << "\n";
    return;
  }
  for (const auto& sub : subkeys) {
    TRegKey child;
    Check(key.OpenSubKey(sub, KEY_READ, child));
    QueryKey(root, child, true);
  }
}

int Query(const std::vector<std::string>& args) {
  if (args.size() < 2) InvalidSyntax();
  TKeyName name = KeyArgument(args[1]);
  TSwitches s = ParseSwitches(args, 2, " V VE S ");
  TRegKey key;
  Check(TRegKey::Open(name.Root, name.Path, KEY_READ, key));
  if (s.ValueName) {
    std::cout << "\n" << FullName(name.Root, key.Path()) << "\n";
    PrintValue(key, *s.ValueName);
    std::cout << "\n";
    return 0;
  }
  QueryKey(name.Root, key, s.Recurse);
  std::cout << "\n";
  return 0;
}

// ---------------------------------------------------------------------------
// add

bool ParseHexBytes(const std::string& text, std::vector<uint8_t>& out) {
  std::vector<uint8_t> bytes;
  const auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (text.size() % 2 != 0) return false;
  for (size_t i = 0; i < text.size(); i += 2) {
    int hi = digit(text[i]), lo = digit(text[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back(static_cast<uint8_t>(hi * 16 + lo));
  }
  out = std::move(bytes);
  return true;
}

bool ParseDword(const std::string& text, uint32_t& number) {
  if (text.empty()) return false;
  char* end = nullptr;
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  if (text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  if (*end != '\0' || errno == ERANGE || value > 0xFFFFFFFFull) return false;
  number = static_cast<uint32_t>(value);
  return true;
}

int Add(const std::vector<std::string>& args) {
  if (args.size() < 2) InvalidSyntax();
  TKeyName name = KeyArgument(args[1]);
  TSwitches s = ParseSwitches(args, 2, " V VE T D F ");
  std::string type = s.Type.value_or("REG_SZ");
  std::string text = s.Data.value_or("");
  std::vector<uint8_t> data;
  uint32_t regType;
  if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
    regType = type == "REG_SZ" ? REG_SZ : REG_EXPAND_SZ;
    data = Utf8ToUtf16Le(text, true);
  } else if (type == "REG_DWORD") {
    regType = REG_DWORD;
    uint32_t number = 0;
    if (!ParseDword(s.Data.value_or("0"), number)) Fail("ERROR: Invalid value for REG_DWORD: " + text);
    data = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number >> 16),
            static_cast<uint8_t>(number >> 24)};
  } else if (type == "REG_BINARY") {
    regType = REG_BINARY;
    if (!ParseHexBytes(text, data)) Fail("ERROR: Invalid value for REG_BINARY: " + text);
  } else {
    Fail("ERROR: Invalid type " + type + ".\nType \"mailvane-reg /?\" for usage.");
  }
  if (!s.ValueName && s.Data) s.ValueName = "";  // data without a name sets the default value

  TRegKey key;
  Check(TRegKey::Create(name.Root, name.Path, KEY_ALL_ACCESS, key));
  if (s.ValueName) {
    if (!s.Force && key.QueryValue(*s.ValueName, nullptr, nullptr) == ERROR_SUCCESS &&
        !Confirm("Value " + (s.ValueName->empty() ? std::string("(Default)") : *s.ValueName) + " exists, overwrite")) {
      std::cout << "The operation was cancelled.\n";
      return 0;
    }
    Check(key.SetValue(*s.ValueName, regType, data.data(), data.size()));
  }
  std::cout << kSuccess << "\n";
  return 0;
}

// ---------------------------------------------------------------------------
// delete

int Delete(const std::vector<std::string>& args) {
  if (args.size() < 2) InvalidSyntax();
  TKeyName name = KeyArgument(args[1]);
  TSwitches s = ParseSwitches(args, 2, " V VE VA F ");
  TRegKey key;
  Check(TRegKey::Open(name.Root, name.Path, KEY_ALL_ACCESS, key));
  if (s.ValueName) {
    Check(key.QueryValue(*s.ValueName, nullptr, nullptr));
    if (!s.Force && !Confirm("Delete the registry value " + (s.ValueName->empty() ? "(Default)" : *s.ValueName))) {
      std::cout << "The operation was cancelled.\n";
      return 0;
    }
    Check(key.DeleteValue(*s.ValueName));
  } else if (s.AllValues) {
    if (!s.Force && !Confirm("Delete all values under the registry key " + FullName(name.Root, key.Path()))) {
      std::cout << "The operation was cancelled.\n";
      return 0;
    }
    std::vector<std::string> names;
    Check(key.EnumValueNames(names));
    for (const auto& value : names) Check(key.DeleteValue(value));
  } else {
    if (name.Path.empty()) Fail("ERROR: Invalid key name.\nType \"mailvane-reg /?\" for usage.");
    if (!s.Force && !Confirm("Permanently delete the registry key " + FullName(name.Root, key.Path()))) {
      std::cout << "The operation was cancelled.\n";
      return 0;
    }
    key.Close();
    Check(RegDeleteTree(name.Root, name.Path));
  }
  std::cout << kSuccess << "\n";
  return 0;
}

// ---------------------------------------------------------------------------
// export

std::string Escape(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

// "hex(n):" data with lines wrapped the way regedit does (",\" at the end).
std::string HexData(const std::string& prefix, const std::vector<uint8_t>& data) {
  std::string out = prefix;
  size_t column = prefix.size();
  for (size_t i = 0; i < data.size(); ++i) {
    std::string byte = Hex({data[i]}, "", false);
    if (i + 1 < data.size()) byte += ',';
    if (column + byte.size() > 78 && i > 0) {
      out += "\\\n  ";
      column = 2;
    }
    out += byte;
    column += byte.size();
  }
  return out;
}

void ExportKey(std::ostream& out, TRootKey root, const TRegKey& key) {
  out << "[" << FullName(root, key.Path()) << "]\n";
  std::vector<std::string> names;
  Check(key.EnumValueNames(names));
  for (const auto& name : names) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    Check(key.QueryValue(name, &type, &data));
    std::string head = name.empty() ? "@=" : "\"" + Escape(name) + "\"=";
    std::string text = type == REG_SZ ? Utf16LeToUtf8(data.data(), data.size(), false) : std::string();
    bool plainText = type == REG_SZ && data.size() >= 2 && data[data.size() - 1] == 0 && data[data.size() - 2] == 0 &&
                     text.find_first_of(std::string("\r\n\0", 3)) == text.size() - 1;
    if (type == REG_SZ && data.empty()) {
      out << head << "\"\"\n";
    } else if (plainText) {
      text.pop_back();  // the terminating null
      out << head << "\"" << Escape(text) << "\"\n";
    } else if (type == REG_DWORD && data.size() == 4) {
      char buffer[16];
      std::snprintf(buffer, sizeof buffer, "%08x", Dword(data));
      out << head << "dword:" << buffer << "\n";
    } else if (type == REG_BINARY) {
      out << HexData(head + "hex:", data) << "\n";
    } else {
      out << HexData(head + "hex(" + std::to_string(type) + "):", data) << "\n";
    }
  }
  out << "\n";
  std::vector<std::string> subkeys;
  Check(key.EnumSubKeyNames(subkeys));
  for (const auto& sub : subkeys) {
    TRegKey child;
    Check(key.OpenSubKey(sub, KEY_READ, child));
    ExportKey(out, root, child);
  }
}

int Export(const std::vector<std::string>& args) {
  if (args.size() < 3) InvalidSyntax();
  TKeyName name = KeyArgument(args[1]);
  TSwitches s = ParseSwitches(args, 3, " Y ");
  TRegKey key;
  Check(TRegKey::Open(name.Root, name.Path, KEY_READ, key));
  std::ostringstream text;
  text << kHeader << "\n\n";
  ExportKey(text, name.Root, key);
  if (!s.Force && std::ifstream(args[2]).good() && !Confirm("File " + args[2] + " already exists. Overwrite it")) {
    std::cout << "The operation was cancelled.\n";
    return 0;
  }
  std::ofstream file(args[2], std::ios::binary | std::ios::trunc);
  file << text.str();
  file.close();
  if (!file) Fail("ERROR: Cannot write the file " + args[2] + ".");
  std::cout << kSuccess << "\n";
  return 0;
}

// ---------------------------------------------------------------------------
// import

// The file's text as UTF-8: UTF-16LE with its byte-order mark is converted,
// a UTF-8 byte-order mark dropped.
std::string ReadImportFile(const std::string& fileName) {
  std::ifstream file(fileName, std::ios::binary);
  if (!file) Fail("ERROR: Error opening the file " + fileName + ". There may be a disk or file system error.");
  std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  if (raw.size() >= 2 && static_cast<uint8_t>(raw[0]) == 0xFF && static_cast<uint8_t>(raw[1]) == 0xFE)
    return Utf16LeToUtf8(reinterpret_cast<const uint8_t*>(raw.data()) + 2, raw.size() - 2, false);
  if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) return raw.substr(3);
  return raw;
}

// Reads a quoted, backslash-escaped string starting at text[pos] == '"'.
bool ParseQuoted(const std::string& text, size_t& pos, std::string& out) {
  if (pos >= text.size() || text[pos] != '"') return false;
  out.clear();
  for (++pos; pos < text.size(); ++pos) {
    char c = text[pos];
    if (c == '\\' && pos + 1 < text.size()) {
      out += text[++pos];
    } else if (c == '"') {
      ++pos;
      return true;
    } else {
      out += c;
    }
  }
  return false;
}

bool ParseHexList(const std::string& text, std::vector<uint8_t>& out) {
  out.clear();
  std::string cleaned;
  for (char c : text)
    if (c != ' ' && c != '\t') cleaned += c;
  if (cleaned.empty()) return true;
  std::stringstream in(cleaned);
  std::string item;
  while (std::getline(in, item, ',')) {
    std::vector<uint8_t> byte;
    if (item.size() != 2 || !ParseHexBytes(item, byte)) return false;
    out.push_back(byte[0]);
  }
  return true;
}

int Import(const std::vector<std::string>& args) {
  if (args.size() != 2) InvalidSyntax();
  std::string text = ReadImportFile(args[1]);
  // Logical lines: CR LF or LF endings; a trailing backslash continues a line.
  std::vector<std::pair<int, std::string>> lines;
  {
    std::istringstream in(text);
    std::string line;
    int number = 0;
    std::string pending;
    int pendingStart = 0;
    while (std::getline(in, line)) {
      ++number;
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (pending.empty()) pendingStart = number;
      size_t start = pending.empty() ? 0 : line.find_first_not_of(" \t");
      pending += start == std::string::npos ? std::string() : line.substr(start);
      if (!pending.empty() && pending.back() == '\\' && pending.find("=hex") != std::string::npos) {
        pending.pop_back();
        continue;
      }
      lines.emplace_back(pendingStart, pending);
      pending.clear();
    }
    if (!pending.empty()) lines.emplace_back(pendingStart, pending);
  }
  size_t first = 0;
  while (first < lines.size() && lines[first].second.find_first_not_of(" \t") == std::string::npos) ++first;
  if (first >= lines.size() || (lines[first].second != kHeader && lines[first].second != "REGEDIT4"))
    Fail("ERROR: The file " + args[1] + " is not a registry script. You can only import registry files.");

  const auto bad = [&](int number) {
    Fail("ERROR: Invalid line " + std::to_string(number) + " in " + args[1] + ".");
  };
  std::optional<TRegKey> current;
  for (size_t i = first + 1; i < lines.size(); ++i) {
    const auto& [number, line] = lines[i];
    size_t start = line.find_first_not_of(" \t");
    if (start == std::string::npos || line[start] == ';') continue;
    std::string body = line.substr(start);
    if (body[0] == '[') {
      size_t close = body.rfind(']');
      if (close == std::string::npos) bad(number);
      bool remove = body.size() > 1 && body[1] == '-';
      auto key = ParseKeyName(body.substr(remove ? 2 : 1, close - (remove ? 2 : 1)));
      if (!key) bad(number);
      current.reset();
      if (remove) {
        long err = RegDeleteTree(key->Root, key->Path);
        if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) FailCode(err);
        continue;
      }
      TRegKey opened;
      Check(TRegKey::Create(key->Root, key->Path, KEY_ALL_ACCESS, opened));
      current = std::move(opened);
      continue;
    }
    if (!current) bad(number);
    std::string name;
    size_t pos = 0;
    if (body[0] == '@') {
      pos = 1;
    } else if (!ParseQuoted(body, pos, name)) {
      bad(number);
    }
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    if (pos >= body.size() || body[pos] != '=') bad(number);
    ++pos;
    while (pos < body.size() && (body[pos] == ' ' || body[pos] == '\t')) ++pos;
    std::string data = body.substr(pos);
    while (!data.empty() && (data.back() == ' ' || data.back() == '\t')) data.pop_back();
    if (data == "-") {
      long err = current->DeleteValue(name);
      if (err != ERROR_SUCCESS && err != ERROR_FILE_NOT_FOUND) FailCode(err);
      continue;
    }
    if (!data.empty() && data[0] == '"') {
      std::string value;
      size_t at = 0;
      if (!ParseQuoted(data, at, value) || at != data.size()) bad(number);
      Check(current->SetString(name, value));
    } else if (data.rfind("dword:", 0) == 0) {
      std::string digits = data.substr(6);
      uint32_t n = 0;
      if (digits.empty() || digits.size() > 8 || !ParseDword("0x" + digits, n)) bad(number);
      Check(current->SetDword(name, n));
    } else if (data.rfind("hex", 0) == 0) {
      uint32_t type = REG_BINARY;
      size_t colon = data.find(':');
      if (colon == std::string::npos) bad(number);
      std::string kind = data.substr(3, colon - 3);
      if (!kind.empty()) {
        if (kind.size() < 3 || kind.front() != '(' || kind.back() != ')') bad(number);
        char* end = nullptr;
        std::string inner = kind.substr(1, kind.size() - 2);
        unsigned long parsed = std::strtoul(inner.c_str(), &end, 16);
        if (inner.empty() || *end != '\0' || parsed > 0xFFFFFFFFul) bad(number);
        type = static_cast<uint32_t>(parsed);
      }
      std::vector<uint8_t> bytes;
      if (!ParseHexList(data.substr(colon + 1), bytes)) bad(number);
      Check(current->SetValue(name, type, bytes.data(), bytes.size()));
    } else {
      bad(number);
    }
  }
  std::cout << kSuccess << "\n";
  return 0;
}

void Usage() {
  std::cout << "mailvane-reg: query and change the Mailvane registry stand-in.\n\n"
               "  mailvane-reg query KEY [/v NAME | /ve] [/s]\n"
               "  mailvane-reg add KEY [/v NAME | /ve] [/t REG_SZ|REG_EXPAND_SZ|REG_DWORD|REG_BINARY] [/d DATA] [/f]\n"
               "  mailvane-reg delete KEY [/v NAME | /ve | /va] [/f]\n"
               "  mailvane-reg export KEY FILE [/y]\n"
               "  mailvane-reg import FILE\n\n"
               "KEY starts with HKCU, HKLM, HKCR or HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE, HKEY_CLASSES_ROOT.\n"
               "REG_DWORD data is decimal or 0x hexadecimal; REG_BINARY data is hex digits (\"0aff\").\n"
               "The hives are in " << RegistryFolderFor(HKEY_CURRENT_USER) << " (HKCU.sqlite) and "
            << RegistryFolderFor(HKEY_LOCAL_MACHINE) << " (HKLM.sqlite); MAILVANE_REGISTRY_DIR moves both.\n";
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  try {
    if (args.empty()) InvalidSyntax();
    std::string command = Upper(args[0]);
    if (command == "/?" || command == "-H" || command == "--HELP") {
      Usage();
      return 0;
    }
    if (command == "QUERY") return Query(args);
    if (command == "ADD") return Add(args);
    if (command == "DELETE") return Delete(args);
    if (command == "EXPORT") return Export(args);
    if (command == "IMPORT") return Import(args);
    InvalidSyntax();
  } catch (const TToolError& e) {
    std::cout.flush();
    std::cerr << e.Message << "\n";
    return 1;
  }
}
