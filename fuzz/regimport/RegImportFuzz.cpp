// Fuzz target for the REGEDIT import of mailvane-reg: any bytes are decoded
// and parsed as the tool does before it changes anything. A file that parses
// is written back in the file's notation (the keys, and each value as export
// writes it) and parsed again: the second parse must give the same changes.
// Nothing here touches a registry.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "RegFile.h"

using namespace platform;

namespace {

[[noreturn]] void Finding(const char* what, const std::string& text) {
  std::fprintf(stderr, "regimport: %s\n--- written text ---\n%s\n", what, text.c_str());
  std::abort();
}

std::string QuotedName(const std::string& name) {
  if (name.empty()) return "@";
  std::string out = "\"";
  for (char c : name) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  TRegFileParse first = ParseRegFile(DecodeRegFileText(raw));
  if (first.Status != TRegFileStatus::rfOk) {
    if (!first.Changes.empty()) Finding("a refused file left changes", std::string(raw));
    if (first.Status == TRegFileStatus::rfInvalidLine && first.Line < 1) Finding("no line for a bad line", "");
    return 0;
  }

  std::string text = "Windows Registry Editor Version 5.00\n\n";
  for (const TRegFileChange& change : first.Changes) {
    switch (change.Op) {
      case TRegFileOp::rfCreateKey: text += "[" + FullKeyName(change.Root, change.Path) + "]\n"; break;
      case TRegFileOp::rfDeleteKey: text += "[-" + FullKeyName(change.Root, change.Path) + "]\n"; break;
      case TRegFileOp::rfSetValue: text += FormatRegValue(change.Name, change.Type, change.Data) + "\n"; break;
      case TRegFileOp::rfDeleteValue: text += QuotedName(change.Name) + "=-\n"; break;
    }
  }
  TRegFileParse second = ParseRegFile(text);
  if (second.Status != TRegFileStatus::rfOk) Finding("what was written does not parse", text);
  if (second.Changes.size() != first.Changes.size()) Finding("a different number of changes", text);
  for (size_t i = 0; i < first.Changes.size(); ++i) {
    TRegFileChange a = first.Changes[i], b = second.Changes[i];
    a.Line = b.Line = 0;
    if (!(a == b)) Finding("a change reads back differently", text);
  }
  return 0;
}
