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

#include "RegFile.h"
#include "Registry.h"

using namespace platform;

namespace {

// This one message is shown for every not-found code that FailCode maps.
const char* kNotFound = "ERROR: The system was unable to find the specified registry key or value.";
const char* kSuccess = "The operation completed successfully.";
// Export writes this as the first line of the file, followed by a blank line.
const char* kHeader = "Windows Registry Editor Version 5.00";  // what export writes

// The full text printed on stderr; main catches it and exits with 1.
struct TToolError {
  std::string Message;
};

// Throws and never returns, so the switch cases that call it need no break.
[[noreturn]] void Fail(const std::string& message) { throw TToolError{message}; }

[[noreturn]] void InvalidSyntax() {
  Fail("ERROR: Invalid syntax.\nType \"mailvane-reg /?\" for usage.");
}

// Three codes share the not-found message; access denied has its own; any other code is shown with
// its number, for example "(error 5)" style text built from code.
[[noreturn]] void FailCode(long code) {
  switch (code) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_KEY_DELETED: Fail(kNotFound);
    case ERROR_ACCESS_DENIED: Fail("ERROR: Access is denied.");
    default: Fail("ERROR: The registry operation failed (error " + std::to_string(code) + ").");
  }
}

// Every registry call's result goes through here, so the first failure ends the command.
void Check(long code) {
  if (code != ERROR_SUCCESS) FailCode(code);
}

// Only ASCII a to z are changed; other bytes, including UTF-8 sequences, pass through unchanged.
std::string Upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

TRegKeyName KeyArgument(const std::string& text) {
  auto key = ParseRegKeyName(text);
  if (!key) Fail("ERROR: Invalid key name.\nType \"mailvane-reg /?\" for usage.");
  return *key;
}

// Any type not listed is printed as REG_UNKNOWN.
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

// Writes two digits per byte, high nibble first, with separator between bytes. For example, {0x0A,
// 0xFF} with "" and upper gives "0AFF".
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

// Reads up to four bytes, little-endian. {0x78,0x56,0x34,0x12} gives 0x12345678; shorter data
// fills only the low bytes, and empty data gives 0.
uint32_t Dword(const std::vector<uint8_t>& data) {
  uint32_t n = 0;
  for (size_t i = 0; i < 4 && i < data.size(); ++i) n |= static_cast<uint32_t>(data[i]) << (8 * i);
  return n;
}

// Options after the key: /v NAME, /ve, /va, /t TYPE, /d DATA, /s, /f, /y.
struct TSwitches {
  // Set by /v NAME, or to "" by /ve, which names the default value. Left empty when no value is
  // named.
  std::optional<std::string> ValueName;
  bool AllValues = false;
  // Upper-cased by ParseSwitches, so "reg_dword" matches too.
  std::optional<std::string> Type;
  std::optional<std::string> Data;
  bool Recurse = false;
  // Set by both /f and /y; each command's allowed list decides which of them it takes.
  bool Force = false;
};

// allowed is a list of names with a space on each side, such as " V VE S ". The padding keeps " V
// " from matching inside " VE ". Each switch is upper-cased and must start with '/' or '-'. A
// switch not in the list ends the command with invalid syntax.
TSwitches ParseSwitches(const std::vector<std::string>& args, size_t from, const std::string& allowed) {
  TSwitches s;
  const auto allow = [&](const std::string& name) {
    if (allowed.find(" " + name + " ") == std::string::npos) InvalidSyntax();
  };
  for (size_t i = from; i < args.size(); ++i) {
    std::string sw = Upper(args[i]);
    // A lone "/" and a bare word such as a stray value both count as invalid syntax.
    if (sw.size() < 2 || (sw[0] != '/' && sw[0] != '-')) InvalidSyntax();
    sw = sw.substr(1);
    allow(sw);
    // Takes the following argument as the switch's value, unchanged in case, and moves i past it.
    // Missing is invalid syntax.
    const auto next = [&]() -> std::string {
      if (i + 1 >= args.size()) InvalidSyntax();
      return args[++i];
    };
    if (sw == "V") {
      // /v and /ve exclude each other and may each be given only once.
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
  // /va cannot be combined with /v or /ve.
  if (s.AllValues && s.ValueName) InvalidSyntax();
  return s;
}

// Asks on the terminal; true for an answer starting with y.
bool Confirm(const std::string& question) {
  std::cout << question << " (Yes/No)? " << std::flush;
  std::string answer;
  // End of input counts as No, so a run without a terminal cancels unless /f or /y is given.
  if (!std::getline(std::cin, answer)) return false;
  return !answer.empty() && (answer[0] == 'y' || answer[0] == 'Y');
}

// ---------------------------------------------------------------------------
// query

void PrintValue(const TRegKey& key, const std::string& name) {
  // Strings are decoded from UTF-16LE. A DWORD of exactly 4 bytes is shown as lower-case hex
  // without padding, for example 255 as 0xff. Any other data is shown as upper-case hex with no
  // separator.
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

// Prints the key's full name and its values. Without recursion it then lists the full names of the
// subkeys. With recursion it prints each subkey's whole block, depth first; a subkey that fails to
// open ends the whole query.
void QueryKey(TRootKey root, const TRegKey& key, bool recurse) {
  std::cout << "\n" << FullKeyName(root, key.Path()) << "\n";
  std::vector<std::string> names;
  Check(key.EnumValueNames(names));
  for (const auto& name : names) PrintValue(key, name);
  std::vector<std::string> subkeys;
  Check(key.EnumSubKeyNames(subkeys));
  if (!recurse) {
    if (!subkeys.empty()) std::cout << "\n";
    // For a root key the path is empty, so no backslash goes before the subkey's name.
    for (const auto& sub : subkeys) std::cout << FullKeyName(root, key.Path() + (key.Path().empty() ? "" : "\\") + sub) << "\n";
    return;
  }
  for (const auto& sub : subkeys) {
    TRegKey child;
    Check(key.OpenSubKey(sub, KEY_READ, child));
    QueryKey(root, child, true);
  }
}

// args[0] is the command and args[1] the key; switches start at index 2. With /v or /ve only that
// value is printed, and /s has no effect.
int Query(const std::vector<std::string>& args) {
  if (args.size() < 2) InvalidSyntax();
  TRegKeyName name = KeyArgument(args[1]);
  TSwitches s = ParseSwitches(args, 2, " V VE S ");
  TRegKey key;
  Check(TRegKey::Open(name.Root, name.Path, KEY_READ, key));
  if (s.ValueName) {
    std::cout << "\n" << FullKeyName(name.Root, key.Path()) << "\n";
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

// Accepts decimal or 0x hexadecimal. "0x" alone is not taken as hex: it is read as decimal 0 and
// then fails on the 'x'.
bool ParseDword(const std::string& text, uint32_t& number) {
  if (text.empty()) return false;
  char* end = nullptr;
  bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  // strtoull itself would accept a sign or leading space; those are rejected here. For example,
  // "-1" would otherwise wrap to a huge value.
  if (text[0] == '-' || text[0] == '+' || text[0] == ' ') return false;
  errno = 0;
  unsigned long long value = std::strtoull(text.c_str(), &end, hex ? 16 : 10);
  // The whole text must be consumed. Values above 0xFFFFFFFF, such as 4294967296, are refused.
  if (*end != '\0' || errno == ERANGE || value > 0xFFFFFFFFull) return false;
  number = static_cast<uint32_t>(value);
  return true;
}

// The type defaults to REG_SZ and the data to empty text. Data is encoded before any key is
// created, so bad data or a bad type changes nothing.
int Add(const std::vector<std::string>& args) {
  if (args.size() < 2) InvalidSyntax();
  TRegKeyName name = KeyArgument(args[1]);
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
    // Without /d a REG_DWORD is stored as 0.
    if (!ParseDword(s.Data.value_or("0"), number)) Fail("ERROR: Invalid value for REG_DWORD: " + text);
    // Stored little-endian, the order Dword reads back.
    data = {static_cast<uint8_t>(number), static_cast<uint8_t>(number >> 8), static_cast<uint8_t>(number >> 16),
            static_cast<uint8_t>(number >> 24)};
  } else if (type == "REG_BINARY") {
    regType = REG_BINARY;
    if (!ParseHexBytes(text, data)) Fail("ERROR: Invalid value for REG_BINARY: " + text);
  } else {
    Fail("ERROR: Invalid type " + type + ".\nType \"mailvane-reg /?\" for usage.");
  }
  // Without /d and without a value name, add only creates the key.
  if (!s.ValueName && s.Data) s.ValueName = "";  // data without a name sets the default value

  TRegKey key;
  // Create opens the key, or makes it when missing, so add also works on new paths.
  Check(TRegKey::Create(name.Root, name.Path, KEY_ALL_ACCESS, key));
  if (s.ValueName) {
    // QueryValue with null outputs only tests whether the value exists. Only an existing value
    // asks before being overwritten, and a cancel still exits with 0.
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
  // Opening the key first means a missing key fails as not found before any question is asked.
  if (args.size() < 2) InvalidSyntax();
  TRegKeyName name = KeyArgument(args[1]);
  TSwitches s = ParseSwitches(args, 2, " V VE VA F ");
  TRegKey key;
  Check(TRegKey::Open(name.Root, name.Path, KEY_ALL_ACCESS, key));
  if (s.ValueName) {
    // A missing value fails as not found before the question.
    Check(key.QueryValue(*s.ValueName, nullptr, nullptr));
    if (!s.Force && !Confirm("Delete the registry value " + (s.ValueName->empty() ? "(Default)" : *s.ValueName))) {
      std::cout << "The operation was cancelled.\n";
      return 0;
    }
    Check(key.DeleteValue(*s.ValueName));
  } else if (s.AllValues) {
    if (!s.Force && !Confirm("Delete all values under the registry key " + FullKeyName(name.Root, key.Path()))) {
      std::cout << "The operation was cancelled.\n";
      return 0;
    }
    std::vector<std::string> names;
    Check(key.EnumValueNames(names));
    // Deletion stops at the first failure, and the values after it stay.
    for (const auto& value : names) Check(key.DeleteValue(value));
  } else {
    // An empty path names the root key itself, which cannot be deleted.
    if (name.Path.empty()) Fail("ERROR: Invalid key name.\nType \"mailvane-reg /?\" for usage.");
    if (!s.Force && !Confirm("Permanently delete the registry key " + FullKeyName(name.Root, key.Path()))) {
      std::cout << "The operation was cancelled.\n";
      return 0;
    }
    key.Close();
    // Deletes the key with all its subkeys and values.
    Check(RegDeleteTree(name.Root, name.Path));
  }
  std::cout << kSuccess << "\n";
  return 0;
}

// ---------------------------------------------------------------------------
// export

void ExportKey(std::ostream& out, TRootKey root, const TRegKey& key) {
  // Writes the key's header in brackets, one line per value, a blank line, then each subkey's
  // block, depth first.
  out << "[" << FullKeyName(root, key.Path()) << "]\n";
  std::vector<std::string> names;
  Check(key.EnumValueNames(names));
  for (const auto& name : names) {
    uint32_t type = 0;
    std::vector<uint8_t> data;
    Check(key.QueryValue(name, &type, &data));
    out << FormatRegValue(name, type, data) << "\n";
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

// args[2] is the file; switches start at index 3. The whole text is built in memory first, so a
// registry error leaves any existing file untouched.
int Export(const std::vector<std::string>& args) {
  if (args.size() < 3) InvalidSyntax();
  TRegKeyName name = KeyArgument(args[1]);
  TSwitches s = ParseSwitches(args, 3, " Y ");
  TRegKey key;
  Check(TRegKey::Open(name.Root, name.Path, KEY_READ, key));
  std::ostringstream text;
  text << kHeader << "\n\n";
  ExportKey(text, name.Root, key);
  // A file that opens for reading counts as existing and is overwritten only after a Yes or with
  // /y.
  if (!s.Force && std::ifstream(args[2]).good() && !Confirm("File " + args[2] + " already exists. Overwrite it")) {
    std::cout << "The operation was cancelled.\n";
    return 0;
  }
  std::ofstream file(args[2], std::ios::binary | std::ios::trunc);
  file << text.str();
  file.close();
  // Checking after close also catches a failure while the buffered data is flushed.
  if (!file) Fail("ERROR: Cannot write the file " + args[2] + ".");
  std::cout << kSuccess << "\n";
  return 0;
}

// ---------------------------------------------------------------------------
// import

// The whole file is read and checked before anything changes, and then
// applied in one transaction per hive: a file with a bad line, or one that
// fails half-way, changes nothing.
int Import(const std::vector<std::string>& args) {
  if (args.size() != 2) InvalidSyntax();
  std::ifstream file(args[1], std::ios::binary);
  if (!file) Fail("ERROR: Error opening the file " + args[1] + ". There may be a disk or file system error.");
  // Reads the raw bytes; DecodeRegFileText turns them into text before parsing.
  std::string raw((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  TRegFileParse parsed = ParseRegFile(DecodeRegFileText(raw));
  switch (parsed.Status) {
    case TRegFileStatus::rfOk: break;
    case TRegFileStatus::rfNotRegistryScript:
      Fail("ERROR: The file " + args[1] + " is not a registry script. You can only import registry files.");
    case TRegFileStatus::rfInvalidLine:
      // Line numbers come from the parser, so the message points at the first bad line.
      Fail("ERROR: Invalid line " + std::to_string(parsed.Line) + " in " + args[1] + ".");
  }
  // A failure while applying goes through FailCode like any other registry error.
  Check(ApplyRegFile(parsed.Changes));
  std::cout << kSuccess << "\n";
  return 0;
}

void Usage() {
  // Prints the folders RegistryFolderFor gives for both hives.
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
    // Commands match regardless of case; each handler gets the full argument list, command
    // included.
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
    // Standard output is flushed first, so its text comes before the error line when both go to
    // the same terminal.
    std::cout.flush();
    std::cerr << e.Message << "\n";
    return 1;
  }
}
